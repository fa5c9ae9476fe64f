#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "bus/subscriber.hpp"
#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "storage/storage.hpp"
#include "support/fake_clickhouse.hpp"
#include "support/support.hpp"

namespace klv::test {

using namespace std::chrono_literals;

// A storage equipment (index 7 of device "dev") in a runtime of its own.
class StorageTest : public ::testing::Test {
 protected:
  ~StorageTest() override {
    if (storage_) {
      storage_->Stop();
      storage_->Destroy();
    }
  }
  void make(const std::string& dsn, config::Config config = {}) {
    test::TestRuntime::Options o;
    config.Directory = dir_.str();
    o.config = config;
    o.clock = &clock_;
    o.memoryFiles = memoryFiles_;
    o.registry = &registry_;
    rt_ = std::make_unique<test::TestRuntime>(o);
    std::filesystem::create_directories(dir_ / "dev.globalid" / "files");
    owner_ = std::make_unique<test::FakeOwner>(rt_->get(), (dir_ / "dev.globalid").string());
    Json doc = {{"code", "history"}, {"algorithm", "storage"}, {"index", 7}};
    if (!dsn.empty())
      doc["variables"] = {
          {"clickhouse_dsn", {{"name", "clickhouse_dsn"}, {"type", "string"}, {"value", dsn}}},
          {"db_name", {{"name", "db_name"}, {"type", "string"}, {"value", "old"}}}};
    storage_ = std::make_shared<equipment::Equipment>();
    ASSERT_TRUE(storage_->Decode(doc, rt_->get().log));
    mustSave_ = storage_->Init(*owner_);
    owner_->add(storage_);
  }
  std::optional<int64_t> value(const std::string& name) {
    for (const auto& p : storage_->Parameters())
      if (p->Name() == name) return p->Value().value;
    return std::nullopt;
  }
  bool logged(const std::string& message) { return rt_->logs().contains(LogLevel::error, message); }

  ManualClock clock_;
  cgroup::Files memoryFiles_ = TestRuntime::Options().memoryFiles;
  test::TempDir dir_;
  manager::Registry registry_{{{"storage", "storage equipment", false, storage::create}}};
  std::unique_ptr<test::TestRuntime> rt_;
  std::unique_ptr<test::FakeOwner> owner_;
  std::shared_ptr<equipment::Equipment> storage_;
  bool mustSave_ = false;
};

const char* const kCode = "6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01";

class Recording : public StorageTest {
 protected:
  // A storage recording parameter t of equipment "boiler" through provider 911.
  void start(int64_t checkUnique) {
    make(server_.url());
    auto* s = dynamic_cast<storage::Storage*>(storage_->Action());
    ASSERT_TRUE(s->SetStorageList("boiler", true,
                                  {Json{{"CODEDATABASE", kCode},
                                        {"name", "t"},
                                        {"channel", 0},
                                        {"checkUnique", checkUnique},
                                        {"ignored", 1}}}));
    EXPECT_FALSE(s->SetStorageList("pump", true, {Json{{"channel", "zero"}}}));
    storage_->Start();
    ASSERT_TRUE(test::eventually([&] { return s->writers() == 1; }));
    // The start computes the size once; a test that changes the size must come after it.
    ASSERT_TRUE(test::eventually([&] { return value("db_fill_percentage") == 10000000; }));
  }
  // One record of the remote parameter as the peer-device provider hands it on.
  void deliver(int64_t deposit, int64_t value, std::optional<int64_t> level = std::nullopt,
               std::optional<int64_t> changed = std::nullopt) {
    types::Value v;
    v.name = "t";
    v.value = value;
    v.deposit = deposit;
    v.level = level;
    v.changed = changed;
    auto ctx = std::make_shared<bus::Context>();
    ctx->fullMessage = json::dump(v.toJson());
    source::Record r;
    r.type = source::kProvider;
    r.index = 911;
    r.setAttributes({"boiler", "t", "0", std::nullopt, std::nullopt});
    rt_->get().bus.Put(
        bus::Message{"dev", 911, source::HashOf(r), std::to_string(value), deposit, ctx});
  }
  // Whether the recorded parameter comes to hold `value`.
  bool parameterHolds(int64_t value) {
    return test::eventually([&] {
      for (const auto& p : storage_->Parameters())
        if (p->Name() == kCode) return p->Value().value == value;
      return false;
    });
  }
  // Delivers and waits until the insert count is `expected` (and stays so a moment).
  void expectInserts(size_t expected) {
    ASSERT_TRUE(test::eventually([&] { return server_.insertCount() >= expected; })) << expected;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(server_.insertCount(), expected);
  }

  FakeClickHouse server_;
};

}  // namespace klv::test
