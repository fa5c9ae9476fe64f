// Equipment and parameter configuration methods, called through the dispatcher of a device
// whose directory is real files on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "bus/source_record.hpp"
#include "device/algorithms.hpp"
#include "device/device.hpp"
#include "support/dispatch.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;

// Equipment 1 (boiler): t with alarm, list and a provider source; sp with a target; v made
// virtual once running (as algorithms make theirs).
// Equipment 2 (pump): a parameter without alarm or target, a read-only variable.
constexpr const char* kBoiler =
    R"({"code":"boiler","type":"heat","algorithm":"monitor","index":1,"pz":0,"description":"","key":null,"parameters":[)"
    R"({"name":"t","channel":0,"essence":"","measure":"$M_celsius","rate":0,"enable":true,"block":false,"description":"","group":"","hint":null,"list":[[0,"off"],[1,"on"]],)"
    R"("alarm":{"active":true,"resetDelay":0,"delta":0,"levels":[[0,0,1],[10,2,1],[20,2,1],[80,5,1],[90,2,1],[100,0,1]]},)"
    R"("source":{"type":"PROVIDER","index":2,"attribute0":"1","attribute1":"holding","destination":null},"transform":{"shift":0},"hooks":null,"target":null,"virtual":false},)"
    R"({"name":"sp","channel":1,"essence":"","measure":"","rate":0,"enable":true,"block":false,"description":"","group":"","hint":null,"list":null,"alarm":null,"source":null,"transform":{"shift":0},"hooks":null,)"
    R"("target":{"value":21,"formula":"","vars":{"stepMin":null,"stepMax":null,"valueMin":null,"valueMax":null,"default":null},"automation":null},"virtual":false},)"
    R"({"name":"v","channel":0,"essence":"","measure":"","rate":0,"enable":true,"block":false,"description":"","group":"","hint":null,"list":null,"alarm":null,"source":null,"transform":{"shift":0},"hooks":null,"target":null,"virtual":false}],)"
    R"("variables":{},"hide":false})";
constexpr const char* kPump =
    R"({"code":"pump","type":"pump","algorithm":"monitor","index":2,"pz":3,"description":"main","key":null,"parameters":[)"
    R"({"name":"run","channel":0,"essence":"","measure":"","rate":0,"enable":false,"block":false,"description":"","group":"","hint":null,"list":null,"alarm":null,"source":null,"transform":{"shift":0},"hooks":null,"target":null,"virtual":false}],)"
    R"("variables":{"speed":{"name":"speed","type":"number","description":"","example_url":null,"example_text":null,"min":0,"max":100,"value":5,"hide":false,"secure":false,"read_only":false,"required":false,"need_pin":false},)"
    R"("serial":{"name":"serial","type":"string","description":"","example_url":null,"example_text":null,"min":0,"max":0,"value":"A1","hide":false,"secure":false,"read_only":true,"required":false,"need_pin":false},)"
    R"("secret":{"name":"secret","type":"string","description":"","example_url":null,"example_text":null,"min":0,"max":0,"value":"x","hide":true,"secure":false,"read_only":false,"required":false,"need_pin":false}},"hide":true})";

