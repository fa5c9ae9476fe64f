// The storage methods of a device, end to end: a peer device publishes a value, the device's
// storage records it through the MQTT RPC provider into the ClickHouse endpoint inside the test,
// and the history methods answer it; then the adapters' own answers and refusals.
#include <gtest/gtest.h>

#include "modbus_sim/modbus_server.hpp"
#include "platform/strings.hpp"
#include "storage/storage.hpp"
#include "support/device_site.hpp"
#include "support/dispatch.hpp"
#include "support/fake_clickhouse.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

const char* const kCode = "6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01";

class StorageMethods : public test::DeviceSite {
 protected:
  // far: a room whose temp reads holding 0 of a Modbus server every second.
  void far() { modbusRoom("far", modbus_.port()); }
  // `id`: the MQTT RPC provider at 911 and a storage at `index` that records far's room temp.
  void historian(const std::string& id, int index) {
    channel(id);
    file(id, "0911.json",
         {{"code", "peer"},
          {"type", "provider"},
          {"algorithm", "provider_mqtt_klv"},
          {"index", 911}});
    file(id, strings::pad4(index) + ".json",
         {{"code", "history"},
          {"algorithm", "storage"},
          {"index", index},
          {"variables", {{"clickhouse_dsn", var("clickhouse_dsn", "string", clickhouse_.url())}}}});
    file(id, "files/" + strings::pad4(index) + ".json",
         {{"room",
           {{{"codeDatabase", kCode}, {"name", "temp"}, {"channel", 0}, {"checkUnique", 1}}}}});
  }
  static storage::Storage* storageOf(const device::DevicePtr& d, uint64_t index) {
    auto e = d->EquipmentById(index);
    return e ? dynamic_cast<storage::Storage*>(e->Action()) : nullptr;
  }
  static Json range(Json extra = Json::object()) {
    Json r = {{"dateStart", "2000-01-01 00:00:00"},
              {"dateStop", "2100-01-01 00:00:00"},
              {"codeDataBases", {kCode}},
              {"timeZona", "UTC"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }

  sim::ModbusServer modbus_;
  test::FakeClickHouse clickhouse_;
};

TEST_F(StorageMethods, APeersValueIsRecordedAndAnswered) {
  modbus_.setHolding(0, 215);
  far();
  historian("near", 1000);
  start("far");
  auto near = start("near");
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : clickhouse_.records())
          if (r.value == 215) return true;
        return false;
      },
      15s));
  int64_t before = rt_->get().clock.nowMs();
  auto reply = test::dispatch(*near, "klv.db.inf.record", range());
  ASSERT_FALSE(reply.Error) << reply.Error->message;
  auto records = reply.Result["records"];
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0]["codeDataBase"], kCode);
  EXPECT_EQ(records[0]["value"], 215.0);
  int64_t exp = reply.Result["exp"].get<int64_t>();
  EXPECT_GE(exp, before + 60000);
  EXPECT_LE(exp, rt_->get().clock.nowMs() + 60000);
  // The value the writer saw last, and the size the storage keeps.
  reply = test::dispatch(*near, "klv.db.inf.value", {{"codeDataBases", {kCode}}});
  ASSERT_FALSE(reply.Error);
  EXPECT_EQ(reply.Result["records"][kCode]["value"], 215);
  ASSERT_TRUE(test::eventually(
      [&] { return !test::dispatch(*near, "klv.db.inf.bytes", Json::object()).Error; }));
  reply = test::dispatch(*near, "klv.db.inf.bytes", Json::object());
  EXPECT_EQ(reply.Result["records"]["total_bytes"], 524288);
  reply = test::dispatch(*near, "klv.db.inf.record.shrink",
                         {{"dateStop", 4102444800000}, {"codeDataBases", {kCode}}});
  ASSERT_FALSE(reply.Error) << reply.Error->message;
  EXPECT_EQ(reply.Result["pages"], 1);
  EXPECT_GE(reply.Result["count"], 1);
  reply = test::dispatch(*near, "klv.db.delete.record",
                         {{"dateStart", 0}, {"dateStop", 1}, {"codeDataBases", {kCode}}});
  ASSERT_FALSE(reply.Error) << reply.Error->message;
  EXPECT_EQ(reply.Result["result"], true);
  reply = test::dispatch(*near, "klv.db.delete.shrink",
                         {{"dateStop", 4102444800000}, {"codeDataBases", {kCode}}});
  ASSERT_FALSE(reply.Error) << reply.Error->message;
  EXPECT_TRUE(reply.Result["result"].is_number_unsigned());
  // The operation's refusal is the reply's error.
  reply = test::dispatch(*near, "klv.db.inf.record", range({{"formula", "z; DROP TABLE records"}}));
  ASSERT_TRUE(reply.Error);
  EXPECT_EQ(reply.Error->code, 4000);
  EXPECT_NE(reply.Error->message.find("formula"), std::string::npos);
}

