/*
 * Tests the expression evaluator, which works over a map of named values. Each table row is
 * evaluated with z set to 21 and must equal the expected Value; the rows cover arithmetic, power,
 * logic, the ternary operator, in, regex matching, bitwise operators and strings. A second test
 * covers short-circuiting, division by zero and the kinds of input that are refused.
 */
#include "platform/expr.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace klv::expr {
namespace {

struct Case {
  const char* text;
  Value expected;
};

class Evaluate : public ::testing::TestWithParam<Case> {};

TEST_P(Evaluate, WithZ) {
  auto r = evaluate(GetParam().text, {{"z", Value{21.0}}});
  ASSERT_TRUE(r) << GetParam().text << ": " << r.message();
  EXPECT_TRUE(*r == GetParam().expected) << GetParam().text;
}

// 2 ** 3 ** 2 is 512, that is 2 ** 9, so ** groups to the right. z % 4 is 21 mod 4, which is 1. ~0
// is -1. A number can stand on the left of =~, and strings concatenate with + and compare with <.
INSTANTIATE_TEST_SUITE_P(
    Table, Evaluate,
    ::testing::Values(
        Case{"z*10", Value{210.0}}, Case{"z/4", Value{5.25}}, Case{"2 ** 3 ** 2", Value{512.0}},
        Case{"-z + 1", Value{-20.0}}, Case{"z % 4", Value{1.0}}, Case{"(z + 1) * 2", Value{44.0}},
        Case{"1 + 2 * 3", Value{7.0}}, Case{"z > 20 && z < 30", Value{true}},
        Case{"z < 20 || !(z == 21)", Value{false}}, Case{"z > 0 ? 10 / z : 0", Value{10.0 / 21.0}},
        Case{"z == 21 ? 'on' : 'off'", Value{std::string("on")}},
        Case{"z in (1, 21, 3)", Value{true}}, Case{"z in [1, 2]", Value{false}},
        Case{"'abc' =~ 'b.'", Value{true}}, Case{"\"abc\" !~ '^b'", Value{true}},
        Case{"z =~ '^2'", Value{true}}, Case{"5 & 3", Value{1.0}}, Case{"5 | 3", Value{7.0}},
        Case{"5 ^ 3", Value{6.0}}, Case{"1 << 4", Value{16.0}}, Case{"256 >> 4", Value{16.0}},
        Case{"~0", Value{-1.0}}, Case{"true != false", Value{true}},
        Case{"'a' + 'b'", Value{std::string("ab")}}, Case{"1.5e1", Value{15.0}},
        Case{"'x' < 'y'", Value{true}}));

TEST(Evaluate, ShortCircuitsAndRefusesBadInput) {
  Variables zero{{"z", Value{0.0}}};
  EXPECT_TRUE(evaluate("z != 0 && y > 1", zero));  // the right side is never evaluated
  EXPECT_TRUE(evaluate("z == 0 || y > 1", zero));
  // Double arithmetic: dividing by zero gives an infinity or NaN, not an error.
  EXPECT_TRUE(std::isinf(evaluate("10 / z", zero)->number()));
  EXPECT_TRUE(std::isnan(evaluate("10 % z", zero)->number()));
  // Refused: unbalanced or unfinished text, an unknown y, an unterminated string, a number used as
  // a condition, two adjacent values, subtracting from a string, a bad regex, in without a list,
  // an empty or blank expression, ! on a number, and <<<.
  for (const char* bad : {"(1 + 2", "1 +", "y * 2", "'abc", "z ? 1 : 2", "1 2", "'a' - 1",
                          "z =~ '('", "1 in 2", "", "   ", "!1", "z <<< 2"}) {
    EXPECT_FALSE(evaluate(bad, zero)) << bad;
  }
  // Five thousand nested parentheses, and a flat chain of five thousand additions, are each
  // refused with an error.
  std::string deep(5000, '(');
  EXPECT_FALSE(evaluate(deep + "1" + std::string(5000, ')'), zero));
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  EXPECT_FALSE(evaluate(chain, zero));
}

}  // namespace
}  // namespace klv::expr
