#include "platform/task_group.hpp"

#include <algorithm>
#include <atomic>

namespace klv {

TaskGroup::TaskGroup(Executor& executor) : executor_(executor) {}

TaskGroup::~TaskGroup() {
  stop();
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    if (source_.stop_requested()) return false;
    ++running_;
    token = source_.get_token();
  }
  executor_.post([this, task = std::move(task), token = std::move(token)]() mutable {
    task(token);
    task = nullptr;
    finished();
  });
  return true;
}

bool TaskGroup::spawnThread(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mu_);
  if (source_.stop_requested()) return false;
  ++running_;
  threads_.emplace_back([this, task = std::move(task), token = source_.get_token()]() mutable {
    task(token);
    task = nullptr;
    finished();
  });
  return true;
}

void TaskGroup::finished() {
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

void TaskGroup::requestStop() {
  std::lock_guard lock(mu_);
  source_.request_stop();
}

void TaskGroup::wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TaskGroup::stop() {
  requestStop();
  wait();
}

void TaskGroup::restart() {
  std::lock_guard lock(mu_);
  if (running_ == 0 && source_.stop_requested()) source_ = std::stop_source();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

BoundedLane::BoundedLane(TaskGroup& group, size_t concurrent, size_t waiting)
    : group_(group), concurrent_(std::max<size_t>(1, concurrent)), waiting_(waiting) {}

bool BoundedLane::submit(std::function<void(std::stop_token)> job) {
  {
    std::lock_guard lock(mu_);
    if (group_.stopRequested()) return false;
    if (running_ >= concurrent_) {
      if (queue_.size() >= waiting_) return false;
      queue_.push_back(std::move(job));
      return true;
    }
    ++running_;
  }
  bool spawned = group_.spawn(
      [this, job = std::move(job)](std::stop_token stop) mutable { drain(std::move(job), stop); });
  if (!spawned) {
    std::lock_guard lock(mu_);
    --running_;
  }
  return spawned;
}

void BoundedLane::drain(std::function<void(std::stop_token)> job, std::stop_token stop) {
  while (true) {
    job(stop);
    job = nullptr;
    std::lock_guard lock(mu_);
    if (stop.stop_requested()) queue_.clear();
    if (queue_.empty()) {
      --running_;
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

size_t BoundedLane::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t BoundedLane::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void runAll(Executor& executor, std::vector<std::function<void()>> work, size_t lanes) {
  if (work.empty()) return;
  if (lanes == 0) lanes = 1;
  // The caller and at most `lanes - 1` helpers take the functions in turn, so a short function
  // costs no hand-over, while slow ones still run side by side.
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next++; i < work.size(); i = next++) work[i]();
  };
  size_t helpers = std::min(work.size(), lanes) - 1;
  TaskGroup group(executor);
  for (size_t h = 0; h < helpers; ++h) group.spawn([&](std::stop_token) { drain(); });
  drain();
  group.wait();
}

}  // namespace klv
