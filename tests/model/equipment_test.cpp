/*
 * Tests the equipment document model. decode() parses JSON text and runs Equipment::Decode, and
 * the result is checked against Encode for byte-exact round trips, number normalisation and
 * refusal of bad input. Other tests cover which codes count as InProject, and how Init completes
 * variables and parameters from the algorithm and from an equipments.json library in the config
 * directory. They also show how the sendingPeriod variable drives forced sends on the injected
 * clock until Stop. The last test checks the registry's sorted listing and lookup.
 */
#include "model/equipment.hpp"

#include <gtest/gtest.h>

#include "fake_owner.hpp"
#include "model/manager.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Returns the parse error, then the decode error, and otherwise the decoded equipment; log
// receives messages Decode writes, such as the automation warning.
Result<std::shared_ptr<equipment::Equipment>> decode(const std::string& text,
                                                     const Logger& log = Logger()) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  auto e = std::make_shared<equipment::Equipment>();
  if (auto st = e->Decode(*doc, log); !st) return st.error();
  return e;
}

// Files as the service writes them: reading and writing back gives the same bytes.
class EquipmentFile : public ::testing::TestWithParam<const char*> {};

TEST_P(EquipmentFile, ReadsAndWritesBackLosslessly) {
  auto e = decode(GetParam());
  ASSERT_TRUE(e) << e.message();
  // Byte-for-byte equality means Encode keeps both the key order and the number format of these
  // files.
  EXPECT_EQ((*e)->Encode(), GetParam());
}

// The third file gives every field at its empty value, so Encode must write each key even when it
// is empty.
INSTANTIATE_TEST_SUITE_P(
    Files, EquipmentFile,
    ::testing::Values(
        R"({"code":"boiler","type":"monitor","algorithm":"monitor","index":1,"pz":2,"description":"Котёл","key":null,"parameters":[],"variables":{},"hide":false})",
        R"({"code":"b","type":"t","algorithm":"storage","index":12,"pz":0,"description":"","key":"k1","parameters":[{"name":"temp","channel":3,"essence":"$B_TEMPERATURE","measure":"$M_celsius","rate":5,"enable":true,"block":false,"description":"d","group":"g","hint":{"z":1,"a":[1,2.5]},"list":[[0,"off"],[1,"on"]],"alarm":{"active":true,"resetDelay":60,"delta":-1,"levels":[[0,0,1],[10,2,1],[20,2,1],[80,5,1],[90,2,1],[100,0,1]]},"source":{"type":"PROVIDER","index":2,"attribute0":"1","attribute1":"holding","destination":[{"index":3,"attribute0":"5"}]},"transform":{"shift":-273,"coeff":0.1,"file":"t.json","table":[[0,0],[10,100]],"replace":[["on",1],["off",0]]},"hooks":{"delta":2,"table":[{"min":0,"max":10,"delay":5000,"request":"set <#z*10#>"}]},"target":{"value":21,"formula":"array_max","vars":{"stepMin":1,"stepMax":null,"valueMin":10,"valueMax":30,"default":null},"automation":[{"flow":[{"op":"SetVal","arg":1},{"op":"GetValueFromParam","arg":{"index":2,"name":"t","channel":0}}],"flowNum":1,"execute":true,"timing":0},{"flow":null,"flowNum":4,"execute":false,"timing":30}]},"virtual":false}],"variables":{"a":{"name":"a","type":"number","description":"","example_url":"http://x","example_text":null,"min":1,"max":1000,"value":2.5,"hide":true,"secure":false,"read_only":false,"required":false,"need_pin":false},"sendingPeriod":{"name":"sendingPeriod","type":"number","description":"Время публикации, сек","example_url":null,"example_text":null,"min":1,"max":1000,"value":5,"hide":false,"secure":false,"read_only":false,"required":false,"need_pin":false}},"hide":true})",
        R"({"code":"x","type":"","algorithm":"","index":0,"pz":0,"description":"","key":null,"parameters":[{"name":"","channel":0,"essence":"","measure":"","rate":0,"enable":false,"block":false,"description":"","group":"","hint":null,"list":null,"alarm":{"active":false,"resetDelay":0,"delta":0,"levels":null},"source":{"type":"BLANK","index":0,"destination":null},"transform":{"shift":0},"hooks":{"delta":0,"table":null},"target":{"value":0,"formula":"","vars":{"stepMin":null,"stepMax":null,"valueMin":null,"valueMax":null,"default":null},"automation":null},"virtual":false}],"variables":{},"hide":false})"));

