/*
 * Tests alarm level tables and the evaluation of successive values. LevelsCalc puts a value into a
 * band of a six-row table, and Check looks at the shape of the rows. evaluate takes the state, the
 * alarm, the value and its band, then updates the level, the change time, the alarm flag and its
 * start time. The cases cover hysteresis, latching, reset delay, deactivation and the delta rule.
 */
#include "model/alarm.hpp"

#include <gtest/gtest.h>

namespace klv::alarm {
namespace {

// Six thresholds from 0 to 100. The second number of each row is its hysteresis: 2 for most rows,
// and h3 for the row at 80.
Record levels(bool active = true, int64_t resetDelay = 0, int64_t h3 = 5) {
  Record r;
  r.active = active;
  r.resetDelay = resetDelay;
  r.levels = Levels({{0, 0, 1}, {10, 2, 1}, {20, 2, 1}, {80, h3, 1}, {90, 2, 1}, {100, 0, 1}});
  return r;
}

TEST(LevelsCalc, SixBands) {
  Alarm a(levels());
  // Below 0 is 0. From there the bands run [0,10) as 1, [10,20) as 2, [20,80) as 3 and [80,90) as
  // 4. [90,100] is 5, and above 100 is 0 again.
  std::vector<std::pair<int64_t, int64_t>> cases = {{-1, 0}, {0, 1},  {15, 2}, {20, 3}, {79, 3},
                                                    {85, 4}, {95, 5}, {100, 5}, {101, 0}};
  for (auto [value, level] : cases) EXPECT_EQ(a.LevelsCalc(value), level) << value;
}

TEST(LevelsCalc, EmptyOrBrokenTables) {
  Record empty;
  empty.levels = Levels();
  // An empty or absent table puts every value in band 3.
  EXPECT_EQ(Alarm(empty).LevelsCalc(1000), 3);
  Record none;
  EXPECT_EQ(Alarm(none).LevelsCalc(1000), 3);
  Record four;
  four.levels = Levels({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}});
  Alarm a(four);
  // A table with four rows is not usable. The first call returns no level and empties the table,
  // so later calls behave as with no table.
  EXPECT_EQ(a.LevelsCalc(1), std::nullopt);  // unusable: cleared
  EXPECT_EQ(a.LevelsCalc(1), 3);             // from then on no levels
  EXPECT_EQ(a.record().levels->rows(), 0u);
}

TEST(Check, RowsOfExactlyThreeNumbers) {
  // Check is true when a row does not have exactly three numbers. It is false for a good table and
  // for no table at all.
  EXPECT_FALSE(Alarm(levels()).Check());
  Record r;
  r.levels = Levels({{0, 0}, {1, 0, 1}});
  EXPECT_TRUE(Alarm(r).Check());
  EXPECT_FALSE(Alarm(Record{}).Check());
}

// Feeds values one after the other as the parameter does, one millisecond apart.
struct Feed {
  types::State state;
  Alarm* alarm;
  // Each push adds 1 ms to t and uses it as the deposit time and the evaluation time.
  int64_t t = 1000;
  Evaluation push(int64_t v) {
    state.deposit = ++t;
    // Without an alarm no level is computed.
    auto level = alarm ? alarm->LevelsCalc(v) : std::nullopt;
    return evaluate(state, alarm, v, level, t);
  }
};

TEST(Evaluate, FirstValueRaisesAnAbnormalLevel) {
  Alarm a(levels());
  Feed f{{}, &a};
  // The very first value, 95, is band 5, so the alarm rises and both change time and alarm start
  // are set to t.
  EXPECT_TRUE(f.push(95).alarmChanged);
  EXPECT_TRUE(f.state.alarm);
  EXPECT_EQ(f.state.level, 5);
  EXPECT_EQ(f.state.changed, f.t);
  EXPECT_EQ(f.state.alarmStart, f.t);

  // An inactive alarm takes the level but never raises the alarm.
  Alarm quiet(levels(false));
  Feed g{{}, &quiet};
  EXPECT_FALSE(g.push(95).alarmChanged);
  EXPECT_FALSE(g.state.alarm);
  EXPECT_FALSE(g.state.alarmStart);
}

TEST(Evaluate, HysteresisHoldsSmallMovesAcrossAThreshold) {
  Alarm a(levels());
  Feed f{{}, &a};
  f.push(79);
  int64_t changed = *f.state.changed;
  EXPECT_FALSE(f.push(81).alarmChanged);  // |79 - 81| = 2 < 5
  EXPECT_EQ(f.state.level, 3);
  EXPECT_EQ(f.state.changed, changed);
  // 85 is 6 from 79, at least the hysteresis of 5, so band 4 is accepted.
  EXPECT_TRUE(f.push(85).alarmChanged);  // accepted, alarm raised
  EXPECT_EQ(f.state.level, 4);
  int64_t started = *f.state.alarmStart;
  f.push(95);  // abnormal to abnormal: tA keeps the start
  EXPECT_EQ(f.state.level, 5);
  EXPECT_EQ(f.state.alarmStart, started);
}

TEST(Evaluate, HysteresisLargerThanTheBandIsHalved) {
  Alarm a(levels(true, 0, 30));  // H[3] = 30, but thresholds 80 and 90 are 10 apart
  Feed f{{}, &a};
  f.push(79);
  f.push(83);  // level 4 at distance 4 < 10/2
  EXPECT_EQ(f.state.level, 3);
  f.push(84);  // distance 5 >= 5
  EXPECT_EQ(f.state.level, 4);
}

TEST(Evaluate, LatchedAlarmWithoutResetDelay) {
  Alarm a(levels(true, 0));
  Feed f{{}, &a};
  f.push(50);
  f.push(95);
  EXPECT_TRUE(f.state.alarm);
  // Dropping back to band 3 without a reset delay leaves the alarm on and schedules no reset.
  auto e = f.push(50);
  EXPECT_EQ(f.state.level, 3);
  EXPECT_TRUE(f.state.alarm);  // stays until stopped by hand
  EXPECT_FALSE(e.scheduleReset);
}

TEST(Evaluate, ResetDelaySchedulesAReset) {
  Alarm a(levels(true, 60));
  Feed f{{}, &a};
  f.push(50);
  f.push(95);
  auto e = f.push(50);
  EXPECT_TRUE(e.scheduleReset);
  // The reset delay is in seconds: 60 gives t + 60000 ms.
  EXPECT_EQ(a.resetTime, f.t + 60000);
  EXPECT_TRUE(f.state.alarm);
}

TEST(Evaluate, DeactivatingClearsTheAlarm) {
  Alarm a(levels(true));
  Feed f{{}, &a};
  f.push(95);
  a.setActive(false);
  // Once the alarm is made inactive, the next value clears the alarm, even at the same level.
  EXPECT_TRUE(f.push(95).alarmChanged);
  EXPECT_FALSE(f.state.alarm);
}

// Without levels, the change time moves only when the value differs from lastChangedValue by more
// than delta. 15 - 10 = 5 does not move it, but 16 - 10 = 6 does.
TEST(Evaluate, DeltaWithoutLevels) {
  Record r;
  r.active = true;
  r.delta = 5;
  Alarm a(r);
  Feed f{{}, &a};
  f.push(10);
  int64_t first = *f.state.changed;
  f.push(15);
  EXPECT_EQ(f.state.changed, first);  // not more than 5
  f.push(16);
  EXPECT_EQ(f.state.changed, f.t);
  EXPECT_EQ(f.state.lastChangedValue, 16);

  Record zero;
  Alarm b(zero);
  Feed g{{}, &b};
  g.push(1);
  g.push(2);
  EXPECT_EQ(g.state.changed, g.t);  // delta 0: every change moves tC
  int64_t moved = *g.state.changed;
  g.push(2);
  EXPECT_EQ(g.state.changed, moved);

  Feed none{{}, nullptr};
  none.push(1);
  int64_t once = *none.state.changed;
  none.push(100);
  EXPECT_EQ(none.state.changed, once);  // without an alarm object only the first value counts
  EXPECT_FALSE(none.state.level);
}

}  // namespace
}  // namespace klv::alarm
