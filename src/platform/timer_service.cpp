#include "platform/timer_service.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/small_lock.hpp"

namespace klv {

namespace detail {
// What a timer's callback is doing: nothing, waiting on the executor, or running.
constexpr uint32_t kIdle = 0, kQueued = 1, kRunning = 2;

// Kept small: every equipment holds one. `running` doubles as the word a cancel waits on.
struct TimerState {
  SmallLock mu;
  std::atomic<uint32_t> running{0};
  bool cancelled = false;
  std::chrono::milliseconds period{0};
  Clock::SteadyTime due;
  std::thread::id runner;
  std::function<void()> fn;
};
}  // namespace detail

using detail::kIdle;
using detail::kQueued;
using detail::kRunning;

// The pending deadlines, earliest first. A cancelled timer stays until its deadline comes or the
// heap has doubled since it was last swept: a timer replaced again and again ("reboot in 30
// days", asked for by every request) would otherwise keep an entry each for as long as its delay.
class TimerService::Heap {
 public:
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const Entry& top() const { return entries_.front(); }
  void push(Entry entry) {
    if (entries_.size() >= sweepAt_) sweep();
    entries_.push_back(std::move(entry));
    std::push_heap(entries_.begin(), entries_.end(), std::greater<>());
  }
  Entry pop() {
    std::pop_heap(entries_.begin(), entries_.end(), std::greater<>());
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    return entry;
  }

 private:
  static constexpr size_t kLeastSweep = 64;
  // Drops cancelled entries; the next sweep comes when the heap has doubled again, so each
  // push pays a constant share.
  void sweep() {
    std::erase_if(entries_, [](const Entry& e) {
      std::lock_guard<SmallLock> lock(e.state->mu);
      return e.state->cancelled;
    });
    std::make_heap(entries_.begin(), entries_.end(), std::greater<>());
    sweepAt_ = std::max(kLeastSweep, 2 * entries_.size());
  }
  std::vector<Entry> entries_;
  size_t sweepAt_ = kLeastSweep;
};

struct TimerService::Shared {
  std::mutex mu;
  std::condition_variable cv;
  Heap heap;
  uint64_t seq = 0;
  bool stopping = false;
};

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::cancel() {
  if (!state_) return;
  auto state = std::move(state_);
  bool wait;
  {
    std::lock_guard lock(state->mu);
    state->cancelled = true;
    // A callback only queued on the executor sees the cancellation and never runs: waiting for
    // it could wait for ever when every executor thread is busy waiting like this one.
    wait = state->running.load() == kRunning && state->runner != std::this_thread::get_id();
  }
  if (wait) {
    for (uint32_t now; (now = state->running.load(std::memory_order_acquire)) == kRunning;)
      state->running.wait(now);
  }
  std::lock_guard lock(state->mu);
  if (state->running.load() != kRunning) state->fn = nullptr;
}

bool Timer::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->cancelled;
}

TimerService::TimerService(Clock& clock, Executor& executor)
    : clock_(clock), executor_(executor), shared_(std::make_shared<Shared>()) {
  std::weak_ptr<Shared> weak = shared_;
  clock_.onAdvance([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
  thread_ = std::thread([this] { loop(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  thread_.join();
}

Timer TimerService::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return schedule(delay, std::chrono::milliseconds(0), std::move(fn));
}

Timer TimerService::every(std::chrono::milliseconds period, std::function<void()> fn) {
  if (period.count() <= 0) period = std::chrono::milliseconds(1);
  return schedule(period, period, std::move(fn));
}

Timer TimerService::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                             std::function<void()> fn) {
  auto state = std::make_shared<detail::TimerState>();
  state->fn = std::move(fn);
  state->period = period;
  state->due = clock_.steadyNow() + delay;
  {
    std::lock_guard lock(shared_->mu);
    bool earliest = shared_->heap.empty() || state->due < shared_->heap.top().due;
    shared_->heap.push(Entry{state->due, shared_->seq++, state});
    if (earliest) shared_->cv.notify_all();
  }
  return Timer(std::move(state));
}

size_t TimerService::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->heap.size();
}

void TimerService::loop() {
  std::unique_lock lock(shared_->mu);
  while (!shared_->stopping) {
    if (shared_->heap.empty()) {
      shared_->cv.wait(lock);
      continue;
    }
    auto now = clock_.steadyNow();
    const Entry& top = shared_->heap.top();
    if (top.due > now) {
      // Wait for the earliest deadline; a new earlier timer or a clock jump wakes us sooner.
      shared_->cv.wait_for(lock, top.due - now);
      continue;
    }
    Entry entry = shared_->heap.pop();
    lock.unlock();
    fire(entry.state);
    lock.lock();
    if (entry.state->period.count() > 0) {
      std::lock_guard<SmallLock> stateLock(entry.state->mu);
      if (!entry.state->cancelled) {
        auto next = entry.due + entry.state->period;
        if (next <= now) next = now + entry.state->period;  // fell behind: do not burst
        entry.state->due = next;
        shared_->heap.push(Entry{next, shared_->seq++, entry.state});
      }
    }
  }
}

void TimerService::fire(const std::shared_ptr<detail::TimerState>& state) {
  {
    std::lock_guard lock(state->mu);
    if (state->cancelled || state->running.load() != kIdle) return;
    state->running.store(kQueued);
  }
  executor_.post([state] {
    std::function<void()> fn;
    {
      std::lock_guard lock(state->mu);
      if (!state->cancelled) {
        state->runner = std::this_thread::get_id();
        state->running.store(kRunning);
        fn = state->fn;
      }
    }
    if (fn) {
      try {
        fn();
      } catch (const std::exception&) {
      } catch (...) {
      }
      fn = nullptr;
    }
    {
      std::lock_guard lock(state->mu);
      state->runner = {};
      if (state->period.count() == 0) state->cancelled = true;
      state->running.store(kIdle, std::memory_order_release);
    }
    state->running.notify_all();
  });
}

void TimerSlot::after(TimerService& timers, std::chrono::milliseconds delay,
                      std::function<void()> fn) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
  }
  replace(timers.after(delay, std::move(fn)), generation);
}

void TimerSlot::every(TimerService& timers, std::chrono::milliseconds period,
                      std::function<bool()> fn) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
  }
  replace(timers.every(period,
                       [this, generation, fn = std::move(fn)] {
                         if (!fn()) end(generation);
                       }),
          generation);
}

void TimerSlot::replace(Timer timer, uint64_t generation) {
  Timer old;
  {
    std::lock_guard lock(mu_);
    // A later call got in first: this one is already replaced.
    if (generation != generation_) {
      old = std::move(timer);
    } else {
      old = std::exchange(timer_, std::move(timer));
    }
  }
  old.cancel();
}

void TimerSlot::end(uint64_t generation) {
  Timer mine;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    mine = std::move(timer_);
  }
  // From the timer's own callback: marks it cancelled without waiting for itself.
  mine.cancel();
}

void TimerSlot::cancel() {
  Timer old;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    old = std::move(timer_);
  }
  old.cancel();
}

bool TimerSlot::pending() const {
  std::lock_guard lock(mu_);
  return timer_.active();
}

}  // namespace klv
