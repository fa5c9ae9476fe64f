// The native protocol: blocks as newer servers send them, decoded from bytes written here, and
// the transport against a real clickhouse-server's native port.
#include "clickhouse/native.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "clickhouse/client.hpp"
#include "support/broker.hpp"
#include "support/clickhouse_server.hpp"

namespace klv {
namespace {

using clickhouse::Value;
namespace native = clickhouse::native;

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

// A block as a server of a newer revision sends it: block info, then the columns.
std::string newerBlock() {
  std::string b;
  native::putVarUInt(b, 1);
  b += '\0';
  native::putVarUInt(b, 2);
  put(b, int32_t{-1});
  native::putVarUInt(b, 0);
  native::putVarUInt(b, 4);  // columns
  native::putVarUInt(b, 2);  // rows
  native::putString(b, "registration_time");
  native::putString(b, "DateTime64(3, 'UTC')");
  put(b, int64_t{1797408001250});
  put(b, int64_t{-1});
  native::putString(b, "code_data_base");
  native::putString(b, "UUID");
  put(b, uint64_t{0x6f1c8a523b0e4d6eull});
  put(b, uint64_t{0x9a630c9b5e1f7a01ull});
  put(b, uint64_t{0});
  put(b, uint64_t{1});
  native::putString(b, "value");
  native::putString(b, "Nullable(Int64)");
  b += '\0';
  b += '\1';
  put(b, int64_t{-42});
  put(b, int64_t{0});
  native::putString(b, "minimum");
  native::putString(b, "Int64");
  put(b, int64_t{INT64_MIN});
  put(b, int64_t{7});
  return b;
}

TEST(ClickHouseNative, DecodesTheTypesOfNewerServers) {
  std::string bytes = newerBlock();
  native::Reader reader(bytes);
  auto block = native::decodeBlock(reader, clickhouse::kRevision);
  ASSERT_TRUE(block) << block.message();
  ASSERT_TRUE(*block);
  const auto& rows = **block;
  EXPECT_TRUE(reader.atEnd());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(**rows.text(0, 0), "2026-12-16 08:00:01.250");
  EXPECT_EQ(**rows.text(1, 0), "1969-12-31 23:59:59.999");
  EXPECT_EQ(*rows.timeMs(0, 0), 1797408001250);
  EXPECT_EQ(**rows.text(0, 1), "6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01");
  EXPECT_EQ(**rows.text(1, 1), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(*rows.int64(0, 2), -42);
  EXPECT_FALSE(rows.int64(1, 2)->has_value());
  EXPECT_EQ(*rows.int64(0, 3), INT64_MIN);

  // Every cut of the bytes asks for more; none is misread.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    native::Reader part(std::string_view(bytes).substr(0, cut));
    auto partial = native::decodeBlock(part, clickhouse::kRevision);
    ASSERT_TRUE(partial) << cut;
    EXPECT_FALSE(*partial) << cut;
  }
  // Counts no server sends, and types this client does not read, are errors.
  std::string huge;
  native::putVarUInt(huge, 0);
  native::putVarUInt(huge, 1);
  native::putVarUInt(huge, uint64_t{1} << 40);
  native::Reader hr(huge);
  EXPECT_FALSE(native::decodeBlock(hr, clickhouse::kRevision));
  std::string array;
  native::putVarUInt(array, 0);
  native::putVarUInt(array, 1);
  native::putVarUInt(array, 1);
  native::putString(array, "a");
  native::putString(array, "Array(UInt8)");
  array += std::string(16, '\0');
  native::Reader ar(array);
  auto refused = native::decodeBlock(ar, clickhouse::kRevision);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.message().find("Array(UInt8) is not supported"), std::string::npos);
}

TEST(ClickHouseNative, EncodesRowsForTheColumnsTheServerNames) {
  std::vector<clickhouse::Column> columns = {
      {"t", "DateTime64(3, 'UTC')"}, {"code", "UUID"}, {"v", "Nullable(Int64)"}, {"s", "String"}};
  auto block = native::encodeBlock(columns,
                                   {{Value(std::string("2026-12-16 08:00:01.25")),
                                     Value(std::string("6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01")),
                                     Value(nullptr), Value(std::string("it's"))}},
                                   clickhouse::kRevision);
  ASSERT_TRUE(block) << block.message();
  native::Reader reader(*block);
  auto back = native::decodeBlock(reader, clickhouse::kRevision);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**(*back)->text(0, 0), "2026-12-16 08:00:01.250");
  EXPECT_EQ(**(*back)->text(0, 1), "6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01");
  EXPECT_FALSE((*back)->text(0, 2)->has_value());
  EXPECT_EQ(**(*back)->text(0, 3), "it's");

  for (auto bad : {Value(std::string("not a uuid")), Value(int64_t{5})}) {
    auto refused = native::encodeBlock({{"code", "UUID"}}, {{bad}}, clickhouse::kRevision);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find("does not fit UUID"), std::string::npos);
  }
}

class ClickHouseNativeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::ClickHouseServer::available()) GTEST_SKIP() << test::ClickHouseServer::kMissing;
    server_ = std::make_unique<test::ClickHouseServer>();
    ASSERT_TRUE(server_->running()) << server_->failure();
  }
  std::shared_ptr<clickhouse::Client> open(const std::string& credentials,
                                           const std::string& rest = "") {
    auto c = clickhouse::Client::Open(
        "clickhouse://" + credentials + "127.0.0.1:" + std::to_string(server_->nativePort()) + rest,
        http_);
    EXPECT_TRUE(c) << c.message();
    return c ? *c : nullptr;
  }

  HttpClient http_;
  std::unique_ptr<test::ClickHouseServer> server_;
};

