// The Modbus-over-RPC provider against a carrier that records its requests and lets the test
// answer them: merged reads, answers cut into registers, the answers that go wrong, the 6 s wait
// and the pause between requests, on a manual clock.
#include "providers/modbus_klv/modbus_klv.hpp"

#include <gtest/gtest.h>

#include <future>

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
  // One recorded request: the attribute list the provider addressed it with, the request itself
  // and its reply handler. Tests copy it out with at() and call the handler to play the peer's
  // answer.
  struct Sent {
    source::AttributeList attribute;
    request::Model request;
    Handler handler;
  };
  // The lifecycle overrides do nothing, so the carrier equipment only receives requests.
  bool New(equipment::Equipment&) override { return false; }
  void Start() override {}
  void Stop() override {}
  void Destroy() override {}
  bool Hide() const override { return true; }
  // Each request is appended under mu in the order the provider sends it, so at(i) is the i-th
  // request. Nothing is answered here and the bool argument is ignored, so a reply exists only
  // when a test invokes the stored handler.
  void SendCommandWithResult(const source::AttributeList& a, request::Model r, bool,
                             Handler h) override {
    std::lock_guard lock(mu);
    sent.push_back({a, std::move(r), std::move(h)});
  }
  // count and at lock the same mutex because provider threads append while the test thread reads.
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  // Returns a copy, so calling its handler afterwards holds no lock. vector::at throws
  // std::out_of_range for an index not sent yet.
  Sent at(size_t i) {
    std::lock_guard lock(mu);
    return sent.at(i);
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

// Builds a successful answer in the shape the provider decodes: the start address, the register
// type and the raw register bytes in base64. For example, reply(10, "HOLDING", bytes 00 09)
// carries 9 for register 10.
response::Model reply(int64_t addr, const std::string& type, const std::string& bytes) {
  response::Model r;
  r.Result = {{"addr", addr}, {"type", type}, {"data", crypto::base64Encode(bytes)}};
  return r;
}

// A registry of the provider and the carrier, a runtime on the manual clock, a carrier at index
// 911, the provider at index 3 and a monitor at index 5 whose parameters subscribe to the
// provider. All of them are started before each test and stopped after it.
class ModbusKlv : public ::testing::Test {
 protected:
  // `threads` value-queue workers and a queue of `busCapacity` messages; `variables` of the
  // provider beyond the fixture's own.
  explicit ModbusKlv(size_t threads = 5, size_t busCapacity = bus::ProviderBus::kQueueCapacity)
      : registry_({{"provider_modbus_klv", "klv provider for modbus", true, modbusKlv::create,
                    modbusKlv::attributes()},
                   {"carrier",
                    "carrier",
                    true,
                    [](model::Runtime&) { return std::make_unique<Carrier>(); },
                    {}}}),
        rt_(options(threads, busCapacity)),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    // The provider's variables name no carrier index, and the settings test shows an unusable
    // index falling back to 911, so this carrier receives the provider's requests.
    carrierEquipment_ = make(R"({"code":"peer","algorithm":"carrier","index":911})");
    // The cast holds because the registry's "carrier" factory makes a Carrier.
    carrier_ = dynamic_cast<Carrier*>(carrierEquipment_->Action());
    // wait_time 50 is the pause in milliseconds after an answer before the next request.
    // equipment_code, encryption_key and globalId come back as attributes 0, 3 and 4 of every sent
    // request, and bus_code as the "bus" member of its data.
    provider_ = make(R"({"code":"remote","algorithm":"provider_modbus_klv","index":3,"variables":{)"
                     R"("wait_time":{"name":"wait_time","type":"number","value":50},)"
                     R"("globalId":{"name":"globalId","type":"string","value":"far"},)"
                     R"("equipment_code":{"name":"equipment_code","type":"string","value":"mb"},)"
                     R"("encryption_key":{"name":"encryption_key","type":"string","value":"k"},)"
                     R"("bus_code":{"name":"bus_code","type":"number","value":7}}})");
    // r10 and r11 take one register each, r12 as int32 takes registers 12 and 13, and c1 is coil
    // 1, so the three holding parameters cover the block 10 to 13.
    monitor_ = make(R"({"code":"m","algorithm":"monitor","index":5,"parameters":[)" +
                    param("r10", 0, "HOLDING", "10", "int16") + "," +
                    param("r11", 1, "HOLDING", "11", "int16") + "," +
                    param("r12", 2, "HOLDING", "12", "int32") + "," +
                    param("c1", 3, "COIL", "1", "bool") + "]}");
    // The provider starts before the monitor that subscribes to it, and the destructor stops them
    // in the reverse order.
    provider_->Start();
    monitor_->Start();
  }
  ~ModbusKlv() override {
    monitor_->Stop();
    provider_->Stop();
  }
  // All timing in the runtime follows clock_, so the wait for an answer and the pause between
  // requests advance only when a test calls clock_.advance.
  test::TestRuntime::Options options(size_t threads, size_t busCapacity) {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.config.Threads = threads;
    o.busCapacity = busCapacity;
    o.registry = &registry_;
    o.clock = &clock_;
    return o;
  }
  // Parses, decodes, initialises and registers one equipment with the fake owner. Failures are
  // EXPECTs, so a bad text marks the test failed but still returns the equipment.
  std::shared_ptr<equipment::Equipment> make(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << doc.message();
    auto e = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(e->Decode(*doc, rt_->log));
    e->Init(owner_);
    owner_.add(e);
    return e;
  }
  // Builds one enabled monitor parameter whose source is provider index 3 with attributes type,
  // address and format, e.g. param("r10", 0, "HOLDING", "10", "int16").
  static std::string param(const std::string& name, int channel, const std::string& type,
                           const std::string& addr, const std::string& format) {
    return R"({"name":")" + name + R"(","channel":)" + std::to_string(channel) +
           R"(,"enable":true,"source":{"type":"PROVIDER","index":3,"attribute0":")" + type +
           R"(","attribute1":")" + addr + R"(","attribute2":")" + format + R"("}})";
  }
  // The subscription key the provider is asked for: the source kind, the provider index and five
  // attributes, the last two absent. It matches what param() and the direct Subscribe calls
  // register.
  static uint64_t hash(const std::string& type, const std::string& addr, const std::string& format,
                       int64_t index = 3) {
    return common::Hash(source::kProvider, index, {type, addr, format, std::nullopt, std::nullopt});
  }
  // The fake owner's equipments register under device "dev"; the broker at the given index is
  // reached through its request interface.
  bus::RequestCapable& provider(int64_t index = 3) {
    return *dynamic_cast<bus::RequestCapable*>(rt_->bus.Brokers().Registered("dev", index).get());
  }
  // Gives the value of the first parameter with that name, or nullopt when none matches or it
  // holds no value yet.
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
  // Matches by prefix (rfind at position 0), so a case can give only the start of a message that
  // goes on with details.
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
  // 60 ms is longer than the fixture's wait_time of 50, so after it the next queued request may go
  // out.
  void pause() { clock_.advance(60ms); }

  // Members are built in declaration order. clock_, dir_ and registry_ must exist before rt_,
  // whose options point at them, and owner_ needs rt_ and dir_.
  ManualClock clock_;
  test::TempDir dir_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
  std::shared_ptr<equipment::Equipment> carrierEquipment_, provider_, monitor_;
  Carrier* carrier_ = nullptr;
};

