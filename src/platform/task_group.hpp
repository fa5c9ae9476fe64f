#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // Short work on the shared executor. Returns false (and runs nothing) once stopped.
  bool spawn(std::function<void(std::stop_token)> task);
  // Work that blocks for long, on a thread of its own.
  bool spawnThread(std::function<void(std::stop_token)> task);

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

// Long jobs of one owner (transfers of one device) run at most `concurrent` at a time as tasks
// of its group, and at most `waiting` more wait their turn; a job beyond that is refused. So
// however many an owner is asked for, it holds a bounded number of threads and of waiting jobs.
// The group must be stopped before the lane is destroyed; a stop drops the waiting jobs.
class BoundedLane {
 public:
  BoundedLane(TaskGroup& group, size_t concurrent, size_t waiting);
  BoundedLane(const BoundedLane&) = delete;
  BoundedLane& operator=(const BoundedLane&) = delete;

  // False (and the job dropped) when the lane is full or the group stopped.
  bool submit(std::function<void(std::stop_token)> job);
  size_t running() const;
  size_t waiting() const;

 private:
  void drain(std::function<void(std::stop_token)> job, std::stop_token stop);

  TaskGroup& group_;
  const size_t concurrent_;
  const size_t waiting_;
  mutable std::mutex mu_;
  size_t running_ = 0;
  std::deque<std::function<void(std::stop_token)>> queue_;
};

// Sleeps unless the stop comes first; false when stopped.
bool sleepFor(std::chrono::milliseconds d, std::stop_token stop);

// Runs every function, up to `lanes` at a time (the caller being one lane), and returns when
// all have returned.
void runAll(Executor& executor, std::vector<std::function<void()>> work, size_t lanes = 4);

}  // namespace klv
