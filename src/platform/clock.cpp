/*
 * Implements the system clock and a manual clock whose wall and steady times move only through
 * advance or setMs.
 */
#include "platform/clock.hpp"

namespace klv {

int64_t SystemClock::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ManualClock::ManualClock(int64_t startMs) : wallMs_(startMs), steady_(SteadyTime{}) {}

int64_t ManualClock::nowMs() const {
  std::lock_guard lock(mu_);
  return wallMs_;
}

Clock::SteadyTime ManualClock::steadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::onAdvance(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    wallMs_ += by.count();
    steady_ += by;
    // Listeners are copied and run after the lock is released, so one that reads nowMs or
    // steadyNow does not block on mu_.
    listeners = listeners_;
  }
  for (auto& l : listeners) l();
}

void ManualClock::setMs(int64_t ms) {
  std::lock_guard lock(mu_);
  // Only wall time changes; no listener runs.
  wallMs_ = ms;
}

}  // namespace klv
