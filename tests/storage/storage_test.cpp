// The storage equipment's own life: variables, service parameters and the database name, the
// schema statements as a ClickHouse HTTP endpoint inside the test receives them, the ping retry,
// the size and last-record watchers, and what it says when it cannot start.
#include "storage/storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus/subscriber.hpp"
#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "storage/storage_fixture.hpp"
#include "support/exposition.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using test::FakeClickHouse;
using test::kCode;
using test::Recording;
using test::StorageTest;

// The statements exactly as the schema must reach the server.
const char* const kRecords = R"(CREATE TABLE IF NOT EXISTS records on cluster cluster_qk_1r
(
	registration_time DateTime64(3, 'UTC') NOT NULL,
	code_data_base UUID NOT NULL,
	vers UInt32 NOT NULL DEFAULT 0,  
	level_alarm UInt32,
	value Int64 ,
	is_alarm UInt8 NOT NULL DEFAULT 0,
	time_deposit UInt64,
	time_last_change UInt64,
	time_last_change_level UInt64,
	 PRIMARY KEY(registration_time, code_data_base)
) ENGINE = ReplicatedMergeTree()
TTL toDateTime(registration_time) + INTERVAL 30 DAY
PARTITION BY (toYYYYMM(registration_time)))";
const char* const kRecordsHour = R"(CREATE MATERIALIZED VIEW IF NOT EXISTS records_hour
ENGINE = AggregatingMergeTree() PARTITION BY toYYYYMM(registration_time) ORDER BY (registration_time, code_data_base)
AS SELECT
    toStartOfHour(registration_time) as registration_time,
    code_data_base,
    minState(value) AS minimum,
    maxState(value) AS maximum
FROM records
GROUP BY registration_time, code_data_base
)";

TEST(StorageNames, DatabaseRetentionAndSizeTexts) {
  EXPECT_EQ(storage::databaseName("0a1b-2c", "abc", 5), "p0a1b2c_YWJjIzU");
  EXPECT_EQ(storage::ttlStatement(30),
            "alter table records MODIFY TTL toDateTime(registration_time) + INTERVAL    30 DAY");
  EXPECT_EQ(std::string(storage::kCreateRecords), kRecords);
  EXPECT_EQ(std::string(storage::kCreateRecordsHour), kRecordsHour);
}

TEST_F(StorageTest, CompletesItsVariablesAndServiceParameters) {
  make("");
  EXPECT_TRUE(mustSave_);
  EXPECT_TRUE(storage_->Hide());
  auto vars = storage_->Variables();
  EXPECT_TRUE(vars.at("clickhouse_dsn").secure);
  EXPECT_EQ(vars.at("provider_mqtt_klv").value, 911);
  EXPECT_EQ(vars.at("db_max_size").value, 5242880);
  EXPECT_TRUE(vars.at("db_max_size").readOnly);
  EXPECT_EQ(vars.at("db_ttl").max, 9999);
  EXPECT_EQ(vars.at("db_name").value, "pp_ZGV2Izc");  // project "p", "dev#7"
  std::vector<std::string> names;
  for (const auto& p : storage_->Parameters())
    names.push_back(p->Name() + (p->Enable() ? "+" : "-"));
  EXPECT_EQ(names,
            (std::vector<std::string>{"db_current_size-", "db_max_size-", "db_fill_percentage+",
                                      "time_last_record+", "td_skip+", "db_ttl+"}));
  // Made again from its file, nothing is added.
  equipment::Equipment again;
  ASSERT_TRUE(again.Decode(storage_->ToJson(), rt_->get().log));
  EXPECT_FALSE(again.Init(*owner_));
  again.Destroy();
}

