// Targets and automation flows on real parameters: commands reach a provider played by the test,
// values arrive through the bus as providers deliver them, and time is an injected clock.
#include "model/automation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_owner.hpp"
#include "model/equipment.hpp"
#include "model/manager.hpp"
#include "model/target.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// The field behind the commanded parameter: records every command text.
class Field : public bus::Provider {
 public:
  types::Attributes Attributes() const override { return {}; }
  void SendCommand(const source::AttributeList&, const Json& command, bool) override {
    {
      std::lock_guard lock(mu);
      commands.push_back(command.get<std::string>());
    }
    if (slow) std::this_thread::sleep_for(50us);
  }
  Status Subscribe(const source::AttributeList&) override { return {}; }
  void Unsubscribe(const source::AttributeList&) override {}
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return commands;
  }
  void clear() {
    std::lock_guard lock(mu);
    commands.clear();
  }
  std::mutex mu;
  std::vector<std::string> commands;
  // A moment per command, as a peer's acknowledgement takes.
  std::atomic<bool> slow{false};
};

// --- target -------------------------------------------------------------------------------

struct TargetOwner : target::Owner {
  void GoalAction(int64_t v) override { goals.push_back(v); }
  std::optional<int64_t> CurrentValue() const override { return current; }
  std::vector<int64_t> goals;
  std::optional<int64_t> current;
};

