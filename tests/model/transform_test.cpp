/*
 * Exercises transform records, which turn a text reading into an integer and turn an integer back
 * into text. The forward direction can use shift and coeff, a table of points to interpolate
 * between, or a replacement list; the reverse direction is ReCalculate. make parses a record from
 * JSON and builds a Transform from it, and the parameterised suites feed it one row at a time. The
 * last test binds an owner through Init. It shows that a table read from a file takes effect only
 * after Calc runs.
 */
#include "model/transform.hpp"

#include <gtest/gtest.h>

#include "model/file_router.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

transform::Transform make(const char* json) {
  auto rec = transform::Record::fromJson(*json::parse(json));
  // This is an EXPECT and not an ASSERT because gtest's fatal assertions can only be used in
  // functions that return void.
  EXPECT_TRUE(rec) << rec.message();
  return transform::Transform(*rec);
}

struct Forward {
  const char* transform;
  const char* text;
  std::optional<int64_t> value;
};

class CalculateForward : public ::testing::TestWithParam<Forward> {};

TEST_P(CalculateForward, Converts) {
  auto t = make(GetParam().transform);
  EXPECT_EQ(t.Calculate(GetParam().text), GetParam().value)
      << GetParam().transform << " " << GetParam().text;
}

// Coeff scales first and shift is added afterwards: 1e1 times 10 plus 5 gives 105. Rows pin exact
// results at rounding edges, for example 2.675 at coeff 100 gives 267. Results too large for int64
// saturate. Hex, a doubled point and a leading space are refused. The shift is held as a double,
// so 9007199254740993 comes out as 9007199254740992. A table interpolates between its points and
// gives nothing outside them, for a single point, for a malformed point or for an empty table.
// Replacement names match exactly, including case, and -2.9 gives -2. A present but empty
// replacement list yields nothing, even when coeff is set.
INSTANTIATE_TEST_SUITE_P(
    Modes, CalculateForward,
    ::testing::Values(
        Forward{R"({"shift":0,"coeff":10})", "21.7", 217},
        Forward{R"({"shift":0,"coeff":10})", "-21.7", -217},
        Forward{R"({"shift":0,"coeff":100})", "2.675", 267},
        Forward{R"({"shift":0,"coeff":1000})", "1.005", 1004},
        Forward{R"({"shift":0,"coeff":100})", "1.15", 115},
        Forward{R"({"shift":5,"coeff":10})", "1e1", 105},
        Forward{R"({"shift":0,"coeff":10})", "1e30", INT64_MAX},
        Forward{R"({"shift":0,"coeff":10})", "-1e30", INT64_MIN},
        Forward{R"({"shift":0,"coeff":10})", "abc", std::nullopt},
        Forward{R"({"shift":0,"coeff":10})", "0x10", std::nullopt},
        Forward{R"({"shift":0,"coeff":10})", "1.2.3", std::nullopt},
        Forward{R"({"shift":0,"coeff":10})", " 1", std::nullopt},
        Forward{R"({"shift":-273})", "300", 27}, Forward{R"({"shift":-273})", "12.9", -260},
        Forward{R"({"shift":0})", "+.5", 0}, Forward{R"({"shift":0})", "+42", 42},
        Forward{R"({"shift":-5})", "-9223372036854775807", INT64_MIN},
        Forward{R"({"shift":5})", "9223372036854775807", INT64_MAX},
        Forward{R"({"shift":0})", "99999999999999999999", INT64_MAX},
        Forward{R"({"shift":9007199254740993})", "0", 9007199254740992},
        Forward{R"({"shift":0,"table":[[0,0],[10,100]]})", "5", 50},
        Forward{R"({"shift":0,"table":[[0,0],[10,100]]})", "5.01", 51},
        Forward{R"({"shift":0,"table":[[0,0],[10,100]]})", "-1", std::nullopt},
        Forward{R"({"shift":0,"table":[[0,0],[10,100]]})", "11", std::nullopt},
        Forward{R"({"shift":0,"table":[[0,0],[10,100]]})", "10", 100},
        Forward{R"({"shift":3,"coeff":2,"table":[[0,0],[10,100]]})", "2.5", 53},
        Forward{R"({"shift":0,"table":[[0,0]]})", "0", std::nullopt},
        Forward{R"({"shift":0,"table":[[0,0],[5],[10,100]]})", "1", std::nullopt},
        Forward{R"({"shift":0,"table":[]})", "1", std::nullopt},
        Forward{R"({"shift":0,"replace":[["on",1],["off",0]]})", "on", 1},
        Forward{R"({"shift":0,"replace":[["on",1],["off",0]]})", "ON", std::nullopt},
        Forward{R"({"shift":0,"replace":[["x",2.9],["y",-2.9]]})", "y", -2},
        Forward{R"({"shift":0,"coeff":10,"replace":[]})", "5", std::nullopt}));

