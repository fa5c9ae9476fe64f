#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/executor.hpp"

namespace klv {

namespace detail {
struct TimerState;
}

// Handle of one scheduled callback. Cancelling (or destroying the handle) prevents further runs
// and waits for a run in progress, so a callback never outlives the object that owns the handle.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  ~Timer() { cancel(); }
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void cancel();
  bool active() const;

 private:
  std::shared_ptr<detail::TimerState> state_;
};

// One thread keeps every deadline of the process; callbacks run on the shared executor.
class TimerService {
 public:
  TimerService(Clock& clock, Executor& executor);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `fn` once after `delay`.
  Timer after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` every `period`, the first time one period from now. A tick that comes while the
  // previous run is still going is skipped.
  Timer every(std::chrono::milliseconds period, std::function<void()> fn);

  size_t pending() const;
  // The clock the deadlines follow.
  Clock& clock() const { return clock_; }

 private:
  struct Entry {
    Clock::SteadyTime due;
    uint64_t seq;
    std::shared_ptr<detail::TimerState> state;
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  class Heap;
  struct Shared;

  Timer schedule(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                 std::function<void()> fn);
  void loop();
  void fire(const std::shared_ptr<detail::TimerState>& state);

  Clock& clock_;
  Executor& executor_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// At most one pending timer of an owner ("reboot in an hour", "look again in a second"): setting
// a new one replaces the one before, and a ticking callback may end its own timer. No lock is
// held while an old timer is cancelled, so a callback may itself use the slot.
class TimerSlot {
 public:
  TimerSlot() = default;
  ~TimerSlot() { cancel(); }
  TimerSlot(const TimerSlot&) = delete;
  TimerSlot& operator=(const TimerSlot&) = delete;

  // Runs `fn` once after `delay`, in place of whatever the slot held.
  void after(TimerService& timers, std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` every `period` until it returns false (or the slot is set again or cancelled).
  void every(TimerService& timers, std::chrono::milliseconds period, std::function<bool()> fn);
  void cancel();
  bool pending() const;

 private:
  void replace(Timer timer, uint64_t generation);
  // Ends the timer of `generation` if the slot still holds it.
  void end(uint64_t generation);

  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  Timer timer_;
};

}  // namespace klv
