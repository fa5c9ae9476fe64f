/*
 * Tests Parameter inside equipment at index 5, owned by a FakeOwner, with a manual clock and a
 * registry that adds a "goals" algorithm. Values enter either through Save or as bus messages from
 * the Field provider, registered as PROVIDER index 2. They pass through transform, list labels,
 * alarm levels and hooks, and come out through the owner's send counters and through virtual
 * parameters subscribed to PARAMETER or ALARM records. Commands go back out to Field, to an
 * algorithm, or into the parameter itself.
 */
#include "model/parameter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_owner.hpp"
#include "model/equipment.hpp"
#include "model/manager.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// A provider played by the test.
class Field : public bus::Provider {
 public:
  types::Attributes Attributes() const override { return {}; }
  void SendCommand(const source::AttributeList&, const Json& command, bool) override {
    std::lock_guard lock(mu);
    commands.push_back(command.get<std::string>());
  }
  Status Subscribe(const source::AttributeList&) override { return {}; }
  void Unsubscribe(const source::AttributeList&) override {}
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return commands;
  }
  std::mutex mu;
  std::vector<std::string> commands;
};

// An algorithm that takes commanded values itself.
class Goals : public equipment::Algorithm, public equipment::GoalHandler {
 public:
  void Destroy() override {}
  bool Hide() const override { return false; }
  bool New(equipment::Equipment&) override { return false; }
  void Start() override {}
  void Stop() override {}
  void Goal(parameter::Parameter& p, int64_t value) override {
    goals.push_back(p.Name() + "=" + std::to_string(value));
  }
  std::vector<std::string> goals;
};
// Set by the registry's factory to the Goals object it built most recently.
Goals* lastGoals = nullptr;

// Six alarm thresholds, 0, 10, 20, 80, 90 and 100. With them 50 is normal and 95 raises the alarm.
const char* kLevels = R"([[0,0,1],[10,0,1],[20,0,1],[80,0,1],[90,0,1],[100,0,1]])";

// extra is spliced in as raw JSON members after the fixed name, channel 0 and enable fields.
std::string parameterJson(const std::string& name, const std::string& extra) {
  return R"({"name":")" + name + R"(","channel":0,"enable":true)" +
         (extra.empty() ? "" : "," + extra) + "}";
}

class ParameterTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir_, clock_ and registry_ exist before options()
  // hands their addresses to rt_. Field is registered on the bus as provider "dev" index 2, the
  // PROVIDER source that source() names.
  ParameterTest()
      : registry_({{"goals", "takes goals", false,
                    [](model::Runtime&) {
                      auto g = std::make_unique<Goals>();
                      lastGoals = g.get();
                      return g;
                    }}}),
        rt_(options()),
        owner_(*rt_, (dir_ / "dev.globalid").string()) {
    field_ = std::make_shared<Field>();
    rt_->bus.Init("dev", 2, field_);
  }
  // Stops every started equipment before the runtime and owner members are destroyed.
  ~ParameterTest() override {
    for (auto& e : equipment_) e->Stop();
  }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.clock = &clock_;
    o.registry = &registry_;
    return o;
  }
  // An equipment at index 5 holding the given parameters, initialised and started.
  std::shared_ptr<equipment::Equipment> start(const std::string& parameters,
                                              const std::string& algorithm = "monitor") {
    auto e = std::make_shared<equipment::Equipment>();
    auto doc = json::parse(
        R"({"code":"boiler","algorithm":")" + algorithm + R"(","index":5,"parameters":[)" +
        parameters +
        R"(],"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":0}}})");
    EXPECT_TRUE(doc) << doc.message();
    EXPECT_TRUE(e->Decode(*doc, rt_->log));
    e->Init(owner_);
    e->Start();
    equipment_.push_back(e);
    return e;
  }
  // Subscribes a virtual parameter to records of the given type at index 5, whose first two
  // attributes are the parameter name and "0". Result then shows the last record it received.
  std::shared_ptr<bus::VirtualParameter> watch(const char* type, const std::string& name) {
    source::Record r;
    r.type = type;
    r.index = 5;
    r.setAttributes({name, std::string("0"), std::nullopt, std::nullopt, std::nullopt});
    auto vp =
        bus::VirtualParameter::New(rt_->bus, std::string("watch-") + type, "dev", 9, Logger());
    vp->SetSource(r);
    vp->Subscribe();
    return vp;
  }
  // A parameter "t" whose alarm latches for 60 s: raised at time 2, back to normal at time 3.
  std::pair<parameter::ParameterPtr, std::shared_ptr<bus::VirtualParameter>> latched() {
    auto e =
        start(parameterJson("t", R"("alarm":{"active":true,"resetDelay":60,"delta":0,"levels":)" +
                                     std::string(kLevels) + "}"));
    auto alarms = watch("ALARM", "t");
    auto p = e->Parameters()[0];
    // Save takes a value and its time stamp. Saving 50 first makes the later 95 a rise into alarm.
    p->Save(50, 1, nullptr);
    p->Save(95, 2, nullptr);
    EXPECT_TRUE(p->PrintValue().alarm);
    p->Save(50, 3, nullptr);  // back to normal: the alarm stays for 60 s
    return {p, alarms};
  }
  void deliver(const std::string& a0, std::string text, int64_t t) {
    source::AttributeList attrs{a0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The hash is built from PROVIDER, 2 and the attributes, the same key that a parameter whose
    // source has attribute0 a0 receives on.
    rt_->bus.Put(
        bus::Message{"dev", 2, common::Hash("PROVIDER", 2, attrs), std::move(text), t, nullptr});
  }
  static std::string source(const char* a0) {
    return std::string(R"("source":{"type":"PROVIDER","index":2,"attribute0":")") + a0 + "\"}";
  }

  test::TempDir dir_;
  ManualClock clock_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
  std::shared_ptr<Field> field_;
  std::vector<std::shared_ptr<equipment::Equipment>> equipment_;
};

