// The control algorithms on real equipment: a power group sharing one supply and heated floors
// deciding their demand, driven by an injected clock through the shared timer service.
#include <gtest/gtest.h>

#include <map>

#include "model/equipment.hpp"
#include "model/fake_owner.hpp"
#include "model/manager.hpp"
#include "units/heater_floor/heater_floor.hpp"
#include "units/power_group/power_group.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// The relays behind the power switches: the last command of each, by address.
class Relays : public bus::Provider {
 public:
  types::Attributes Attributes() const override { return {}; }
  void SendCommand(const source::AttributeList& a, const Json& command, bool) override {
    std::lock_guard lock(mu);
    state[*a[0]] = command.get<std::string>();
    ++commands;
  }
  Status Subscribe(const source::AttributeList&) override { return {}; }
  void Unsubscribe(const source::AttributeList&) override {}
  // "10": relay 0 on, relay 1 off.
  std::string on() {
    std::lock_guard lock(mu);
    return std::string(state["sw0"] == "1" ? "1" : "0") + (state["sw1"] == "1" ? "1" : "0");
  }
  std::mutex mu;
  std::map<std::string, std::string> state;
  int commands = 0;
};

const char* kLevels = R"([[0,0,1],[10,0,1],[20,0,1],[80,0,1],[90,0,1],[100,0,1]])";

class Control : public ::testing::Test {
 protected:
  Control()
      : registry_({{"power_group", "power group equipment", false, powerGroup::create},
                   {"heater_floor", "heater floor equipment", false, heaterFloor::create}}),
        rt_(options()),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    relays_ = std::make_shared<Relays>();
    rt_->bus.Init("dev", 2, relays_);
  }
  ~Control() override {
    for (auto& e : equipment_) e->Stop();
  }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.clock = &clock_;
    o.registry = &registry_;
    return o;
  }
  std::shared_ptr<equipment::Equipment> make(int index, const std::string& algorithm,
                                             const std::string& parameters,
                                             const std::string& variables = "") {
    std::string text = R"({"code":"e","algorithm":")" + algorithm + R"(","index":)" +
                       std::to_string(index) + R"(,"parameters":[)" + parameters +
                       R"(],"variables":{)" + variables + "}}";
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << doc.message();
    auto e = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(e->Decode(*doc, rt_->log));
    e->Init(owner_);
    owner_.add(e);
    equipment_.push_back(e);
    return e;
  }
  static std::string var(const char* name, int64_t value) {
    return std::string("\"") + name + R"(":{"name":")" + name + R"(","type":"number","value":)" +
           std::to_string(value) + "}";
  }
  static std::string priority(int channel) {
    return R"({"name":"priority","channel":)" + std::to_string(channel) + R"(,"enable":true})";
  }
  static std::string relay(int channel) {
    return R"({"name":"power_switch","channel":)" + std::to_string(channel) +
           R"(,"enable":true,"essence":"$B_RELAY","transform":{"shift":0},)"
           R"("source":{"type":"PROVIDER","index":2,"attribute0":"sw)" +
           std::to_string(channel) + R"("}})";
  }
  static parameter::ParameterPtr param(const std::shared_ptr<equipment::Equipment>& e,
                                       const std::string& name, int64_t channel = 0) {
    for (auto& p : e->Parameters())
      if (p->Name() == name && p->Channel() == channel) return p;
    return nullptr;
  }
  // A power group with two consumers whose walks the test counts.
  std::shared_ptr<equipment::Equipment> group(int64_t timeWait) {
    auto e =
        make(5, "power_group", priority(0) + "," + relay(0) + "," + priority(1) + "," + relay(1),
             var("time_wait", timeWait));
    return e;
  }
  powerGroup::PowerGroup& algorithm(const std::shared_ptr<equipment::Equipment>& e) {
    return *dynamic_cast<powerGroup::PowerGroup*>(e->Action());
  }
  // Demands stored now (as heated floors do every tick), then one control period.
  void tick(const std::shared_ptr<equipment::Equipment>& e, std::map<int, int64_t> demands) {
    for (auto [channel, value] : demands)
      param(e, "priority", channel)->Save(value, clock_.nowMs(), nullptr);
    uint64_t before = algorithm(e).walks();
    clock_.advance(3000ms);
    ASSERT_TRUE(test::eventually([&] { return algorithm(e).walks() > before; }));
  }

  test::TempDir dir_;
  ManualClock clock_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
  std::shared_ptr<Relays> relays_;
  std::vector<std::shared_ptr<equipment::Equipment>> equipment_;
};