TEST(Target, StepsAreCheckedThenClampedUpAndRefusedDown) {
  // By the cases below, these limits read as stepMin 1, stepMax 5, valueMin 10, valueMax 30 and no
  // default.
  target::Limits limits{1, 5, 10, 30, std::nullopt};
  // Worked examples: 28 up by 3 gives 31, which is clamped to 30. 12 down by 3 gives 9, below
  // valueMin, so it is refused rather than clamped. Starting at 40 is already over valueMax, so
  // even a step down by 1 is refused.
  struct Case {
    const char* name;
    int64_t start;
    bool up;
    std::optional<int64_t> step;
    std::string error;  // empty: success
    int64_t after;
  } cases[] = {
      {"increase clamps at valueMax", 28, true, 3, "", 30},
      {"increase refuses a step over stepMax", 28, true, 6, "target step too big", 28},
      {"increase refuses a step under stepMin", 28, true, 0, "target step too low", 28},
      {"increase without step uses stepMin", 28, true, std::nullopt, "", 29},
      {"decrease refuses to leave valueMin", 12, false, 3, "target value too low", 12},
      {"decrease reaches valueMin", 12, false, 2, "", 10},
      {"decrease refuses a value over valueMax", 40, false, 1, "target value too big", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetOwner owner;
    // The record carries the start value, an empty text and the limits; bind gives the target the
    // owner that receives GoalAction.
    target::Target t(target::Record{c.start, "", limits});
    t.bind(&owner);
    Status st = c.up ? t.Increase(c.step) : t.Decrease(c.step);
    // A successful Status converts to true and yields an empty string here, so an empty expected
    // error stands for success.
    EXPECT_EQ(st ? std::string() : st.message(), c.error);
    EXPECT_EQ(t.Value(), c.after);
    // On success the owner sees exactly one goal, the new value; on a refusal it sees none.
    EXPECT_EQ(owner.goals,
              c.error.empty() ? std::vector<int64_t>{c.after} : std::vector<int64_t>{});
  }
}

TEST(Target, NoLimitsMeansStepZeroAndNoOverflow) {
  TargetOwner owner;
  // With empty limits there is no stepMin, so Increase() steps by 0 and still sends the unchanged
  // INT64_MAX - 1 as a goal.
  target::Target t(target::Record{INT64_MAX - 1, "", {}});
  t.bind(&owner);
  EXPECT_TRUE(t.Increase());  // no stepMin: a step of 0
  // INT64_MAX - 1 + 5 would overflow; the expected value shows the target stops at INT64_MAX
  // instead.
  EXPECT_TRUE(t.Increase(5));
  EXPECT_EQ(t.Value(), INT64_MAX);
  t.SetValue(100);  // no limits apply to a set value
  EXPECT_EQ(owner.goals, (std::vector<int64_t>{INT64_MAX - 1, INT64_MAX, 100}));
}

TEST(Target, ReversTogglesOnlyZeroAndOne) {
  for (auto [current, goal] :
       std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>>{
           {0, 1}, {1, 0}, {5, std::nullopt}, {std::nullopt, std::nullopt}}) {
    TargetOwner owner;
    owner.current = current;
    // The target is default-constructed, so Revers works from owner.current: 0 gives goal 1, 1
    // gives goal 0, and 5 or no value sends no goal.
    target::Target t;
    t.bind(&owner);
    t.Revers();
    EXPECT_EQ(owner.goals.empty() ? std::nullopt : std::optional<int64_t>(owner.goals[0]), goal);
  }
}

TEST(Automation, StepHashIsFnv1aOfOperationAndHexArgument) {
  // Reference 32-bit FNV-1a: each byte is xored into the hash, which is then multiplied by the
  // prime, wrapping in uint32_t.
  auto fnv = [](const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
  };
  // The hashed text is the operation, '#', then the argument. Numbers are written as hexadecimal
  // floats (1 gives 0x1p+00, 1.5 gives 0x1.8p+00), strings as the hex of their bytes ("ab" gives
  // 6162), and null as the fixed text shown.
  EXPECT_EQ(automation::StepHash("SetVal", Json(1)), fnv("SetVal#0x1p+00"));
  EXPECT_EQ(automation::StepHash("Delay", Json(1.5)), fnv("Delay#0x1.8p+00"));
  EXPECT_EQ(automation::StepHash("Label", Json("ab")), fnv("Label#6162"));
  EXPECT_EQ(automation::StepHash("End", Json()), fnv("End#%!x(<nil>)"));
  // Objects are written as map[...] with keys sorted (channel, index, name) and each value in the
  // same forms, so "t" becomes 74.
  EXPECT_EQ(automation::StepHash("GetValueFromParam",
                                 Json::parse(R"({"name":"t","index":2,"channel":0})")),
            fnv("GetValueFromParam#map[channel:0x0p+00 index:0x1p+01 name:74]"));
}

// --- flows --------------------------------------------------------------------------------

class Flows : public ::testing::Test {
 protected:
  // dir_, clock_ and registry_ are declared before rt_ and owner_, so they are built before
  // options() and owner_ read them; moving those fields below rt_ would hand the runtime an
  // unbuilt directory or clock.
  Flows() : registry_({}), rt_(options()), owner_(*rt_, (dir_ / "dev.globalid").string()) {
    field_ = std::make_shared<Field>();
    // Registers the field as provider 2 on device "dev". plant() sources "sp" from PROVIDER index
    // 2, which is how commands for "sp" end up in field_->commands.
    rt_->bus.Init("dev", 2, field_);
  }
  ~Flows() override {
    // Each planted equipment is stopped in the destructor body, so its flows and timers end while
    // the runtime, clock and field members still exist.
    for (auto& e : equipment_) e->Stop();
  }
  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.clock = &clock_;
    o.registry = &registry_;
    return o;
  }

  // Equipment `index` with "t" (values stored by the test) and "sp", a target whose commands go
  // to the field, running `flows` (a JSON array; $I stands for the equipment index).
  std::shared_ptr<equipment::Equipment> plant(
      int index, std::string flows, const std::string& target = R"("formula":"array_max")") {
    for (size_t at; (at = flows.find("$I")) != std::string::npos;)
      flows.replace(at, 2, std::to_string(index));
    // "sp" has an empty vars object, so its target has no limits and a missing step is 0. Its
    // formula is array_max unless the caller passes another.
    std::string text = R"({"code":"plant","algorithm":"monitor","index":)" + std::to_string(index) +
                       R"(,"parameters":[{"name":"t","channel":0,"enable":true},)"
                       R"({"name":"sp","channel":0,"enable":true,"transform":{"shift":0},)"
                       R"("source":{"type":"PROVIDER","index":2,"attribute0":"sp"},)"
                       R"("target":{"value":0,)" +
                       target + R"(,"vars":{},"automation":)" + flows + "}}]}";
    auto doc = json::parse(text);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void and
    // this one returns a pointer.
    EXPECT_TRUE(doc) << doc.message();
    auto e = std::make_shared<equipment::Equipment>();
    EXPECT_TRUE(e->Decode(*doc, rt_->log));
    // The owner learns of the equipment, and equipment_ keeps it so the fixture destructor can
    // stop it.
    e->Init(owner_);
    owner_.add(e);
    equipment_.push_back(e);
    return e;
  }
  static parameter::ParameterPtr param(const std::shared_ptr<equipment::Equipment>& e,
                                       const char* name) {
    // Linear search by name; returns nullptr when no parameter matches.
    for (auto& p : e->Parameters()) {
      if (p->Name() == name) return p;
    }
    return nullptr;
  }
  static std::string oneFlow(const std::string& steps, int num = 1, int timing = 0) {
    return "[" + flow(steps, num, timing) + "]";
  }
  // flowNum selects the flow, and timing is written as given; SynchronisedSetsMergeFreshProposals
  // uses it as how long a proposal stays fresh.
  static std::string flow(const std::string& steps, int num = 1, int timing = 0) {
    return R"({"flow":)" + steps + R"(,"flowNum":)" + std::to_string(num) +
           R"(,"execute":true,"timing":)" + std::to_string(timing) + "}";
  }
  // Moves the clock a millisecond at a time until `done` holds (at most `limit`).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 100ms) {
    // Each pass first waits up to 20 ms of real time for done and only then moves the injected
    // clock, so steps that need no time finish before any delay is served. With the default 100 ms
    // the clock advances at most 101 times.
    for (auto spent = 0ms; spent <= limit; spent += 1ms) {
      if (test::eventually(done, 20ms)) return true;
      clock_.advance(1ms);
    }
    // One last check after the final advance.
    return done();
  }
  static bool idle(const automation::FlowPtr& f) { return !f->Active(); }
  static std::vector<std::string> ops(const automation::FlowPtr& f) {
    std::vector<std::string> out;
    // Collects the op of every logged record, the start and stop markers included.
    for (const auto& r : f->Logs()) out.push_back(r.step->op);
    return out;
  }

  test::TempDir dir_;
  ManualClock clock_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
  std::shared_ptr<Field> field_;
  std::vector<std::shared_ptr<equipment::Equipment>> equipment_;
};

