/*
 * Tests the JSON helpers. Numbers are written in a stored-file form and a general form. dump keeps
 * member order and writes whole doubles as integers. String escaping must match the underlying
 * library byte for byte. Parsing caps nesting and refuses documents whose tree would pass a size
 * bound. Reader fills typed fields and records the first mismatch.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klv {
namespace {

struct NumberCase {
  double value;
  const char* json;     // the stored-file form
  const char* general;  // the general format
};

class NumberFormat : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFormat, WritesShortestForms) {
  const auto& c = GetParam();
  EXPECT_EQ(json::formatNumber(c.value), c.json);
  EXPECT_EQ(json::formatG(c.value), c.general);
}

// formatNumber stays decimal from 0.0001 up to 1234567 and 1230000, writing 3e-5 as 0.00003. It
// switches to exponent form for 1e-7 and 1e21. formatG uses an exponent past six integer digits
// and below 0.0001, with exponents of at least two digits. Both keep enough digits to tell 0.1 +
// 0.2 apart from 0.3.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFormat,
    ::testing::Values(NumberCase{5.0, "5", "5"}, NumberCase{21.7, "21.7", "21.7"},
                      NumberCase{-21.7, "-21.7", "-21.7"}, NumberCase{0.05, "0.05", "0.05"},
                      NumberCase{123456, "123456", "123456"},
                      NumberCase{1234567, "1234567", "1.234567e+06"},
                      NumberCase{1.23e6, "1230000", "1.23e+06"},
                      NumberCase{3e-5, "0.00003", "3e-05"}, NumberCase{0.0001, "0.0001", "0.0001"},
                      NumberCase{1e-7, "1e-7", "1e-07"}, NumberCase{1e21, "1e+21", "1e+21"},
                      NumberCase{0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
                      NumberCase{0, "0", "0"}));

TEST(JsonDump, KeepsOrderAndIntegers) {
  auto doc = json::parse(R"({"b":1,"a":[1.0,2.5,-3],"s":"\u00e9\"","n":null,"t":true})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::dump(*doc), R"({"b":1,"a":[1,2.5,-3],"s":"é\"","n":null,"t":true})");
}

// Strings and keys read the same as the library writes them, whichever way they are written.
TEST(JsonDump, StringsAsTheLibraryWritesThem) {
  const std::string cases[] = {
      "",       "plain text",         "quote \" and \\ slash", "tab\tnew\nline", "\x01\x1f\x7f",
      "é ü 中", "bad \xff\xfe utf-8", "cut \xe4\xb8"};
  for (const auto& text : cases) {
    // The library's own dump is used with no indent, no ASCII escaping and replacement of invalid
    // UTF-8. appendString, and a key written through dump, must both equal it.
    std::string want = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string got;
    json::appendString(text, got);
    EXPECT_EQ(got, want) << text;
    Json object = Json::object();
    object[text] = text;
    EXPECT_EQ(json::dump(object), "{" + want + ":" + want + "}");
  }
  // The extremes of int64 and uint64 are printed exactly.
  EXPECT_EQ(json::dump(Json{INT64_MIN, UINT64_MAX, 0}),
            "[-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonParse, RefusesDeepNestingAndBadInput) {
  // 100000 open brackets are refused, while 100 nested pairs parse.
  std::string deep(100000, '[');
  EXPECT_FALSE(json::parse(deep));
  EXPECT_FALSE(json::parse("{\"a\":"));
  EXPECT_FALSE(json::parse(""));
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(json::parse(fine));
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(json::parse("\"" + std::string(1000, '[') + "\""));
}

// A document whose tree would take more than the bound is refused before any of it is built:
// a megabyte of small numbers is about sixteen as a tree, while text and long strings cost
// about their size.
TEST(JsonParse, RefusesDocumentsWhoseTreeWouldPassTheBound) {
  // About half a million zeros make roughly 1 MiB of text. That is refused under an 8 MiB bound
  // and accepted under 64 MiB, while a 1 MiB string fits within 2 MiB.
  std::string numbers = "[0";
  while (numbers.size() < (1u << 20)) numbers += ",0";
  numbers += "]";
  auto refused = json::parse(numbers, 8u << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message().rfind("json: document too large (", 0), 0u) << refused.message();
  EXPECT_TRUE(json::parse(numbers, 64u << 20));
  std::string text = "{\"a\":\"" + std::string(1u << 20, 'x') + "\"}";
  EXPECT_TRUE(json::parse(text, 2u << 20));
}

TEST(JsonReader, ReadsTypedMembersAndReportsTheFirstMismatch) {
  auto doc = json::parse(R"({"Name":"x","count":5.0,"flag":true,"opt":null,"bad":"7"})");
  ASSERT_TRUE(doc);
  json::Reader r(*doc, "T");
  std::string name;
  int64_t count = 0;
  bool flag = false;
  // opt starts non-empty, so reading null is shown to reset it.
  std::optional<std::string> opt = "keep?";
  r.read("name", name);  // matched without regard to case
  // 5.0 is accepted as an integer because its fraction is zero.
  r.read("count", count);
  r.read("flag", flag);
  r.read("opt", opt);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(opt);
  int64_t bad = 0;
  // The string "7" is not converted to an integer. The reader stops being ok, and its message
  // names the member.
  r.read("bad", bad);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("bad"), std::string::npos);
}

// A fraction is refused for int64_t and a negative number for uint64_t. Each is read on a fresh
// Reader, so each failure is seen on its own.
TEST(JsonReader, RefusesFractionsForIntegers) {
  auto doc = json::parse(R"({"i":1.5,"u":-1})");
  json::Reader r(*doc, "T");
  int64_t i = 0;
  r.read("i", i);
  EXPECT_FALSE(r.ok());
  json::Reader r2(*doc, "T");
  uint64_t u = 0;
  r2.read("u", u);
  EXPECT_FALSE(r2.ok());
}

}  // namespace
}  // namespace klv