// Each test gets a fresh temporary directory holding the two equipment files and a running device
// built from them. Files are written before start() because Init reads the directory, and initial_
// keeps the text as it stands once the device is running. Later checks compare against that text
// to show a call wrote nothing.
class ConfigMethods : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so dir_ already exists when its path is handed
  // to the runtime, and registry_ already holds the algorithms the runtime needs.
  ConfigMethods() : registry_(device::algorithms()) {
    rt_ = std::make_unique<test::TestRuntime>(
        test::TestRuntime::Options::forDirectory(dir_.str(), registry_));
    // The device directory must exist before the files can be written into it.
    fs::create_directories(deviceDir());
    test::writeFile(deviceDir() / "0001.json", kBoiler);
    test::writeFile(deviceDir() / "0002.json", kPump);
    // Starting comes last so that Init sees both equipment files.
    start();
  }
  // The device is stopped and destroyed here, while the runtime and temporary directory it uses
  // are still alive, because members are destroyed only after this body.
  ~ConfigMethods() override { stop(); }

  // This is the path the device is created with, so every file the tests read or write sits here.
  fs::path deviceDir() const { return dir_ / "d1.globalid"; }
  // The device is rebuilt from whatever is on disk, so a restart drops any change made only to the
  // running objects.
  void start() {
    device_ = device::Device::New(rt_->get(), "d1", deviceDir().string());
    ASSERT_TRUE(device_->Init());
    // The running parameter v is marked virtual after Init, which the file never records. Set
    // methods on v must then refuse with "changes not allowed".
    live(1, "v")->SetVirtual(true);
    // As written back at start (the algorithm adds its declared variables).
    initial_[1] = file(1);
    // Both snapshots are retaken on each start, so after a restart they reflect the files as they
    // are then.
    initial_[2] = file(2);
  }
  // Calling this more than once is harmless: the pointer is reset, so later calls return at once.
  void stop() {
    if (!device_) return;
    device_->Stop();
    device_->Destroy();
    device_.reset();
  }
  // This reloads everything from disk and is used to show that an apply form left the file
  // untouched.
  void restart() {
    stop();
    start();
  }

  // The method name and params go through the same dispatcher a remote call would use. Params
  // default to an empty object.
  response::Model call(const std::string& method, Json params = Json::object()) {
    return test::dispatch(*device_, method, std::move(params));
  }
  // The error text of a call that must fail with 4000.
  std::string failure(const std::string& method, Json params) {
    // When the call succeeds, the sentinel text is returned instead, so EXPECT_NE(..., "<no
    // error>") checks only that some failure happened.
    auto r = call(method, std::move(params));
    if (!r.Error) return "<no error>";
    EXPECT_EQ(r.Error->code, 4000) << method;
    return r.Error->message;
  }
  // Extra members come first, then code, name and channel are written over them. For example,
  // at("boiler","t",0,{{"enable",true}}) gives
  // {"enable":true,"code":"boiler","name":"t","channel":0}.
  static Json at(const char* code, const char* name, int64_t channel, Json more = Json::object()) {
    more["code"] = code;
    more["name"] = name;
    more["channel"] = channel;
    return more;
  }
  // The file name is the index zero-padded to four digits, so 7 becomes "0007.json", matching the
  // names written in the constructor.
  std::string file(int index) const {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.json", index);
    return test::readFile(deviceDir() / name);
  }
  // The file text is parsed and the result dereferenced directly, so the file must hold valid
  // JSON.
  Json stored(int index) const { return *json::parse(file(index)); }
  // The match is on name alone, with channel ignored. The first parameter with that name wins, and
  // a JSON null comes back when none matches.
  Json storedParameter(int index, const std::string& name) const {
    Json doc = stored(index);
    for (const auto& p : doc["parameters"])
      if (p["name"] == name) return p;
    return nullptr;
  }
  // This reads the running parameter objects, not the file. The index must name loaded equipment,
  // because the lookup result is used without a check.
  parameter::ParameterPtr live(uint64_t index, const std::string& name) const {
    for (const auto& p : device_->EquipmentById(index)->Parameters())
      if (p->Name() == name) return p;
    return nullptr;
  }

  // Declared first, so it is destroyed last, after everything that uses the directory.
  test::TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
  // Reset by stop() and recreated by start(). It is null only between those two calls.
  device::DevicePtr device_;
  // Maps equipment index to the file text captured right after start.
  std::map<int, std::string> initial_;
};

