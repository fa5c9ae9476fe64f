#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "bus/value.hpp"
#include "model/alarm_record.hpp"

namespace klv::alarm {

inline constexpr int64_t kNormal = 3;

// A parameter's alarm object: thresholds, hysteresis and change deltas of six levels, with the
// decoded table and the time of a pending reset. Used under the parameter's lock.
class Alarm {
 public:
  explicit Alarm(Record record) : record_(std::move(record)) {}

  const Record& record() const { return record_; }
  void setActive(bool active) { record_.active = active; }
  // New settings for the same alarm: a pending reset keeps its time.
  void setRecord(Record record) {
    record_ = std::move(record);
    DecodeLevels();
  }

  // The level of a value, or none when the table is unusable.
  std::optional<int64_t> LevelsCalc(int64_t value);
  // Rebuilds the decoded table; false (and `levels` cleared) unless six rows of three numbers.
  bool DecodeLevels();
  // True when some row does not hold exactly three numbers.
  bool Check() const;
  bool Active() const { return record_.active; }
  bool hasLevels() const { return decoded_; }
  // The decoded table (rows are threshold, hysteresis, delta); only while hasLevels().
  int64_t threshold(int64_t level) const { return record_.levels->at(level, 0); }
  int64_t hysteresis(int64_t level) const { return record_.levels->at(level, 1); }
  int64_t delta(int64_t level) const { return record_.levels->at(level, 2); }

  int64_t resetTime = 0;

 private:
  Record record_;
  // The levels were checked to be six rows of at least three numbers.
  bool decoded_ = false;
};

// What the evaluation of one stored value decided.
struct Evaluation {
  bool alarmChanged = false;
  // A reset of the latched alarm is due at `alarm->resetTime`.
  bool scheduleReset = false;
};

// Change and alarm evaluation of a stored value `value` (before relay normalisation) with its
// level; `state.deposit` already holds the new time of deposit.
Evaluation evaluate(types::State& state, Alarm* alarm, int64_t value, std::optional<int64_t> level,
                    int64_t nowMs);

}  // namespace klv::alarm
