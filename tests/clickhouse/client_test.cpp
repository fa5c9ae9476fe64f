// The ClickHouse client: DSN reading, literal quoting and binding, the tab-separated answer form,
// and the HTTP transport against a real clickhouse-server and against small servers in the test.
#include "clickhouse/client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http_server.hpp"
#include "support/broker.hpp"
#include "support/clickhouse_server.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using clickhouse::Dsn;
using clickhouse::Value;

TEST(ClickHouseDsn, ReadsWhatTheCommonClientsRead) {
  auto d = clickhouse::parseDsn(
      "clickhouse://writer:p%40ss%2Fw@ch1:9001,[::1],ch3/history?dial_timeout=200ms&"
      "read_timeout=1m30s&max_execution_time=60&secure=true&skip_verify=true&max_open_conns=5");
  ASSERT_TRUE(d) << d.message();
  EXPECT_EQ(d->protocol, Dsn::Protocol::native);
  EXPECT_EQ(d->user, "writer");
  EXPECT_EQ(d->password, "p@ss/w");
  ASSERT_EQ(d->hosts.size(), 3u);
  EXPECT_EQ(d->hosts[0], (std::pair<std::string, int>{"ch1", 9001}));
  EXPECT_EQ(d->hosts[1], (std::pair<std::string, int>{"::1", 9440}));  // secure default port
  EXPECT_EQ(d->hosts[2].second, 9440);
  EXPECT_EQ(d->database, "history");
  EXPECT_EQ(d->dialTimeout, 200ms);
  EXPECT_EQ(d->readTimeout, 90s);
  EXPECT_TRUE(d->secure);
  EXPECT_TRUE(d->skipVerify);
  EXPECT_EQ(d->settings, (clickhouse::Settings{{"max_execution_time", "60"}}));
  EXPECT_EQ(d->redacted(), "clickhouse://writer:***@ch1:9001,[::1]:9440,ch3:9440/history");

  auto h = clickhouse::parseDsn("http://ch:8124");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->protocol, Dsn::Protocol::http);
  EXPECT_EQ(h->user, "default");
  EXPECT_EQ(h->database, "");
  EXPECT_EQ(clickhouse::parseDsn("https://ch")->hosts[0].second, 8443);
  EXPECT_EQ(clickhouse::parseDsn("tcp://ch?username=u&password=x")->user, "u");
}

TEST(ClickHouseDsn, SaysWhatIsWrongWithoutThePassword) {
  struct Case {
    const char* dsn;
    const char* error;
  } cases[] = {
      {"ch1:9000", "no scheme"},
      {"mysql://u:topsecret@h/db", "unknown scheme"},
      {"clickhouse://u:topsecret@/db", "no host"},
      {"clickhouse://u:topsecret@h:99999", "bad port"},
      {"clickhouse://u:topsecret@h:x1", "bad port"},
      {"clickhouse://u:topsecret@h,,g", "empty host"},
      {"clickhouse://u:top%zzsecret@h", "password is not properly escaped"},
      {"clickhouse://u:topsecret@h?dial_timeout=soon", "dial_timeout"},
      {"clickhouse://u:topsecret@h?secure=maybe", "secure must be true or false"},
      {"clickhouse://u:topsecret@h?compress=lz4", "compression is not supported"},
      {"clickhouse://u:topsecret@[::1", "unclosed IPv6"},
  };
  for (const auto& c : cases) {
    auto d = clickhouse::parseDsn(c.dsn);
    ASSERT_FALSE(d) << c.dsn;
    EXPECT_NE(d.message().find(c.error), std::string::npos) << c.dsn << ": " << d.message();
    EXPECT_EQ(d.message().find("topsecret"), std::string::npos) << d.message();
  }
}