TEST_F(Flows, StepSemantics) {
  const std::string t = R"({"index":$I,"name":"t","channel":0})";
  // Worked examples: "operations ignore case" truncates 6.9 to the command "6". "the accumulator
  // commands", with t at 42, sends 42, then 44 after IncVal 2, then 44 again, since DecValByStep
  // steps by 0 without a stepMin. GoRel -5 at step 1 gives 1 - 5 = -4, the step named in the log.
  struct Case {
    const char* name;
    // In "comparisons pick the steps", with t at 15, the expected commands show the following:
    // IfLess 20 lets SetVal 1 run, IfMore 20 skips SetVal 2, IfEqual 15.7 lets SetVal 3 run, and
    // IfLess with the text "x" skips SetVal 4.
    std::string steps;
    std::optional<int64_t> tValue;  // stored in "t" before the start
    // The commands the field records, in order; empty when the run ends before its first SetVal.
    std::vector<std::string> commands;
    const char* logged = nullptr;  // a message the run logs
  } cases[] = {
      {"End ends the run",
       R"([{"op":"SetVal","arg":5},{"op":"End"},{"op":"SetVal","arg":6}])",
       {},
       {"5"}},
      {"operations ignore case",
       R"([{"op":"setval","arg":5},{"op":"SETVAL","arg":6.9}])",
       {},
       {"5", "6"}},
      {"GoTo past the end ends normally",
       R"([{"op":"SetVal","arg":1},{"op":"GoTo","arg":5},{"op":"SetVal","arg":2}])",
       {},
       {"1"}},
      {"comparisons pick the steps",
       R"([{"op":"GetValueFromParam","arg":)" + t +
           R"(},{"op":"IfLess","arg":20},{"op":"SetVal","arg":1},{"op":"IfMore","arg":20},)"
           R"({"op":"SetVal","arg":2},{"op":"IfEqual","arg":15.7},{"op":"SetVal","arg":3},)"
           R"({"op":"IfLess","arg":"x"},{"op":"SetVal","arg":4}])",
       15,
       {"1", "3"}},
      {"GoToLabel continues after the label",
       R"([{"op":"GoToLabel","arg":"x"},{"op":"SetVal","arg":1},{"op":"Label","arg":"x"},{"op":"SetVal","arg":2}])",
       {},
       {"2"}},
      {"an unknown label goes on",
       R"([{"op":"GoToLabel","arg":"nope"},{"op":"SetVal","arg":1}])",
       {},
       {"1"}},
      {"the accumulator commands",
       R"([{"op":"GetValueFromParam","arg":)" + t +
           R"(},{"op":"SetValByAcc"},{"op":"IncVal","arg":2},{"op":"DecValByStep"}])",
       42,
       {"42", "44", "44"}},
      {"negative and non-number steps do nothing",
       R"([{"op":"IncVal","arg":-1},{"op":"DecVal","arg":"2"},{"op":"SetVal","arg":"3"},{"op":"WaitByCron","arg":5},{"op":"SetVal","arg":7}])",
       {},
       {"7"}},
      {"an unknown operation ends the run",
       R"([{"op":"SetVal","arg":1},{"op":"Bogus"},{"op":"SetVal","arg":2}])",
       {},
       {"1"},
       "unknown operation"},
      {"a param argument of the wrong type ends the run",
       R"([{"op":"GetValueFromParam","arg":"t"},{"op":"SetVal","arg":1}])",
       {},
       {},
       "Error get by value"},
      {"a parameter that does not exist ends the run",
       R"([{"op":"GetAlarmFromParam","arg":{"index":$I,"name":"zz","channel":0}},{"op":"SetVal","arg":1}])",
       {},
       {},
       "Error get by alarm"},
      {"a cron text that does not parse ends the run",
       R"([{"op":"WaitByCron","arg":"61 * * * *"},{"op":"SetVal","arg":1}])",
       {},
       {},
       "Error wait by cron"},
      {"a seconds field is not standard cron",
       R"([{"op":"WaitByCron","arg":"0 * * * * *"},{"op":"SetVal","arg":1}])",
       {},
       {},
       "Error wait by cron"},
      {"a step below zero ends the run",
       R"([{"op":"SetVal","arg":1},{"op":"GoRel","arg":-5}])",
       {},
       {"1"},
       "step -4 out of range. stop flow"},
      {"GoRel 0 is an error and goes on",
       R"([{"op":"GoRel","arg":0},{"op":"SetVal","arg":1}])",
       {},
       {"1"},
       "gorel arg = 0"},
      {"an empty flow starts and stops", "[]", {}, {}},
  };
  // Incremented before each use, so every case plants a new equipment at its own index (11, 12,
  // and on), and no flow from an earlier case reads or commands it.
  int index = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Commands and runtime logs are cleared, so each case sees only its own.
    field_->clear();
    rt_.logs().clear();
    auto e = plant(++index, oneFlow(c.steps));
    // The value is stored with time 1000 before Start, so a GetValueFromParam step finds it at
    // once instead of waiting.
    if (c.tValue) param(e, "t")->Save(*c.tValue, 1000, nullptr);
    e->Start();
    auto f = param(e, "sp")->GoalAutoFlow(1);
    ASSERT_TRUE(f);
    // At least two records, the Start marker and the stop marker, so even an empty flow must leave
    // a complete log.
    ASSERT_TRUE(pumpUntil([&] { return idle(f) && f->Logs().size() >= 2; }));
    // Stopping before the checks means no later step can add a command while they run.
    e->Stop();
    EXPECT_EQ(field_->taken(), c.commands);
    if (c.logged) EXPECT_TRUE(rt_.logs().contains(c.logged)) << c.logged;
    auto logs = ops(f);
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs.front(), "Start");
    EXPECT_EQ(logs.back(), "StopR");
  }
}