struct NormalisedCase {
  const char* in;
  const char* outFragment;
};

class EquipmentNumbers : public ::testing::TestWithParam<NormalisedCase> {};

// Integral doubles lose their fraction: 1.0 gives 1, 5.0 gives 5, 10.0 gives 10 and 1e2 gives 100,
// while 1e-7 stays in exponent form.
TEST_P(EquipmentNumbers, WritesIntegralNumbersWithoutFraction) {
  auto e = decode(GetParam().in);
  ASSERT_TRUE(e) << e.message();
  EXPECT_NE((*e)->Encode().find(GetParam().outFragment), std::string::npos) << (*e)->Encode();
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, EquipmentNumbers,
    ::testing::Values(
        NormalisedCase{R"({"index":1.0,"variables":{"v":{"value":5.0}}})", R"("index":1,)"},
        NormalisedCase{R"({"variables":{"v":{"value":5.0}}})", R"("value":5,)"},
        NormalisedCase{R"({"variables":{"v":{"value":1e-7}}})", R"("value":1e-7,)"},
        NormalisedCase{R"({"parameters":[{"transform":{"shift":0,"coeff":10.0,"table":[[0.0,1e2]]}}]})",
                       R"("transform":{"shift":0,"coeff":10,"table":[[0,100]]})"}));

TEST(Equipment, AbsentKeysGiveEmptyFieldsAndKeepLists) {
  // A null parameter list and absent keys decode without error.
  auto e = decode(R"({"parameters":null})");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->Code(), "");
  EXPECT_EQ((*e)->Algorithm(), "");
  EXPECT_EQ((*e)->Type(), "");
  EXPECT_FALSE((*e)->Key());
  EXPECT_TRUE((*e)->Parameters().empty());
}

TEST(Equipment, BadFilesAreRefused) {
  test::TestRuntime rt;
  // Refused in turn: a top-level array, a text index, a negative index, a text channel, and an
  // alarm level of one number where the valid file has three.
  EXPECT_FALSE(decode(R"([1,2])"));
  EXPECT_FALSE(decode(R"({"index":"seven"})"));
  EXPECT_FALSE(decode(R"({"index":-1})"));
  EXPECT_FALSE(decode(R"({"parameters":[{"channel":"x"}]})"));
  EXPECT_FALSE(decode(R"({"parameters":[{"alarm":{"levels":[[1.5]]}}]})"));
  // A parameter marked virtual in the file is refused, with a message naming the index, name and
  // channel.
  auto v = decode(R"({"index":4,"parameters":[{"name":"t","channel":2,"virtual":true}]})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.message(), "virtual parameter detected in index: 4 par: t channel: 2");
}

TEST(Equipment, UnreadableFlowsKeepTheTargetWithoutFlows) {
  test::TestRuntime rt;
  // The automation entry has a text flowNum, yet decoding the equipment still succeeds.
  auto e = decode(
      R"({"index":3,"parameters":[{"name":"sp","target":{"value":7,"automation":[{"flowNum":"one"}]}}]})",
      rt->log);
  ASSERT_TRUE(e);
  auto p = (*e)->Parameters().at(0);
  ASSERT_TRUE(p->Target());
  EXPECT_EQ(p->Target()->target.Value(), 7);
  EXPECT_TRUE(p->Target()->flows.empty());
  // Exactly one log record, and it carries an error field.
  auto records = rt.logs().find("failed to decode automation index:3, name:sp");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].field("error"), nullptr);
}

TEST(Equipment, NeverWritesVirtualParameters) {
  auto e = decode(R"({"index":1,"parameters":[{"name":"real"}]})");
  ASSERT_TRUE(e);
  // The virtual parameter is added after decoding; Parameters lists it, but Encode leaves it out.
  auto v = std::make_shared<parameter::Parameter>();
  v->SetName("ghost");
  v->SetVirtual(true);
  (*e)->InsParameter(v);
  EXPECT_EQ((*e)->Parameters().size(), 2u);
  std::string text = (*e)->Encode();
  EXPECT_NE(text.find("real"), std::string::npos);
  EXPECT_EQ(text.find("ghost"), std::string::npos);
}

struct ProjectCase {
  const char* code;
  int64_t index;
  bool inProject;
};