TEST(ClickHouseLiteral, QuotesAndBindsWithoutChangingTheStatement) {
  EXPECT_EQ(clickhouse::quoteString("it's a \\ test\n"), R"('it\'s a \\ test\n')");
  EXPECT_EQ(clickhouse::quoteString(std::string("a\0b\x01", 4)), R"('a\0b\x01')");
  EXPECT_EQ(clickhouse::quoteIdentifier("p0a_YW+j/IzU`x"), "`p0a_YW+j/IzU\\`x`");
  EXPECT_EQ(clickhouse::literal(Value(nullptr)), "NULL");
  EXPECT_EQ(clickhouse::literal(Value(int64_t{-5})), "-5");
  EXPECT_EQ(clickhouse::literal(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(clickhouse::literal(Value(21.7)), "21.7");
  EXPECT_EQ(clickhouse::literal(Value(true)), "1");

  auto s = clickhouse::bind(
      "SELECT '?', \"?\", `?`, ? -- ?\n/* ? */ FROM t WHERE a = ? AND b = 'it''s ?'",
      {Value(std::string("x' OR 1=1 --")), Value(int64_t{3})});
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(*s,
            "SELECT '?', \"?\", `?`, 'x\\' OR 1=1 --' -- ?\n/* ? */ FROM t WHERE a = 3 AND b = "
            "'it''s ?'");
  EXPECT_FALSE(clickhouse::bind("SELECT ?, ?", {Value(int64_t{1})}));
  EXPECT_FALSE(clickhouse::bind("SELECT 1", {Value(int64_t{1})}));
}

TEST(ClickHouseRows, DecodesTheTabSeparatedForm) {
  auto rows = clickhouse::decodeTabSeparated(
      "n\ts\tt\nInt64\tNullable(String)\tDateTime64(3, 'UTC')\n"
      "-7\ta\\tb\\nc\\\\d\\0\t2026-12-16 08:00:01.250\n"
      "9223372036854775807\t\\N\t1970-01-01 00:00:00\n");
  ASSERT_TRUE(rows) << rows.message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->columns[2].type, "DateTime64(3, 'UTC')");
  EXPECT_EQ(rows->column("s"), 1);
  EXPECT_EQ(*rows->int64(0, 0), -7);
  EXPECT_EQ(*rows->text(0, 1), std::string("a\tb\nc\\d\0", 8));
  EXPECT_EQ(*rows->int64(1, 0), INT64_MAX);
  EXPECT_FALSE(rows->text(1, 1)->has_value());
  EXPECT_EQ(*rows->timeMs(0, 2), 1797408001250);
  EXPECT_EQ(*rows->timeMs(1, 2), 0);
  EXPECT_FALSE(rows->uint64(0, 0));  // -7 is no UInt64
  EXPECT_FALSE(rows->int64(5, 0));
  EXPECT_FALSE(rows->timeMs(0, 0));

  for (const char* bad :
       {"", "n\n", "n\tm\nInt8\n", "n\nInt8\n1\t2\n", "n\nInt8\n1", "n\nString\n\\x4\n"})
    EXPECT_FALSE(clickhouse::decodeTabSeparated(bad)) << bad;
}

// The statements and headers the HTTP transport sends, and answers it cannot use.
TEST(ClickHouseHttp, SendsCredentialsInHeadersAndSettingsAsParameters) {
  HttpServer server;
  std::mutex mu;
  std::vector<HttpServerRequest> seen;
  int status = 200;
  std::string answer;
  server.route("/", [&](const HttpServerRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return HttpServerResponse{status, answer};
  });
  int port = *server.listen("127.0.0.1", 0);
  HttpClient http;
  auto client = clickhouse::Client::Open(
      "http://writer:topsecret@127.0.0.1:" + std::to_string(port) + "/p0a_YWJj?max_threads=2",
      http);
  ASSERT_TRUE(client) << client.message();
  ASSERT_TRUE((*client)->Insert(
      "records", {"value", "name"},
      {{Value(int64_t{1}), Value(std::string("a'b"))}, {Value(nullptr), Value(std::string("c"))}},
      {.async = true, .wait = false}));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "INSERT INTO records (`value`, `name`) VALUES (1,'a\\'b'),(NULL,'c')");
    EXPECT_EQ(r.header("X-ClickHouse-User"), "writer");
    EXPECT_EQ(r.header("X-ClickHouse-Key"), "topsecret");
    EXPECT_EQ(r.param("database"), "p0a_YWJj");
    EXPECT_EQ(r.param("max_threads"), "2");
    EXPECT_EQ(r.param("async_insert"), "1");
    EXPECT_EQ(r.param("wait_for_async_insert"), "0");
    EXPECT_EQ(r.param("password"), "");
  }
  status = 500;
  answer = "Code: 60, e.displayText() = DB::Exception: Table x doesn't exist.\n";
  auto failed = (*client)->Exec("SELECT 1 FROM x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.message().find("Code: 60"), std::string::npos);
  EXPECT_FALSE(clickhouse::isTransportError(failed.error()));
  status = 200;
  answer = "garbage without a line end";
  auto garbage = (*client)->Query("SELECT 1");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.message().find("malformed"), std::string::npos);
}