TEST_F(ParameterTest, AValueTravelsThroughTheWholePipeline) {
  auto e = start(parameterJson(
      "t",
      source("1") +
          R"(,"transform":{"shift":0,"coeff":10},"alarm":{"active":true,"resetDelay":0,"delta":0,"levels":)" +
          kLevels + "}"));
  auto values = watch("PARAMETER", "t");
  auto alarms = watch("ALARM", "t");
  // 95.5 times coeff 10 with shift 0 gives 955, stored with the message time 100 as its deposit.
  deliver("1", "95.5", 100);
  ASSERT_TRUE(test::eventually([&] { return alarms->Result().time == 100; }));
  auto p = e->Parameters()[0];
  types::Value v = p->PrintValue();
  EXPECT_EQ(v.value, 955);
  EXPECT_EQ(v.deposit, 100);
  EXPECT_EQ(v.level, 0);  // above the last threshold
  EXPECT_TRUE(v.alarm);
  EXPECT_EQ(owner_.changeSends.load(), 1);
  ASSERT_TRUE(test::eventually([&] { return values->Result().value == "955"; }));
  auto ctx = values->Result().ctx;
  ASSERT_TRUE(ctx && ctx->parameterValue);
  EXPECT_EQ(ctx->parameterValue->value, 955);
  EXPECT_EQ(ctx->parameterValue->name, "t");

  deliver("1", "95.6", 100);  // the same time stamp: ignored even though the text differs
  deliver("1", "abc", 101);   // not a number: no value
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p->PrintValue().value, 955);
  deliver("1", "50", 102);
  ASSERT_TRUE(test::eventually([&] { return p->PrintValue().value == 500; }));
}

TEST_F(ParameterTest, IdentityAmongSubscribers) {
  auto e = start(parameterJson("temp", ""));
  EXPECT_EQ(e->Parameters()[0]->Id(), "dev#504#temp#0");  // the index is followed by "04"
  EXPECT_EQ(e->Parameters()[0]->Index(), 5);
}

