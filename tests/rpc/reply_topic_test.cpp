/*
 * Tests ReplyTopic::For, which turns a request's src into the topic "/src/resp" or refuses it. It
 * also tests RefusedSources, a bounded memory that tells whether a refused source is seen for the
 * first time. By the table, an accepted source is non-empty, at most kMaxSource bytes, and valid
 * UTF-8 split into non-empty levels. It holds no wildcard, no dot level, no control character and
 * no noncharacter.
 */
#include "rpc/reply_topic.hpp"

#include <gtest/gtest.h>

namespace klv::rpc {
namespace {

using namespace std::string_literals;

struct SourceCase {
  const char* name;
  std::string src;
  bool valid;
  friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyTopicFor : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ReplyTopicFor, AcceptsOnlyPathsOfTextLevels) {
  auto topic = ReplyTopic::For(GetParam().src);
  // When the validity disagrees with the table, the refusal message is printed with the failure.
  ASSERT_EQ(static_cast<bool>(topic), GetParam().valid) << (topic ? "" : topic.message());
  if (topic) {
    EXPECT_EQ(topic->str(), "/" + GetParam().src + "/resp");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyTopicFor,
    ::testing::Values(
        SourceCase{"GlobalId", "srv1", true}, SourceCase{"LocationAndGlobalId", "site/d1", true},
        SourceCase{"SpaceAndDots", "my site/d.1/...", true},
        SourceCase{"Utf8", "c\xc3\xb4t\xc3\xa9/\xe6\x97\xa5/\xf0\x9f\x94\xa5", true},
        SourceCase{"Longest", std::string(ReplyTopic::kMaxSource, 'a'), true},
        SourceCase{"Empty", "", false},
        SourceCase{"TooLong", std::string(ReplyTopic::kMaxSource + 1, 'a'), false},
        SourceCase{"Nul", "victim/values/0001\0"s, false}, SourceCase{"NulInside", "a\0b"s, false},
        SourceCase{"Plus", "site/+", false}, SourceCase{"PlusInLevel", "a+b", false},
        SourceCase{"Hash", "site/#", false}, SourceCase{"LeadingSlash", "/victim", false},
        SourceCase{"TrailingSlash", "victim/", false}, SourceCase{"DoubleSlash", "a//b", false},
        SourceCase{"OnlySlash", "/", false}, SourceCase{"DotDot", "a/../victim", false},
        SourceCase{"Dot", "./a", false}, SourceCase{"ControlCharacter", "a\x01", false},
        SourceCase{"NewLine", "a\nb", false}, SourceCase{"Delete", "a\x7f", false},
        SourceCase{"C1Control", "a\xc2\x85", false}, SourceCase{"InvalidByte", "a\xff", false},
        SourceCase{"Truncated", "a\xc3", false}, SourceCase{"Overlong", "a\xc0\xaf", false},
        SourceCase{"Surrogate", "a\xed\xa0\x80", false},
        SourceCase{"AboveUnicode", "a\xf4\x90\x80\x80", false},
        SourceCase{"NonCharacter", "a\xef\xbf\xbe", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefusedSources, EachOnceAndAtMostTheCapacity) {
  RefusedSources refused;
  // The source with a trailing null byte and plain "a" are two separate entries, so the null byte
  // is kept as part of the source.
  EXPECT_TRUE(refused.first("a\0"s));
  EXPECT_FALSE(refused.first("a\0"s));
  EXPECT_TRUE(refused.first("a"));
  // Ever new sources push the oldest out: the memory stays bounded.
  for (size_t i = 0; i < RefusedSources::kCapacity; ++i) refused.first("x" + std::to_string(i));
  // After kCapacity newer sources the first one is forgotten and reports as new again, while the
  // newest one is still remembered.
  EXPECT_TRUE(refused.first("a\0"s));
  EXPECT_FALSE(refused.first("x" + std::to_string(RefusedSources::kCapacity - 1)));
}

}  // namespace
}  // namespace klv::rpc
