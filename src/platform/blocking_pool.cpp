/*
 * Runs tasks on worker threads for each lane, started on demand up to a limit per lane; all lanes
 * share one mutex and one condition variable. post queues a task under the lock and then either
 * starts a thread or wakes the waiting workers. Each lane's tasks are taken in the order they were
 * queued. stop drops every queued task and joins every thread.
 */
#include "platform/blocking_pool.hpp"

namespace klv {

BlockingPool::BlockingPool(size_t threadsPerLane)
    : limit_(threadsPerLane == 0 ? 1 : threadsPerLane) {}

BlockingPool::~BlockingPool() {
  stop();
}

bool BlockingPool::post(Lane lane, std::function<void()> task) {
  Queue& queue = lanes_[static_cast<size_t>(lane)];
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue.tasks.push_back(std::move(task));
    // A thread is started only when this lane has no idle thread. Otherwise notify_all wakes
    // waiters in every lane, and only those whose lane has tasks leave the wait.
    if (queue.idle == 0 && queue.threads < limit_) {
      ++queue.threads;
      threads_.emplace_back([this, &queue] { run(queue); });
      return true;
    }
  }
  cv_.notify_all();
  return true;
}

void BlockingPool::run(Queue& queue) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++queue.idle;
    cv_.wait(lock, [&] { return stopping_ || !queue.tasks.empty(); });
    --queue.idle;
    if (stopping_) return;
    auto task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    lock.unlock();
    task();
    // Releasing the task's captures here frees them without holding the lock, before the worker
    // waits again.
    task = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped[kLanes];
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The dropped tasks are destroyed outside the lock, when the local deques go out of scope.
    for (size_t i = 0; i < kLanes; ++i) dropped[i].swap(lanes_[i].tasks);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& lane : lanes_) n += lane.threads;
  return n;
}

size_t BlockingPool::queued() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& lane : lanes_) n += lane.tasks.size();
  return n;
}

}  // namespace klv