// Read-only listing methods, checked against the two files written by the fixture.
TEST_F(ConfigMethods, ListsEquipmentParametersAndVariables) {
  auto list = call("klv.get.equipmentlist").Result;
  // There is one entry per equipment file.
  ASSERT_EQ(list["equipments"].size(), 2u);
  // An entry carries only the equipment's header fields, with no parameters or variables, and it
  // keeps hide as stored.
  EXPECT_EQ(
      json::dump(list["equipments"][1]),
      R"({"code":"pump","type":"pump","algorithm":"monitor","index":2,"pz":3,"description":"main","hide":true})");
  // An exp member is always present in the list answer.
  EXPECT_TRUE(list.contains("exp"));

  EXPECT_EQ(call("klv.get.parameterlist", {{"code", "pump"}}).Result["parameters"][0]["name"],
            "run");
  // An unknown code gives an empty array, not an error.
  EXPECT_EQ(call("klv.get.parameterlist", {{"code", "none"}}).Result["parameters"], Json::array());

  // Hidden variables are left out; an unknown code without index gives null.
  auto vars = call("klv.get.variablelist", {{"index", 2}}).Result["variables"];
  // The pump stores three variables and the algorithm adds sendingPeriod. The hidden secret is
  // left out, which leaves three.
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[0]["name"], "sendingPeriod");  // declared by the algorithm
  EXPECT_EQ(vars[1]["name"], "serial");
  EXPECT_EQ(vars[2]["name"], "speed");
  EXPECT_TRUE(call("klv.get.variablelist", {{"code", "none"}}).Result["variables"].is_null());

  auto providers = call("klv.get.providerlist").Result["providers"];
  // These are counts of what the registry offers, checked as they stand.
  ASSERT_EQ(providers.size(), 6u);
  EXPECT_EQ(providers[0]["algorithm"], "provider_modbus_klv");
  EXPECT_EQ(call("klv.get.equipmenttypelist").Result["list"].size(), 15u);
}

// Read views of single parameters in the boiler, located by code, name and channel.
TEST_F(ConfigMethods, ParameterViews) {
  auto alarm = call("klv.get.paralarm", at("boiler", "t", 0)).Result;
  EXPECT_EQ(alarm["alarm"]["levels"].size(), 6u);
  // The answer for sp, whose stored block is false, is a member named goal.
  EXPECT_EQ(call("klv.get.parblock", at("boiler", "sp", 1)).Result["goal"], false);
  EXPECT_TRUE(call("klv.get.parhooks", at("boiler", "t", 0)).Result["hooks"].is_null());
  // The view adds files: null to the stored transform {"shift":0}.
  EXPECT_EQ(json::dump(call("klv.get.partransform", at("boiler", "t", 0)).Result["transform"]),
            R"({"shift":0,"files":null})");

  // The source view spreads the stored attributes out. attribute0 "1" becomes provider.id,
  // attribute1 "holding" becomes provider.path, and index 2 is kept. The attributes array is
  // padded to five entries with nulls.
  auto view = call("klv.get.parsource", at("boiler", "t", 0)).Result;
  EXPECT_EQ(
      json::dump(view["source"]),
      R"({"type":"PROVIDER","provider":{"id":"1","index":2,"path":"holding","goal":null},)"
      R"("parameter":{"name":null,"index":null,"channel":null},"external":{"name":null,"code":null,"channel":null},)"
      R"("attributes":["1","holding",null,null,null],"destination":null})");
  // A parameter without a source gives a null source rather than an error.
  EXPECT_TRUE(call("klv.get.parsource", at("boiler", "sp", 1)).Result["source"].is_null());
}

// Failures answered with 4000 and the method's own text.
struct Refusal {
  // Used as the test name suffix, so each value must be unique and usable in a test name.
  const char* name;
  const char* method;
  // JSON text, parsed afresh in each test.
  const char* params;
  // The exact error text expected with code 4000.
  const char* message;
};

// Each table row runs on its own fresh fixture, so no refusal can see a change left by another
// row.
class ConfigRefusals : public ConfigMethods, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ConfigRefusals, AnswerWithTheirText) {
  // The params text is parsed here, once per row.
  EXPECT_EQ(failure(GetParam().method, *json::parse(GetParam().params)), GetParam().message);
  // Nothing was written.
  EXPECT_EQ(file(1), initial_[1]);
  // Neither equipment file differs from its snapshot, so every refusal left the disk unchanged.
  EXPECT_EQ(file(2), initial_[2]);
}

