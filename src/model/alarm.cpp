/*
 * Places a parameter's value in one of six levels using a threshold table. For each stored value
 * it then decides whether a change is recorded and whether the alarm is raised, cleared or given a
 * delayed reset. DecodeLevels validates the table that LevelsCalc and evaluate read. evaluate
 * updates both the state and the alarm's resetTime.
 */
#include "model/alarm.hpp"

namespace klv::alarm {

namespace {
__int128 absDiff(int64_t a, int64_t b) {
  __int128 d = static_cast<__int128>(a) - b;
  return d < 0 ? -d : d;
}
}  // namespace

bool Alarm::DecodeLevels() {
  decoded_ = false;
  const auto& levels = record_.levels;
  bool usable = levels && levels->rows() == 6;
  if (usable) {
    for (size_t i = 0; i < 6; ++i) usable = usable && levels->rowSize(i) >= 3;
  }
  if (!usable) {
    // An unusable table becomes an empty Levels rather than nullopt, so LevelsCalc then sees zero
    // rows and returns kNormal.
    record_.levels = Levels();
    return false;
  }
  decoded_ = true;
  return true;
}

bool Alarm::Check() const {
  if (!record_.levels) return false;
  for (size_t i = 0; i < record_.levels->rows(); ++i) {
    if (record_.levels->rowSize(i) != 3) return true;
  }
  return false;
}

std::optional<int64_t> Alarm::LevelsCalc(int64_t v) {
  if (!record_.levels || record_.levels->rows() == 0) return kNormal;
  if (!decoded_ && !DecodeLevels()) return std::nullopt;
  // A value equal to the last threshold is level 5 outright.
  if (v == threshold(5)) return 5;
  // The level is the number of thresholds at or below v, taken mod 6. With thresholds 10…60, v =
  // 35 gives 3, v = 5 gives 0, and v = 70 counts 6 and gives 0.
  int64_t count = 0;
  while (count < 6 && threshold(count) <= v) ++count;
  return count % 6;
}

Evaluation evaluate(types::State& r, Alarm* a, int64_t v, std::optional<int64_t> level,
                    int64_t nowMs) {
  Evaluation out;
  if (!r.changed) {
    // The first value.
    r.lastChangedValue = v;
    r.changed = r.deposit;
    r.level = level;
    if (level && *level != kNormal && a && a->Active()) {
      r.alarm = true;
      out.alarmChanged = true;
    }
    if (!a || !a->Active()) {
      r.alarmStart.reset();
    } else if (!r.alarmStart && r.alarm) {
      r.alarmStart = r.deposit;
    }
    return out;
  }
  // Dropping the level means the next level is accepted without hysteresis.
  if (!level) {
    r.level.reset();
    return out;
  }
  const int64_t L = *level;
  bool levels = a->hasLevels();
  // The change delta comes from the level's row when the table is decoded, and otherwise from the
  // record-wide delta.
  int64_t delta = levels ? a->delta(L) : a->record().delta;

  // Hysteresis as a fraction num/den so that half a distance stays exact.
  __int128 hystNum = 0, hystDen = 1;
  // Leaving level P needs P's hysteresis, capped at half the distance between the two thresholds.
  // With thresholds 20 and 30 and hysteresis 12: 12 > 10, so moved·2 ≥ 10, that is, a move of 5.
  if (levels && r.level) {
    int64_t P = *r.level;
    __int128 h = a->hysteresis(P);
    __int128 d = absDiff(a->threshold(P), a->threshold(L));
    if (h <= d) {
      hystNum = h;
    } else {
      hystNum = d;
      hystDen = 2;
    }
  }

  if (!a->Active() && r.alarm) {
    r.alarm = false;
    out.alarmChanged = true;
  }
  const __int128 moved = absDiff(r.lastChangedValue, v);
  if (r.level && *r.level == L) {
    // Back at normal with a reset delay configured but no reset pending, the alarm clears at once.
    if (r.alarm && L == kNormal && a->record().resetDelay > 0 && a->resetTime == 0) {
      r.alarm = false;
      out.alarmChanged = true;
    }
    // A negative delta turns this off. The baseline moves with the change, so the next delta
    // counts from v.
    if (delta >= 0 && moved > delta) {
      r.lastChangedValue = v;
      r.changed = r.deposit;
    }
    return out;
  }
  bool accepted = !r.level || moved * hystDen >= hystNum;
  if (!accepted) return out;
  r.level = L;
  r.changed = r.deposit;
  r.lastChangedValue = v;
  // With resetDelay 5 at now = 1000 ms, resetTime becomes 6000; the caller acts on scheduleReset.
  if (r.alarm && L == kNormal && a->record().resetDelay > 0) {
    a->resetTime = nowMs + a->record().resetDelay * 1000;
    out.scheduleReset = true;
  }
  if (L != kNormal && !r.alarm && a->Active()) {
    r.alarmStart = r.deposit;
    r.alarm = true;
    out.alarmChanged = true;
  }
  return out;
}

}  // namespace klv::alarm
