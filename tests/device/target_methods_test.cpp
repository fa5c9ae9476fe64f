// Target and automation methods, called through the dispatcher of a device whose directory is
// real files on disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "support/dispatch.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds one parameter's JSON text, splicing `target` in raw, so "null" gives a parameter without
// a target and an object text gives one with a target; for example param("t", 0, "null") yields
// {"name":"t","channel":0,"enable":true,"transform":{"shift":0},"target":null}.
std::string param(const std::string& name, int channel, const std::string& target) {
  return R"({"name":")" + name + R"(","channel":)" + std::to_string(channel) +
         R"(,"enable":true,"transform":{"shift":0},"target":)" + target + "}";
}

// Equipment 1: t without target, sp with limits and one flow that does not execute on its own,
// v with a target (made virtual once running). Equipment 2 shares nothing.
const std::string kBoiler =
    R"({"code":"boiler","algorithm":"monitor","index":1,"parameters":[)" + param("t", 0, "null") +
    "," +
    param(
        "sp", 1,
        R"({"value":28,"formula":"array_max","vars":{"stepMin":1,"stepMax":5,"valueMin":10,"valueMax":30,"default":20},)"
        R"("automation":[{"flow":[{"op":"SetVal","arg":12}],"flowNum":1,"execute":false,"timing":0}]})") +
    "," + param("v", 0, R"({"value":0})") + "]}";

// Each test gets its own temporary directory holding device d1, whose only equipment file is
// kBoiler; helpers read state two ways: live() from the running parameters and stored() from the
// file on disk.
class TargetMethods : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir_ and registry_ already exist when rt_ is built
  // from them, and rt_ exists before device_ is created against it.
  TargetMethods() : registry_(device::algorithms()) {
    rt_ = std::make_unique<test::TestRuntime>(
        test::TestRuntime::Options::forDirectory(dir_.str(), registry_));
    fs::create_directories(dir_ / "d1.globalid");
    test::writeFile(dir_ / "d1.globalid" / "0001.json", kBoiler);
    device_ = device::Device::New(rt_->get(), "d1", (dir_ / "d1.globalid").string());
    EXPECT_TRUE(device_->Init());
    // Marking v virtual only after Init is what makes the apply methods refuse it with "changes
    // not allowed. aborting." in the tests below.
    live("v")->SetVirtual(true);
  }
  // The device is stopped and destroyed here, in the body, so that happens before the runtime and
  // temporary directory it uses are torn down.
  ~TargetMethods() override {
    device_->Stop();
    device_->Destroy();
  }
  response::Model call(const std::string& method, Json params = Json::object()) {
    return test::dispatch(*device_, method, std::move(params));
  }
  // Returns the refusal's message and also checks its code is 4000; a reply without error gives
  // "<no error>", so a comparison with the expected message fails and shows that text.
  std::string failure(const std::string& method, Json params) {
    auto r = call(method, std::move(params));
    if (!r.Error) return "<no error>";
    EXPECT_EQ(r.Error->code, 4000) << method;
    return r.Error->message;
  }
  // Addresses a parameter of equipment "boiler" by name and channel, merged into `more`; these
  // three keys overwrite any of the same name in `more`.
  static Json at(const char* name, int channel, Json more = Json::object()) {
    more["code"] = "boiler";
    more["name"] = name;
    more["channel"] = channel;
    return more;
  }
  // Re-reads the file on each call, so it reflects only what a method persisted, not the running
  // state; gives null when no parameter has that name.
  Json stored(const char* name) const {
    auto doc = json::parse(test::readFile(dir_ / "d1.globalid" / "0001.json"));
    for (const auto& p : (*doc)["parameters"])
      if (p["name"] == name) return p;
    return nullptr;
  }
  // Searches the running parameters of equipment 1 and gives null when none has that name, which
  // GoalAutoFlow-style checks rely on indirectly.
  parameter::ParameterPtr live(const std::string& name) const {
    for (const auto& p : device_->EquipmentById(1)->Parameters())
      if (p->Name() == name) return p;
    return nullptr;
  }

  test::TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
  device::DevicePtr device_;
};

