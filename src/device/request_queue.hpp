#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/executor.hpp"

namespace klv::device {

// A device's queue of received requests. Up to `workers` of them are processed at once, on the
// shared executor (a device needs no threads of its own). A full queue refuses more, and tells
// its producer when there is room again, so that only this device's connection waits.
class RequestQueue {
 public:
  struct Entry {
    std::string Data;
    std::string Topic;
  };

  // At most `capacity` entries and `capacityBytes` bytes wait (an entry larger than that alone
  // still enters an empty queue).
  RequestQueue(Executor& executor, size_t capacity, size_t capacityBytes, size_t workers,
               std::function<void(Entry&)> process, std::function<void()> onRoom);
  ~RequestQueue();

  // False when the queue is full (or stopped).
  bool tryPush(Entry entry);
  // No new requests; waits for the ones being processed. Queued ones are dropped.
  void stop();
  size_t size() const;

 private:
  void work();
  void launch();
  void finishLocked();  // one work task less (under mu_)

  bool fullLocked(size_t adding) const;

  const size_t capacity_;
  const size_t capacityBytes_;
  const size_t workers_;
  std::function<void(Entry&)> process_;
  std::function<void()> onRoom_;
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  size_t bytes_ = 0;  // of the entries in queue_
  size_t active_ = 0;
  bool wasFull_ = false;
  bool stopped_ = false;
  std::condition_variable done_;  // active_ fell to zero
  Executor& executor_;
};

}  // namespace klv::device
