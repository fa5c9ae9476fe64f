#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace klv {

// The process's shared pool for short work. It keeps a few threads; when queued work makes no
// progress for a short spell (every thread is stuck in a task that blocks), a monitor adds a
// thread, so a blocking task never holds up the others for long. Threads beyond the core count
// leave after a spell of idleness. The thread count therefore follows the amount of concurrently
// blocked work, never the number of devices or the rate of work.
//
// Waking a sleeping thread costs more than most tasks here, so a post wakes one only when no
// thread is running a task: a running thread takes the new task as soon as its own is done.
// While tasks wait, the monitor looks every `queueCheck` and wakes a sleeping thread for a task
// that has waited a whole check, so a busy or blocked thread delays queued work by two checks
// at most, and a backlog spreads over more threads one check at a time.
class Executor {
 public:
  struct Options {
    size_t coreThreads = 4;
    size_t maxThreads = 512;
    std::chrono::milliseconds idleTimeout{10'000};
    // How long queued work may wait without any task starting or finishing before a thread is
    // added. Long enough that a busy but working pool (threads merely waiting for a CPU) does
    // not look stuck.
    std::chrono::milliseconds stallTimeout{50};
    // How often the monitor looks at waiting tasks while threads are busy.
    std::chrono::microseconds queueCheck{1000};
  };

  Executor();
  explicit Executor(Options options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False (and the task dropped) once the executor is shutting down. Inside a Batch of this
  // executor on the calling thread the task is held until the batch ends.
  bool post(std::function<void()> task);

  // Holds the posts of the current thread and hands them over together when it ends: one lock
  // and at most one wake-up per sleeping worker for a burst of tasks. Work inside a batch must
  // not wait for the tasks it posts.
  class Batch {
   public:
    explicit Batch(Executor& executor);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class Executor;
    Executor& executor_;
    Batch* outer_;
    std::vector<std::function<void()>> tasks_;
  };
  // Several tasks with one lock and one wake-up.
  void postAll(std::vector<std::function<void()>> tasks);

  size_t threadCount() const;
  size_t queued() const;
  size_t busy() const;

 private:
  void spawnLocked();
  void workerLoop(size_t slot);
  void monitorLoop();
  // Queues `count` tasks with one lock and signals sleeping workers for them.
  bool enqueue(std::function<void()>* tasks, size_t count);
  // Whether to signal a sleeping worker (and counts it as signalled): one that none is on its
  // way already and, unless `evenIfBusy`, none is running a task that will look for more.
  bool wakeLocked(bool evenIfBusy);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<size_t> freeSlots_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  size_t signalled_ = 0;  // idle workers signalled that have not woken yet
  size_t live_ = 0;
  uint64_t progress_ = 0;  // tasks started plus tasks finished
  uint64_t posted_ = 0;    // tasks ever queued
  uint64_t taken_ = 0;     // tasks ever started
  bool stopping_ = false;
  std::condition_variable monitorCv_;
  bool monitorIdle_ = false;  // the monitor sleeps until a task waits
  std::thread monitor_;
};

}  // namespace klv
