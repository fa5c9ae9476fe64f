#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/broker.hpp"
#include "bus/message.hpp"
#include "bus/subscriber.hpp"

namespace klv::bus {

// Which sources want which stream: (device of the subscriber, source index, source hash).
class ClientsType {
 public:
  static constexpr size_t kDefaultShards = 16;

  ClientsType(Broker& broker, Logger log, size_t shards = kDefaultShards);

  void Subscribe(const std::shared_ptr<source::Subscriber>& owner, const source::Record& record);
  void UnSubscribe(const source::Subscriber& owner, const source::Record& record);
  // Subscribes every provider stream of (globalId, index) at the registry again.
  void ReSubscribe(const std::string& globalId, int64_t index);
  // The live subscribers of the message's stream.
  std::vector<std::shared_ptr<source::Subscriber>> Find(const Message& message) const;
  // The same, appended to `out`; returns how many.
  size_t Find(const Message& message, std::vector<std::shared_ptr<source::Subscriber>>& out) const;
  void Send(const source::Subscriber& owner, const source::Record& record, const Json& command);

  size_t streams() const;
  // Whether the stream has a subscriber now. `generation` changes with every change of the
  // table, so callers can keep an answer as long as it stays the same.
  bool HasSubscribers(const std::string& globalId, int64_t index, uint64_t hash) const;
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct Identity {
    std::string globalId;
    int64_t index;
    uint64_t hash;
    bool operator==(const Identity& o) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& i) const;
  };
  using Subscription = std::pair<std::string, std::weak_ptr<source::Subscriber>>;
  // One stream: its address (shared by all its sources) and its subscribers by Id. Most streams
  // have one subscriber, kept without a list.
  //
  // The provider is never called under a shard lock (it may wait for seconds, and it may store
  // values that look this table up). The first thread that finds the provider's side behind the
  // subscribers marks the stream `applying`, calls the provider without the lock and looks again
  // when it is back; others only change the subscribers. So the calls of one stream reach the
  // provider one at a time and in order, and a stream being applied is never erased.
  struct Stream {
    source::CompactAttributes address;
    bool provider = false;
    bool subscribed = false;  // the provider holds the stream (or will, when it registers)
    bool applying = false;    // a thread is calling the provider for this stream
    bool renew = false;       // the provider registered anew: subscribe once more
    Subscription first;
    Box<std::vector<Subscription>> more;

    bool empty() const { return first.first.empty() && (!more || more->empty()); }
    void put(std::string id, const std::shared_ptr<source::Subscriber>& owner);
    void remove(const std::string& id);
    template <class Visit>
    void each(Visit visit) const {
      if (!first.first.empty()) visit(first.second);
      if (more) {
        for (const auto& s : *more) visit(s.second);
      }
    }
  };

  // The table is split by identity so that devices starting side by side and queue workers
  // rarely meet on one lock. A stream lives in exactly one shard.
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<Identity, Stream, IdentityHash> streams;
  };
  Shard& shardOf(const Identity& id) const;
  // Brings the provider's side of the stream in line with its subscribers; called with the
  // shard's lock held, which it releases while the provider is called.
  void settle(Shard& shard, const Identity& id, std::unique_lock<std::shared_mutex>& lock);

  Broker& broker_;
  Logger log_;
  std::atomic<uint64_t> generation_{1};
  mutable std::vector<Shard> shards_;
};

}  // namespace klv::bus