// Registers 10, 11 and 12-13 form one block, so a single read from 10 with len 4 goes out at once
// and nothing is left queued.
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
  // The pair is (reads waiting, writes waiting); the request already sent counts in neither.
  EXPECT_EQ(provider().RequestState(), std::make_pair(0, 0));
  // The 8 bytes are cut two by two from address 10: FF FE gives r10 -2, 00 07 gives r11 7, and 12
  // 34 56 78 gives r12 0x12345678 with the first register high.
  answer(0, reply(10, "HOLDING", std::string("\xff\xfe\x00\x07\x12\x34\x56\x78", 8)));
  EXPECT_TRUE(test::eventually([&] { return value("r12") == 0x12345678; }));
  EXPECT_EQ(value("r10"), -2);
  EXPECT_EQ(value("r11"), 7);
}

// Each case reads r12 alone, answers with a bad reply, then checks the start of the log line and
// what r12 holds afterwards.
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
  // The first case answers three registers from 12: 00 05 00 06 fill r12 with 0x00050006, and
  // register 14 has no parameter, which is logged. Every later case fails before any value is set,
  // so r12 keeps 0x00050006.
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
  // Counts the requests sent so far; each case adds exactly one, whose index is the one its answer
  // uses.
  size_t sent = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider().Request({hash("HOLDING", "12", "int32")});
    // After the previous pause the request may go out on another thread, hence the wait rather
    // than an immediate count.
    ASSERT_TRUE(test::eventually([&] { return carrier_->count() == sent + 1; }));
    answer(sent++, c.answer);
    EXPECT_TRUE(test::eventually([&] { return logged(c.log); }));
    EXPECT_TRUE(test::eventually([&] { return value("r12") == c.r12; }));
    // Lets the 50 ms pause pass so the next case's request can be sent.
    pause();
  }
}