TEST_F(Flows, WaitsResumeOnValuesAlarmsAndTime) {
  auto e = plant(
      3,
      "[" +
          flow(
              R"([{"op":"WaitValueFromParam","arg":{"index":3,"name":"t","channel":0}},{"op":"SetValByAcc"}])",
              1) +
          "," + flow(R"([{"op":"Delay","arg":2},{"op":"SetVal","arg":100}])", 2) + "," +
          flow(
              R"([{"op":"GetValueFromParam","arg":{"index":3,"name":"t","channel":0}},{"op":"IfMore","arg":0},{"op":"SetVal","arg":200}])",
              3) +
          "]");
  e->Start();
  auto sp = param(e, "sp");
  auto t = param(e, "t");
  // All three must block first: flow 1 waits for a value of t, flow 2 on its 2 s delay, and flow 3
  // on a read of t, which has no value yet.
  ASSERT_TRUE(test::eventually([&] {
    return sp->GoalAutoFlow(1)->Waiting() && sp->GoalAutoFlow(2)->Waiting() &&
           sp->GoalAutoFlow(3)->Waiting();
  }));
  EXPECT_TRUE(field_->taken().empty());
  // Stored at time 5000; the clock has not moved, so flow 2's delay is still counting.
  t->Save(42, 5000, nullptr);
  // Flow 1 commands the value; flow 3 had no value to read, so it waited for it too.
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 2; })) << [&] {
    std::string out;
    for (auto& c : field_->taken()) out += c + " ";
    for (auto& f : sp->GoalAuto()) {
      out += "\nflow " + std::to_string(f->FlowNum()) + ":";
      for (auto& r : f->Logs()) out += " " + r.toJson().dump();
    }
    return out;
  }();
  auto got = field_->taken();
  // Flows 1 and 3 may command in either order. Sorting compares strings, so "200" comes before
  // "42".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"200", "42"}));
  // Flow 1 has no step after SetValByAcc, so it stops.
  EXPECT_EQ(sp->GoalAutoFlow(1)->Logs().back().step->op, "StopR");

  // Delay 2 is 2000 ms of the injected clock, counted from the start. 1999 ms leave it waiting,
  // the real sleep gives its thread time to act, and the final 1 ms releases SetVal 100.
  clock_.advance(1999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(field_->taken().size(), 2u);
  clock_.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 3; }));
  EXPECT_EQ(field_->taken().back(), "100");
}