TEST_F(TargetMethods, ReadAndCommandTheTarget) {
  auto got = call("klv.get.partarget", at("sp", 1)).Result;
  // The target object alone: value, formula, vars (the flows have methods of their own).
  EXPECT_EQ(
      json::dump(got["target"]),
      R"({"value":28,"formula":"array_max","vars":{"stepMin":1,"stepMax":5,"valueMin":10,"valueMax":30,"default":20}})");
  // The reply's first key is "exp", so the answer carries an expiry next to the target.
  EXPECT_EQ(got.begin().key(), "exp");

  // A command steps the target and commands the parameter (no source: stored as its value).
  auto r =
      call("klv.apply.partarget", at("sp", 1, {{"target", {{"cmd", "INCREASE"}, {"value", 3}}}}));
  ASSERT_FALSE(r.Error);
  EXPECT_EQ(r.Result["state"], true);
  // 28 + 3 = 31 is above valueMax 30, so the target clamps to 30 and the parameter is commanded
  // with that value.
  EXPECT_EQ(live("sp")->TargetObject()->Value(), 30);  // clamped
  EXPECT_EQ(live("sp")->PrintValue().value, 30);
  // The lowercase "increase" is accepted as a command; the refusal comes from the step, since 6
  // exceeds stepMax 5.
  EXPECT_EQ(failure("klv.apply.partarget",
                    at("sp", 1, {{"target", {{"cmd", "increase"}, {"value", 6}}}})),
            "target step too big");
  EXPECT_EQ(failure("klv.apply.partarget", at("sp", 1, {{"target", {{"cmd", "jump"}}}})),
            "unknown target command");
  // The apply method changed only the running target; the file still holds the original 28.
  EXPECT_EQ(stored("sp")["target"]["value"], 28);  // apply writes nothing

  // A value is set without limits; the set method writes the file and answers no result.
  r = call("klv.set.partarget", at("sp", 1, {{"target", {{"value", 100}}}}));
  ASSERT_FALSE(r.Error);
  // Unlike apply, set bypasses the 10..30 limits, stores 100 in the file and answers with a null
  // result.
  EXPECT_TRUE(r.Result.is_null());
  EXPECT_EQ(live("sp")->PrintValue().value, 100);
  EXPECT_EQ(stored("sp")["target"]["value"], 100);
}