TEST_F(StorageTest, CreatesTheSchemaAndKeepsTheServiceParameters) {
  FakeClickHouse server;
  make(server.url());
  EXPECT_TRUE(mustSave_);  // db_name "old" became the formed name
  EXPECT_EQ(storage_->Variable("db_name")->value, "pp_ZGV2Izc");
  storage_->Start();
  ASSERT_TRUE(test::eventually([&] { return value("db_fill_percentage").has_value(); }));
  auto seen = server.seen();
  ASSERT_GE(seen.size(), 4u);
  // Without a database in the DSN, the database is made first over a connection of its own.
  EXPECT_EQ(seen[0], "CREATE DATABASE IF NOT EXISTS `pp_ZGV2Izc` ON CLUSTER cluster_qk_1r");
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], kRecords);
  EXPECT_EQ(seen[3], kRecordsHour);
  {
    std::lock_guard lock(server.mu_);
    EXPECT_EQ(server.databases[0], "");
    EXPECT_EQ(server.databases[2], "pp_ZGV2Izc");
  }
  EXPECT_EQ(value("db_current_size"), 524288);
  EXPECT_EQ(value("db_fill_percentage"), 10000000);  // 10 %
  ASSERT_TRUE(test::eventually([&] { return value("db_ttl") == 30; }, 5s));
  EXPECT_EQ(value("td_skip"), 0);
  clock_.advance(60s);
  EXPECT_TRUE(test::eventually([&] { return value("time_last_record") == 0; }));
  server.size = 5242880;
  clock_.advance(240s);  // five minutes since the start
  EXPECT_TRUE(test::eventually([&] { return value("db_fill_percentage") == 100000000; }));
  EXPECT_EQ(dynamic_cast<storage::Storage*>(storage_->Action())->fillPercentage(), 100);
}

TEST_F(StorageTest, RetriesThePingEveryTenSecondsUntilStopped) {
  FakeClickHouse server;
  server.down = true;
  make(server.url() + "/given_db");
  storage_->Start();
  ASSERT_TRUE(rt_->logs().waitFor("error pinging clickhouse"));
  EXPECT_TRUE(server.seen().empty());  // a DSN with a database makes none first
  clock_.advance(10s);
  // Logged once the next try is armed.
  ASSERT_TRUE(
      test::eventually([&] { return rt_->logs().find("error pinging clickhouse").size() == 2; }));
  server.down = false;
  clock_.advance(10s);
  ASSERT_TRUE(test::eventually([&] { return server.saw(kRecordsHour); }));
  {
    std::lock_guard lock(server.mu_);
    EXPECT_EQ(server.databases.back(), "pp_ZGV2Izc");  // the formed name, whatever the DSN said
  }
  storage_->Stop();
  int pings;
  {
    std::lock_guard lock(server.mu_);
    pings = server.pings;
  }
  clock_.advance(60s);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(server.mu_);
  EXPECT_EQ(server.pings, pings);
}

TEST_F(StorageTest, SaysWhyItStaysIdle) {
  struct Case {
    std::string dsn;
    const char* message;
  } cases[] = {{"", "no clickhouse dsn found"},
               {"mysql://u:topsecret@h/db", "error parsing clickhouse DSN"},
               {"http://u:topsecret@127.0.0.1:1", "error creating database"}};
  for (const auto& c : cases) {
    make(c.dsn);
    storage_->Start();
    EXPECT_TRUE(test::eventually([&] { return logged(c.message); })) << c.dsn;
    for (const auto& r : rt_->logs().records())
      for (const auto& f : r.fields) EXPECT_EQ(f.value.find("topsecret"), std::string::npos);
    EXPECT_TRUE(dynamic_cast<equipment::Detachable*>(storage_->Action())->Detach());
    storage_->Stop();
    storage_->Destroy();
    storage_.reset();
  }
}

TEST_F(StorageTest, MovedServersAreRewrittenOnce) {
  config::Config c;
  c.DsnHostFrom = "old-db.example.org";
  c.DsnHostTo = "127.0.0.1";
  make("http://old-db.example.org:8123,old-db.example.org:8124", c);
  EXPECT_TRUE(mustSave_);
  EXPECT_EQ(storage_->Variable("clickhouse_dsn")->value, "http://127.0.0.1:8123,127.0.0.1:8124");
}

TEST_F(Recording, WritesWhatTheRulesLetThrough) {
  start(1);
  auto saved = storage_->Data();
  EXPECT_EQ(saved["boiler"][0]["codeDatabase"], kCode);
  EXPECT_FALSE(saved.contains("pump"));  // an entry that does not decode changes nothing
  clock_.setMs(1797408000000);
  deliver(1000, 215);
  expectInserts(1);
  {
    std::lock_guard lock(server_.mu_);
    EXPECT_EQ(server_.inserts[0],
              "INSERT INTO records (`registration_time`, `code_data_base`, `vers`, `level_alarm`, "
              "`value`, `is_alarm`, `time_deposit`, `time_last_change`, "
              "`time_last_change_level`) VALUES (1797408000000,'" +
                  std::string(kCode) + "',0,0,215,0,1000,0,0)");
  }
  deliver(1000, 216);     // the same time again
  deliver(500, 217);      // older than the last written
  deliver(2000, 218, 0);  // alarm level 0
  expectInserts(1);
  deliver(3000, 219, 2, 2900);
  expectInserts(2);
  // The storage list parameter's record shows when its value was last written.
  for (const auto& p : storage_->Parameters()) {
    if (p->Name() == kCode) {
      EXPECT_EQ(p->Value().changed, 3000);
    }
  }
  // A full database takes nothing until the size is computed again.
  auto* s = dynamic_cast<storage::Storage*>(storage_->Action());
  server_.size = 6000000;
  s->computeSize(clock_.nowMs());
  deliver(4000, 220);
  expectInserts(2);
  server_.size = 0;
  s->computeSize(clock_.nowMs());
  deliver(5000, 221);
  expectInserts(3);
}