// The table covers several refusals. A top-level enable is required even when each list item
// carries its own. A get of an unknown parameter says only "parameter not found", while a set
// names code, name and channel. A channel or index given as text fails at decoding. Parameters for
// create arrive as JSON text inside a string. A negative delete index overflows uint.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusals,
    ::testing::Values(
        Refusal{"NoCode", "klv.get.paralarm", R"({"name":"t","channel":0})",
                "the 'code' field is empty"},
        Refusal{"NoName", "klv.set.parblock", R"({"code":"boiler","channel":0,"block":true})",
                "the 'name' field is empty"},
        Refusal{"NoChannel", "klv.set.parlist", R"({"code":"boiler","name":"t","list":[[1,"a"]]})",
                "the 'channel' field is empty"},
        Refusal{"ListWithoutEnable", "klv.set.parenable",
                R"({"code":"boiler","params":[{"name":"t","channel":0,"enable":true}]})",
                "the 'enable' field is empty"},
        Refusal{"ListItemWithoutChannel", "klv.set.parenable",
                R"({"code":"boiler","enable":true,"params":[{"name":"t"}]})",
                "the 'channel' field is empty"},
        Refusal{"ListItemNotObject", "klv.set.parenable",
                R"({"code":"boiler","enable":true,"params":["t"]})",
                "1 error(s) decoding:\n\n* 'params[0]' expected a map, got 'string'"},
        Refusal{"NoEnable", "klv.set.parenable", R"({"code":"boiler","name":"t","channel":0})",
                "the 'enable' field is empty"},
        Refusal{"ChannelAsText", "klv.get.parhooks",
                R"({"code":"boiler","name":"t","channel":"0"})",
                "1 error(s) decoding:\n\n* 'channel' expected type 'int64', got unconvertible type "
                "'string', value: '0'"},
        Refusal{"GetUnknown", "klv.get.partransform", R"({"code":"boiler","name":"x","channel":0})",
                "parameter not found"},
        Refusal{"SetUnknown", "klv.set.parmeasure",
                R"({"code":"boiler","name":"x","channel":4,"measure":"m"})",
                "parameter not found (boiler;x;4)"},
        Refusal{"NoAlarm", "klv.get.paralarm", R"({"code":"pump","name":"run","channel":0})",
                "alarm not supported"},
        Refusal{"NoTarget", "klv.get.parblock", R"({"code":"pump","name":"run","channel":0})",
                "target not supported"},
        Refusal{"ListRowText", "klv.set.parlist",
                R"({"code":"boiler","name":"t","channel":0,"list":[["1","a"]]})",
                "the 'list' field is invalid"},
        Refusal{"ListRowShort", "klv.apply.parlist",
                R"({"code":"boiler","name":"t","channel":0,"list":[[1]]})",
                "the 'list' field is invalid"},
        Refusal{"ListNotArray", "klv.set.parlist",
                R"({"code":"boiler","name":"t","channel":0,"list":{"a":1}})",
                "the 'list' field is invalid"},
        Refusal{"Virtual", "klv.set.pardescription",
                R"({"code":"boiler","name":"v","channel":0,"description":"d"})",
                "changes not allowed. aborting."},
        Refusal{"BadTransform", "klv.set.partransform",
                R"({"code":"boiler","name":"t","channel":0,"transform":{"replace":[[1,"a"]]}})",
                "the 'transform' field is invalid"},
        Refusal{"BadSourceTransform", "klv.set.parsource",
                R"({"code":"boiler","name":"t","channel":0,"transform":{"replace":[[1,"a"]]}})",
                "check transform error"},
        Refusal{"AlarmNotObject", "klv.set.paralarm",
                R"({"code":"boiler","name":"t","channel":0,"alarm":5})",
                "1 error(s) decoding:\n\n* 'alarm' expected a map, got 'number'"},
        Refusal{"NoAlarmMember", "klv.set.paralarm", R"({"code":"boiler","name":"t","channel":0})",
                "the 'alarm' field is empty"},
        Refusal{"IndexIsCode", "klv.set.equipment", R"({"index":5,"code":"5"})",
                "'index' = 'code'"},
        Refusal{"CodeInUse", "klv.set.equipment", R"({"index":1,"code":"pump"})",
                "code already in use"},
        Refusal{"NoSuchIndex", "klv.set.equipment", R"({"index":9,"code":"x"})",
                "equipments not found"},
        Refusal{"NoIndex", "klv.set.equipment", R"({"code":"x"})", "the 'index' field is empty"},
        Refusal{"EqDescriptionUnknown", "klv.set.eqdescription",
                R"({"code":"x","description":"d"})", "equipment not found"},
        Refusal{"VariablesNoTarget", "klv.set.variables", R"({"variables":[]})",
                "the 'code' and 'index' field is empty"},
        Refusal{"VariablesMissing", "klv.set.variables", R"({"code":"pump"})",
                "the 'variables' field is empty"},
        Refusal{"VariablesUnknown", "klv.set.variables", R"({"index":9,"variables":[]})",
                "equipments not found"},
        Refusal{"CreateBusy", "klv.equipment.create",
                R"({"algorithm":"monitor","type":"t","index":2})", "index busy"},
        Refusal{"CreateAlgorithm", "klv.equipment.create",
                R"({"algorithm":"nope","type":"t","index":3})", "the 'algorithm' not found"},
        Refusal{"CreateNoType", "klv.equipment.create", R"({"algorithm":"monitor","index":3})",
                "the 'type' field is empty"},
        Refusal{"CreateParameters", "klv.equipment.create",
                R"({"algorithm":"monitor","type":"t","index":3,"parameters":"[{\"name\":5}]"})",
                "error unmarshal parameters json: cannot unmarshal number into field "
                "parameter.Model.name of type string"},
        Refusal{"DeleteUnknown", "klv.equipment.delete", R"({"index":9})", "equipment not found"},
        Refusal{"DeleteText", "klv.equipment.delete", R"({"index":"x"})",
                "1 error(s) decoding:\n\n* 'index' expected type 'uint', got unconvertible type "
                "'string', value: 'x'"},
        Refusal{"DeleteNegative", "klv.equipment.delete", R"({"index":-1})",
                "1 error(s) decoding:\n\n* cannot parse 'index', -1 overflows uint"}),
    [](const auto& info) { return std::string(info.param.name); });

