/*
 * Checks the string helpers' number parsing and formatting and the file-name check. Each parser's
 * result tests false on bad input.
 */
#include "platform/strings.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/files.hpp"

namespace klv {
namespace {

// parseInt takes at most one sign, then digits only. Leading spaces, trailing characters and a
// second sign all fail.
TEST(Strings, ParseInt) {
  EXPECT_EQ(strings::parseInt("42"), 42);
  EXPECT_EQ(strings::parseInt("-7"), -7);
  EXPECT_EQ(strings::parseInt("+7"), 7);
  EXPECT_FALSE(strings::parseInt(""));
  EXPECT_FALSE(strings::parseInt("+"));
  EXPECT_FALSE(strings::parseInt("+-1"));
  EXPECT_FALSE(strings::parseInt(" 1"));
  EXPECT_FALSE(strings::parseInt("1x"));
  // Twenty digits are more than the largest 64-bit value holds, so overflow fails rather than
  // wrapping.
  EXPECT_FALSE(strings::parseInt("99999999999999999999"));
}

TEST(Strings, NumbersInAndOut) {
  EXPECT_EQ(strings::parseFloat("+5"), 5.0);
  EXPECT_EQ(strings::parseFloat("-2.5e3"), -2500.0);
  EXPECT_FALSE(strings::parseFloat("+-5"));
  EXPECT_FALSE(strings::parseFloat("5 "));
  EXPECT_FALSE(strings::parseFloat(""));
  struct Fixed {
    double v;
    int decimals;
    const char* text;
  };
  // With zero decimals, 2.5 gives "2", so halves round to even here. Negative zero keeps its sign,
  // and infinities and NaN get fixed spellings whatever the decimals.
  for (auto [v, decimals, text] :
       {Fixed{21.5, 6, "21.500000"}, Fixed{2.5, 0, "2"}, Fixed{-0.0, 0, "-0"},
        Fixed{HUGE_VAL, 6, "+Inf"}, Fixed{-HUGE_VAL, 0, "-Inf"}, Fixed{NAN, 6, "NaN"}})
    EXPECT_EQ(strings::formatFixed(v, decimals), text) << v;
}

TEST(Strings, FileNumbersAndPadding) {
  EXPECT_EQ(strings::parseUnsigned("0007"), 7u);
  EXPECT_FALSE(strings::parseUnsigned("-7"));
  EXPECT_FALSE(strings::parseUnsigned("provider"));
  EXPECT_EQ(strings::pad4(7), "0007");
  EXPECT_EQ(strings::pad4(12345), "12345");
  // The minus sign counts toward the four characters, so -5 pads to "-005". Longer values are
  // never cut.
  EXPECT_EQ(strings::pad4(-5), "-005");
  EXPECT_EQ(strings::pad4(-1234), "-1234");
  // Equipment names of any index a request may give, the least int64 included.
  EXPECT_EQ(strings::pad4(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(strings::pad4(INT64_MAX), "9223372036854775807");
}

TEST(Files, PlainFileNames) {
  EXPECT_TRUE(files::isPlainFileName("table.json"));
  EXPECT_TRUE(files::isPlainFileName(".hidden"));
  // Empty names, "." and "..", and any slash or backslash all fail.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "/etc/passwd"})
    EXPECT_FALSE(files::isPlainFileName(bad)) << bad;
}

}  // namespace
}  // namespace klv