TEST_F(ClickHouseNativeServer, StatementsInsertsAndRows) {
  auto client = open("tester:s3cret@", "?max_threads=1");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Ping());
  ASSERT_TRUE(client->Exec("CREATE DATABASE " + clickhouse::quoteIdentifier("p0a_YW+j/IzU")));
  std::string table = clickhouse::quoteIdentifier("p0a_YW+j/IzU") + ".records";
  ASSERT_TRUE(client->Exec("CREATE TABLE " + table +
                           " (registration_time DateTime, code UUID, value Nullable(Int64), "
                           "time_deposit UInt64, ratio Float64, label String) ENGINE = "
                           "MergeTree() ORDER BY (registration_time, code)"));
  std::vector<std::string> hostile = {
      "it's",           "back\\slash",          std::string("nul\0byte", 8),
      "tab\tnew\nline", "'); DROP TABLE x; --", "юникод"};
  std::vector<std::vector<Value>> rows;
  for (size_t i = 0; i < hostile.size(); ++i)
    rows.push_back({Value(std::string("2026-12-16 08:00:0") + std::to_string(i)),
                    Value(std::string("6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a0") + std::to_string(i)),
                    i % 2 ? Value(nullptr) : Value(-int64_t(i)),
                    Value(uint64_t{18446744073709551615u} - i),
                    Value(0.25 * static_cast<double>(i)), Value(hostile[i])});
  auto inserted = client->Insert(
      table, {"registration_time", "code", "value", "time_deposit", "ratio", "label"}, rows);
  ASSERT_TRUE(inserted) << inserted.message();
  auto got =
      client->Query("SELECT * FROM " + table + " WHERE label != ? ORDER BY registration_time",
                    {Value(std::string("nothing"))});
  ASSERT_TRUE(got) << got.message();
  ASSERT_EQ(got->size(), hostile.size());
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(**got->text(i, 5), hostile[i]);
    EXPECT_EQ(*got->timeMs(i, 0), 1797408000000 + static_cast<int64_t>(i) * 1000);
    EXPECT_EQ(**got->text(i, 1), "6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a0" + std::to_string(i));
    EXPECT_EQ(*got->uint64(i, 3), 18446744073709551615u - i);
    EXPECT_EQ(*got->float64(i, 4), 0.25 * static_cast<double>(i));
    EXPECT_EQ(got->int64(i, 2)->has_value(), i % 2 == 0);
  }
  // The session carries the DSN's settings; concurrent statements take connections of their own.
  auto setting = client->Query("SELECT value FROM system.settings WHERE name = 'max_threads'");
  ASSERT_TRUE(setting) << setting.message();
  EXPECT_EQ(**setting->text(0, 0), "1");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (auto r = client->Query("SELECT count() FROM " + table); r && *r->uint64(0, 0) == 6u)
          ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

TEST_F(ClickHouseNativeServer, ErrorsLoginsAndHosts) {
  auto client = open("");
  ASSERT_TRUE(client);
  auto missing = client->Exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.message().find("Code: 60"), std::string::npos) << missing.message();
  // The connection stays usable after the server's error.
  EXPECT_TRUE(client->Query("SELECT 1"));

  auto wrong = open("tester:wrongpass@");
  auto refused = wrong->Ping();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.message().find("Code: 193"), std::string::npos) << refused.message();
  EXPECT_EQ(refused.message().find("wrongpass"), std::string::npos);

  int dead = test::freePort();
  auto failover =
      clickhouse::Client::Open("tcp://127.0.0.1:" + std::to_string(dead) +
                                   ",127.0.0.1:" + std::to_string(server_->nativePort()),
                               http_);
  ASSERT_TRUE(failover);
  EXPECT_TRUE((*failover)->Ping());

  int silent = test::freePort();
  test::SilentListener hanging(silent);
  auto stuck = clickhouse::Client::Open(
      "tcp://127.0.0.1:" + std::to_string(silent) + "?read_timeout=300ms&dial_timeout=300ms",
      http_);
  auto st = (*stuck)->Ping();
  ASSERT_FALSE(st);
  EXPECT_TRUE(clickhouse::isTransportError(st.error())) << st.message();
}

TEST_F(ClickHouseNativeServer, TimesReadTheSameOverBothTransports) {
  auto native = open("");
  auto http = clickhouse::Client::Open(server_->httpUrl(), http_);
  ASSERT_TRUE(native && http);
  // Moscow keeps +03:00 all year; Berlin's 02:30 comes twice on 2026-10-25, so only the epoch
  // column tells its passes apart.
  const char* query =
      "SELECT toDateTime(1797418800, 'UTC') AS utc, toDateTime(1797418800, 'Europe/Moscow') AS "
      "moscow, toNullable(toDateTime(1797418800, 'Europe/Moscow')) AS maybe, "
      "toDateTime(1792891800, 'Europe/Berlin') AS second_pass, "
      "toUnixTimestamp(second_pass) AS epoch";
  auto overNative = native->Query(query);
  auto overHttp = (*http)->Query(query);
  ASSERT_TRUE(overNative) << overNative.message();
  ASSERT_TRUE(overHttp) << overHttp.message();
  ASSERT_EQ(overNative->columns.size(), 5u);
  for (size_t c = 0; c < 5; ++c) {
    EXPECT_EQ(overNative->columns[c].type, overHttp->columns[c].type);
    EXPECT_EQ(*overNative->text(0, c), *overHttp->text(0, c)) << overNative->columns[c].type;
  }
  EXPECT_EQ(**overNative->text(0, 1), "2026-12-16 14:00:00");
  for (const auto* rows : {&*overNative, &*overHttp}) {
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(*rows->timeMs(0, c), 1797418800000) << c;
    EXPECT_EQ(*rows->int64(0, 4), 1792891800);
  }
}

}  // namespace
}  // namespace klv
