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
// until every one has returned, so none outlives the owner. A task may end up stopping (or
// destroying) its own group, as when it held the last reference to the group's owner: the wait
// then covers every task but the calling one, which touches nothing of the group once it
// returns.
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
  // Waits until every task spawned so far has returned (but the calling one, when it is one).
  void wait();
  // requestStop, then wait.
  void stop();
  // After a stop: takes tasks again, with a fresh stop request.
  void restart();

  std::stop_token token() const;
  bool stopRequested() const;
  size_t running() const;

 private:
  // Shared with the running tasks, which may finish after the group is gone.
  struct State {
    std::stop_source source;
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    std::vector<std::thread> threads;
  };
  static void run(const std::shared_ptr<State>& state, std::function<void(std::stop_token)>& task,
                  std::stop_token token);
  // How many tasks of this group the calling thread is inside (0 or 1).
  size_t ownTasks() const;

  Executor& executor_;
  std::shared_ptr<State> state_;
};

// Runs operations one at a time, in the order they were posted, on tasks of a group (one drainer
// at a time): for callers that must not wait (the bus calls providers holding a stream) but whose
// operations must keep their order, such as a subscription and the unsubscription after it.
class Strand {
 public:
  explicit Strand(TaskGroup& group) : group_(group) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  void post(std::function<void()> op);
  // After the group's stop (which ends the drainer between two operations): drops what has not
  // run yet, or runs it on the caller, in order.
  void clear();
  void finish();

 private:
  void drain(std::stop_token stop);

  TaskGroup& group_;
  std::mutex mu_;
  std::deque<std::function<void()>> ops_;
  bool draining_ = false;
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