// Apply forms change only the running parameter. Set forms change it and also write the equipment
// file.
TEST_F(ConfigMethods, SetFormsWriteTheFileApplyFormsDoNot) {
  // Apply: the running flag changes, the file does not, and a restart brings the old flag back.
  EXPECT_FALSE(call("klv.apply.parenable", at("pump", "run", 0, {{"enable", true}})).Error);
  // The running flag changed at once.
  EXPECT_TRUE(live(2, "run")->Enable());
  // The file was not written.
  EXPECT_EQ(file(2), initial_[2]);
  // After a restart the flag is reread from the file, which still says false.
  restart();
  EXPECT_FALSE(live(2, "run")->Enable());

  // Set: the file follows.
  auto r = call("klv.set.parenable", at("pump", "run", 0, {{"enable", true}}));
  // A successful set answers with result true.
  EXPECT_EQ(r.Result["result"], true);
  EXPECT_EQ(storedParameter(2, "run")["enable"], true);

  // A list of parameters, each with its own flag; unknown ones are skipped.
  call("klv.set.parenable", {{"code", "boiler"},
                             {"enable", false},
                             {"params",
                              {{{"name", "t"}, {"channel", 0}},
                               {{"name", "sp"}, {"channel", 1}, {"enable", true}},
                               {{"name", "ghost"}, {"channel", 0}}}}});
  // t has no enable of its own, so it takes the top-level false. sp uses its own true. The unknown
  // "ghost" is skipped without failing the call.
  EXPECT_EQ(storedParameter(1, "t")["enable"], false);
  EXPECT_EQ(storedParameter(1, "sp")["enable"], true);

  // A list row may carry more than two elements, and the extra "extra" element is kept.
  call("klv.apply.parlist", at("boiler", "t", 0, {{"list", {{0, "low"}, {1, "high", "extra"}}}}));
  EXPECT_EQ(json::dump(live(1, "t")->List()), R"([[0,"low"],[1,"high","extra"]])");
  // The apply form left the file's original list in place.
  EXPECT_EQ(json::dump(storedParameter(1, "t")["list"]), R"([[0,"off"],[1,"on"]])");
  call("klv.set.parlist", at("boiler", "t", 0, {{"list", {{0, "low"}, {1, "high", "extra"}}}}));
  EXPECT_EQ(json::dump(storedParameter(1, "t")["list"]), R"([[0,"low"],[1,"high","extra"]])");

  // Block works the same way: apply changes the running value and set writes it.
  call("klv.apply.parblock", at("boiler", "sp", 1, {{"block", true}}));
  EXPECT_TRUE(live(1, "sp")->Block());
  EXPECT_EQ(storedParameter(1, "sp")["block"], false);
  call("klv.set.parblock", at("boiler", "sp", 1, {{"block", true}}));
  EXPECT_EQ(storedParameter(1, "sp")["block"], true);

  // Hooks: set form saves; without hooks they are removed.
  call("klv.set.parhooks",
       at("boiler", "t", 0,
          {{"hooks",
            {{"delta", 1},
             {"table", {{{"min", 0}, {"max", 5}, {"delay", 0}, {"request", "x"}}}}}}}));
  // The whole hooks object is written to the file, down to each table row.
  EXPECT_EQ(storedParameter(1, "t")["hooks"]["table"][0]["request"], "x");
  // An apply with no hooks member clears the running hooks.
  call("klv.apply.parhooks", at("boiler", "t", 0));
  EXPECT_FALSE(live(1, "t")->Hooks());
  // The file still holds the hooks written by the earlier set.
  EXPECT_FALSE(storedParameter(1, "t")["hooks"].is_null());
  // Hooks that do not decode are answered, and the parameter already holds fresh ones.
  EXPECT_NE(failure("klv.apply.parhooks", at("boiler", "t", 0, {{"hooks", {{"table", "x"}}}})),
            "<no error>");
  // The running hooks are already replaced when decoding fails, so the parameter is left holding
  // hooks even though the call answered with an error.
  EXPECT_TRUE(live(1, "t")->Hooks());
}