TEST_F(TargetMethods, RefusalsNameWhatIsWrong) {
  // With the change flag raised, the set methods refuse to write; the cases show field checks are
  // reported before that refusal.
  device_->EquipmentById(1)->SetChange(true);
  struct Case {
    const char* method;
    Json params;
    std::string error;
  } cases[] = {
      {"klv.set.partarget", {{"name", "sp"}, {"channel", 1}}, "the 'code' field is empty"},
      {"klv.set.partarget", {{"code", "boiler"}, {"channel", 1}}, "the 'name' field is empty"},
      {"klv.set.partarget", {{"code", "boiler"}, {"name", "sp"}}, "the 'channel' field is empty"},
      {"klv.set.partarget", at("sp", 1), "the 'target' field is empty"},
      {"klv.set.partarget", at("sp", 1, {{"target", {{"value", "x"}}}}),
       "~'value' expected type 'int64'"},
      {"klv.set.partarget", at("sp", 1, {{"target", {{"value", 1}}}}),
       "change file detected. aborting."},
      {"klv.apply.partarget", at("sp", 9, {{"target", {{"value", 1}}}}), "parameter not found"},
      {"klv.apply.partarget", at("t", 0, {{"target", {{"value", 1}}}}), "target not supported"},
      {"klv.apply.partarget", at("v", 0, {{"target", {{"value", 1}}}}),
       "changes not allowed. aborting."},
      {"klv.get.partarget", at("t", 0), "target not supported"},
      {"klv.get.partarget", at("zz", 0), "parameter not found"},
      {"klv.get.partarget.automation", at("zz", 0), "parameter not found"},
      {"klv.get.partarget.automation.logs", at("sp", 1), "the 'flowNum' field is empty"},
      {"klv.set.partarget.automation", at("sp", 1, {{"automation", Json::array()}}),
       "change file detected. aborting."},
      {"klv.apply.partarget.automation", at("sp", 1), "the 'automation' field is empty"},
      {"klv.apply.partarget.automation", at("sp", 1, {{"automation", {{{"flowNum", "one"}}}}}),
       "~cannot unmarshal"},
      {"klv.apply.partarget.automation", at("v", 0, {{"automation", Json::array()}}),
       "changes not allowed. aborting."},
  };
  // Each case must fail; SCOPED_TRACE labels any mismatch with the method and parameters.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    std::string got = failure(c.method, c.params);
    // A leading '~' marks a message from the JSON decoder, checked by substring because its exact
    // wording is not this code's.
    if (c.error[0] == '~') {  // the decoder's message
      EXPECT_NE(got.find(c.error.substr(1)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // None of the refused calls moved the target from its configured 28.
  EXPECT_EQ(live("sp")->TargetObject()->Value(), 28);
}

TEST_F(TargetMethods, WriteStartStopAndReadFlows) {
  // Flow 2 loops between a label and an hour-long delay, so once started it stays active and waits
  // in the Delay step for the whole test.
  Json delay = Json::parse(
      R"({"flow":[{"op":"Label","arg":"top"},{"op":"Delay","arg":3600},{"op":"GoToLabel","arg":"top"}],"flowNum":2,"execute":true,"timing":5})");
  // The set method stores the flow but does not run it.
  auto r = call("klv.set.partarget.automation", at("sp", 1, {{"automation", {delay}}}));
  ASSERT_FALSE(r.Error) << r.Error->message;
  EXPECT_EQ(r.Result["state"], true);
  // The file now holds flow 1 from kBoiler plus the new flow 2.
  EXPECT_EQ(stored("sp")["target"]["automation"].size(), 2u);
  EXPECT_FALSE(live("sp")->GoalAutoFlow(2)->Active());

  // The apply method starts a flow that executes.
  ASSERT_FALSE(
      call("klv.apply.partarget.automation", at("sp", 1, {{"automation", {delay}}})).Error);
  ASSERT_TRUE(test::eventually([&] { return live("sp")->GoalAutoFlow(2)->Waiting(); }));
  auto flows = call("klv.get.partarget.automation", at("sp", 1)).Result["automation"];
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0]["flowNum"], 1);
  EXPECT_EQ(flows[1]["active"], true);
  // runLine is the index of the current step: 0 is Label, 1 is the Delay it waits in.
  EXPECT_EQ(flows[1]["runLine"], 1);
  EXPECT_EQ(
      json::dump(flows[0]),
      R"({"flow":[{"op":"SetVal","arg":12}],"flowNum":1,"execute":false,"timing":0,"active":false,"runLine":0})");

  auto logs = call("klv.get.partarget.automation.logs", at("sp", 1, {{"flowNum", 2}})).Result;
  ASSERT_GE(logs["logs"].size(), 3u);
  EXPECT_EQ(logs["logs"][0]["op"], "Start");
  // Logs for a flow number that does not exist come back null rather than as a refusal.
  EXPECT_TRUE(call("klv.get.partarget.automation.logs", at("sp", 1, {{"flowNum", 7}}))
                  .Result["logs"]
                  .is_null());

  // A command stops or starts; the elements after it are not processed and nothing is written.
  std::string before = test::readFile(dir_ / "d1.globalid" / "0001.json");
  // In one call, a stop command ends processing, so the removal after it is ignored: flow 1
  // survives and the file is byte-for-byte unchanged.
  Json stop = {{"flowNum", 2}, {"cmd", "Stop"}};
  Json removal = {{"flowNum", 1}, {"flow", nullptr}};
  ASSERT_FALSE(
      call("klv.set.partarget.automation", at("sp", 1, {{"automation", {stop, removal}}})).Error);
  EXPECT_FALSE(live("sp")->GoalAutoFlow(2)->Active());
  EXPECT_TRUE(live("sp")->GoalAutoFlow(1));
  EXPECT_EQ(test::readFile(dir_ / "d1.globalid" / "0001.json"), before);
  ASSERT_FALSE(call("klv.apply.partarget.automation",
                    at("sp", 1, {{"automation", {{{"flowNum", 1}, {"cmd", "start"}}}}}))
                   .Error);
  // Starting flow 1 runs its single SetVal step, so the parameter reads 12.
  ASSERT_TRUE(test::eventually([&] { return live("sp")->PrintValue().value == 12; }));

  // A flow without steps is removed, from the running table and the file.
  ASSERT_FALSE(
      call("klv.set.partarget.automation", at("sp", 1, {{"automation", {removal}}})).Error);
  // Sent alone, the removal deletes flow 1 from the running table and the file, leaving only flow
  // 2.
  EXPECT_FALSE(live("sp")->GoalAutoFlow(1));
  EXPECT_EQ(stored("sp")["target"]["automation"].size(), 1u);
}

// An argument nested 400 arrays deep and a 1 MiB string must not stop the flow reaching its last
// step, SetVal 17.
TEST_F(TargetMethods, DeepAndHugeArgumentsDoNotDisturbTheRun) {
  Json deep = 1;
  for (int i = 0; i < 400; ++i) deep = Json::array({deep});
  Json flow = {{"flowNum", 3},
               {"execute", true},
               {"flow",
                {{{"op", "Title"}, {"arg", std::string(1 << 20, 't')}},
                 {{"op", "Id"}, {"arg", deep}},
                 {{"op", "SetVal"}, {"arg", 17}}}}};
  ASSERT_FALSE(call("klv.apply.partarget.automation", at("sp", 1, {{"automation", {flow}}})).Error);
  ASSERT_TRUE(test::eventually([&] { return live("sp")->PrintValue().value == 17; }));
  // One hash per step: Title, Id and SetVal give 3.
  EXPECT_EQ(live("sp")->GoalAutoFlow(3)->Hashes().size(), 3u);
}

// A field whose commands wait until the test lets them through, like a peer that takes its time
// to acknowledge.
class HeldField : public bus::Provider {
 public:
  types::Attributes Attributes() const override { return {}; }
  // Counts and announces each command, then blocks until the field is opened; open_ starts false,
  // so a command blocks unless hold(false) came first.
  void SendCommand(const source::AttributeList&, const Json&, bool) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  Status Subscribe(const source::AttributeList&) override { return {}; }
  void Unsubscribe(const source::AttributeList&) override {}
  // entered_ is cumulative over the test, so the second phase waits for 2, not 1.
  bool waitForCommand(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  // hold(false) opens the field and wakes every blocked sender; hold(true) makes later commands
  // block again.
  void hold(bool held) {
    std::lock_guard lock(mu_);
    open_ = !held;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

TEST_F(TargetMethods, AConfigurationChangeAnswersWhileACommandWaitsForTheField) {
  // Device d2: a valve commanded through a field that holds every command, and a flow that
  // commands it.
  auto field = std::make_shared<HeldField>();
  // Provider index 9 registered for d2 matches the valve's source "index":9, so the valve's
  // commands reach this field.
  rt_->get().bus.Init("d2", 9, field);
  fs::create_directories(dir_ / "d2.globalid");
  test::writeFile(
      dir_ / "d2.globalid" / "0001.json",
      R"({"code":"plant","algorithm":"monitor","index":1,"parameters":[)" + param("t", 0, "null") +
          R"(,{"name":"valve","channel":0,"enable":true,"transform":{"shift":0},)"
          R"("source":{"type":"PROVIDER","index":9,"attribute0":"valve"},"target":{"value":0,)"
          R"("automation":[{"flow":[{"op":"SetVal","arg":7}],"flowNum":1,"execute":false}]}}]})");
  auto d2 = device::Device::New(rt_->get(), "d2", (dir_ / "d2.globalid").string());
  ASSERT_TRUE(d2->Init());
  auto at2 = [](const char* name, Json more = Json::object()) {
    more["code"] = "plant";
    more["name"] = name;
    more["channel"] = 0;
    return more;
  };
  // method and params are copied into the task, while d2 and other locals are captured by
  // reference, so every future must be collected before d2 is stopped.
  auto async = [&](const std::string& method, Json params) {
    return std::async(std::launch::async,
                      [&, method, params] { return test::dispatch(*d2, method, params); });
  };
  // Another configuration method of the same device, while the field holds a command.
  auto answersMeanwhile = [&](const char* description) {
    // Gives the other method 3 s to answer while the field holds, then opens the field so held
    // calls finish and get() cannot block forever; returns whether it answered in time.
    auto other = async("klv.set.pardescription", at2("t", {{"description", description}}));
    bool answered = other.wait_for(3s) == std::future_status::ready;
    field->hold(false);
    auto reply = other.get();
    EXPECT_FALSE(reply.Error) << reply.Error->message;
    return answered;
  };

  // A set-point: the command waits in the field.
  field->hold(true);
  // Commanding the valve's set-point sends through the field, so this call blocks until the field
  // opens.
  auto setPoint = async("klv.set.partarget", at2("valve", {{"target", {{"value", 5}}}}));
  ASSERT_TRUE(field->waitForCommand(1));
  EXPECT_TRUE(answersMeanwhile("boiler room"));
  EXPECT_FALSE(setPoint.get().Error);

  // A flow's step waits in the field, and a stop of the flow waits for that step.
  field->hold(true);
  // Starting flow 1 runs SetVal 7 on the valve, which becomes the field's second held command.
  ASSERT_FALSE(test::dispatch(*d2, "klv.apply.partarget.automation",
                              at2("valve", {{"automation", {{{"flowNum", 1}, {"cmd", "start"}}}}}))
                   .Error);
  ASSERT_TRUE(field->waitForCommand(2));
  auto stop = async("klv.apply.partarget.automation",
                    at2("valve", {{"automation", {{{"flowNum", 1}, {"cmd", "stop"}}}}}));
  // The stop has not finished after 100 ms because it waits for the held step to leave the field.
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);  // the stop is waiting
  EXPECT_TRUE(answersMeanwhile("plant room"));
  EXPECT_FALSE(stop.get().Error);

  // The fixture tears down only d1, so d2 is stopped and destroyed here.
  d2->Stop();
  d2->Destroy();
}

TEST_F(TargetMethods, MetaListsEveryOperation) {
  // The meta lists the number of flow slots and each operation in order with its argument type.
  auto meta = call("klv.get.partarget.automation.meta").Result["meta"];
  EXPECT_EQ(meta["flowNums"], 10);
  std::string ops;
  for (const auto& o : meta["operations"])
    ops += o["op"].get<std::string>() + ":" + o["argType"].get<std::string>() + " ";
  // The loop appends a space after every entry, so the expected text ends with one.
  EXPECT_EQ(ops,
            "SetVal:number SetValByAcc:none SetValSync:number SetValByAccSync:none Delay:number "
            "DelayMs:number GoTo:number End:none Title:string Id:number WaitValueFromParam:param "
            "WaitAlarmFromParam:param IfMore:number IfLess:number IfEqual:number "
            "GetValueFromParam:param GetAlarmFromParam:param IncVal:number DecVal:number "
            "IncValByStep:none DecValByStep:none WaitByCron:string GoRel:number Label:string "
            "GoToLabel:string ToggleVal:none ");
}

}  // namespace
}  // namespace klv
