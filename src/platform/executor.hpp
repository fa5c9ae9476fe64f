#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace klv {

// The process's shared pool for short work. It keeps a few threads and adds more only while
// every thread is busy, so a task that blocks for a while never holds up the others; threads
// beyond the core count leave after a spell of idleness. The thread count therefore follows
// the amount of concurrently blocked work, never the number of devices.
class Executor {
 public:
  struct Options {
    size_t coreThreads = 4;
    size_t maxThreads = 512;
    std::chrono::milliseconds idleTimeout{10'000};
  };

  Executor();
  explicit Executor(Options options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void post(std::function<void()> task);

  size_t threadCount() const;
  size_t queued() const;
  size_t busy() const;

 private:
  void spawnLocked();
  void workerLoop(size_t slot);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<size_t> freeSlots_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace klv