// Alarm changes through simpleLevels, full level rows, and a row that cannot decode.
TEST_F(ConfigMethods, AlarmLevelsAndTheirTable) {
  // simpleLevels replace the first number of each row; the six rows make the table.
  EXPECT_FALSE(
      call("klv.set.paralarm",
           at("boiler", "t", 0,
              {{"alarm", {{"delta", 3}, {"simpleLevels", {1, 11, 21, 81, 91, 101, 999}}}}}))
          .Error);
  // simpleLevels has seven numbers but the table has six rows, so 999 is unused. Each row keeps
  // its other two numbers, for example [0,0,1] becomes [1,0,1]. delta becomes 3 and active stays
  // true.
  auto alarm = storedParameter(1, "t")["alarm"];
  EXPECT_EQ(alarm["delta"], 3);
  EXPECT_EQ(alarm["active"], true);
  EXPECT_EQ(json::dump(alarm["levels"]), "[[1,0,1],[11,2,1],[21,2,1],[81,5,1],[91,2,1],[101,0,1]]");

  // Five rows: levels and table are cleared (apply form: the file keeps the old ones).
  auto five = call(
      "klv.apply.paralarm",
      at("boiler", "t", 0,
         {{"alarm", *json::parse(R"({"levels":[[1,1,1],[2,2,2],[3,3,3],[4,4,4],[5,5,5]]})")}}));
  // Five rows are accepted without an error.
  ASSERT_FALSE(five.Error) << five.Error->message;
  auto got = call("klv.get.paralarm", at("boiler", "t", 0)).Result;
  // A table of fewer than six rows leaves the running levels empty.
  EXPECT_TRUE(got["alarm"]["levels"].empty()) << json::dump(got);
  // The apply form kept the six stored rows in the file.
  EXPECT_EQ(storedParameter(1, "t")["alarm"]["levels"].size(), 6u);
  // A row with text where a number belongs makes the set fail.
  EXPECT_NE(
      failure("klv.set.paralarm", at("boiler", "t", 0, {{"alarm", {{"levels", {{1, "x"}}}}}})),
      "<no error>");
}