TEST_F(ParameterTest, RelayStringAndBitParameters) {
  auto e = start(
      parameterJson("relay", R"("essence":"$B_RELAY","alarm":{"active":true,"levels":)" +
                                 std::string(kLevels) + R"(},"transform":{"shift":0})") +
      "," +
      parameterJson(
          "text",
          R"("measure":"$M_string","alarm":{"active":false,"resetDelay":0,"delta":0,"levels":[]})") +
      "," + parameterJson("bits", R"("measure":"$M_bit","list":[[0,"off"],[1,"on"]])") + "," +
      parameterJson("listed", R"("list":[[0,"off"],[1,"on"]])"));
  auto params = e->Parameters();
  params[0]->Save(255, 1, nullptr);
  EXPECT_EQ(params[0]->PrintValue().value, 1);
  EXPECT_EQ(params[0]->PrintValue().level, 0);  // computed from 255, not from 1

  // A string measure keeps the text as a label and gives it the number 1, which List records as
  // [1, hello].
  params[1]->ReceiveValue("hello", 1, nullptr);
  EXPECT_EQ(params[1]->PrintValue().value, 1);
  EXPECT_EQ(params[1]->PrintValue().label, "hello");
  EXPECT_EQ(params[1]->List(), Json::array({Json::array({1, "hello"})}));
  int sends = owner_.changeSends.load();
  params[1]->ReceiveValue("world", 2, nullptr);
  EXPECT_EQ(params[1]->PrintValue().label, "world");
  EXPECT_EQ(owner_.changeSends.load(), sends);  // a new text is not a change to publish at once

  // A bit measure gives no label, even with a list.
  params[2]->Save(1, 1, nullptr);
  EXPECT_FALSE(params[2]->PrintValue().label);
  // Values off the list take a neighbouring label: -5, below 0, gets off, and 7, above 1, gets on.
  for (auto [value, label] : std::vector<std::pair<int64_t, const char*>>{
           {0, "off"}, {-5, "off"}, {1, "on"}, {7, "on"}}) {
    params[3]->Save(value, clock_.nowMs() + value + 100, nullptr);
    EXPECT_EQ(params[3]->PrintValue().label, label) << value;
  }
}

TEST_F(ParameterTest, CommandsGoToTheProviderTheAlgorithmOrTheRecord) {
  auto e = start(parameterJson("sp", source("9") + R"(,"transform":{"shift":0,"coeff":10})") + "," +
                 parameterJson("local", "") + "," +
                 parameterJson("blank", R"("source":{"type":"BLANK","index":0})") + "," +
                 parameterJson("blocked", source("9") + R"(,"block":true)"));
  auto params = e->Parameters();
  // Goal 217 is divided by coeff 10 and sent to Field as 21.7. The blocked parameter sends neither
  // its goal nor a raw command.
  params[0]->GoalAction(217);
  params[3]->GoalAction(1);
  params[3]->SendCommand("raw");
  EXPECT_EQ(field_->taken(), std::vector<std::string>{"21.7"});
  params[0]->SendCommand("raw");
  EXPECT_EQ(field_->taken(), (std::vector<std::string>{"21.7", "raw"}));

  // Without a source, the goal becomes the value itself, stamped with the current clock time.
  params[1]->GoalAction(42);
  EXPECT_EQ(params[1]->PrintValue().value, 42);
  EXPECT_EQ(params[1]->PrintValue().deposit, clock_.nowMs());

  // A BLANK source neither stores the goal nor sends it.
  params[2]->GoalAction(42);
  EXPECT_FALSE(params[2]->PrintValue().value);
  EXPECT_EQ(field_->taken().size(), 2u);

  auto g = start(parameterJson("x", source("9")), "goals");
  // With the goals algorithm, the goal goes to its Goal handler and Field receives nothing more.
  g->Parameters()[0]->GoalAction(7);
  ASSERT_NE(lastGoals, nullptr);
  EXPECT_EQ(lastGoals->goals, std::vector<std::string>{"x=7"});
  EXPECT_EQ(field_->taken().size(), 2u);
}

