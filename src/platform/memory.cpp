#include "platform/memory.hpp"

#include <malloc.h>

namespace klv {

MemoryTrimmer::MemoryTrimmer(TimerService& timers, size_t threshold,
                             std::chrono::milliseconds delay)
    : timers_(timers), threshold_(threshold), delay_(delay) {}

MemoryTrimmer::~MemoryTrimmer() {
  Timer timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
  }
  timer.cancel();  // waits for a trim in progress
}

void MemoryTrimmer::released(size_t bytes) {
  if (pending_.fetch_add(bytes) + bytes < threshold_) return;
  std::lock_guard lock(mu_);
  // Until the last trim has finished: so the timer replaced here has nothing left to wait for,
  // and a caller on the network thread never waits for a trim.
  if (scheduled_) return;
  scheduled_ = true;
  timer_ = timers_.after(delay_, [this] { trim(); });
}

void MemoryTrimmer::trim() {
  pending_.store(0);
  malloc_trim(0);
  trims_.fetch_add(1);
  std::lock_guard lock(mu_);
  scheduled_ = false;
}

}  // namespace klv