// A peer's time of deposit far in the past is older than the last one written, whatever the
// arithmetic says: it is dropped, and the stream's later values are still written.
TEST_F(Recording, ADepositFarInThePastIsDroppedAndRecordingGoesOn) {
  start(1);
  deliver(1000, 1);
  expectInserts(1);
  deliver(INT64_MIN + 500, 2);
  deliver(INT64_MIN, 3);
  deliver(2000, 4);
  expectInserts(2);
  EXPECT_EQ(server_.records().back().value, 4);
}

TEST_F(Recording, ChangedValuesOnlyWithAKeepAlive) {
  start(2);
  deliver(1000, 1, std::nullopt, 900);
  expectInserts(1);
  deliver(2000, 1, std::nullopt, 900);  // unchanged
  deliver(3000, 1);                     // no time of change
  expectInserts(1);
  deliver(4000, 2, std::nullopt, 3900);  // changed
  expectInserts(2);
  clock_.advance(std::chrono::minutes(20));
  deliver(5000, 2, std::nullopt, 3900);  // unchanged, but 20 minutes passed
  expectInserts(3);
}

// Holds the first insert into `records` at the endpoint until released (at the latest when it
// goes out of scope).
class HeldInsert {
 public:
  explicit HeldInsert(FakeClickHouse& server) : server_(server) {
    std::lock_guard lock(server_.mu_);
    server_.answer = [this](const std::string& sql) -> std::optional<HttpServerResponse> {
      if (sql.rfind("INSERT INTO records", 0) != 0) return std::nullopt;
      std::unique_lock lock(mu_);
      if (!held_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      return std::nullopt;
    };
  }
  ~HeldInsert() {
    release();
    std::lock_guard lock(server_.mu_);
    server_.answer = nullptr;
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  FakeClickHouse& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

TEST_F(Recording, ValuesDuringASlowInsertAreInsertedInTurn) {
  start(1);
  HeldInsert gate(server_);
  deliver(1000, 1);
  ASSERT_TRUE(gate.waitHeld());
  auto* s = dynamic_cast<storage::Storage*>(storage_->Action());
  clock_.advance(60s);
  // One after the other (the bus keeps no order between two values it holds at once): both
  // reach the writer while the first insert is on its way.
  deliver(2000, 2);
  ASSERT_TRUE(parameterHolds(2));
  deliver(3000, 3);
  ASSERT_TRUE(parameterHolds(3));
  ASSERT_TRUE(test::eventually(
      [&] { return rt_->get().bus.queueDepth() == 0 && rt_->get().bus.deliveriesPending() == 0; }));
  std::this_thread::sleep_for(50ms);
  gate.release();
  expectInserts(3);
  {
    std::lock_guard lock(server_.mu_);
    EXPECT_EQ(server_.asyncInserts, (std::vector<bool>{false, false, false}));
  }
  EXPECT_EQ(server_.records().back().value, 3);
  // The last of them marks the parameter's time of change and the storage's last record.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& p : storage_->Parameters())
      if (p->Name() == kCode) return p->Value().changed == 3000;
    return false;
  }));
  clock_.advance(2s);
  s->publishLastRecord(clock_.nowMs());
  EXPECT_TRUE(test::eventually([&] { return value("time_last_record") == 2000000; }));
}

