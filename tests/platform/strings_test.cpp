#include "platform/strings.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"

namespace klv {
namespace {

TEST(Strings, ParseInt) {
  EXPECT_EQ(strings::parseInt("42"), 42);
  EXPECT_EQ(strings::parseInt("-7"), -7);
  EXPECT_EQ(strings::parseInt("+7"), 7);
  EXPECT_FALSE(strings::parseInt(""));
  EXPECT_FALSE(strings::parseInt("+"));
  EXPECT_FALSE(strings::parseInt("+-1"));
  EXPECT_FALSE(strings::parseInt(" 1"));
  EXPECT_FALSE(strings::parseInt("1x"));
  EXPECT_FALSE(strings::parseInt("99999999999999999999"));
}

TEST(Strings, FileNumbersAndPadding) {
  EXPECT_EQ(strings::parseUnsigned("0007"), 7u);
  EXPECT_FALSE(strings::parseUnsigned("-7"));
  EXPECT_FALSE(strings::parseUnsigned("provider"));
  EXPECT_EQ(strings::pad4(7), "0007");
  EXPECT_EQ(strings::pad4(12345), "12345");
  EXPECT_EQ(strings::pad4(-5), "-005");
}

TEST(Files, PlainFileNames) {
  EXPECT_TRUE(files::isPlainFileName("table.json"));
  EXPECT_TRUE(files::isPlainFileName(".hidden"));
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "/etc/passwd"})
    EXPECT_FALSE(files::isPlainFileName(bad)) << bad;
}

}  // namespace
}  // namespace klv
