#include "device/request_queue.hpp"

namespace klv::device {

namespace {
constexpr size_t kPerRun = 32;  // requests a worker takes before it gives its thread back
// The queue whose request this thread is processing, if any.
thread_local const RequestQueue* current = nullptr;
}  // namespace

namespace {
size_t sizeOf(const RequestQueue::Entry& e) {
  return e.Data.size() + e.Topic.size();
}
}  // namespace

RequestQueue::RequestQueue(Executor& executor, size_t capacity, size_t capacityBytes,
                           size_t workers, std::function<void(Entry&)> process,
                           std::function<void()> onRoom)
    : capacity_(capacity),
      capacityBytes_(capacityBytes),
      workers_(workers == 0 ? 1 : workers),
      process_(std::move(process)),
      onRoom_(std::move(onRoom)),
      executor_(executor) {}

RequestQueue::~RequestQueue() {
  stop();
}

bool RequestQueue::tryPush(Entry entry) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (fullLocked(sizeOf(entry))) {
      wasFull_ = true;
      return false;
    }
    bytes_ += sizeOf(entry);
    queue_.push_back(std::move(entry));
    if (active_ < workers_ && active_ < queue_.size()) {
      ++active_;
      spawn = true;
    }
  }
  if (spawn) launch();
  return true;
}

void RequestQueue::launch() {
  // A task that captures only this queue: posting it allocates nothing.
  if (executor_.post([this] { work(); })) return;
  std::lock_guard lock(mu_);
  finishLocked();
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
          if (executor_.post([this] { work(); })) return;
        }
        finishLocked();
        return;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= sizeOf(entry);
      if (wasFull_ && !fullLocked(0)) {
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
    bytes_ = 0;
  }
  if (current == this) return;  // called from a request of this queue: it cannot wait for itself
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return active_ == 0; });
}

bool RequestQueue::fullLocked(size_t adding) const {
  if (queue_.size() >= capacity_) return true;
  return !queue_.empty() && bytes_ + adding > capacityBytes_;
}

void RequestQueue::finishLocked() {
  if (--active_ == 0) done_.notify_all();
}

size_t RequestQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace klv::device
