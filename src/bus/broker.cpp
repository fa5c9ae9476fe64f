/*
 * Maps each pair of device globalId and equipment index to a weak pointer to its provider, guarded
 * by a shared_mutex. Commands for a device that has no providers yet are queued in arrival order
 * and handed back by Register for that identity. Lookups take the lock shared, while Register and
 * queuing take it exclusively. Every call into a provider happens after the lock is released, and
 * the queue per identity is capped at kMaxPending with a single warning.
 */
#include "bus/broker.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace klv::bus {

Broker::Broker(Logger log) : log_(std::move(log)) {}

// Moves every queued command for this identity into the result in arrival order and keeps the
// rest, so each call scans the whole queue. Erasing the count also clears the reported flag, so a
// later overflow warns again.
std::vector<Broker::Pending> Broker::Register(const std::string& globalId, int64_t index,
                                              const std::shared_ptr<Provider>& provider) {
  std::unique_lock lock(mu_);
  providers_[globalId][index] = provider;
  std::vector<Pending> out;
  std::vector<Cache> rest;
  for (auto& c : pending_) {
    if (c.globalId == globalId && c.index == index) {
      out.push_back(Pending{std::move(c.attribute), std::move(c.command)});
    } else {
      rest.push_back(std::move(c));
    }
  }
  pending_ = std::move(rest);
  pendingCount_.erase({globalId, index});
  return out;
}

// The caller must hold mu_. deviceKnown becomes true as soon as the device has any entry, even
// when this index is absent or its provider has expired. lock() yields null for an expired
// provider.
std::shared_ptr<Provider> Broker::find(const std::string& globalId, int64_t index,
                                       bool& deviceKnown) const {
  deviceKnown = false;
  auto dev = providers_.find(globalId);
  if (dev == providers_.end()) return nullptr;
  deviceKnown = true;
  auto it = dev->second.find(index);
  if (it == dev->second.end()) return nullptr;
  return it->second.lock();
}

// Takes the lock shared and discards deviceKnown; Subscribe, UnSubscribe, RequestState,
// RequestCancel and Registered all use this form.
std::shared_ptr<Provider> Broker::find(const std::string& globalId, int64_t index) const {
  std::shared_lock lock(mu_);
  bool known;
  return find(globalId, index, known);
}

Status Broker::Subscribe(const std::string& globalId, int64_t index,
                         const source::AttributeList& attribute) {
  auto provider = find(globalId, index);
  // Without a provider this returns a success status, so a missing provider is not reported as an
  // error here.
  if (!provider) return {};  // waits for the provider's registration
  for (const auto& [slot, attr] : provider->Attributes()) {
    if (!attr.required) continue;
    // A required slot fails if it lies outside the list or is empty there; for example, required
    // slot 2 against a two-element list gives an error.
    if (slot < 0 || slot >= static_cast<int>(attribute.size()) || !attribute[slot])
      return Error(fmt::format("broker {} required {} attribute", index, attr.name));
  }
  return provider->Subscribe(attribute);
}

void Broker::UnSubscribe(const std::string& globalId, int64_t index,
                         const source::AttributeList& attribute) {
  if (auto provider = find(globalId, index)) provider->Unsubscribe(attribute);
}

void Broker::SendCommand(const std::string& globalId, int64_t index, const Json& command,
                         bool retained, const source::AttributeList& attribute) {
  std::shared_ptr<Provider> provider;
  bool known;
  {
    std::shared_lock lock(mu_);  // the common case: the device has its providers
    provider = find(globalId, index, known);
  }
  // The device was unknown under the shared lock, so it is checked again under the exclusive lock,
  // because another thread may have registered a provider in between.
  if (!known) {
    bool report = false;
    {
      std::unique_lock lock(mu_);
      provider = find(globalId, index, known);
      if (!known) {
        // With kMaxPending at 1000, the 1001st command for an identity is dropped. std::exchange
        // makes only that first drop set report; later drops stay silent until Register erases the
        // entry.
        auto& [count, reported] = pendingCount_[{globalId, index}];
        if (count < kMaxPending) {
          ++count;
          pending_.push_back(Cache{globalId, index, attribute, command});
          return;
        }
        report = !std::exchange(reported, true);
      }
    }
    if (!known) {
      // The warning is logged after the exclusive lock is released.
      if (report)
        log_.warn(fmt::format("command dropped: {} commands already wait for provider {}",
                              kMaxPending, index),
                  {{"globalId", globalId}});
      return;
    }
  }
  // The command is queued only when the device has no entry at all, so a known device without a
  // live provider here loses it.
  if (!provider) return;  // a device with providers, none (alive) at this index: dropped
  provider->SendCommand(attribute, command, retained);
  log_.logf(LogLevel::debug, "broker {} sent command {}", index,
            command.is_string() ? command.get<std::string>() : json::dump(command));
}

// Copies the live providers under the shared lock, so Request calls them after the lock is gone;
// expired entries are skipped.
std::vector<std::shared_ptr<Provider>> Broker::providersOf(const std::string& globalId) const {
  std::vector<std::shared_ptr<Provider>> out;
  std::shared_lock lock(mu_);
  auto dev = providers_.find(globalId);
  if (dev == providers_.end()) return out;
  for (const auto& [index, weak] : dev->second)
    if (auto provider = weak.lock()) out.push_back(std::move(provider));
  return out;
}

void Broker::Request(const std::string& globalId, const std::vector<uint64_t>& hashes) {
  // Only providers that implement RequestCapable receive the hashes; the others are passed over.
  for (const auto& provider : providersOf(globalId))
    if (auto* r = dynamic_cast<RequestCapable*>(provider.get())) r->Request(hashes);
}

std::pair<int, int> Broker::RequestState(const std::string& globalId, int64_t index) {
  auto provider = find(globalId, index);
  if (auto* r = dynamic_cast<RequestCapable*>(provider.get())) return r->RequestState();
  // {-1, -1} covers both a missing provider and one that is not RequestCapable.
  return {-1, -1};
}

void Broker::RequestCancel(const std::string& globalId, int64_t index) {
  auto provider = find(globalId, index);
  if (auto* r = dynamic_cast<RequestCapable*>(provider.get())) r->RequestCancel();
}

size_t Broker::pendingCommands() const {
  std::shared_lock lock(mu_);
  // The total across all identities, not the count for one identity.
  return pending_.size();
}

}  // namespace klv::bus
