/*
 * Checks the start-up helpers by their results: flag parsing over a table of argument lists, the
 * usage text, the stop-run alarm record, the count of recent crash records, and the form of the
 * executable's hash.
 */
#include <gtest/gtest.h>

#include "host/flags.hpp"
#include "host/startup.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

// One parse case: the arguments, the flags expected back with their values, and whether help or an
// error is expected.
struct FlagCase {
  std::vector<std::string> args;
  std::map<std::string, bool> passed;
  bool help;
  bool error;
};

class Flags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Flags, Parse) {
  auto p = flags::parse(GetParam().args);
  EXPECT_EQ(p.help, GetParam().help);
  EXPECT_EQ(p.error.has_value(), GetParam().error) << p.error.value_or("");
  // The flag map is compared only when a case neither asks for help nor fails.
  if (!GetParam().error && !GetParam().help) EXPECT_EQ(p.passed, GetParam().passed);
}

// One or two dashes both name a flag, and a value after = may be false or 1. A third dash, an
// empty name or a value such as maybe is an error. Parsing stops at the first plain argument or at
// --, so a later -bogus is never seen.
INSTANTIATE_TEST_SUITE_P(
    Table, Flags,
    ::testing::Values(
        FlagCase{{}, {}, false, false}, FlagCase{{"-debug"}, {{"debug", true}}, false, false},
        FlagCase{{"--debug"}, {{"debug", true}}, false, false},
        FlagCase{{"-debug=false", "--emergency=1"}, {{"debug", false}, {"emergency", true}}, false, false},
        FlagCase{{"-use-log-file=false"}, {{"use-log-file", false}}, false, false},
        FlagCase{{"-version"}, {{"version", true}}, false, false},
        FlagCase{{"--version", "-bogus"}, {}, false, true},
        FlagCase{{"-stop", "extra", "-bogus"}, {{"stop", true}}, false, false},
        FlagCase{{"--", "-bogus"}, {}, false, false}, FlagCase{{"-h"}, {}, true, false},
        FlagCase{{"--help"}, {}, true, false}, FlagCase{{"-bogus"}, {}, false, true},
        FlagCase{{"-debug=maybe"}, {}, false, true}, FlagCase{{"---debug"}, {}, false, true},
        FlagCase{{"-=x"}, {}, false, true}));

TEST(Flags, UsageNamesEveryFlag) {
  std::string u = flags::usage("klvmanager");
  for (const char* text : {"-debug", "debug mode", "-emergency", "Emergency mode", "-stop",
                           "Emergency stop", "-use-log-file", "use log files", "-version"})
    EXPECT_NE(u.find(text), std::string::npos) << text;
}

TEST(StopRun, OnlyZeroAndTenAreGoodEnds) {
  struct Case {
    std::optional<std::string> status;
    bool recorded;
  };
  // The time is written in whole seconds, so 1'700'000'000'123 ms gives 1700000000. Only a status
  // of exactly 0 or 10 writes nothing; padded, other, empty or absent statuses are all recorded.
  for (const auto& c : std::vector<Case>{{"0", false}, {"10", false}, {"00", true}, {" 0", true},
                                         {"10 ", true}, {"1", true}, {"", true}, {std::nullopt, true}}) {
    test::TempDir dir;
    std::string alarm = (dir / "alarm.txt").string();
    startup::stopRun(c.status, 1'700'000'000'123, alarm, Logger());
    EXPECT_EQ(test::readFile(alarm), c.recorded ? "1700000000\n" : "") << c.status.value_or("<unset>");
  }
  test::TempDir dir;
  std::string alarm = (dir / "alarm.txt").string();
  test::writeFile(alarm, "1\n");
  // 5000 ms becomes 5 s and goes after the line already in the file.
  startup::stopRun("2", 5000, alarm, Logger());
  EXPECT_EQ(test::readFile(alarm), "1\n5\n");  // appended, never rewritten
}

TEST(CrashCounter, CountsRecordsUnderAMinuteOld) {
  const int64_t now = 1'700'000'100'000;  // ms
  const int64_t s = now / 1000;
  auto line = [](int64_t v) { return std::to_string(v) + "\n"; };
  // With s = 1700000100, a record at s - 60 is a full minute old and is not counted, while s - 59
  // is.
  EXPECT_EQ(startup::countRecentCrashes(line(s - 60), now), 0);  // exactly a minute: no
  EXPECT_EQ(startup::countRecentCrashes(line(s - 59), now), 1);
  EXPECT_EQ(startup::countRecentCrashes(line(s + 1000), now), 1);  // future records count
  // abc, the empty line and -5 count for nothing, while s counts on its own line and again as a
  // last line without a newline, giving 2.
  EXPECT_EQ(startup::countRecentCrashes("abc\n\n-5\n" + line(s) + std::to_string(s), now), 2);
  std::string five;
  for (int i = 0; i < 5; ++i) five += line(s - i);
  EXPECT_EQ(startup::countRecentCrashes(five, now), 5);
  // A number too large for 64 bits counts for nothing.
  EXPECT_EQ(startup::countRecentCrashes("99999999999999999999\n", now), 0);
}

TEST(ExecutableHash, IsBase64OfSha256) {
  auto h = startup::executableHash();
  ASSERT_TRUE(h);
  // SHA-256 gives 32 bytes, and Base64 turns them into 44 characters ending in one = of padding.
  EXPECT_EQ(h->size(), 44u);
  EXPECT_EQ(h->back(), '=');
}

}  // namespace
}  // namespace klv