TEST(ClickHouseHttp, TriesTheNextHostAndGivesUpOnAHangingOne) {
  int dead = test::freePort();
  int silent = test::freePort();
  test::SilentListener hanging(silent);
  HttpServer server;
  server.route("/ping", [](const HttpServerRequest&) { return HttpServerResponse{200, "Ok.\n"}; });
  int port = *server.listen("127.0.0.1", 0);
  HttpClient http;
  auto client = clickhouse::Client::Open(
      "http://u:topsecret@127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(port),
      http);
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->Ping());

  auto stuck = clickhouse::Client::Open(
      "http://u:topsecret@127.0.0.1:" + std::to_string(silent) + "?read_timeout=300ms", http);
  ASSERT_TRUE(stuck);
  auto st = (*stuck)->Exec("SELECT 1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(clickhouse::isTransportError(st.error())) << st.message();
  EXPECT_EQ(st.message().find("topsecret"), std::string::npos);
}

class ClickHouseServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::ClickHouseServer::available()) GTEST_SKIP() << test::ClickHouseServer::kMissing;
    server_ = std::make_unique<test::ClickHouseServer>();
    ASSERT_TRUE(server_->running()) << server_->failure();
    auto c = clickhouse::Client::Open(server_->httpUrl(), http_);
    ASSERT_TRUE(c) << c.message();
    client_ = *c;
  }

  HttpClient http_;
  std::unique_ptr<test::ClickHouseServer> server_;
  std::shared_ptr<clickhouse::Client> client_;
};

