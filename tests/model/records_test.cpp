/*
 * Checks two record types from the model. A value record is dumped to JSON in a fixed key order,
 * and some keys appear only once they are set. Stored variables are merged with a list of
 * declarations by checkVariables, which adds only the names that are missing and reports whether
 * it added anything.
 */
#include <gtest/gtest.h>

#include "bus/value.hpp"
#include "model/vars.hpp"
#include "platform/json.hpp"

namespace klv {
namespace {

// With only the name set, the keys ch, iA, pz and tL are still written. The keys vL, tD, tC, aL,
// tgF and lt appear only after they are assigned, and vL appears even when its value is 0. The
// second dump shows where each of them goes in the order.
TEST(ValueRecord, WritesOnlyWhatIsSetInFixedOrder) {
  types::Value v;
  v.name = "temp";
  EXPECT_EQ(json::dump(v.toJson()), R"({"cP":"temp","ch":0,"iA":false,"pz":0,"tL":0})");
  v.value = 0;
  v.deposit = 10;
  v.changed = 10;
  v.level = 3;
  v.targetFlags = "A";
  v.label = "off";
  EXPECT_EQ(json::dump(v.toJson()),
            R"({"cP":"temp","ch":0,"vL":0,"tD":10,"tC":10,"iA":false,"aL":3,"pz":0,"tgF":"A","lt":"off","tL":0})");
}

TEST(Variables, CheckAddsMissingAndNeverTouchesExisting) {
  vars::Map map;
  auto stored = vars::Variable::fromJson(*json::parse(
      R"({"name":"period","type":"string","description":"mine","min":0,"max":9,"value":"x"})"));
  ASSERT_TRUE(stored);
  map["period"] = *stored;
  std::vector<vars::Declaration> decls = {
      {"period", "number", "Период", 1, 100, Json(10)},
      {"host", "string", "Адрес", 0, 0, Json("localhost")},
  };
  // The first call returns true because host is missing. The existing period entry keeps its
  // stored type, description and value, even though its declaration says number with a range of 1
  // to 100.
  EXPECT_TRUE(vars::checkVariables(map, decls));
  EXPECT_EQ(map["period"].type, "string");
  EXPECT_EQ(map["period"].description, "mine");
  EXPECT_EQ(map["host"].text(), "localhost");
  EXPECT_FALSE(map["host"].number());  // a reader of the wrong type sees nothing
  // The same declarations again find nothing to add, so the call returns false and the map is left
  // unchanged.
  EXPECT_FALSE(vars::checkVariables(map, decls));
  EXPECT_EQ(json::dump(map["host"].toJson()),
            R"({"name":"host","type":"string","description":"Адрес","example_url":null,"example_text":null,"min":0,"max":0,"value":"localhost","hide":false,"secure":false,"read_only":false,"required":false,"need_pin":false})");
}

}  // namespace
}  // namespace klv