// Text members, transform and source, all through set forms.
TEST_F(ConfigMethods, TextMembersTransformAndSource) {
  EXPECT_EQ(call("klv.set.pardescription", at("boiler", "t", 0, {{"description", "flow"}}))
                .Result["result"],
            true);
  // The new description is in the file.
  EXPECT_EQ(storedParameter(1, "t")["description"], "flow");
  EXPECT_FALSE(call("klv.set.parmeasure", at("boiler", "t", 0, {{"measure", "$M_bar"}})).Error);
  EXPECT_EQ(storedParameter(1, "t")["measure"], "$M_bar");

  // An empty file name and an empty replacement list become none.
  EXPECT_FALSE(call("klv.set.partransform",
                    at("boiler", "t", 0,
                       {{"transform", {{"coeff", 10}, {"file", ""}, {"replace", Json::array()}}}}))
                   .Error);
  // coeff 10 is stored. The empty file name and empty replace list are not written at all, and the
  // existing shift 0 stays.
  EXPECT_EQ(json::dump(storedParameter(1, "t")["transform"]), R"({"shift":0,"coeff":10})");

  // A new source takes effect at once: the old stream loses its subscriber, the new one has it.
  auto& clients = rt_->get().bus.Clients();
  // These are the attributes of the boiler t source in the file, as the subscription was made at
  // start.
  source::AttributeList oldAttrs{"1", "holding", std::nullopt, std::nullopt, std::nullopt};
  source::AttributeList newAttrs{"7", "3", std::nullopt, std::nullopt, std::nullopt};
  // Subscriptions are keyed by device "d1", provider index 2, and a hash of type, index and
  // attributes.
  ASSERT_TRUE(clients.HasSubscribers("d1", 2, common::Hash("PROVIDER", 2, oldAttrs)));
  // The request gives id and channel. They are stored as attribute0 "7" and attribute1 "3", so the
  // channel number becomes text.
  auto r =
      call("klv.set.parsource",
           at("boiler", "t", 0,
              {{"source", {{"type", "PROVIDER"}, {"index", 2}, {"id", "7"}, {"channel", 3}}}}));
  EXPECT_FALSE(r.Error) << r.Error->message;
  auto src = storedParameter(1, "t")["source"];
  EXPECT_EQ(src["attribute0"], "7");
  EXPECT_EQ(src["attribute1"], "3");
  // The old attribute hash no longer has a subscriber.
  EXPECT_FALSE(clients.HasSubscribers("d1", 2, common::Hash("PROVIDER", 2, oldAttrs)));
  // The new attribute hash has one, without a restart.
  EXPECT_TRUE(clients.HasSubscribers("d1", 2, common::Hash("PROVIDER", 2, newAttrs)));
  // A source for a parameter without one is ignored.
  EXPECT_FALSE(
      call("klv.set.parsource", at("boiler", "sp", 1, {{"source", {{"type", "PROVIDER"}}}})).Error);
  // sp had no source and still has none in the file.
  EXPECT_TRUE(storedParameter(1, "sp")["source"].is_null());
  // A source that cannot decode fails with text that begins with "error set source ".
  EXPECT_EQ(failure("klv.set.parsource", at("boiler", "t", 0, {{"source", {{"index", "x"}}}}))
                .rfind("error set source ", 0),
            0u);
}

// Once the equipment is marked as changed, its guarded methods refuse before doing anything.
TEST_F(ConfigMethods, ChangedFileGuardsTheEquipment) {
  // The flag is set on the running equipment only. The file is untouched.
  device_->EquipmentById(1)->SetChange(true);
  // The guard covers set forms, including equipment, description and variables, and also the apply
  // forms of enable and block.
  for (const auto& [method, params] : std::vector<std::pair<const char*, Json>>{
           {"klv.set.parlist", at("boiler", "t", 0, {{"list", {{1, "a"}}}})},
           {"klv.apply.parenable", at("boiler", "t", 0, {{"enable", false}})},
           {"klv.set.parblock", at("boiler", "sp", 1, {{"block", true}})},
           {"klv.apply.parblock", at("boiler", "sp", 1, {{"block", true}})},
           {"klv.set.partransform", at("boiler", "t", 0, {{"transform", {{"coeff", 2}}}})},
           {"klv.set.equipment", {{"index", 1}, {"code", "b2"}}},
           {"klv.set.eqdescription", {{"code", "boiler"}, {"description", "d"}}},
           {"klv.set.variables", {{"index", 1}, {"variables", Json::array()}}},
       }) {
    // The same text is expected from each guarded method.
    EXPECT_EQ(failure(method, params), "change file detected. aborting.") << method;
  }
  // The apply form of a set / apply pair guarded in its set form only goes through.
  EXPECT_FALSE(call("klv.apply.parlist", at("boiler", "t", 0, {{"list", {{1, "a"}}}})).Error);
  // Nothing reached the file, neither from the refusals nor from the apply.
  EXPECT_EQ(file(1), initial_[1]);
}

