// The Modbus-over-RPC provider against a carrier that records its requests and lets the test
// answer them: merged reads, answers cut into registers, the answers that go wrong, the 6 s wait
// and the pause between requests, on a manual clock.
#include "providers/modbus_klv/modbus_klv.hpp"

#include <gtest/gtest.h>

#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "platform/crypto.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Stands in for the MQTT RPC provider: keeps each request with its reply handler.
class Carrier : public equipment::Algorithm, public equipment::ResultSender {
 public:
  struct Sent {
    source::AttributeList attribute;
    request::Model request;
    Handler handler;
  };
  bool New(equipment::Equipment&) override { return false; }
  void Start() override {}
  void Stop() override {}
  void Destroy() override {}
  bool Hide() const override { return true; }
  void SendCommandWithResult(const source::AttributeList& a, request::Model r, bool,
                             Handler h) override {
    std::lock_guard lock(mu);
    sent.push_back({a, std::move(r), std::move(h)});
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  Sent at(size_t i) {
    std::lock_guard lock(mu);
    return sent.at(i);
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

response::Model reply(int64_t addr, const std::string& type, const std::string& bytes) {
  response::Model r;
  r.Result = {{"addr", addr}, {"type", type}, {"data", crypto::base64Encode(bytes)}};
  return r;
}

class ModbusKlv : public ::testing::Test {
 protected:
  ModbusKlv()
      : registry_({{"provider_modbus_klv", "klv provider for modbus", true, modbusKlv::create,
                    modbusKlv::attributes()},
                   {"carrier",
                    "carrier",
                    true,
                    [](model::Runtime&) { return std::make_unique<Carrier>(); },
                    {}}}),
        rt_(options()),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    carrierEquipment_ = make(R"({"code":"peer","algorithm":"carrier","index":911})");
    carrier_ = dynamic_cast<Carrier*>(carrierEquipment_->Action());
    provider_ = make(R"({"code":"remote","algorithm":"provider_modbus_klv","index":3,"variables":{)"
                     R"("wait_time":{"name":"wait_time","type":"number","value":50},)"
                     R"("globalId":{"name":"globalId","type":"string","value":"far"},)"
                     R"("equipment_code":{"name":"equipment_code","type":"string","value":"mb"},)"
                     R"("encryption_key":{"name":"encryption_key","type":"string","value":"k"},)"
                     R"("bus_code":{"name":"bus_code","type":"number","value":7}}})");
    monitor_ = make(R"({"code":"m","algorithm":"monitor","index":5,"parameters":[)" +
                    param("r10", 0, "HOLDING", "10", "int16") + "," +
                    param("r11", 1, "HOLDING", "11", "int16") + "," +
                    param("r12", 2, "HOLDING", "12", "int32") + "," +
                    param("c1", 3, "COIL", "1", "bool") + "]}");
    provider_->Start();
    monitor_->Start();
  }
  ~ModbusKlv() override {
    monitor_->Stop();
    provider_->Stop();
  }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.registry = &registry_;
    o.clock = &clock_;
    return o;
  }
  std::shared_ptr<equipment::Equipment> make(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << doc.message();
    auto e = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(e->Decode(*doc, rt_->log));
    e->Init(owner_);
    owner_.add(e);
    return e;
  }
  static std::string param(const std::string& name, int channel, const std::string& type,
                           const std::string& addr, const std::string& format) {
    return R"({"name":")" + name + R"(","channel":)" + std::to_string(channel) +
           R"(,"enable":true,"source":{"type":"PROVIDER","index":3,"attribute0":")" + type +
           R"(","attribute1":")" + addr + R"(","attribute2":")" + format + R"("}})";
  }
  static uint64_t hash(const std::string& type, const std::string& addr,
                       const std::string& format) {
    return common::Hash(source::kProvider, 3, {type, addr, format, std::nullopt, std::nullopt});
  }
  bus::RequestCapable& provider() {
    return *dynamic_cast<bus::RequestCapable*>(rt_->bus.Brokers().Registered("dev", 3).get());
  }
  std::optional<int64_t> value(const std::string& name) {
    for (const auto& p : monitor_->Parameters())
      if (p->Name() == name) return p->PrintValue().value;
    return std::nullopt;
  }
  parameter::ParameterPtr parameter(const std::string& name) {
    for (const auto& p : monitor_->Parameters())
      if (p->Name() == name) return p;
    return nullptr;
  }
  bool logged(const std::string& text) {
    for (const auto& r : rt_.logs().records())
      if (r.message.rfind(text, 0) == 0) return true;
    return false;
  }
  // Answers request i and lets the pause before the next one pass.
  void answer(size_t i, const response::Model& r) {
    auto sent = carrier_->at(i);
    sent.handler(true, &r);
    clock_.advance(1ms);  // parameters take one value per millisecond
  }
  void pause() { clock_.advance(60ms); }

  ManualClock clock_;
  test::TempDir dir_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
  std::shared_ptr<equipment::Equipment> carrierEquipment_, provider_, monitor_;
  Carrier* carrier_ = nullptr;
};

