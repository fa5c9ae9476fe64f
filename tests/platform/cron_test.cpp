// Cron schedules: next fire times as a table (with clock changes), parse errors, the scheduler.
#include "platform/cron.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace klv {
namespace {

using namespace std::chrono_literals;

// Milliseconds of a civil time in a zone; for a time that happens twice, `second` picks the later.
int64_t at(const char* zone, int y, int mo, int d, int h, int mi, int s, bool second = false) {
  cctz::time_zone tz;
  EXPECT_TRUE(cctz::load_time_zone(zone, &tz)) << zone;
  auto found = tz.lookup(cctz::civil_second(y, mo, d, h, mi, s));
  // lookup gives pre and post. For a time in a repeated hour, pre is its first pass and post its
  // second; for an ordinary time the two are equal.
  auto t = second ? found.post : found.pre;
  return static_cast<int64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) *
         1000;
}

// after and expected are epoch milliseconds.
struct NextCase {
  const char* name;
  const char* spec;
  int64_t after;
  int64_t expected;  // 0: none
};

class CronNext : public ::testing::TestWithParam<NextCase> {};

// Next gives the first fire time strictly after the given instant. On a mismatch the message shows
// how far off it is, in seconds.
TEST_P(CronNext, FiresAt) {
  auto s = cron::Schedule::Parse(GetParam().spec);
  ASSERT_TRUE(s) << s.message();
  auto next = s->Next(GetParam().after);
  if (GetParam().expected == 0) {
    EXPECT_FALSE(next);
  } else {
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, GetParam().expected) << (*next - GetParam().expected) / 1000 << " s off";
  }
}

constexpr const char* kUtc = "UTC";
constexpr const char* kBerlin = "Europe/Berlin";