TEST_F(ClickHouseServerTest, StatementsInsertsAndTypedRows) {
  ASSERT_TRUE(client_->Ping());
  ASSERT_TRUE(client_->Exec("CREATE DATABASE IF NOT EXISTS " +
                            clickhouse::quoteIdentifier("p0a1b2c_YWJj+IzU/")));
  std::string table = clickhouse::quoteIdentifier("p0a1b2c_YWJj+IzU/") + ".records";
  ASSERT_TRUE(
      client_->Exec("CREATE TABLE " + table +
                    " (registration_time DateTime, code UUID, vers UInt32, value "
                    "Nullable(Int64), is_alarm UInt8, time_deposit UInt64, ratio Float64, "
                    "label String) ENGINE = MergeTree() ORDER BY (registration_time, code)"));
  std::vector<std::string> hostile = {
      "it's",           "back\\slash",          std::string("nul\0byte", 8),
      "tab\tnew\nline", "'); DROP TABLE x; --", "\\'",
      "`ident`",        "\"quoted\"",           "юникод ✓",
      "\x01\x7f"};
  std::vector<std::vector<Value>> rows;
  for (size_t i = 0; i < hostile.size(); ++i)
    rows.push_back({Value(int64_t(1797408000 + i)),
                    Value(std::string("6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a0") + std::to_string(i)),
                    Value(int64_t(i)), i % 2 ? Value(nullptr) : Value(-int64_t(i) * 1000000007),
                    Value(i % 2 == 1), Value(uint64_t{18446744073709551615u} - i),
                    Value(0.5 + static_cast<double>(i)), Value(hostile[i])});
  ASSERT_TRUE(client_->Insert(
      table,
      {"registration_time", "code", "vers", "value", "is_alarm", "time_deposit", "ratio", "label"},
      rows));

  auto got = client_->Query(
      "SELECT vers, code, value, is_alarm, time_deposit, ratio, label, "
      "registration_time FROM " +
      table + " ORDER BY vers");
  ASSERT_TRUE(got) << got.message();
  ASSERT_EQ(got->size(), hostile.size());
  EXPECT_EQ(got->columns[1].type, "UUID");
  EXPECT_EQ(got->columns[2].type, "Nullable(Int64)");
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(*got->text(i, 6), hostile[i]) << i;
    EXPECT_EQ(*got->uint64(i, 4), 18446744073709551615u - i);
    EXPECT_EQ(*got->float64(i, 5), 0.5 + static_cast<double>(i));
    EXPECT_EQ(*got->timeMs(i, 7), (1797408000 + static_cast<int64_t>(i)) * 1000);
    EXPECT_EQ(*got->int64(i, 3), i % 2 ? 1 : 0);
    if (i % 2)
      EXPECT_FALSE(got->int64(i, 2)->has_value());
    else
      EXPECT_EQ(*got->int64(i, 2), -int64_t(i) * 1000000007);
  }
  // A hostile text as a bound value finds its own row and changes nothing else.
  auto one =
      client_->Query("SELECT count() AS n FROM " + table + " WHERE label = ?", {Value(hostile[4])});
  ASSERT_TRUE(one) << one.message();
  EXPECT_EQ(*one->uint64(0, 0), 1u);

  // Aggregate states, as the hourly view keeps them.
  ASSERT_TRUE(client_->Exec("CREATE TABLE " + table.substr(0, table.size() - 7) +
                            "hours (h DateTime, code UUID, "
                            "minimum AggregateFunction(min, Int64), maximum AggregateFunction(max, "
                            "Int64)) ENGINE = AggregatingMergeTree() ORDER BY (h, code)"));
  auto filled = client_->Exec("INSERT INTO " + table.substr(0, table.size() - 7) +
                              "hours SELECT toStartOfHour(registration_time) AS h, code, "
                              "minState(value), maxState(value) FROM " +
                              table + " GROUP BY h, code");
  ASSERT_TRUE(filled) << filled.message();
  auto agg = client_->Query("SELECT minMerge(minimum), maxMerge(maximum) FROM " +
                            table.substr(0, table.size() - 7) + "hours");
  ASSERT_TRUE(agg) << agg.message();
  EXPECT_EQ(*agg->int64(0, 0), -8000000056);
  EXPECT_EQ(*agg->int64(0, 1), 0);
}

TEST_F(ClickHouseServerTest, ServerErrorsAndLogins) {
  auto missing = client_->Exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.message().find("Code: 60"), std::string::npos) << missing.message();
  auto syntax = client_->Query("SELECT FROM WHERE");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.message().find("Syntax error"), std::string::npos) << syntax.message();

  auto tester = clickhouse::Client::Open(
      "http://tester:s3cret@127.0.0.1:" + std::to_string(server_->httpPort()), http_);
  ASSERT_TRUE(tester);
  auto who = (*tester)->Query("SELECT 'tester'");
  ASSERT_TRUE(who) << who.message();
  EXPECT_EQ(**who->text(0, 0), "tester");
  auto wrong = clickhouse::Client::Open(
      "http://tester:wrongpass@127.0.0.1:" + std::to_string(server_->httpPort()), http_);
  auto refused = (*wrong)->Exec("SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message().find("wrongpass"), std::string::npos) << refused.message();
}

}  // namespace
}  // namespace klv