TEST_F(Flows, CronWaitEndsAtTheNextMatchingMinute) {
  clock_.setMs(1'699'999'990'000);  // 10 s past a whole minute (UTC)
  // CRON_TZ=UTC plus five fields matches every minute. From 10 s past one minute, the next match
  // is 50 s away.
  auto e = plant(
      3, oneFlow(R"([{"op":"WaitByCron","arg":"CRON_TZ=UTC * * * * *"},{"op":"SetVal","arg":1}])"));
  e->Start();
  auto f = param(e, "sp")->GoalAutoFlow(1);
  ASSERT_TRUE(test::eventually([&] { return f->RunLine() == 0 && f->Waiting(); }));
  // 49 s brings the clock to 1 s before the minute, so nothing may fire yet; the next second
  // reaches it.
  clock_.advance(49'000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(field_->taken().empty());
  clock_.advance(1'000ms);
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 1; }));
}

TEST_F(Flows, SynchronisedSetsMergeFreshProposals) {
  const std::string read = R"({"op":"GetValueFromParam","arg":{"index":3,"name":"t","channel":0}})";
  // Flow 7 proposes what "t" holds, stamped with the time of that value; it is fresh for 1 s.
  auto e = plant(3, "[" + flow("[" + read + R"(,{"op":"SetValByAccSync"}])", 7, 1) + "," +
                        flow(R"([{"op":"SetValSync","arg":3}])", 3, 0) + "]");
  // The equipment is never started; StartGoalAuto runs each flow directly.
  auto sp = param(e, "sp");
  auto t = param(e, "t");
  // Stamped with the current clock time, so flow 7's proposal counts as fresh.
  t->Save(9, clock_.nowMs(), nullptr);
  sp->StartGoalAuto(7);
  // Flow 7 alone proposes 9, and array_max of [9] commands 9.
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 1; }));
  sp->StartGoalAuto(3);  // both fresh: the largest
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 2; }));
  EXPECT_EQ(field_->taken()[1], "9");
  auto logs = sp->GoalAutoFlow(3)->Logs();
  // The sync step is logged as a record with index -4; its arg shows the formula and the
  // proposals.
  auto sync = std::find_if(logs.begin(), logs.end(), [](auto& r) { return r.index == -4; });
  ASSERT_NE(sync, logs.end());
  EXPECT_EQ(sync->step->op, "SyncR");
  // Flow 3 proposes 3 while flow 7's 9 is still fresh, so max(3, 9) = 9 is both the accumulator
  // and the command.
  EXPECT_EQ(sync->step->arg, "formula: array_max, val: [3 9]");
  EXPECT_EQ(sync->acc, 9);

  clock_.advance(1001ms);  // flow 7's proposal is now too old
  sp->StartGoalAuto(3);
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 3; }));
  // Only flow 3's own 3 remains.
  EXPECT_EQ(field_->taken()[2], "3");
}

