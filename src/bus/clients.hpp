#pragma once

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
  ClientsType(Broker& broker, Logger log);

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
  struct Entry {
    std::weak_ptr<source::Subscriber> owner;
    source::AttributeList attributes;
    bool provider = false;
  };

  Broker& broker_;
  Logger log_;
  mutable std::shared_mutex mu_;
  std::atomic<uint64_t> generation_{1};
  std::unordered_map<Identity, std::map<std::string, Entry>, IdentityHash> table_;
};

}  // namespace klv::bus
