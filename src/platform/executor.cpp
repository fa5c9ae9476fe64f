#include "platform/executor.hpp"

#include <algorithm>
#include <exception>
#include <optional>

namespace klv {

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options options) : options_(options) {
  if (options_.coreThreads == 0) options_.coreThreads = 1;
  if (options_.maxThreads < options_.coreThreads) options_.maxThreads = options_.coreThreads;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < options_.coreThreads; ++i) spawnLocked();
  monitor_ = std::thread([this] { monitorLoop(); });
}

void Executor::monitorLoop() {
  std::unique_lock lock(mu_);
  uint64_t seen = progress_;
  uint64_t stallSeen = progress_;
  auto stallSince = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (queue_.empty() && progress_ == seen) {
      // Nothing waits and nothing ran during the last look: sleep until a post leaves a task
      // waiting for a busy thread. That poster clears the flag; the task may be gone by the time
      // the monitor runs, so the flag, not the queue, ends this sleep.
      monitorIdle_ = true;
      monitorCv_.wait(lock, [this] { return stopping_ || !monitorIdle_; });
      if (stopping_) break;
      stallSeen = progress_;
      stallSince = std::chrono::steady_clock::now();
    }
    seen = progress_;
    uint64_t postedBefore = posted_;
    monitorCv_.wait_for(lock, options_.queueCheck);
    if (stopping_) break;
    auto now = std::chrono::steady_clock::now();
    if (progress_ != stallSeen) {
      stallSeen = progress_;
      stallSince = now;
    }
    // Only a task that has waited a whole check needs another thread: one already queued at
    // the last look and not taken since (the running threads are blocked or too few).
    if (queue_.empty() || taken_ >= postedBefore) continue;
    if (wakeLocked(true)) {
      cv_.notify_one();
    } else if (idle_ == 0 && now - stallSince >= options_.stallTimeout &&
               live_ < options_.maxThreads) {
      spawnLocked();  // every thread is stuck in a task
      stallSince = now;
    }
  }
}

Executor::~Executor() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    monitorCv_.notify_all();
    threads.swap(threads_);
    for (auto& t : finished_) threads.push_back(std::move(t));
    finished_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  monitor_.join();
}

void Executor::spawnLocked() {
  size_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
    if (threads_[slot].joinable()) finished_.push_back(std::move(threads_[slot]));
  } else {
    slot = threads_.size();
    threads_.emplace_back();
  }
  ++live_;
  threads_[slot] = std::thread([this, slot] { workerLoop(slot); });
}

namespace {
thread_local Executor::Batch* currentBatch = nullptr;
}  // namespace

Executor::Batch::Batch(Executor& executor) : executor_(executor), outer_(currentBatch) {
  currentBatch = this;
}

Executor::Batch::~Batch() {
  currentBatch = outer_;
  executor_.postAll(std::move(tasks_));
}

bool Executor::post(std::function<void()> task) {
  if (currentBatch && &currentBatch->executor_ == this) {
    currentBatch->tasks_.push_back(std::move(task));
    return true;
  }
  return enqueue(&task, 1);
}

void Executor::postAll(std::vector<std::function<void()>> tasks) {
  if (!tasks.empty()) enqueue(tasks.data(), tasks.size());
}

bool Executor::enqueue(std::function<void()>* tasks, size_t count) {
  std::vector<std::thread> reap;
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    for (size_t i = 0; i < count; ++i) queue_.push_back(std::move(tasks[i]));
    posted_ += count;
    wake = wakeLocked(false);
    if (!wake && monitorIdle_) {
      monitorIdle_ = false;
      monitorCv_.notify_one();  // the tasks wait for a busy thread: the monitor watches them
    }
    if (!finished_.empty()) reap.swap(finished_);
  }
  if (wake) cv_.notify_one();
  for (auto& t : reap) t.join();
  return true;
}

bool Executor::wakeLocked(bool evenIfBusy) {
  if (signalled_ > 0 || idle_ == 0) return false;
  if (!evenIfBusy && live_ > idle_) return false;
  ++signalled_;
  return true;
}

void Executor::workerLoop(size_t slot) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    bool timedOut = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // threads beyond the core
    while (!stopping_ && queue_.empty() && !timedOut) {
      if (live_ > options_.coreThreads) {
        if (!deadline) deadline = std::chrono::steady_clock::now() + options_.idleTimeout;
        timedOut = cv_.wait_until(lock, *deadline) == std::cv_status::timeout;
      } else {
        cv_.wait(lock);
      }
      // Every return from a wait uses up a signal, so the signalled count never runs ahead of
      // the workers really asleep (it may fall behind, which costs only a spare wake-up).
      if (signalled_ > 0) --signalled_;
    }
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || (timedOut && live_ > options_.coreThreads)) {
        --live_;
        if (!stopping_) freeSlots_.push_back(slot);
        return;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    ++progress_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception&) {
      // Tasks report their own errors; an escaped exception must not end the worker.
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
    ++progress_;
  }
}

size_t Executor::threadCount() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t Executor::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t Executor::busy() const {
  std::lock_guard lock(mu_);
  return live_ - idle_;
}

}  // namespace klv