TEST_F(ModbusKlv, CoilsReadAsOneAndCommandsBecomeWrites) {
  // Coil 1 is the only coil parameter, so it is read by itself and sent at once.
  provider().Request({hash("COIL", "1", "bool")});
  ASSERT_EQ(carrier_->count(), 1u);
  // Answering bytes 01 00 gives c1 the value 1.
  answer(0, reply(1, "COIL", std::string("\x01\x00", 2)));
  EXPECT_TRUE(test::eventually([&] { return value("c1") == 1; }));
  // The pause after the read's answer passes, so the write can go out at once.
  pause();
  // A command on r12 becomes a write at address 12 of its four big-endian bytes: 0x00010002 gives
  // 00 01 00 02.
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
  // The read of register 10 goes out at once; the coil read is queued behind it.
  provider().Request({hash("HOLDING", "10", "int16")});
  provider().Request({hash("COIL", "1", "bool")});
  // The same read asked again while it waits is queued once.
  provider().Request({hash("COIL", "1", "bool")});
  ASSERT_EQ(carrier_->count(), 1u);
  // One read waits: the duplicate coil request was not queued a second time.
  EXPECT_EQ(provider().RequestState().first, 1);
  // 5900 ms is short of the 6 s limit. The real 50 ms sleep gives provider threads time to act,
  // and still nothing more is sent.
  clock_.advance(5900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(carrier_->count(), 1u);
  // At 6 s the request is given up; the next follows after the pause.
  ASSERT_TRUE(test::eventually([&] {
    // Steps of 10 ms cross the 6 s mark and then the 50 ms pause; the loop stops as soon as the
    // coil read is sent.
    clock_.advance(10ms);
    return carrier_->count() == 2;
  }));
  EXPECT_EQ(carrier_->at(1).request.ParamsRaw["data"]["type"], "COIL");
  // The first answer comes late: its values are still delivered.
  answer(0, reply(10, "HOLDING", std::string("\x00\x09", 2)));
  EXPECT_TRUE(test::eventually([&] { return value("r10") == 9; }));
  // Cancelling empties the queue, so both counts return to zero.
  provider().RequestCancel();
  EXPECT_EQ(provider().RequestState(), std::make_pair(0, 0));
}

// A peer answers with bytes where a parameter reads an empty array. The response queue serves
// every device of the process: its next reply, for another device, must still arrive.
TEST_F(ModbusKlv, AnEmptyArrayStopsNoRepliesOfTheProcess) {
  // A parameter with format array0 is refused at start with "Invalid format", so register 20 is
  // read by no parameter.
  auto extra = make(R"({"code":"m2","algorithm":"monitor","index":6,"parameters":[)" +
                    param("a0", 0, "HOLDING", "20", "array0") + "]}");
  extra->Start();
  EXPECT_TRUE(logged("Invalid format"));
  provider().Request({hash("HOLDING", "10", "int16")});
  ASSERT_EQ(carrier_->count(), 1u);
  // The carrier's stored handler is registered on the process response queue as reply 1 of "dev",
  // beside reply 1 of "other", so both replies pass through the same queue in order.
  rt_->responses.Add("dev", 1, std::nullopt, carrier_->at(0).handler);
  std::atomic<bool> otherReplied{false};
  rt_->responses.Add("other", 1, std::nullopt,
                     [&](bool ok, const response::Model*) { otherReplied = ok; });
  // The "dev" reply answers at address 20, which no parameter of provider 3 reads, and is logged
  // as such. The "other" reply put after it must still reach its handler within 5 s.
  ASSERT_TRUE(rt_->responses.tryPut(
      {"dev", R"({"id":1,"result":{"addr":20,"type":"HOLDING","data":"AAEAAgADAAQ="}})", "resp"}));
  ASSERT_TRUE(rt_->responses.tryPut({"other", R"({"id":1,"result":{}})", "resp"}));
  EXPECT_TRUE(test::eventually([&] { return otherReplied.load(); }, 5s));
  EXPECT_TRUE(logged("couldn't find address"));
  extra->Stop();
}

// Addresses are whatever a parameter names: a block at the end of the range merges with nothing.
TEST_F(ModbusKlv, ABlockAtTheLastAddressMergesWithNothing) {
  // The last address is subscribed directly on the broker, since no monitor parameter names it.
  auto registered = rt_->bus.Brokers().Registered("dev", 3);
  // 0x7fffffffffffffff is the largest int64, written as text the way a parameter would name it.
  source::AttributeList last{"HOLDING", "0x7fffffffffffffff", "int32", std::nullopt, std::nullopt};
  ASSERT_TRUE(registered->Subscribe(last));
  // 10 goes out at once and the last address is queued. 11 is then queued as a second read instead
  // of joining the last-address block, so two reads wait.
  provider().Request({hash("HOLDING", "10", "int16")});
  provider().Request({hash("HOLDING", "0x7fffffffffffffff", "int32")});
  provider().Request({hash("HOLDING", "11", "int16")});
  EXPECT_EQ(provider().RequestState().first, 2);
}

// A silent peer and a stream of commands: the writes waiting are bounded and the newest are kept.
TEST_F(ModbusKlv, WritesToASilentPeerAreBounded) {
  auto registered = rt_->bus.Brokers().Registered("dev", 3);
  source::AttributeList r10{"HOLDING", "10", "int16", std::nullopt, std::nullopt};
  const int commands = 300;
  // 300 commands on register 10 with the texts "0" to "299", all sent before any answer.
  for (int i = 0; i < commands; ++i) registered->SendCommand(r10, Json(std::to_string(i)), false);
  ASSERT_EQ(carrier_->count(), 1u);  // the first is out; the peer never answers
  // The write queue keeps 256. Command 0 is already out, and of the 299 others the 43 oldest, 1 to
  // 43, are dropped.
  EXPECT_EQ(provider().RequestState().second, 256);
  EXPECT_TRUE(logged("write queue full: the oldest command is dropped"));
  // Given up after 6 s, then the oldest command kept goes next.
  ASSERT_TRUE(test::eventually([&] {
    // 100 ms steps pass the 6 s wait and then the 50 ms pause.
    clock_.advance(100ms);
    return carrier_->count() == 2;
  }));
  EXPECT_EQ(
      *crypto::base64Decode(carrier_->at(1).request.ParamsRaw["data"]["data"].get<std::string>()),
      std::string("\x00\x2c", 2));  // 300 - 256 = 44
}

// Settings outside the bounds shown to clients are used as written, unless they cannot work.
TEST_F(ModbusKlv, SettingsOutsideTheirBoundsAreKeptUnlessUnusable) {
  // A second carrier at index 1500 receives the requests of the case that names it.
  auto carrier1500 = make(R"({"code":"peer2","algorithm":"carrier","index":1500})");
  auto* second = dynamic_cast<Carrier*>(carrier1500->Action());
  // Cases without wait_time pause 200 ms. -5 and index -1 are replaced by 200 and 911 with a
  // warning, while 20, 5000, 1500 and 300 are used as written.
  struct Case {
    const char* name;
    const char* variables;  // of the provider, at index 7
    Carrier* carrier;       // where its requests go
    int64_t pauseMs;        // between an answer and the next request
    std::optional<int64_t> bus;
    const char* warning;  // logged at start, or empty
  } cases[] = {
      {"short pause",
       R"("wait_time":{"name":"wait_time","type":"number","value":20})",
       carrier_,
       20,
       {},
       ""},
      {"long pause",
       R"("wait_time":{"name":"wait_time","type":"number","value":5000})",
       carrier_,
       5000,
       {},
       ""},
      {"negative pause",
       R"("wait_time":{"name":"wait_time","type":"number","value":-5})",
       carrier_,
       200,
       {},
       "wait_time -5 cannot be used: 200 is used"},
      {"carrier beyond 1000",
       R"("index":{"name":"index","type":"number","value":1500})",
       second,
       200,
       {},
       ""},
      {"negative carrier",
       R"("index":{"name":"index","type":"number","value":-1})",
       carrier_,
       200,
       {},
       "index -1 cannot be used: 911 is used"},
      {"unit id beyond 256", R"("bus_code":{"name":"bus_code","type":"number","value":300})",
       carrier_, 200, 300, ""},
  };
  // Each case gets a new index from 7 on, clear of the fixture's provider 3, so brokers and hash
  // keys of the cases never meet.
  int64_t index = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make(R"({"code":"p)" + std::to_string(index) +
                  R"(","algorithm":"provider_modbus_klv","index":)" + std::to_string(index) +
                  R"(,"variables":{)" + c.variables + "}}");
    p->Start();
    // An empty warning means no log line is checked.
    if (*c.warning) {
      EXPECT_TRUE(logged(c.warning));
    }
    auto registered = rt_->bus.Brokers().Registered("dev", index);
    source::AttributeList r1{"HOLDING", "1", "int16", std::nullopt, std::nullopt};
    source::AttributeList r5{"HOLDING", "5", "int16", std::nullopt, std::nullopt};
    // Registers 1 and 5 are subscribed on the broker directly, as no monitor parameter reads these
    // providers.
    ASSERT_TRUE(registered->Subscribe(r1));
    ASSERT_TRUE(registered->Subscribe(r5));
    size_t before = c.carrier->count();
    // The two registers go out as two reads: only the first is sent now, and the second waits for
    // its answer and the pause.
    provider(index).Request(
        {hash("HOLDING", "1", "int16", index), hash("HOLDING", "5", "int16", index)});
    ASSERT_EQ(c.carrier->count(), before + 1);
    auto sent = c.carrier->at(before);
    // "bus" is present only when bus_code is set, with the value given even when it is beyond a
    // byte.
    if (c.bus)
      EXPECT_EQ(sent.request.ParamsRaw["data"]["bus"], *c.bus);
    else
      EXPECT_FALSE(sent.request.ParamsRaw["data"].contains("bus"));
    response::Model r = reply(1, "HOLDING", std::string("\x00\x01", 2));
    sent.handler(true, &r);
    // One millisecond short of the pause, with real time to act, nothing more is sent; the last
    // millisecond releases the second read.
    clock_.advance(std::chrono::milliseconds(c.pauseMs - 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.carrier->count(), before + 1);
    clock_.advance(1ms);
    EXPECT_TRUE(test::eventually([&] { return c.carrier->count() == before + 2; }));
    p->Stop();
    ++index;
  }
}

// No value-queue worker: the queue holds one message and stays full.
class ModbusKlvFullQueue : public ModbusKlv {
 protected:
  // No value-queue worker and a capacity of 1, so once one value is queued nothing drains the
  // queue.
  ModbusKlvFullQueue() : ModbusKlv(0, 1) {}
};

// Answers are handled on the response queue's one task: a full value queue must not hold it.
TEST_F(ModbusKlvFullQueue, AnAnswerNeverWaitsForTheValueQueue) {
  provider().Request({hash("HOLDING", "10", "int16"), hash("HOLDING", "11", "int16"),
                      hash("HOLDING", "12", "int32")});
  ASSERT_EQ(carrier_->count(), 1u);
  auto handler = carrier_->at(0).handler;
  // The handler runs on its own thread so that a blocked handler fails the 5 s wait instead of
  // hanging the test. The answer carries three values for a queue that holds one.
  auto answered = std::async(std::launch::async, [&] {
    response::Model r = reply(10, "HOLDING", std::string("\xff\xfe\x00\x07\x12\x34\x56\x78", 8));
    handler(true, &r);
  });
  EXPECT_EQ(answered.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace klv
