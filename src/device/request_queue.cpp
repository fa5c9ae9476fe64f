#include "device/request_queue.hpp"

namespace klv::device {

namespace {
constexpr size_t kPerRun = 32;  // requests a worker takes before it gives its thread back
// The queue whose request this thread is processing, if any.
thread_local const RequestQueue* current = nullptr;
}  // namespace

RequestQueue::RequestQueue(Executor& executor, size_t capacity, size_t workers,
                           std::function<void(Entry&)> process, std::function<void()> onRoom)
    : capacity_(capacity),
      workers_(workers == 0 ? 1 : workers),
      process_(std::move(process)),
      onRoom_(std::move(onRoom)),
      tasks_(executor) {}

RequestQueue::~RequestQueue() { stop(); }

bool RequestQueue::tryPush(Entry entry) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (queue_.size() >= capacity_) {
      wasFull_ = true;
      return false;
    }
    queue_.push_back(std::move(entry));
    if (active_ < workers_ && active_ < queue_.size()) {
      ++active_;
      spawn = true;
    }
  }
  if (spawn && !tasks_.spawn([this](std::stop_token) { work(); })) {
    std::lock_guard lock(mu_);
    --active_;
  }
  return true;
}

void RequestQueue::work() {
  for (size_t n = 0;; ++n) {
    Entry entry;
    bool room = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || queue_.empty() || n == kPerRun) {
        bool more = !stopped_ && !queue_.empty();
        if (more) {
          // Hand over to a fresh task so one device cannot hold a thread for long.
          if (tasks_.spawn([this](std::stop_token) { work(); })) return;
        }
        --active_;
        return;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
      if (wasFull_ && queue_.size() < capacity_) {
        wasFull_ = false;
        room = true;
      }
    }
    if (room && onRoom_) onRoom_();
    current = this;
    process_(entry);
    current = nullptr;
  }
}

void RequestQueue::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  if (current == this) {
    tasks_.requestStop();  // called from a request of this queue: it cannot wait for itself
    return;
  }
  tasks_.stop();
}

size_t RequestQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace klv::device