// StrictlyAfter shows that 400 ms past a fire time moves on to the next one. In Every,
// 1,000,000,400 plus 90 s would be 1,000,090,400, but the result is 1,000,090,000, so the interval
// counts from the whole second. A spec of five fields fires at second 0. Day and month names are
// read in any case, and 7 means Sunday: from Tuesday 15 December the next Sunday is the 20th. A
// range of 10-40 with step 15 gives minutes 10, 25 and 40, so the next after 8:26 is 8:40. A
// stepped weekday of 0, 2, 4 or 6 reaches Thursday the 17th. 31 February never fires, so Next
// returns nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, CronNext,
    ::testing::Values(
        NextCase{"EveryTenSeconds", "TZ=UTC */10 * * * * *", at(kUtc, 2026, 12, 15, 12, 0, 3),
                 at(kUtc, 2026, 12, 15, 12, 0, 10)},
        NextCase{"StrictlyAfter", "TZ=UTC */10 * * * * *", at(kUtc, 2026, 12, 15, 12, 0, 10) + 400,
                 at(kUtc, 2026, 12, 15, 12, 0, 20)},
        NextCase{"FiveFieldsStartAtSecondZero", "TZ=UTC 30 2 * * *",
                 at(kUtc, 2026, 12, 15, 3, 0, 0), at(kUtc, 2026, 12, 16, 2, 30, 0)},
        NextCase{"Hourly", "TZ=UTC @hourly", at(kUtc, 2026, 12, 15, 12, 0, 0),
                 at(kUtc, 2026, 12, 15, 13, 0, 0)},
        NextCase{"Every", "@every 1m30s", 1'000'000'400, 1'000'090'000},
        NextCase{"DayName", "TZ=UTC 0 0 12 * * MON", at(kUtc, 2026, 12, 13, 0, 0, 0),
                 at(kUtc, 2026, 12, 14, 12, 0, 0)},
        NextCase{"SundayAsSeven", "TZ=UTC 0 0 0 * * 7", at(kUtc, 2026, 12, 15, 0, 0, 0),
                 at(kUtc, 2026, 12, 20, 0, 0, 0)},
        NextCase{"MonthNameAndList", "CRON_TZ=UTC 0 0 1,15 jan,JUL *",
                 at(kUtc, 2026, 12, 15, 0, 0, 0), at(kUtc, 2027, 1, 1, 0, 0, 0)},
        NextCase{"RangeWithStep", "TZ=UTC 0 10-40/15 8 * * *", at(kUtc, 2026, 12, 15, 8, 26, 0),
                 at(kUtc, 2026, 12, 15, 8, 40, 0)},
        // Both day fields restricted: either one fires (the 13th is a Sunday, the 18th a Friday).
        NextCase{"DayOfMonthOrWeekday", "TZ=UTC 0 0 0 13 * 5", at(kUtc, 2026, 12, 1, 0, 0, 0),
                 at(kUtc, 2026, 12, 4, 0, 0, 0)},
        // A stepped star restricts its field: odd days or Mondays; the 13th or even weekdays.
        NextCase{"SteppedDayOfMonthOrWeekday", "TZ=UTC 0 0 0 */2 * 1",
                 at(kUtc, 2026, 12, 15, 0, 0, 0), at(kUtc, 2026, 12, 17, 0, 0, 0)},
        NextCase{"DayOfMonthOrSteppedWeekday", "TZ=UTC 0 0 0 13 * */2",
                 at(kUtc, 2026, 12, 15, 0, 0, 0), at(kUtc, 2026, 12, 17, 0, 0, 0)},
        NextCase{"Yearly", "TZ=UTC @yearly", at(kUtc, 2026, 12, 15, 0, 0, 0),
                 at(kUtc, 2027, 1, 1, 0, 0, 0)},
        NextCase{"NeverFebruary31", "TZ=UTC 0 0 0 31 2 *", at(kUtc, 2026, 12, 15, 0, 0, 0), 0},
        // Berlin, 29 March 2026: 02:00 becomes 03:00. A 02:30 job skips that day; intervals go on.
        NextCase{"SkippedHour", "TZ=Europe/Berlin 0 30 2 * * *", at(kBerlin, 2026, 3, 29, 0, 0, 0),
                 at(kBerlin, 2026, 3, 30, 2, 30, 0)},
        NextCase{"IntervalAcrossSpringForward", "TZ=Europe/Berlin */10 * * * * *",
                 at(kBerlin, 2026, 3, 29, 1, 59, 55), at(kBerlin, 2026, 3, 29, 3, 0, 0)},
        // 25 October 2026: 03:00 becomes 02:00 again; the hour's second pass is seen as well.
        NextCase{"RepeatedHour", "TZ=Europe/Berlin 0 30 2 * * *",
                 at(kBerlin, 2026, 10, 25, 2, 30, 0), at(kBerlin, 2026, 10, 25, 2, 30, 0, true)},
        NextCase{"IntervalAcrossFallBack", "TZ=Europe/Berlin */10 * * * * *",
                 at(kBerlin, 2026, 10, 25, 2, 59, 55), at(kBerlin, 2026, 10, 25, 2, 0, 0, true)},
        NextCase{"DailyInZone", "TZ=America/New_York @daily",
                 at("America/New_York", 2026, 12, 15, 10, 0, 0),
                 at("America/New_York", 2026, 12, 16, 0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of these specs is refused with a non-empty message: an empty spec, 61 seconds, day 32, four
// or seven fields, an unknown macro or zone, a step of zero, a reversed range, a non-numeric
// field, and @every with no duration or an unknown unit.
TEST(CronParse, RefusesWhatItCannotRead) {
  for (const char* spec :
       {"", "61 * * * * *", "* * * *", "* * * * * * *", "@fortnightly", "TZ=Nowhere/City * * * * *",
        "*/0 * * * *", "5-1 * * * *", "x * * * *", "@every", "@every 10 parsecs", "* * 32 * *",
        // A zone is named by its name only: no path, no other spelling of it.
        "TZ=/usr/share/zoneinfo/Europe/Berlin * * * * *", "TZ=Europe//Berlin * * * * *",
        "TZ=Europe/../Europe/Berlin * * * * *", "TZ=Europe * * * * *"}) {
    auto s = cron::Schedule::Parse(spec);
    EXPECT_FALSE(s) << spec;
    if (!s) EXPECT_FALSE(s.message().empty());
  }
}

// Add works before Start, but no job runs until Start. StopJobs halts firing while keeping the job
// registered, and Remove drops it. A bad spec is refused at any time, and after Shutdown even a
// valid one is refused.
TEST(CronScheduler, RunsStopsAndRemovesJobs) {
  Executor executor;
  SystemClock clock;
  TimerService timers(clock, executor);
  cron::Scheduler scheduler(timers, clock);
  std::atomic<int> runs{0};
  auto id = scheduler.Add("* * * * * *", [&] { ++runs; });
  ASSERT_TRUE(id);
  // 1200 ms spans at least one whole-second boundary, so an every-second job would have fired if
  // jobs were already running.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(runs.load(), 0);  // not started yet
  scheduler.Start();
  // Polls for up to five seconds for two runs, instead of sleeping for a fixed time.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (runs.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(runs.load(), 2);

  scheduler.StopJobs();
  int stopped = runs.load();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(runs.load(), stopped);
  EXPECT_EQ(scheduler.jobs(), 1u);
  scheduler.Remove(*id);
  EXPECT_EQ(scheduler.jobs(), 0u);
  EXPECT_FALSE(scheduler.Add("bad", [] {}));
  scheduler.Shutdown();
  EXPECT_FALSE(scheduler.Add("* * * * * *", [] {}));
}

}  // namespace
}  // namespace klv