TEST_F(ParameterTest, HooksSendThroughTheSource) {
  start(parameterJson(
      "t",
      source("1") +
          R"(,"transform":{"shift":0},"hooks":{"delta":0,"table":[{"min":0,"max":100,"delay":0,"request":"set <#z*2#>"}]})"));
  deliver("1", "21", 1);
  EXPECT_TRUE(
      test::eventually([&] { return field_->taken() == std::vector<std::string>{"set 42"}; }));
}

TEST_F(ParameterTest, LatchedAlarmResetsAfterItsDelay) {
  auto [p, alarms] = latched();
  EXPECT_TRUE(p->PrintValue().alarm);
  // The latch lasts 60 s: at 59 s the alarm stands, and at 60 s it clears and an ALARM record
  // without the alarm follows.
  clock_.advance(59s);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(p->PrintValue().alarm);
  clock_.advance(1s);
  EXPECT_TRUE(test::eventually([&] { return !p->PrintValue().alarm; }));
  EXPECT_TRUE(test::eventually([&] {
    auto ctx = alarms->Result().ctx;
    return ctx && ctx->parameterValue && !ctx->parameterValue->alarm;
  }));

  // 95 raises the alarm again; StopAlarm clears it at once and makes the owner send with force.
  p->Save(95, 4, nullptr);
  p->StopAlarm();
  EXPECT_FALSE(p->PrintValue().alarm);
  EXPECT_TRUE(test::eventually([&] { return owner_.forcedSends.load() >= 1; }));
}

// New alarm settings while a latched alarm waits for its reset: the reset keeps its time, and no
// value clears the alarm before it.
TEST_F(ParameterTest, NewAlarmSettingsKeepAPendingReset) {
  auto [p, alarms] = latched();
  ASSERT_TRUE(test::eventually([&] { return alarms->Result().time == 2; }));
  // 30 s into the 60 s latch. After a further 30 s the reset fires at its original time, not 60 s
  // after the settings changed.
  clock_.advance(30s);
  auto changed = *p->Alarm();
  changed.delta = 5;
  p->SetAlarm(changed);
  p->Save(51, 4, nullptr);
  p->Save(50, 5, nullptr);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(p->PrintValue().alarm);
  EXPECT_EQ(alarms->Result().time, 2);  // no ALARM message since the alarm was raised
  clock_.advance(30s);
  EXPECT_TRUE(test::eventually([&] { return !p->PrintValue().alarm; }));
}

TEST_F(ParameterTest, SettingTheAlarmStartsEvaluationAfresh) {
  auto e = start(parameterJson("t", R"("alarm":{"active":false,"levels":[]})"));
  auto p = e->Parameters()[0];
  p->Save(95, 1, nullptr);
  EXPECT_FALSE(p->PrintValue().alarm);
  alarm::Record r;
  r.active = true;
  r.levels =
      alarm::Levels({{0, 0, 1}, {10, 0, 1}, {20, 0, 1}, {80, 0, 1}, {90, 0, 1}, {100, 0, 1}});
  p->SetAlarm(r);
  p->Save(95, 2, nullptr);  // evaluated as a first value: the alarm is raised
  EXPECT_TRUE(p->PrintValue().alarm);
}

TEST_F(ParameterTest, NothingRunsAfterStop) {
  auto e = start(parameterJson(
      "t",
      source("1") + R"(,"transform":{"shift":0},"alarm":{"active":true,"resetDelay":1,"levels":)" +
          std::string(kLevels) +
          R"(},"hooks":{"delta":0,"table":[{"min":0,"max":1000,"delay":1000,"request":"late"}]})"));
  auto p = e->Parameters()[0];
  // 95 then 50, at times 1 and 2, leave the alarm latched for resetDelay 1 s.
  p->Save(95, 1, nullptr);
  p->Save(50, 2, nullptr);  // schedules a reset in 1 s
  deliver("1", "7", 3);     // schedules a delayed hook in 1 s
  ASSERT_TRUE(test::eventually([&] { return p->PrintValue().deposit == 3; }));
  std::this_thread::sleep_for(30ms);
  // After Stop, neither the due hook nor a new message at time 4 may have any effect.
  e->Stop();
  // Clearing equipment_ leaves e and p as the last holders, so resetting them below destroys them.
  equipment_.clear();
  clock_.advance(5s);
  deliver("1", "8", 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(field_->taken().empty());
  EXPECT_TRUE(p->PrintValue().alarm);  // the reset did not run
  EXPECT_EQ(p->PrintValue().deposit, 3);
  e.reset();
  p.reset();  // destroyed while its timers were due: nothing may touch it now
  clock_.advance(5s);
  std::this_thread::sleep_for(30ms);
}

TEST_F(ParameterTest, ManyValuesThroughTheBusAtOnce) {
  std::string params;
  // Fifty parameters over ten sources, attribute0 0 to 9, so five parameters share each source.
  for (int i = 0; i < 50; ++i) {
    if (i) params += ",";
    params += parameterJson(
        "p" + std::to_string(i),
        source(std::to_string(i % 10).c_str()) +
            R"(,"transform":{"shift":0,"coeff":10},"alarm":{"active":true,"resetDelay":0,"delta":0,"levels":)" +
            kLevels + "}");
  }
  auto e = start(params);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    // Four threads each deliver 500 messages. The time stamps t*1000+i are distinct within and
    // across threads.
    producers.emplace_back([&, t] {
      for (int i = 1; i <= 500; ++i)
        deliver(std::to_string((i + t) % 10), std::to_string(i % 120), t * 1000 + i);
    });
  }
  for (auto& th : producers) th.join();
  // Every parameter got values and the queues drain.
  EXPECT_TRUE(test::eventually(
      [&] { return rt_->bus.queueDepth() == 0 && rt_->bus.deliveriesPending() == 0; }));
  // Values run from 0 to 119; each parameter needs only one accepted value to pass.
  for (const auto& p : e->Parameters()) EXPECT_TRUE(p->PrintValue().value) << p->Name();
}

}  // namespace
}  // namespace klv