TEST_F(StorageMethods, QueriesReachOnlyTheStorageAt1000) {
  historian("other", 5);
  auto d = start("other");
  for (const char* method :
       {"klv.db.inf.record", "klv.db.inf.record.group", "klv.db.inf.record.shrink",
        "klv.db.inf.hour", "klv.db.inf.hour.group", "klv.db.inf.bytes", "klv.db.inf.value",
        "klv.db.inf.alarms", "klv.db.inf.count.params", "klv.db.delete.record",
        "klv.db.delete.record.value", "klv.db.delete.shrink"}) {
    auto reply = test::dispatch(*d, method, range());
    ASSERT_TRUE(reply.Error) << method;
    EXPECT_EQ(reply.Error->code, 4000);
    EXPECT_EQ(reply.Error->message, "equipment not found") << method;
  }
  // The storage list reaches it at its own index.
  auto* s = storageOf(d, 5);
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::eventually([&] { return s->writers() == 1; }));
  struct Case {
    Json params;
    std::string error;  // empty: answered true
  } cases[] = {
      {{{"active", true}, {"code", "room"}}, "the 'index' field is empty"},
      {{{"index", 5}, {"code", "room"}}, "the 'active' field is empty"},
      {{{"index", 5}, {"active", true}}, "the 'code' field is empty"},
      {{{"index", 6}, {"active", false}, {"code", "room"}}, "equipment not found"},
      {{{"index", 911}, {"active", false}, {"code", "room"}}, "equipment not found"},
      {{{"index", "5"}, {"active", false}, {"code", "room"}}, "index"},
      // An entry that does not decode keeps the old list and restarts the storage.
      {{{"index", 5}, {"active", true}, {"code", "room"}, {"parameters", {{{"channel", "x"}}}}},
       "channel"},
      {{{"index", 5},
        {"active", true},
        {"code", "hall"},
        {"parameters", {{{"codeDatabase", kCode}, {"name", "t"}, {"checkUnique", 1}}}}},
       ""},
      {{{"index", 5}, {"active", false}, {"code", "anything"}}, ""},
  };
  for (const auto& c : cases) {
    auto reply = test::dispatch(*d, "klv.set.storagelist", c.params);
    if (c.error.empty()) {
      ASSERT_FALSE(reply.Error) << reply.Error->message;
      EXPECT_EQ(reply.Result, true);
    } else {
      ASSERT_TRUE(reply.Error) << json::dump(c.params);
      EXPECT_EQ(reply.Error->code, 4000);
      EXPECT_NE(reply.Error->message.find(c.error), std::string::npos) << reply.Error->message;
    }
  }
  // Restarted each time; the list now holds room and hall.
  ASSERT_TRUE(test::eventually([&] { return s->writers() == 2; }));
  auto saved = d->EquipmentById(5)->Data();
  EXPECT_TRUE(saved["room"].is_array());
  EXPECT_EQ(saved["hall"][0]["name"], "t");
}

}  // namespace
}  // namespace klv