// Equipment-level calls: set, variables, description, create and delete.
TEST_F(ConfigMethods, EquipmentLifecycle) {
  // setEquipment: an empty code becomes the index; exp in seconds.
  auto r = call("klv.set.equipment", {{"index", 2}, {"description", "d2"}, {"key", "k"}});
  ASSERT_FALSE(r.Error);
  EXPECT_EQ(r.Result["result"]["code"], "2");
  // exp is in seconds: the clock's milliseconds divided by 1000, plus 60, checked within 2
  // seconds.
  int64_t nowS = rt_->get().clock.nowMs() / 1000;
  EXPECT_NEAR(r.Result["exp"].get<double>(), nowS + 60, 2);
  EXPECT_EQ(stored(2)["code"], "2");
  EXPECT_EQ(stored(2)["key"], "k");
  // pz was 3 in the file. It was not sent, so it is stored as 0.
  EXPECT_EQ(stored(2)["pz"], 0);
  call("klv.set.equipment", {{"index", 2}, {"code", "pump"}});
  // Sending only index and code restores the code "pump".
  EXPECT_TRUE(stored(2)["key"].is_null());  // an absent key removes it

  // setVariables: read-only and unknown names are skipped.
  r = call("klv.set.variables", {{"code", "pump"},
                                 {"variables",
                                  {{{"name", "speed"}, {"value", 40}},
                                   {{"name", "serial"}, {"value", "B"}},
                                   {{"name", "nope"}},
                                   5}}});
  // The call succeeds as a whole even though "nope" and the bare 5 are skipped.
  EXPECT_EQ(r.Result["result"], true);
  // speed took the new value.
  EXPECT_EQ(stored(2)["variables"]["speed"]["value"], 40);
  // serial is read-only, so it keeps "A1".
  EXPECT_EQ(stored(2)["variables"]["serial"]["value"], "A1");

  // An empty description is accepted and stored as empty.
  call("klv.set.eqdescription", {{"code", "pump"}, {"description", ""}});
  EXPECT_EQ(stored(2)["description"], "");

  // Create: code without leading zeros, file named with four digits, running at once.
  r = call("klv.equipment.create",
           {{"algorithm", "monitor"},
            {"type", "meter"},
            {"index", 7},
            {"parameters", R"([{"name":"p","channel":2}])"},
            {"variables", R"([{"name":"sendingPeriod","type":"number","value":9}])"}});
  ASSERT_FALSE(r.Error) << r.Error->message;
  auto e = device_->EquipmentById(7);
  ASSERT_TRUE(e);
  // Index 7 gives the code "7", with no padding.
  EXPECT_EQ(e->Code(), "7");
  EXPECT_EQ(e->Parameters().size(), 1u);
  // The given value 9 is used for the algorithm's sendingPeriod.
  EXPECT_EQ(e->Variable("sendingPeriod")->value, 9);
  // The test saves explicitly before reading file "0007.json".
  ASSERT_TRUE(device_->SaveEquipment(*e));
  EXPECT_EQ(stored(7)["code"], "7");

  // Delete: gone from the map and from the disk.
  EXPECT_FALSE(call("klv.equipment.delete", {{"index", 7}}).Error);
  EXPECT_FALSE(device_->EquipmentById(7));
  EXPECT_FALSE(fs::exists(deviceDir() / "0007.json"));
}

// A value received as text raises the alarm on t, and set.parstopalarm clears it.
TEST_F(ConfigMethods, StopAlarmClearsTheState) {
  auto t = live(1, "t");
  // The value is stamped with the runtime clock's current time.
  t->ReceiveValue("95", rt_->get().clock.nowMs(), nullptr);
  // The alarm is raised asynchronously, so the check polls until it appears.
  ASSERT_TRUE(test::eventually([&] { return t->PrintValue().alarm; }));
  EXPECT_EQ(call("klv.set.parstopalarm", at("boiler", "t", 0)).Result["result"], true);
  // The alarm is already cleared when the call returns, so no wait is needed.
  EXPECT_FALSE(t->PrintValue().alarm);
}

}  // namespace
}  // namespace klv
