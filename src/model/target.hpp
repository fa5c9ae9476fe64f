#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "model/target_record.hpp"
#include "platform/result.hpp"

namespace klv::target {

// What a target needs of the parameter that carries it.
class Owner {
 public:
  virtual ~Owner() = default;
  // Commands the field (or the algorithm, or the local value) to `value`.
  virtual void GoalAction(int64_t value) = 0;
  // The parameter's current value, when it has one.
  virtual std::optional<int64_t> CurrentValue() const = 0;
};

// The last commanded value of a parameter, with step and value limits. Every change is passed to
// the owner's GoalAction at once, outside the target's lock. One caller at a time commands: a
// change made while another caller's command is on its way is sent by that caller when its
// command returns, so commands reach the field in the order of the changes and the last change
// is always the last command (a change overtaken by a newer one before it was sent is not sent).
class Target {
 public:
  explicit Target(Record record = {}) : rec_(std::move(record)) {}

  void bind(Owner* owner) { owner_ = owner; }
  // A copy of the stored form.
  Record record() const;

  int64_t Value() const;
  std::string Formula() const;
  // No limits apply.
  void SetValue(int64_t v);
  // Steps up, clamped into the value limits.
  Status Increase(std::optional<int64_t> step = std::nullopt);
  // Steps down; refuses to leave the value limits.
  Status Decrease(std::optional<int64_t> step = std::nullopt);
  // Toggles a parameter whose value is 0 or 1; anything else is left alone.
  void Revers();

 private:
  Status step(std::optional<int64_t> step, bool up);
  // Under the lock: the value becomes `v` and the command to send; true when the caller is to
  // send the commands (then `sendCommands`).
  bool changeLocked(int64_t v);
  void sendCommands();

  mutable std::mutex mu_;
  Record rec_;
  Owner* owner_ = nullptr;
  // The newest change not yet commanded, and whether a caller is sending commands now.
  std::optional<int64_t> pending_;
  bool sending_ = false;
};

}  // namespace klv::target