class InProject : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(InProject, CodeMoreThanItsIndex) {
  equipment::Equipment e;
  // By these cases, a code is not in the project when it equals the index in decimal ("7") or
  // padded to four digits ("0007"); "007" and other text are.
  e.SetCode(GetParam().code);
  e.SetIndex(GetParam().index);
  EXPECT_EQ(e.InProject(), GetParam().inProject);
}

INSTANTIATE_TEST_SUITE_P(Codes, InProject,
                         ::testing::Values(ProjectCase{"0007", 7, false}, ProjectCase{"7", 7, false},
                                           ProjectCase{"boiler", 7, true},
                                           ProjectCase{"007", 7, true},
                                           ProjectCase{"12345", 12345, false}));

// An algorithm that declares a variable and a parameter and hides its equipment.
class DeclaringAlgorithm : public equipment::Algorithm {
 public:
  void Destroy() override {}
  bool Hide() const override { return true; }
  bool New(equipment::Equipment& e) override {
    // Both results are stored first so both checks always run. Writing a || b over the calls
    // themselves would skip checkParameters once checkVariables returned true.
    bool a = e.checkVariables({{"host", "string", "Адрес", 0, 0, Json("localhost")}});
    bool b = e.checkParameters({{"status", "$B_NUMBER", "$M_number"}});
    return a || b;
  }
  bool Retained() const override { return false; }
  void Start() override { ++starts; }
  void Stop() override {}
  int starts = 0;
};

class EquipmentInit : public ::testing::Test {
 protected:
  // "monitor" is registered without a factory, so monitor equipment gets no action object. As in
  // the other fixture, dir_, clock_ and registry_ must be declared before rt_ and owner_.
  EquipmentInit()
      : registry_({{"declaring", "test algorithm", false,
                    [](model::Runtime&) { return std::make_unique<DeclaringAlgorithm>(); }},
                   {"monitor", "basic equipment (monitor)", false, nullptr}}),
        rt_(options()),
        owner_(*rt_, dir_.str()) {}

  test::TestRuntime::Options options() {
    test::TestRuntime::Options o;
    o.config.Directory = dir_.str();
    o.registry = &registry_;
    o.clock = &clock_;
    return o;
  }

  test::TempDir dir_;
  ManualClock clock_;
  manager::Registry registry_;
  test::TestRuntime rt_;
  test::FakeOwner owner_;
};

TEST_F(EquipmentInit, CompletesVariablesAndParametersOnce) {
  auto e = decode(R"({"algorithm":"declaring","index":2,"hide":false})");
  ASSERT_TRUE(e);
  // Init returns true when it added something: host from the algorithm, sendingPeriod beside it,
  // and the declared parameter status, enabled.
  EXPECT_TRUE((*e)->Init(owner_));
  EXPECT_TRUE((*e)->Hide());  // the algorithm decides
  EXPECT_TRUE((*e)->Variable("sendingPeriod"));
  EXPECT_TRUE((*e)->Variable("host"));
  ASSERT_EQ((*e)->Parameters().size(), 1u);
  EXPECT_EQ((*e)->Parameters()[0]->Name(), "status");
  EXPECT_TRUE((*e)->Parameters()[0]->Enable());

  // Encoding and decoding again yields a document where everything is already present.
  auto again = decode((*e)->Encode());
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->Init(owner_));  // everything is there: nothing to save
}

TEST_F(EquipmentInit, MonitorKeepsItsHideFlag) {
  // sendingPeriod is already present and monitor declares nothing, so Init adds nothing and
  // returns false, and the file's hide flag stays.
  auto e = decode(R"({"algorithm":"monitor","index":2,"hide":true,"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":5}}})");
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)->Init(owner_));
  EXPECT_TRUE((*e)->Hide());
  EXPECT_EQ((*e)->Action(), nullptr);
}

