#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "platform/timer_service.hpp"

namespace klv {

// Hands memory back to the system after bursts. The allocator keeps what a burst of large
// messages freed (tens of megabytes for a few requests of megabytes each); a trim a moment after
// the burst returns it. Owners report the sizes of the large buffers they let go.
class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(TimerService& timers, size_t threshold = size_t{4} << 20,
                         std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Cheap; one trim follows once enough was released, after a pause for the burst to end.
  void released(size_t bytes);
  size_t trims() const { return trims_.load(); }

 private:
  void trim();

  TimerService& timers_;
  const size_t threshold_;
  const std::chrono::milliseconds delay_;
  std::atomic<size_t> pending_{0};
  std::atomic<size_t> trims_{0};
  std::mutex mu_;
  bool scheduled_ = false;  // under mu_
  Timer timer_;             // under mu_
};

}  // namespace klv
