/*
 * Background tasks are tracked in a State held by shared pointer by every posted closure, so a
 * task can still finish after its group has been destroyed. `spawn` counts a task before posting
 * it, and `run` uncounts it only after the task and its captures are gone; `wait` sleeps on the
 * condition variable until the count falls to the caller's own share. A thread-local stack records
 * which groups the current thread is running tasks for, which lets `wait` and `restart` leave the
 * calling task out. Strand and BoundedLane are built on a group, and runAll uses a short-lived
 * group to share a list of functions.
 */
#include "platform/task_group.hpp"

#include <algorithm>
#include <atomic>

namespace klv {

namespace {
// The groups whose tasks the calling thread is running, innermost last.
thread_local std::vector<const void*> runningGroups;
}  // namespace

TaskGroup::TaskGroup(Executor& executor) : executor_(executor), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  stop();
}

void TaskGroup::run(const std::shared_ptr<State>& state, std::function<void(std::stop_token)>& task,
                    std::stop_token token) {
  // Pushed before the task runs, so a stop issued from inside it finds its own task through
  // ownTasks.
  runningGroups.push_back(state.get());
  task(std::move(token));
  // The captures go while the task still counts as this thread's: an owner released here may
  // stop the group from its destructor.
  task = nullptr;
  runningGroups.pop_back();
  std::lock_guard lock(state->mu);
  // Decremented last, once this thread no longer touches the task, which is what `wait` relies on.
  --state->running;
  state->cv.notify_all();
}

size_t TaskGroup::ownTasks() const {
  return static_cast<size_t>(std::count(runningGroups.begin(), runningGroups.end(), state_.get()));
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
  std::stop_token token;
  {
    std::lock_guard lock(state_->mu);
    // The check and the increment share the lock that requestStop takes, so no task is counted
    // after a stop has been requested.
    if (state_->source.stop_requested()) return false;
    ++state_->running;
    token = state_->source.get_token();
  }
  bool posted =
      executor_.post([state = state_, task = std::move(task), token = std::move(token)]() mutable {
        run(state, task, std::move(token));
      });
  // The executor refused the closure, so the task never ran and its count is undone; otherwise
  // `wait` would block for ever.
  if (!posted) {
    std::lock_guard lock(state_->mu);
    --state_->running;
    state_->cv.notify_all();
  }
  return posted;
}

bool TaskGroup::spawnThread(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(state_->mu);
  if (state_->source.stop_requested()) return false;
  ++state_->running;
  // The thread starts while `mu` is held, but its `run` takes `mu` only at the end, so it merely
  // waits for this call to return.
  state_->threads.emplace_back(
      [state = state_, task = std::move(task), token = state_->source.get_token()]() mutable {
        run(state, task, std::move(token));
      });
  return true;
}

void TaskGroup::requestStop() {
  std::lock_guard lock(state_->mu);
  state_->source.request_stop();
}

void TaskGroup::wait() {
  size_t own = ownTasks();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(state_->mu);
    // `own` is 0 or 1, so a task that stops its own group waits only for the others.
    state_->cv.wait(lock, [&] { return state_->running <= own; });
    // The threads are taken out so they are joined without the lock, which finishing threads need
    // in order to decrement `running`.
    threads.swap(state_->threads);
  }
  for (auto& t : threads) {
    // A thread of the group that stops it cannot join itself; it ends on its own.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void TaskGroup::stop() {
  requestStop();
  wait();
}

void TaskGroup::restart() {
  size_t own = ownTasks();
  std::lock_guard lock(state_->mu);
  // Swaps in a fresh source only when no other task is running; tokens already handed out stay
  // tied to the old, stopped source.
  if (state_->running <= own && state_->source.stop_requested())
    state_->source = std::stop_source();
}

std::stop_token TaskGroup::token() const {
  std::lock_guard lock(state_->mu);
  return state_->source.get_token();
}

bool TaskGroup::stopRequested() const {
  std::lock_guard lock(state_->mu);
  return state_->source.stop_requested();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

void Strand::post(std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
    // An active drainer will reach this operation, so at most one drainer exists at a time.
    if (draining_) return;
    draining_ = true;
  }
  // The group joins the drainer before its owner (and this strand) goes.
  if (!group_.spawn([this](std::stop_token stop) { drain(stop); })) {
    // The operation stays in `ops_`, where clear or finish deals with it.
    std::lock_guard lock(mu_);
    draining_ = false;
  }
}

void Strand::drain(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::function<void()> op;
    {
      std::lock_guard lock(mu_);
      if (ops_.empty()) {
        // Cleared under the same lock as the emptiness check, so a concurrent post either lands
        // before the check or sees `draining_` false and starts a new drainer.
        draining_ = false;
        return;
      }
      op = std::move(ops_.front());
      ops_.pop_front();
    }
    op();
  }
  std::lock_guard lock(mu_);
  draining_ = false;
}

void Strand::clear() {
  std::lock_guard lock(mu_);
  ops_.clear();
}

void Strand::finish() {
  for (;;) {
    std::function<void()> op;
    {
      std::lock_guard lock(mu_);
      // While a drainer is still marked active, finish runs nothing, so operations never run two
      // at a time.
      if (ops_.empty() || draining_) return;
      op = std::move(ops_.front());
      ops_.pop_front();
    }
    op();
  }
}

BoundedLane::BoundedLane(TaskGroup& group, size_t concurrent, size_t waiting)
    : group_(group), concurrent_(std::max<size_t>(1, concurrent)), waiting_(waiting) {}

bool BoundedLane::submit(std::function<void(std::stop_token)> job) {
  {
    std::lock_guard lock(mu_);
    if (group_.stopRequested()) return false;
    // With concurrent 2 and waiting 3, the third to fifth submissions wait and the sixth is
    // refused.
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
    // After its first job the drainer keeps taking queued ones, so a freed slot passes to the next
    // job without another spawn.
    job(stop);
    // The captures are released before `mu_` is taken again.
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
  // The predicate never becomes true, so wait_for returns only on timeout or stop, and spurious
  // wakeups just keep waiting.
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
    // The atomic increment hands each index to exactly one runner.
    for (size_t i = next++; i < work.size(); i = next++) work[i]();
  };
  // `work` is not empty, so the minimum is at least 1: 10 functions on 4 lanes get 3 helpers, 2
  // functions get 1.
  size_t helpers = std::min(work.size(), lanes) - 1;
  TaskGroup group(executor);
  // A helper that cannot start leaves its share to the others and the caller.
  for (size_t h = 0; h < helpers; ++h) (void)group.spawn([&](std::stop_token) { drain(); });
  drain();
  // Helpers capture `work` and `next` by reference, so this wait must finish before they go out of
  // scope.
  group.wait();
}

}  // namespace klv