TEST_F(ModbusKlv, AdjacentRegistersAreReadOnceAndCutIntoValues) {
  provider().Request({hash("HOLDING", "10", "int16"), hash("HOLDING", "11", "int16"),
                      hash("HOLDING", "12", "int32")});
  ASSERT_EQ(carrier_->count(), 1u);
  auto sent = carrier_->at(0);
  EXPECT_EQ(sent.request.Method, "KLV.Service.Modbus.Read");
  EXPECT_EQ(sent.request.ParamsRaw["data"],
            Json::parse(R"({"code":"mb","type":"HOLDING","addr":10,"len":4,"bus":7})"));
  EXPECT_EQ(sent.attribute[0], "mb");
  EXPECT_EQ(sent.attribute[3], "k");
  EXPECT_EQ(sent.attribute[4], "far");
  EXPECT_EQ(provider().RequestState(), std::make_pair(0, 0));
  answer(0, reply(10, "HOLDING", std::string("\xff\xfe\x00\x07\x12\x34\x56\x78", 8)));
  EXPECT_TRUE(test::eventually([&] { return value("r12") == 0x12345678; }));
  EXPECT_EQ(value("r10"), -2);
  EXPECT_EQ(value("r11"), 7);
}

TEST_F(ModbusKlv, AnswersThatGoWrong) {
  struct Case {
    const char* name;
    response::Model answer;
    const char* log;             // start of the logged message
    std::optional<int64_t> r12;  // what r12 holds afterwards
  };
  response::Model notObject;
  notObject.Result = Json::array({1});
  response::Model badData;
  badData.Result = {{"addr", 10}, {"type", "HOLDING"}, {"data", "@@@"}};
  response::Model failed;
  failed.setError(7, "bad register");
  std::vector<Case> cases = {
      {"more than subscribed", reply(12, "HOLDING", std::string("\x00\x05\x00\x06\x00\x07", 6)),
       "couldn't find address", 0x00050006},
      {"too short", reply(12, "HOLDING", std::string("\x00\x01", 2)), "data too short len 4 data 2",
       0x00050006},
      {"result not an answer", notObject, "Error decoding result", 0x00050006},
      {"data not base64", badData, "error decoding data", 0x00050006},
      {"error from the peer", failed, "error receiving modbus answer: 7 (bad register)",
       0x00050006},
  };
  size_t sent = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider().Request({hash("HOLDING", "12", "int32")});
    ASSERT_TRUE(test::eventually([&] { return carrier_->count() == sent + 1; }));
    answer(sent++, c.answer);
    EXPECT_TRUE(test::eventually([&] { return logged(c.log); }));
    EXPECT_TRUE(test::eventually([&] { return value("r12") == c.r12; }));
    pause();
  }
}

TEST_F(ModbusKlv, CoilsReadAsOneAndCommandsBecomeWrites) {
  provider().Request({hash("COIL", "1", "bool")});
  ASSERT_EQ(carrier_->count(), 1u);
  answer(0, reply(1, "COIL", std::string("\x01\x00", 2)));
  EXPECT_TRUE(test::eventually([&] { return value("c1") == 1; }));
  pause();
  parameter("r12")->GoalAction(0x00010002);
  ASSERT_TRUE(test::eventually([&] { return carrier_->count() == 2; }));
  auto write = carrier_->at(1);
  EXPECT_EQ(write.request.Method, "KLV.Service.Modbus.Write");
  EXPECT_EQ(write.request.ParamsRaw["data"]["addr"], 12);
  EXPECT_EQ(*crypto::base64Decode(write.request.ParamsRaw["data"]["data"].get<std::string>()),
            std::string("\x00\x01\x00\x02", 4));
  // The peer answers a write with the bytes written: the value comes back at once.
  answer(1, reply(12, "HOLDING", std::string("\x00\x01\x00\x02", 4)));
  EXPECT_TRUE(test::eventually([&] { return value("r12") == 0x00010002; }));
}

TEST_F(ModbusKlv, ASilentPeerHoldsTheQueueSixSecondsAndALateAnswerStillCounts) {
  provider().Request({hash("HOLDING", "10", "int16")});
  provider().Request({hash("COIL", "1", "bool")});
  // The same read asked again while it waits is queued once.
  provider().Request({hash("COIL", "1", "bool")});
  ASSERT_EQ(carrier_->count(), 1u);
  EXPECT_EQ(provider().RequestState().first, 1);
  clock_.advance(5900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(carrier_->count(), 1u);
  // At 6 s the request is given up; the next follows after the pause.
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(10ms);
    return carrier_->count() == 2;
  }));
  EXPECT_EQ(carrier_->at(1).request.ParamsRaw["data"]["type"], "COIL");
  // The first answer comes late: its values are still delivered.
  answer(0, reply(10, "HOLDING", std::string("\x00\x09", 2)));
  EXPECT_TRUE(test::eventually([&] { return value("r10") == 9; }));
  provider().RequestCancel();
  EXPECT_EQ(provider().RequestState(), std::make_pair(0, 0));
}

}  // namespace
}  // namespace klv
