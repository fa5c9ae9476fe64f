#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/provider.hpp"
#include "platform/log.hpp"

namespace klv::bus {

// Which provider serves which equipment index of which device, and the commands that arrived
// for a device before it had any provider. No call into a provider happens under its lock.
class Broker {
 public:
  // Commands kept per provider identity (device and index) until it registers; beyond that the
  // newest are dropped, with one warning per identity.
  static constexpr size_t kMaxPending = 1000;

  explicit Broker(Logger log);

  // Stores the provider (replacing an earlier one) and returns the commands that waited for it.
  struct Pending {
    source::AttributeList attribute;
    Json command;
  };
  std::vector<Pending> Register(const std::string& globalId, int64_t index,
                                const std::shared_ptr<Provider>& provider);

  Status Subscribe(const std::string& globalId, int64_t index,
                   const source::AttributeList& attribute);
  void UnSubscribe(const std::string& globalId, int64_t index,
                   const source::AttributeList& attribute);
  void SendCommand(const std::string& globalId, int64_t index, const Json& command, bool retained,
                   const source::AttributeList& attribute);
  void Request(const std::string& globalId, const std::vector<uint64_t>& hashes);
  std::pair<int, int> RequestState(const std::string& globalId, int64_t index);
  void RequestCancel(const std::string& globalId, int64_t index);

  size_t pendingCommands() const;
  // The provider registered at (globalId, index), or null.
  std::shared_ptr<Provider> Registered(const std::string& globalId, int64_t index) const {
    return find(globalId, index);
  }

 private:
  struct Cache {
    std::string globalId;
    int64_t index;
    source::AttributeList attribute;
    Json command;
  };
  // A provider whose equipment is gone stays registered but no longer answers. Providers are
  // called only after the registry's lock is released: they may wait (for a broker, a server).
  std::shared_ptr<Provider> find(const std::string& globalId, int64_t index,
                                 bool& deviceKnown) const;
  std::shared_ptr<Provider> find(const std::string& globalId, int64_t index) const;
  std::vector<std::shared_ptr<Provider>> providersOf(const std::string& globalId) const;

  Logger log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::map<int64_t, std::weak_ptr<Provider>>> providers_;
  std::vector<Cache> pending_;
  // Per identity: commands kept, and whether a drop has been reported.
  std::map<std::pair<std::string, int64_t>, std::pair<size_t, bool>> pendingCount_;
};

}  // namespace klv::bus
