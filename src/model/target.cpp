/*
 * Keeps a parameter's commanded value under mu_ and passes each change to the bound owner's
 * GoalAction outside the lock. SetValue, Increase and Decrease all store the value through
 * changeLocked. Only the caller that finds no send in progress then drains pending_ in
 * sendCommands, so overlapping changes are merged and the newest one is always sent last.
 */
#include "model/target.hpp"

#include <cstdint>

namespace klv::target {

Record Target::record() const {
  std::lock_guard lock(mu_);
  return rec_;
}

int64_t Target::Value() const {
  std::lock_guard lock(mu_);
  return rec_.value;
}

std::string Target::Formula() const {
  std::lock_guard lock(mu_);
  return rec_.formula;
}

// The value is stored even while another caller is sending, because that caller's loop picks it up
// from pending_.
bool Target::changeLocked(int64_t v) {
  rec_.value = v;
  pending_ = v;
  if (sending_) return false;
  sending_ = true;
  return true;
}

void Target::sendCommands() {
  for (;;) {
    int64_t v;
    {
      std::lock_guard lock(mu_);
      // An unbound target still clears pending_ and sending_, so once the target is bound its next
      // change can send again.
      if (!pending_ || !owner_) {
        pending_.reset();
        sending_ = false;
        return;
      }
      v = *pending_;
      pending_.reset();
    }
    // The call is made without the lock because mu_ is not recursive, so GoalAction can read the
    // target, for example through Value(), without deadlocking.
    owner_->GoalAction(v);
  }
}

void Target::SetValue(int64_t v) {
  bool send;
  {
    std::lock_guard lock(mu_);
    send = changeLocked(v);
  }
  if (send) sendCommands();
}

Status Target::step(std::optional<int64_t> given, bool up) {
  int64_t next;
  bool send;
  {
    std::lock_guard lock(mu_);
    const Limits& l = rec_.vars;
    // With no step given, the minimum step is used, or 0 when there is none; a step of 0 leaves
    // the value as it is but still sends a command.
    int64_t s = given ? *given : l.stepMin.value_or(0);
    if (l.stepMax && s > *l.stepMax) return Error("target step too big");
    if (l.stepMin && s < *l.stepMin) return Error("target step too low");
    if (up) {
      // For example, a value of INT64_MAX-1 with a step of 5 overflows, is saturated to INT64_MAX,
      // and is then clamped to valueMax.
      if (__builtin_add_overflow(rec_.value, s, &next)) next = s > 0 ? INT64_MAX : INT64_MIN;
      if (l.valueMax && next > *l.valueMax) next = *l.valueMax;
      if (l.valueMin && next < *l.valueMin) next = *l.valueMin;
    } else {
      // Down steps refuse rather than clamp: a value of 3 with a step of 5 and valueMin 0 gives
      // -2, which returns an error and leaves the value unchanged.
      if (__builtin_sub_overflow(rec_.value, s, &next)) next = s > 0 ? INT64_MIN : INT64_MAX;
      if (l.valueMax && next > *l.valueMax) return Error("target value too big");
      if (l.valueMin && next < *l.valueMin) return Error("target value too low");
    }
    send = changeLocked(next);
  }
  if (send) sendCommands();
  return {};
}

Status Target::Increase(std::optional<int64_t> s) {
  return step(s, true);
}
Status Target::Decrease(std::optional<int64_t> s) {
  return step(s, false);
}

void Target::Revers() {
  std::optional<int64_t> now = owner_ ? owner_->CurrentValue() : std::nullopt;
  if (!now || (*now != 0 && *now != 1)) return;
  SetValue(*now == 0 ? 1 : 0);
}

}  // namespace klv::target