TEST_F(Flows, ValueDifferenceNeedsExactlyTwoProposals) {
  auto e = plant(3,
                 "[" + flow(R"([{"op":"SetValSync","arg":10}])", 1) + "," +
                     flow(R"([{"op":"SetValSync","arg":4}])", 2) + "]",
                 R"("formula":"value_difference")");
  auto sp = param(e, "sp");
  sp->StartGoalAuto(1);  // alone: a warning, no command
  // With a single proposal, value_difference only logs a warning and sends nothing.
  ASSERT_TRUE(rt_.logs().waitFor("value_difference expects array of 2 elements, find 1 elements"));
  sp->StartGoalAuto(2);
  // With both proposals present: 10 - 4 = 6.
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 1; }));
  EXPECT_EQ(field_->taken()[0], "6");  // flow 1 minus flow 2

  // An unknown formula name also sends nothing and is logged.
  auto unknown = plant(4, oneFlow(R"([{"op":"SetValSync","arg":1}])"), R"("formula":"median")");
  param(unknown, "sp")->StartGoalAuto(1);
  ASSERT_TRUE(rt_.logs().waitFor("not found formula median"));
}

TEST_F(Flows, LogKeepsTheFiftyMostRecentRecordsInOrder) {
  std::string steps = "[";
  // 59 Id steps plus End make steps 0 to 59; with the Start and stop markers, the run logs 62
  // records.
  for (int i = 0; i < 59; ++i) steps += R"({"op":"Id","arg":1},)";
  steps += R"({"op":"End"}])";
  auto e = plant(3, oneFlow(steps));
  e->Start();
  auto f = param(e, "sp")->GoalAutoFlow(1);
  // Only 50 are kept, so the oldest 12 are dropped: Start and steps 0 to 10.
  ASSERT_TRUE(test::eventually([&] { return idle(f) && f->Logs().size() == 50; }));
  auto logs = f->Logs();
  // What remains is 49 step records, 11 to 59 with End last, then the stop marker.
  EXPECT_EQ(logs.front().index, 11);
  EXPECT_EQ(logs[48].index, 59);
  EXPECT_EQ(logs.back().index, automation::kMarkStop);
  // The clock never moved, so every record's time is the initial clock time; acc is 0 because
  // nothing was read.
  Json first = logs.front().toJson();
  EXPECT_EQ(first.dump(), R"({"time":)" + std::to_string(clock_.nowMs()) +
                              R"(,"index":11,"op":"Id","arg":1,"acc":0})");
}

