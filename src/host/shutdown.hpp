#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace klv::shutdown {

// Waits for interrupt, hang-up, terminate and abort signals, or a requested exit, and then runs
// the bound procedures once on the waiting thread.
class Handler {
 public:
  // Blocks the signals in the calling thread and every thread created after it, so that only
  // the handler receives them. Call first in main.
  static void blockSignals();

  Handler();
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void bind(std::function<void()> procedure);
  // Ends the wait with this exit code; the first request wins.
  void request(int exitCode);
  // Blocks until a signal or a request, runs the procedures and returns the exit code.
  int wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
  std::vector<std::function<void()>> procedures_;
  std::atomic<bool> stopping_{false};
  std::thread signals_;
};

}  // namespace klv::shutdown
