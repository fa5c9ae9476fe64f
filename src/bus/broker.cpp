#include "bus/broker.hpp"

#include <fmt/format.h>

#include <mutex>

namespace klv::bus {

Broker::Broker(Logger log) : log_(std::move(log)) {}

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
  return out;
}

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

Status Broker::Subscribe(const std::string& globalId, int64_t index,
                         const source::AttributeList& attribute) {
  std::unique_lock lock(mu_);
  bool known;
  auto provider = find(globalId, index, known);
  if (!provider) return {};  // waits for the provider's registration
  for (const auto& [slot, attr] : provider->Attributes()) {
    if (!attr.required) continue;
    if (slot < 0 || slot >= static_cast<int>(attribute.size()) || !attribute[slot])
      return Error(fmt::format("broker {} required {} attribute", index, attr.name));
  }
  return provider->Subscribe(attribute);
}

void Broker::UnSubscribe(const std::string& globalId, int64_t index,
                         const source::AttributeList& attribute) {
  std::unique_lock lock(mu_);
  bool known;
  if (auto provider = find(globalId, index, known)) provider->Unsubscribe(attribute);
}

void Broker::SendCommand(const std::string& globalId, int64_t index, const Json& command,
                         bool retained, const source::AttributeList& attribute) {
  {
    std::shared_lock lock(mu_);
    bool known;
    auto provider = find(globalId, index, known);
    if (known) {
      if (provider) {
        provider->SendCommand(attribute, command, retained);
        log_.logf(LogLevel::debug, "broker {} sent command {}", index,
                  command.is_string() ? command.get<std::string>() : json::dump(command));
      }
      return;  // a device with providers, none (alive) at this index: dropped
    }
  }
  std::unique_lock lock(mu_);
  bool known;
  auto provider = find(globalId, index, known);
  if (known) {
    // A provider registered between the two locks.
    if (provider) provider->SendCommand(attribute, command, retained);
    return;
  }
  pending_.push_back(Cache{globalId, index, attribute, command});
}

void Broker::Request(const std::string& globalId, const std::vector<uint64_t>& hashes) {
  std::shared_lock lock(mu_);
  auto dev = providers_.find(globalId);
  if (dev == providers_.end()) return;
  for (const auto& [index, weak] : dev->second) {
    auto provider = weak.lock();
    if (auto* r = dynamic_cast<RequestCapable*>(provider.get())) r->Request(hashes);
  }
}

std::pair<int, int> Broker::RequestState(const std::string& globalId, int64_t index) {
  std::shared_lock lock(mu_);
  bool known;
  auto provider = find(globalId, index, known);
  if (auto* r = dynamic_cast<RequestCapable*>(provider.get())) return r->RequestState();
  return {-1, -1};
}

void Broker::RequestCancel(const std::string& globalId, int64_t index) {
  std::shared_lock lock(mu_);
  bool known;
  auto provider = find(globalId, index, known);
  if (auto* r = dynamic_cast<RequestCapable*>(provider.get())) r->RequestCancel();
}

size_t Broker::pendingCommands() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

}  // namespace klv::bus