TEST_F(Flows, StopEndsEveryKindOfWaitAtOnce) {
  // Four kinds of wait: an hour's Delay, an alarm wait on t, a yearly cron, and a GoTo 0 loop that
  // never waits on anything.
  auto e = plant(
      3,
      "[" + flow(R"([{"op":"Delay","arg":3600},{"op":"SetVal","arg":1}])", 1) + "," +
          flow(
              R"([{"op":"WaitAlarmFromParam","arg":{"index":3,"name":"t","channel":0}},{"op":"SetVal","arg":2}])",
              2) +
          "," + flow(R"([{"op":"WaitByCron","arg":"@yearly"},{"op":"SetVal","arg":3}])", 3) + "," +
          flow(R"([{"op":"GoTo","arg":0}])", 4) + "]");
  e->Start();
  auto sp = param(e, "sp");
  // The bus key for alarms of t on channel 0 of equipment 3. Once it has a subscriber, flow 2 is
  // really waiting.
  uint64_t alarms = common::Hash("ALARM", 3, {"t", "0", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(
      test::eventually([&] { return rt_->bus.Clients().HasSubscribers("dev", 3, alarms); }));
  ASSERT_TRUE(sp->AutomationRunning());
  // One Stop must end all four flows, each log closing with "Pre stop" then "StopR".
  e->Stop();
  for (const auto& f : sp->GoalAuto()) {
    EXPECT_FALSE(f->Active());
    auto logs = ops(f);
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs[logs.size() - 2], "Pre stop");
    EXPECT_EQ(logs.back(), "StopR");
  }
  EXPECT_FALSE(sp->AutomationRunning());
  // Ending the alarm wait also removes its bus subscription.
  EXPECT_FALSE(rt_->bus.Clients().HasSubscribers("dev", 3, alarms));
  // Moving past the hour shows the ended Delay does not fire later.
  clock_.advance(3600s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(field_->taken().empty());
}

TEST_F(Flows, FillKeepsARunWithTheSameOperationsAndStopsOneWithOthers) {
  auto e = plant(3, oneFlow(R"([{"op":"Delay","arg":10},{"op":"SetVal","arg":1}])"));
  e->Start();
  auto sp = param(e, "sp");
  auto f = sp->GoalAutoFlow(1);
  // The run sits on step 0, the 10 s delay.
  ASSERT_TRUE(test::eventually([&] { return f->RunLine() == 0 && f->Waiting(); }));
  auto next = automation::Record::fromJson(
      Json::parse(flow(R"([{"op":"Delay","arg":10},{"op":"SetVal","arg":9}])")));
  // Same operations in the same order, so the running flow keeps going with the new arguments; the
  // SetVal after the delay sends 9, not 1.
  EXPECT_TRUE(sp->SetGoalAuto(*next, false).empty());  // the same operations: nothing ends
  EXPECT_TRUE(f->Active());
  clock_.advance(10s);
  ASSERT_TRUE(test::eventually([&] { return field_->taken().size() == 1; }));
  EXPECT_EQ(field_->taken()[0], "9");  // the new argument

  // The first run has ended; this starts a new one.
  sp->StartGoalAuto(1);
  ASSERT_TRUE(test::eventually([&] { return f->RunLine() == 0 && f->Waiting(); }));
  auto other = automation::Record::fromJson(
      Json::parse(flow(R"([{"op":"DelayMs","arg":10},{"op":"SetVal","arg":9}])")));
  // DelayMs in place of Delay changes the operations, so Fill returns true and the run ends.
  EXPECT_TRUE(f->Fill(*other));
  EXPECT_FALSE(f->Active());

  // Through the parameter, a run whose operations change takes none of the new steps and is
  // handed back to be stopped.
  sp->StartGoalAuto(1);
  ASSERT_TRUE(test::eventually([&] { return f->Waiting(); }));
  auto third =
      automation::Record::fromJson(Json::parse(flow(R"([{"op":"SetVal","arg":5},{"op":"End"}])")));
  // SetGoalAuto leaves the run going and hands it back in the returned list; the caller has to
  // stop it.
  auto ending = sp->SetGoalAuto(*third, false);
  ASSERT_EQ(ending, std::vector<automation::FlowPtr>{f});
  clock_.advance(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(field_->taken().size(), 1u);  // no SetVal 5 from the old run
  // Stopping it here adds its second Pre stop record.
  f->Stop();
  EXPECT_FALSE(f->Active());
  auto logs = ops(f);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Pre stop"), 2);  // once per ended run

  // A flow without steps is removed and handed back.
  auto none = automation::Record::fromJson(Json::parse(R"({"flow":null,"flowNum":1})"));
  // After this, flowNum 1 no longer exists on the parameter.
  EXPECT_EQ(sp->SetGoalAuto(*none, true), std::vector<automation::FlowPtr>{f});
  EXPECT_FALSE(sp->GoalAutoFlow(1));
}

TEST_F(Flows, ChangesFromManyThreadsReachTheFieldInTheirOrder) {
  auto e = plant(3, "[]");
  e->Start();
  // A raw pointer into the parameter; it is used only while e lives.
  target::Target* target = param(e, "sp")->TargetObject();
  // Each send now takes 50 µs, so the threads overlap while a command is in flight.
  field_->slow = true;
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        // Odd threads call Increase(1) and even ones Decrease(-1); both raise the value by 1, so 8
        // × 100 calls take it from 0 to 800 with no limits.
        if (i % 2) {
          EXPECT_TRUE(target->Increase(1));
        } else {
          EXPECT_TRUE(target->Decrease(-1));  // also one up
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each command is newer than the one before it, and the last is the target's value.
  auto taken = field_->taken();
  // Not every intermediate value needs to reach the field; the checks demand only strictly rising
  // commands and a final 800.
  ASSERT_FALSE(taken.empty());
  for (size_t i = 1; i < taken.size(); ++i)
    ASSERT_LT(std::stoll(taken[i - 1]), std::stoll(taken[i])) << "command " << i;
  EXPECT_EQ(target->Value(), kThreads * kEach);
  EXPECT_EQ(taken.back(), std::to_string(kThreads * kEach));
}

TEST_F(Flows, ManyFlowsStartedAndStoppedWhileTheyWait) {
  std::string flows = "[";
  // Odd flows wait for a new t and command it, while even flows wait 1 ms and step up. Both loop
  // with GoTo 0, so only Stop ends them.
  for (int i = 1; i <= 40; ++i) {
    if (i > 1) flows += ",";
    flows += flow(
        i % 2
            ? R"([{"op":"WaitValueFromParam","arg":{"index":3,"name":"t","channel":0}},{"op":"SetValByAcc"},{"op":"GoTo","arg":0}])"
            : R"([{"op":"DelayMs","arg":1},{"op":"IncValByStep"},{"op":"GoTo","arg":0}])",
        i);
  }
  flows += "]";
  auto e = plant(3, flows);
  auto t = param(e, "t");
  auto sp = param(e, "sp");
  std::atomic<bool> done{false};
  // Feeds t rising values stamped i ms and advances the clock each time, so both kinds of wait
  // keep being released while rounds start and stop.
  std::thread values([&] {
    for (int64_t i = 1; !done; ++i) {
      t->Save(i, i, nullptr);
      clock_.advance(1ms);
      std::this_thread::sleep_for(100us);
    }
  });
  for (int round = 0; round < 20; ++round) {
    e->Start();
    std::this_thread::sleep_for(2ms);
    // Rounds 0, 3, and on to 18 also restart flows 1, 4, and on to 19 while the equipment runs.
    if (round % 3 == 0) sp->StartGoalAuto(round + 1);
    e->Stop();
    // Right after Stop, no flow may still be active.
    for (const auto& f : sp->GoalAuto()) ASSERT_FALSE(f->Active());
  }
  done = true;
  values.join();
}

}  // namespace
}  // namespace klv
