#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/executor.hpp"

namespace klv {

// Owns a set of background tasks: they share one stop source, and `stop` cancels them and waits
// until every one has returned, so none outlives the owner. A task must not wait for its own
// group.
class TaskGroup {
 public:
  explicit TaskGroup(Executor& executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Short work on the shared executor. Returns false (and runs nothing) once stopped, or when
  // the executor no longer takes work: the caller decides what becomes of the work then.
  [[nodiscard]] bool spawn(std::function<void(std::stop_token)> task);
  // Work that blocks for long, on a thread of its own.
  [[nodiscard]] bool spawnThread(std::function<void(std::stop_token)> task);

  void requestStop();
  // Waits until every task spawned so far has returned.
  void wait();
  // requestStop, then wait.
  void stop();
  // After a stop: takes tasks again, with a fresh stop request.
  void restart();

  std::stop_token token() const { return source_.get_token(); }
  bool stopRequested() const { return source_.stop_requested(); }
  size_t running() const;

 private:
  void finished();

  Executor& executor_;
  std::stop_source source_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::vector<std::thread> threads_;
};

// Sleeps unless the stop comes first; false when stopped.
bool sleepFor(std::chrono::milliseconds d, std::stop_token stop);

// Runs every function, up to `lanes` at a time (the caller being one lane), and returns when
// all have returned.
void runAll(Executor& executor, std::vector<std::function<void()>> work, size_t lanes = 4);

}  // namespace klv