TEST_F(Control, PowerGroupSharesTheCycleByDemand) {
  auto e = group(0);
  e->Start();
  EXPECT_EQ(relays_->on(), "00");  // every switch off at start
  // Demands 1 and 3: consumer 0 is walked first and works 1/4 of 60 s; then consumer 1 works
  // 3/4 of it; consumer 0 rests 10 s after its work and may start again once 1 is off.
  std::string seen;
  for (int i = 0; i < 24; ++i) {
    tick(e, {{0, 1}, {1, 3}});
    seen += relays_->on() + " ";
  }
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += "10 ";   // t = 3 .. 18 s
  for (int i = 0; i < 16; ++i) expected += "01 ";  // t = 21 .. 66 s
  expected += "00 10 ";                            // t = 69, 72 s
  EXPECT_EQ(seen, expected);

  // A consumer whose demand drops to 0 stops at the next tick.
  tick(e, {{0, 0}, {1, 3}});
  EXPECT_EQ(relays_->on(), "00");

  // Stopping sends the raw 0 to every switch with a source.
  int before = relays_->commands;
  e->Stop();
  EXPECT_EQ(relays_->commands, before + 2);
}

TEST_F(Control, PowerGroupIgnoresStaleDemandAndWaitsAfterASwitchOff) {
  auto e = group(2000);
  e->Start();
  // Stored long ago: older than time_wait_tD, never starts its consumer.
  param(e, "priority", 1)->Save(5, clock_.nowMs() - 7000, nullptr);
  for (int i = 0; i < 3; ++i) {
    uint64_t before = algorithm(e).walks();
    clock_.advance(3000ms);
    ASSERT_TRUE(test::eventually([&] { return algorithm(e).walks() > before; }));
  }
  EXPECT_EQ(relays_->on(), "00");

  tick(e, {{0, 2}});
  EXPECT_EQ(relays_->on(), "10");
  // Consumer 0 stops; consumer 1 may start only after the 2 s the switch needs.
  param(e, "priority", 0)->Save(0, clock_.nowMs(), nullptr);
  param(e, "priority", 1)->Save(4, clock_.nowMs(), nullptr);
  uint64_t before = algorithm(e).walks();
  clock_.advance(3000ms);
  ASSERT_TRUE(test::eventually([&] { return relays_->on() == "00"; }));
  clock_.advance(1999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(algorithm(e).walks(), before);
  EXPECT_EQ(relays_->on(), "00");
  clock_.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return relays_->on() == "01"; }));
}

TEST_F(Control, PowerGroupWithAMissingPartStaysIdle) {
  auto e = make(5, "power_group", priority(0) + "," + relay(0) + "," + priority(1));
  e->Start();
  EXPECT_TRUE(rt_.logs().contains("in 1 channel is missing the power_switch parameter"));
  param(e, "priority", 0)->Save(3, clock_.nowMs(), nullptr);
  clock_.advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(algorithm(e).walks(), 0u);
  EXPECT_EQ(relays_->on(), "00");
}

TEST_F(Control, HeatedFloorDemandFollowsTheAlarmLevels) {
  std::string alarm = std::string(R"("alarm":{"active":false,"levels":)") + kLevels + "}";
  auto floor =
      make(7, "heater_floor",
           R"({"name":"surface-temperature","channel":0,"enable":true,)" + alarm +
               R"(},{"name":"outdoor_air-temperature","channel":0,"enable":true,)" + alarm + "}");
  // The algorithm added what it needs: the priority parameter and its variables.
  auto priority = param(floor, "priority");
  ASSERT_TRUE(priority);
  floor->Start();
  auto surface = param(floor, "surface-temperature");
  auto outdoor = param(floor, "outdoor_air-temperature");
  struct Case {
    const char* name;
    std::optional<int64_t> surface, outdoor;  // values; levels: 10..19 is 2, 20..79 is 3
    int64_t demand;
  } cases[] = {
      {"no values yet", std::nullopt, std::nullopt, 0},
      {"cool floor, mild weather", 15, 25, 10},
      {"floor in its low alarm band", 5, 25, 0},
      {"warm weather", 15, 85, 0},
      {"warm floor", 25, 25, 0},
  };
  int64_t t = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.surface) surface->Save(*c.surface, ++t, nullptr);
    if (c.outdoor) outdoor->Save(*c.outdoor, ++t, nullptr);
    int64_t before = priority->PrintValue().deposit.value_or(0);
    clock_.advance(3000ms);
    ASSERT_TRUE(
        test::eventually([&] { return priority->PrintValue().deposit.value_or(0) > before; }));
    EXPECT_EQ(priority->PrintValue().value, c.demand);
    EXPECT_EQ(priority->PrintValue().deposit, clock_.nowMs());  // fresh on every tick
  }
  EXPECT_TRUE(rt_.logs().contains("no value yet from surface-temperature: the demand stays 0"));

  floor->SetVariables({[] {
    vars::Variable v;
    v.name = "priority";
    v.type = "number";
    v.value = 3;
    return v;
  }()});
  surface->Save(15, ++t, nullptr);
  outdoor->Save(25, ++t, nullptr);
  clock_.advance(3000ms);
  ASSERT_TRUE(test::eventually([&] { return priority->PrintValue().value == 3; }));
}

}  // namespace
}  // namespace klv