TEST_F(EquipmentInit, PublishesPeriodicallyUntilStopped) {
  // 2.9 s is taken as whole seconds, 2 s, so sends fall at 2000 ms and 4000 ms of the clock.
  auto e = decode(R"({"index":2,"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":2.9}}})");
  ASSERT_TRUE(e);
  (*e)->Init(owner_);
  (*e)->Start();
  clock_.advance(1999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(owner_.forcedSends.load(), 0);  // 2.9 s means every 2 s
  clock_.advance(1ms);
  EXPECT_TRUE(test::eventually([&] { return owner_.forcedSends.load() == 1; }));
  clock_.advance(2000ms);
  EXPECT_TRUE(test::eventually([&] { return owner_.forcedSends.load() == 2; }));
  (*e)->Stop();
  // After Stop, 10 more seconds bring no send.
  clock_.advance(10000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(owner_.forcedSends.load(), 2);
}

TEST_F(EquipmentInit, ZeroOrWrongPeriodRunsNoPublication) {
  // The timers pending before the loop, so each run can be shown to leave none behind.
  size_t runtimeTimers = rt_->timers.pending();
  // 0, 0.5 (no whole second), a text "5" and -3 each give no periodic send.
  for (const char* value : {"0", "0.5", "\"5\"", "-3"}) {
    auto e = decode(std::string(R"({"index":2,"variables":{"sendingPeriod":{"name":"sendingPeriod","type":"number","value":)") +
                    value + "}}}");
    ASSERT_TRUE(e);
    (*e)->Init(owner_);
    (*e)->Start();
    clock_.advance(100000ms);
    std::this_thread::sleep_for(20ms);
    (*e)->Stop();
  }
  EXPECT_EQ(owner_.forcedSends.load(), 0);
  EXPECT_EQ(rt_->timers.pending(), runtimeTimers);
}

TEST_F(EquipmentInit, LibraryCompletesDeclaredParameters) {
  const char* lib = R"({"equipments":[
    {"algorithm":"declaring","type":"declaring","json":"[{\"name\":\"status\",\"essence\":\"$B_NUMBER\",\"description\":\"first\",\"rate\":1}]"},
    {"algorithm":"declaring","type":"other","json":"[{\"name\":\"status\",\"essence\":\"$B_NUMBER\",\"description\":\"wrong type\"}]"},
    {"algorithm":"declaring","type":"declaring","json":"[{\"name\":\"status\",\"essence\":\"$B_NUMBER\",\"description\":\"later wins\",\"measure\":\"$M_percent\",\"source\":{\"type\":\"PROVIDER\",\"index\":4}}]"},
    {"algorithm":"declaring","type":"declaring","json":"[{\"name\":\"status\",\"essence\":\"$B_TIME\",\"description\":\"other essence\"}]"}
  ]})";
  // Entries are read in order, and a matching later entry replaces the earlier one as a whole. The
  // second has type other and the fourth another essence, so the third is the one applied.
  test::writeFile(dir_ / "equipments.json", lib);
  auto e = decode(R"({"algorithm":"declaring","index":5})");
  ASSERT_TRUE(e);
  (*e)->Init(owner_);
  auto p = (*e)->Parameters().at(0);
  EXPECT_EQ(p->Description(), "later wins");
  EXPECT_EQ(p->Measure(), "$M_percent");
  EXPECT_EQ(p->Rate(), 0);  // copied from the later entry, which has none
  ASSERT_TRUE(p->Source());
  EXPECT_EQ(p->Source()->index, 4);

  // A library entry whose list does not read stops the walk.
  test::writeFile(dir_ / "equipments.json",
                  R"({"equipments":[{"algorithm":"declaring","type":"declaring","json":"not json"},
                     {"algorithm":"declaring","type":"declaring","json":"[{\"name\":\"status\",\"essence\":\"$B_NUMBER\",\"description\":\"unreached\"}]"}]})");
  // The walk stopped at the unreadable first entry, so the description stays empty.
  auto f = decode(R"({"algorithm":"declaring","index":6})");
  (*f)->Init(owner_);
  EXPECT_EQ((*f)->Parameters().at(0)->Description(), "");
}

TEST(Registry, ListsSortedByName) {
  manager::Registry r({{"unit", "u", false, nullptr},
                       {"unitWB", "w", false, nullptr},
                       {"unit_lua", "l", false, nullptr},
                       {"monitor", "m", false, nullptr}});
  std::vector<std::string> names;
  // Bytewise order: 'W' sorts before '_', so unitWB comes before unit_lua.
  for (const auto& t : r.List()) names.push_back(t.algorithm);
  EXPECT_EQ(names, (std::vector<std::string>{"monitor", "unit", "unitWB", "unit_lua"}));
  EXPECT_EQ(r.Find("nope"), nullptr);
}

}  // namespace
}  // namespace klv