TEST_F(Recording, AStopDuringAHeldInsertEndsItAndSendsNothingThatWaited) {
  start(1);
  HeldInsert gate(server_);
  deliver(1000, 1);
  ASSERT_TRUE(gate.waitHeld());
  clock_.advance(60s);
  deliver(2000, 2);
  ASSERT_TRUE(parameterHolds(2));
  deliver(3000, 3);
  ASSERT_TRUE(parameterHolds(3));
  ASSERT_TRUE(test::eventually(
      [&] { return rt_->get().bus.queueDepth() == 0 && rt_->get().bus.deliveriesPending() == 0; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    storage_->Stop();
    stopped = true;
  });
  bool promptly = test::eventually([&] { return stopped.load(); }, 5s);
  gate.release();
  stopper.join();
  EXPECT_TRUE(promptly);
  // The held insert may still land; the two that waited behind it never go out.
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(server_.insertCount(), 1u);
}

TEST_F(Recording, KeepsAtMost101FailedRowsAndSendsThemAfterTheNextSuccess) {
  start(1);
  server_.failInserts = true;
  for (int i = 1; i <= 103; ++i) {
    deliver(i * 1000, i);
    // The writer is done with a failure once it has said so: a value that came earlier would
    // join the cache behind the insert on its way instead of making its own.
    ASSERT_TRUE(test::eventually([&] {
      return rt_->logs().find("CH: error AsyncInsert").size() == static_cast<size_t>(i);
    }));
    ASSERT_EQ(server_.insertCount(), static_cast<size_t>(i));
  }
  EXPECT_TRUE(rt_->logs().contains(LogLevel::error, "CH: error AsyncInsert"));
  // The two rows beyond the bound are dropped, and say so.
  EXPECT_EQ(rt_->logs().find("CH: row dropped, the cache is full").size(), 2u);
  auto scrape = [&] {
    auto x = test::parseExposition(rt_->get().metrics.render());
    EXPECT_TRUE(x.errors.empty()) << x.errors.front();
    return x;
  };
  auto x = scrape();
  EXPECT_EQ(x.sum("klv_storage_rows_failed_total"), 103);
  EXPECT_EQ(x.sum("klv_storage_rows_cached"), 101);
  EXPECT_EQ(x.sum("klv_storage_rows_written_total"), 0);
  EXPECT_FALSE(x.value("klv_storage_last_insert_timestamp_seconds"));
  server_.failInserts = false;
  deliver(200000, 500);
  expectInserts(103 + 1 + 101);
  ASSERT_TRUE(test::eventually([&] { return scrape().sum("klv_storage_rows_cached") == 0; }));
  x = scrape();
  EXPECT_EQ(x.sum("klv_storage_rows_written_total"), 1 + 101);
  EXPECT_EQ(x.sum("klv_storage_rows_failed_total"), 103);
  EXPECT_GT(x.sum("klv_storage_last_insert_timestamp_seconds"), 0);
  std::lock_guard lock(server_.mu_);
  EXPECT_FALSE(server_.asyncInserts[103]);  // the new row waits for its insert
  for (size_t i = 104; i < server_.inserts.size(); ++i) EXPECT_TRUE(server_.asyncInserts[i]);
  // The cache went in order, the first failed row first; the 102nd and 103rd were not kept.
  EXPECT_NE(server_.inserts[104].find(",1,0,1000,0,0)"), std::string::npos);
  EXPECT_NE(server_.inserts.back().find(",101,0,101000,0,0)"), std::string::npos);
}

TEST_F(Recording, TheMaximumSizeIsPublishedWithEveryDigit) {
  start(1);
  auto v = *storage_->Variable("db_max_size");
  v.value = 10485760;
  storage_->SetVariables({v});
  auto* s = dynamic_cast<storage::Storage*>(storage_->Action());
  clock_.advance(1s);  // a new time, so the figures are taken again
  s->computeSize(clock_.nowMs());
  ASSERT_TRUE(test::eventually([&] { return value("db_fill_percentage") == 5000000; }));
  EXPECT_EQ(value("db_max_size"), 10485760);
  auto bytes = s->GetDBBytes(Json::object());
  ASSERT_TRUE(bytes) << bytes.message();
  EXPECT_EQ((*bytes)["max_bytes"], 10485760);
}

TEST_F(StorageTest, StopEndsTheStatementsOfItsTasks) {
  FakeClickHouse server;
  // The size and the retention period never come back until the test lets them.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> held{0};
  server.answer = [&](const std::string& sql) -> std::optional<HttpServerResponse> {
    if (sql.find("system.parts") == std::string::npos &&
        sql.find("system.tables") == std::string::npos)
      return std::nullopt;
    ++held;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return std::nullopt;
  };
  make(server.url());
  storage_->Start();
  ASSERT_TRUE(test::eventually([&] { return held.load() == 1; }));  // the first size
  clock_.advance(1s);  // the retention period is asked a second after the start
  ASSERT_TRUE(test::eventually([&] { return held.load() == 2; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    storage_->Stop();
    stopped = true;
  });
  bool promptly = test::eventually([&] { return stopped.load(); }, 5s);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(promptly);
  std::lock_guard lock(server.mu_);
  server.answer = nullptr;
}

}  // namespace
}  // namespace klv