struct Backward {
  const char* transform;
  int64_t value;
  std::optional<std::string> text;
};

class CalculateBackward : public ::testing::TestWithParam<Backward> {};

TEST_P(CalculateBackward, Converts) {
  auto t = make(GetParam().transform);
  EXPECT_EQ(t.ReCalculate(GetParam().value), GetParam().text) << GetParam().transform;
}

// The reverse of 217 at coeff 10 is 21.7. The reverse of 27 with shift -273 is 300. Very large or
// very small results are written in exponent form, as 1.23e+06 and 3e-05 show. Tables clamp to
// their end inputs: on the rising table 150 gives 10 and -5 gives 0, and on the falling table 150
// gives 0. A replacement list gives back the name paired with the value, or nothing when no pair
// has that value.
INSTANTIATE_TEST_SUITE_P(
    Modes, CalculateBackward,
    ::testing::Values(Backward{R"({"shift":0,"coeff":10})", 217, "21.7"},
                      Backward{R"({"shift":0,"coeff":0.0001})", 123, "1.23e+06"},
                      Backward{R"({"shift":0,"coeff":100000})", 3, "3e-05"},
                      Backward{R"({"shift":-273})", 27, "300"},
                      Backward{R"({"shift":0,"table":[[0,0],[10,100]]})", 50, "5"},
                      Backward{R"({"shift":0,"table":[[0,0],[10,100]]})", 150, "10"},
                      Backward{R"({"shift":0,"table":[[0,0],[10,100]]})", -5, "0"},
                      Backward{R"({"shift":0,"table":[[0,100],[10,0]]})", 50, "5"},
                      Backward{R"({"shift":0,"table":[[0,100],[10,0]]})", 150, "0"},
                      Backward{R"({"shift":0,"coeff":2,"table":[[0,0],[10,100]]})", 100, "5"},
                      Backward{R"({"shift":0,"replace":[["on",1],["off",0]]})", 0, "off"},
                      Backward{R"({"shift":0,"replace":[["on",1],["off",0]]})", 2, std::nullopt}));

// Check returns true when the replacement list is malformed. A record with no list, or with a
// well-formed list, reports false. A pair of one or three elements, a pair whose name is not a
// string, or an entry that is not an array all report true.
TEST(Transform, CheckFindsMalformedReplacementLists) {
  EXPECT_FALSE(make(R"({"shift":0})").Check());
  EXPECT_FALSE(make(R"({"shift":0,"replace":[["on",1]]})").Check());
  for (const char* bad : {R"({"shift":0,"replace":[["on"]]})", R"({"shift":0,"replace":[[1,"on"]]})",
                          R"({"shift":0,"replace":[["on",1,2]]})", R"({"shift":0,"replace":["on"]})"}) {
    EXPECT_TRUE(make(bad).Check()) << bad;
    EXPECT_EQ(make(bad).Calculate("on"), std::nullopt) << bad;  // malformed pairs never match
  }
}

// This owner reports $B_TEMPERATURE, which is the dst_essence named in the saved file, and serves
// files through a FileRouter over the device directory. files_ is mutable because Files() is const
// but hands out a non-const pointer.
class TableOwner : public transform::Owner {
 public:
  TableOwner(model::Runtime& rt, const std::string& dir) : files_(rt, dir, rt.log) {}
  std::string Essence() const override { return "$B_TEMPERATURE"; }
  fileRouter::FileRouter* Files() const override { return &files_; }
  Logger Log() const override { return Logger(); }
  mutable fileRouter::FileRouter files_;
};

// Once Calc has loaded the saved table, 5 maps to 50. Marshal then lists the file under files.
TEST(Transform, TableFilesAreReadAtCalc) {
  test::TempDir dir;
  test::TestRuntime::Options o;
  o.config.Directory = dir.str();
  test::TestRuntime rt(o);
  std::filesystem::create_directories(dir / "dev.globalid");
  TableOwner owner(rt.get(), (dir / "dev.globalid").string());
  auto t = make(R"({"shift":0,"file":"ntc.json"})");
  t.Init(&owner);
  EXPECT_EQ(t.Calculate("5"), std::nullopt);  // not there yet
  ASSERT_TRUE(owner.files_.FileSave(
      "ntc.json", R"({"src_essence":"$B_NUMBER","dst_essence":"$B_TEMPERATURE","transform":[[0,0],[10,100]]})"));
  EXPECT_EQ(t.Calculate("5"), std::nullopt);  // until the next Calc
  t.Calc();
  EXPECT_EQ(t.Calculate("5"), 50);
  EXPECT_EQ(t.Marshal()["files"], Json::array({"ntc.json"}));
}

}  // namespace
}  // namespace klv
