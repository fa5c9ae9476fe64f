#include "bus/clients.hpp"

#include <algorithm>
#include <mutex>

#include "platform/strings.hpp"

namespace klv::bus {

size_t ClientsType::IdentityHash::operator()(const Identity& i) const {
  size_t h = std::hash<std::string>()(i.globalId);
  h ^= i.hash + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(i.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

ClientsType::ClientsType(Broker& broker, Logger log) : broker_(broker), log_(std::move(log)) {}

void ClientsType::Stream::put(std::string id, const std::shared_ptr<source::Subscriber>& owner) {
  if (first.first == id) {
    first.second = owner;
    return;
  }
  if (more) {
    for (auto& s : *more) {
      if (s.first == id) {
        s.second = owner;
        return;
      }
    }
  }
  if (first.first.empty()) {
    first = Subscription{std::move(id), owner};
  } else {
    if (!more) more.emplace();
    more->emplace_back(std::move(id), owner);
  }
}

void ClientsType::Stream::remove(const std::string& id) {
  if (first.first == id) {
    if (!more || more->empty()) {
      first = Subscription{};
    } else {
      first = std::move(more->back());
      more->pop_back();
    }
    return;
  }
  if (more) {
    more->erase(
        std::remove_if(more->begin(), more->end(), [&](const auto& s) { return s.first == id; }),
        more->end());
  }
}

ClientsType::Shard& ClientsType::shardOf(const Identity& id) const {
  // The stream hash is already well mixed; no need to hash the device name again.
  return shards_[(id.hash ^ static_cast<uint64_t>(id.index)) % kShards];
}

void ClientsType::Subscribe(const std::shared_ptr<source::Subscriber>& owner,
                            const source::Record& record) {
  std::string type = source::TypeOf(record);
  if (type == source::kBlank) return;
  Identity id{owner->GlobalId(), record.index, source::HashOf(record)};
  std::string key = owner->Id();
  Shard& shard = shardOf(id);
  std::unique_lock lock(shard.mu);
  auto it = shard.streams.find(id);
  bool provider = type == source::kProvider;
  if (it == shard.streams.end() && provider) {
    if (auto st = broker_.Subscribe(id.globalId, record.index, record.attributes()); !st) {
      owner->Log().warn("Subscribe error", {{"error", st.message()}});
      return;
    }
  }
  if (it == shard.streams.end()) {
    it = shard.streams
             .emplace(std::move(id),
                      Stream{source::CompactAttributes(record.attributes()), provider, {}})
             .first;
  }
  it->second.put(std::move(key), owner);
  generation_.fetch_add(1, std::memory_order_release);
}

void ClientsType::UnSubscribe(const source::Subscriber& owner, const source::Record& record) {
  std::string type = source::TypeOf(record);
  if (type == source::kBlank) return;
  Identity id{owner.GlobalId(), record.index, source::HashOf(record)};
  std::string key = owner.Id();
  Shard& shard = shardOf(id);
  std::unique_lock lock(shard.mu);
  auto it = shard.streams.find(id);
  if (it == shard.streams.end()) return;
  it->second.remove(key);
  generation_.fetch_add(1, std::memory_order_release);
  if (!it->second.empty()) return;
  shard.streams.erase(it);
  if (type == source::kProvider) broker_.UnSubscribe(id.globalId, record.index, record.attributes());
}

void ClientsType::ReSubscribe(const std::string& globalId, int64_t index) {
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, stream] : shard.streams) {
      if (id.globalId != globalId || id.index != index || stream.empty()) continue;
      if (!stream.provider) continue;
      if (auto st = broker_.Subscribe(globalId, index, stream.address.list()); !st)
        log_.warn("ReSubscribe error", {{"error", st.message()}});
    }
  }
}

std::vector<std::shared_ptr<source::Subscriber>> ClientsType::Find(const Message& message) const {
  std::vector<std::shared_ptr<source::Subscriber>> out;
  Find(message, out);
  return out;
}

size_t ClientsType::Find(const Message& message,
                         std::vector<std::shared_ptr<source::Subscriber>>& out) const {
  Identity id{message.GlobalId, message.Index, message.Hash};
  const Shard& shard = shardOf(id);
  std::shared_lock lock(shard.mu);
  auto it = shard.streams.find(id);
  if (it == shard.streams.end()) return 0;
  size_t found = 0;
  it->second.each([&](const std::weak_ptr<source::Subscriber>& weak) {
    if (auto s = weak.lock()) {
      out.push_back(std::move(s));
      ++found;
    }
  });
  return found;
}

void ClientsType::Send(const source::Subscriber& owner, const source::Record& record,
                       const Json& command) {
  std::string type = source::TypeOf(record);
  if (type == source::kBlank) return;
  std::string globalId = owner.GlobalId();
  if (record.destination) {
    bool retained = owner.Retained();
    for (const auto& ext : *record.destination)
      broker_.SendCommand(globalId, ext.index, command, retained, ext.attributes);
    return;
  }
  if (type == source::kProvider)
    broker_.SendCommand(globalId, record.index, command, owner.Retained(), record.attributes());
}

bool ClientsType::HasSubscribers(const std::string& globalId, int64_t index, uint64_t hash) const {
  Identity id{globalId, index, hash};
  const Shard& shard = shardOf(id);
  std::shared_lock lock(shard.mu);
  return shard.streams.find(id) != shard.streams.end();
}

size_t ClientsType::streams() const {
  size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.streams.size();
  }
  return n;
}

}  // namespace klv::bus
