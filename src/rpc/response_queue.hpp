#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"
#include "rpc/messages.hpp"

namespace klv::respQuery {

// Called once: with ok and the reply, or without a reply when the wait expired.
using Handler = std::function<void(bool ok, const response::Model* reply)>;

// A reply as it arrived on a device's response topic.
struct Entry {
  std::string GlobalId;
  std::string Data;
  std::string Topic;
};

// Matches replies to the requests that devices sent to peers: by device and request id.
class Queue {
 public:
  static constexpr size_t kCapacity = 500000;
  static constexpr std::chrono::seconds kWait{60};
  static constexpr std::chrono::seconds kSweep{300};

  Queue(Executor& executor, TimerService& timers, Clock& clock, Logger log,
        size_t capacity = kCapacity);
  ~Queue();

  void Add(const std::string& globalId, int64_t id, std::optional<std::string> key, Handler f);
  void Delete(const std::string& globalId, int64_t id);
  // Removes handlers whose wait is over and tells them so.
  void Clear();

  // A reply off the wire; false when the queue is full (the caller holds it back).
  bool tryPut(Entry entry);
  bool Put(Entry entry, std::stop_token stop = {});
  size_t depth() const { return queue_.size(); }

 private:
  struct Waiting {
    Handler f;
    int64_t deadlineMs;
    std::optional<std::string> key;
  };
  void process(Entry entry);

  Clock& clock_;
  Logger log_;
  BoundedQueue<Entry> queue_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::map<int64_t, Waiting>> handlers_;
  TaskGroup tasks_;
  Timer sweep_;
};

}  // namespace klv::respQuery
