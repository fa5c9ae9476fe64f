#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace klv {

// The time that logic reads. Production uses SystemClock; tests inject a ManualClock and move it.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall time in milliseconds since the Unix epoch (UTC).
  virtual int64_t nowMs() const = 0;
  // Monotonic time used to schedule timers.
  virtual SteadyTime steadyNow() const = 0;
  // Called after the clock jumped forward, so that waiters re-check their deadlines.
  virtual void onAdvance(std::function<void()> listener) {}
};

class SystemClock final : public Clock {
 public:
  int64_t nowMs() const override;
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1'700'000'000'000);
  int64_t nowMs() const override;
  SteadyTime steadyNow() const override;
  void onAdvance(std::function<void()> listener) override;

  void advance(std::chrono::milliseconds by);
  void setMs(int64_t ms);

 private:
  mutable std::mutex mu_;
  int64_t wallMs_;
  SteadyTime steady_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace klv
