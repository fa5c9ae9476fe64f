/*
 * Matches replies that arrive on devices' response topics to the handlers registered by Add, keyed
 * by globalId and then by request id. One worker thread pops entries from a bounded queue and runs
 * process on each. A timer runs Clear every kSweep to drop handlers whose deadline has passed and
 * tell them so. handlers_ is guarded by a shared mutex, and handlers are always called with it
 * released.
 */
#include "rpc/response_queue.hpp"

#include <mutex>

#include "rpc/cipher.hpp"

namespace klv::respQuery {

Queue::Queue(Executor& executor, TimerService& timers, Clock& clock, Logger log, size_t capacity)
    : clock_(clock), log_(log.with("subsystem", "queue_resp")), queue_(capacity), tasks_(executor) {
  // A fresh group refuses nothing.
  (void)tasks_.spawnThread([this](std::stop_token stop) {
    log_.debug("start");
    while (auto entry = queue_.pop(stop)) process(std::move(*entry));
  });
  // A handler's deadline is kWait after Add, but it is told it expired only at the next sweep, so
  // up to about 360 s after Add.
  sweep_ = timers.every(kSweep, [this] { Clear(); });
}

Queue::~Queue() {
  sweep_.cancel();
  tasks_.stop();
}

void Queue::Add(const std::string& globalId, int64_t id, std::optional<std::string> key,
                Handler f) {
  std::unique_lock lock(mu_);
  // A second Add for the same device and id replaces the earlier handler, which is never called.
  // Example: nowMs 1000 gives a deadline of 61000.
  handlers_[globalId][id] = Waiting{
      std::move(f), clock_.nowMs() + std::chrono::milliseconds(kWait).count(), std::move(key)};
}

void Queue::Delete(const std::string& globalId, int64_t id) {
  std::unique_lock lock(mu_);
  auto it = handlers_.find(globalId);
  if (it == handlers_.end()) return;
  it->second.erase(id);
}

void Queue::Clear() {
  // Expired handlers are collected and called after the lock is released, so a handler may call
  // Add or Delete.
  std::vector<Handler> expired;
  {
    std::unique_lock lock(mu_);
    int64_t now = clock_.nowMs();
    for (auto dev = handlers_.begin(); dev != handlers_.end();) {
      for (auto h = dev->second.begin(); h != dev->second.end();) {
        if (h->second.deadlineMs < now) {
          expired.push_back(std::move(h->second.f));
          h = dev->second.erase(h);
        } else {
          ++h;
        }
      }
      dev = dev->second.empty() ? handlers_.erase(dev) : std::next(dev);
    }
  }
  for (auto& f : expired) {
    if (f) f(false, nullptr);
  }
}

bool Queue::tryPut(Entry entry) {
  return queue_.tryPush(std::move(entry));
}

bool Queue::Put(Entry entry, std::stop_token stop) {
  return queue_.push(std::move(entry), stop);
}

void Queue::process(Entry entry) {
  auto reply = response::Decode(entry.Data);
  if (!reply) {
    log_.error("error unmarshalling data", {{"error", reply.message()}});
    return;
  }
  Handler f;
  std::optional<std::string> key;
  {
    std::shared_lock lock(mu_);
    auto dev = handlers_.find(entry.GlobalId);
    if (dev == handlers_.end()) return;
    auto h = dev->second.find(reply->Id);
    // A reply that comes after the deadline but before the sweep is dropped, and Clear later calls
    // the handler with false.
    if (h == dev->second.end() || h->second.deadlineMs < clock_.nowMs()) return;
    f = h->second.f;
    key = h->second.key;
  }
  const Json& result = reply->Result;
  // A string result is enciphered JSON and needs the key given to Add. On failure the handler
  // stays registered until Clear expires it.
  if (result.is_string()) {
    // The error names no deciphered byte: log files can be fetched remotely.
    auto decoded = key ? rpc::DecryptJson(*key, result.get<std::string>())
                       : Result<Json>(Error("no key to decipher with"));
    if (!decoded) {
      log_.error("error unmarshalling data2", {{"error", decoded.message()}});
      return;
    }
    reply->Result = std::move(*decoded);
  } else if (!result.is_null() && !result.is_object()) {
    log_.error("error unmarshalling data3", {{"result", json::dump(result)}});
    return;
  }
  if (f) f(true, &*reply);
  // Removed after the call, so Clear does not also report it as expired.
  Delete(entry.GlobalId, reply->Id);
}

}  // namespace klv::respQuery
