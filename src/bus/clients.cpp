/*
 * Keeps, for each stream identity (the subscriber's device id, source index and source hash), the
 * set of subscribers that want it, split across shards that each have their own shared mutex.
 * Subscribe and UnSubscribe change a stream's subscriber list under the shard's exclusive lock and
 * bump the generation counter. They then call settle, which makes the broker's subscription match
 * whether anyone still wants a provider stream, and releases the lock around each broker call.
 * Find and HasSubscribers read under a shared lock and return only subscribers that are still
 * alive. Send does not touch the table and forwards commands straight to the broker.
 */
#include "bus/clients.hpp"

#include <algorithm>
#include <mutex>

#include "platform/strings.hpp"

namespace klv::bus {

// Mixes the device id's string hash, then the stream hash, then the index into one value; each
// step folds in shifted copies of the running value, so the same fields in another order give a
// different result.
size_t ClientsType::IdentityHash::operator()(const Identity& i) const {
  size_t h = std::hash<std::string>()(i.globalId);
  h ^= i.hash + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(i.index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// A shard count of zero is raised to one, so shardOf never takes a remainder by zero.
ClientsType::ClientsType(Broker& broker, Logger log, size_t shards)
    : broker_(broker), log_(std::move(log)), shards_(shards == 0 ? 1 : shards) {}

// An id that is already present only has its weak pointer replaced, so a repeated Subscribe by the
// same subscriber adds no duplicate. Otherwise the inline slot is filled first, and the overflow
// list is allocated only for a second distinct id. An empty id in the inline slot marks it as
// free.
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

// Removing the inline entry moves the last overflow entry into its place. For example, with first
// "a" and more ["b","c"], removing "a" leaves first "c" and more ["b"], so the inline slot stays
// filled while any subscriber remains. An absent id changes nothing.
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

// For example, with 16 shards, hash 0x23 and index 1 give 0x22 % 16 = 2.
ClientsType::Shard& ClientsType::shardOf(const Identity& id) const {
  // The stream hash is already well mixed; no need to hash the device name again.
  return shards_[(id.hash ^ static_cast<uint64_t>(id.index)) % shards_.size()];
}

void ClientsType::Subscribe(const std::shared_ptr<source::Subscriber>& owner,
                            const source::Record& record) {
  std::string type = source::TypeOf(record);
  // A blank record is ignored, so it never creates a stream.
  if (type == source::kBlank) return;
  Identity id{owner->GlobalId(), record.index, source::HashOf(record)};
  Shard& shard = shardOf(id);
  std::unique_lock lock(shard.mu);
  auto it = shard.streams.find(id);
  // A new stream takes its address and provider flag from the first record that reaches it; later
  // subscribers with the same identity reuse them.
  if (it == shard.streams.end()) {
    Stream stream;
    stream.address = source::CompactAttributes(record.attributes());
    stream.provider = type == source::kProvider;
    it = shard.streams.emplace(id, std::move(stream)).first;
  }
  it->second.put(owner->Id(), owner);
  // The counter is bumped before settle, so readers that cached a HasSubscribers answer see a
  // change even if settle later erases the stream.
  generation_.fetch_add(1, std::memory_order_release);
  settle(shard, id, lock);
}

void ClientsType::UnSubscribe(const source::Subscriber& owner, const source::Record& record) {
  std::string type = source::TypeOf(record);
  if (type == source::kBlank) return;
  Identity id{owner.GlobalId(), record.index, source::HashOf(record)};
  Shard& shard = shardOf(id);
  std::unique_lock lock(shard.mu);
  auto it = shard.streams.find(id);
  // An unknown stream has nothing to remove, so the generation is left as it was.
  if (it == shard.streams.end()) return;
  it->second.remove(owner.Id());
  generation_.fetch_add(1, std::memory_order_release);
  settle(shard, id, lock);
}

void ClientsType::settle(Shard& shard, const Identity& id,
                         std::unique_lock<std::shared_mutex>& lock) {
  // The loop is needed because subscribers may change while the lock is dropped for a broker call;
  // each pass works out again what the provider side should be, until nothing is left to do.
  for (;;) {
    auto it = shard.streams.find(id);
    if (it == shard.streams.end()) return;
    Stream& stream = it->second;
    if (stream.applying) return;  // that thread looks again when it is back
    const bool wanted = !stream.empty();
    // Subscribe when a provider stream has subscribers and is either not yet held or flagged for
    // renewal; unsubscribe when it is held but nobody wants it.
    const bool subscribe = stream.provider && wanted && (!stream.subscribed || stream.renew);
    const bool unsubscribe = stream.provider && !wanted && stream.subscribed;
    if (!subscribe && !unsubscribe) {
      stream.renew = false;
      // This is the only place a stream with no subscribers is erased, and it is never reached
      // while another thread is applying.
      if (!wanted) shard.streams.erase(it);
      return;
    }
    const bool first = !stream.subscribed;
    // Setting applying before unlocking makes any other settle for this stream return at once, so
    // broker calls for one stream never overlap; the address is copied out so it can be used
    // without the lock.
    stream.applying = true;
    stream.renew = false;
    const source::AttributeList address = stream.address.list();
    lock.unlock();
    Status st;
    if (subscribe) {
      st = broker_.Subscribe(id.globalId, id.index, address);
    } else {
      broker_.UnSubscribe(id.globalId, id.index, address);
    }
    lock.lock();
    // The entry must still exist, because erasure skips streams marked applying.
    Stream& now = shard.streams.find(id)->second;  // kept while applying
    now.applying = false;
    // subscribed records the direction of the last call even when that call failed.
    now.subscribed = subscribe;
    // On success, loop to pick up any change made while the lock was released.
    if (st) continue;
    // A failed renewal keeps the stream and its subscribers and is only logged; the next pass then
    // finds nothing to do unless renew was set again in the meantime.
    if (!first) {
      log_.warn("ReSubscribe error", {{"error", st.message()}});
      continue;
    }
    // Refused: the stream's subscribers are not kept, and each hears why.
    std::vector<std::shared_ptr<source::Subscriber>> refused;
    now.each([&](const std::weak_ptr<source::Subscriber>& weak) {
      if (auto s = weak.lock()) refused.push_back(std::move(s));
    });
    // The stream is erased and the generation bumped under the lock. Each subscriber then logs the
    // refusal with the lock released, and the lock is taken again because the caller's unique_lock
    // expects to own it.
    shard.streams.erase(id);
    generation_.fetch_add(1, std::memory_order_release);
    lock.unlock();
    for (const auto& s : refused) s->Log().warn("Subscribe error", {{"error", st.message()}});
    lock.lock();
    return;
  }
}

// Every shard is visited because only part of the identity is known here. Matching provider
// streams are marked first and settled afterwards, because settle may erase entries and drop the
// lock during iteration.
void ClientsType::ReSubscribe(const std::string& globalId, int64_t index) {
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mu);
    std::vector<Identity> renewed;
    for (auto& [id, stream] : shard.streams) {
      if (id.globalId != globalId || id.index != index || !stream.provider) continue;
      stream.renew = true;
      renewed.push_back(id);
    }
    for (const auto& id : renewed) settle(shard, id, lock);
  }
}

std::vector<std::shared_ptr<source::Subscriber>> ClientsType::Find(const Message& message) const {
  std::vector<std::shared_ptr<source::Subscriber>> out;
  Find(message, out);
  return out;
}

// Appends to out rather than clearing it, so a worker can reuse one vector; expired weak pointers
// are skipped and not counted.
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
  // A record with a destination list sends the command to each listed index with that entry's own
  // attributes. Otherwise only provider records send, to their own index and attributes, and other
  // types send nothing.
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
  auto it = shard.streams.find(id);
  // A stream that exists but has no subscribers answers false.
  return it != shard.streams.end() && !it->second.empty();
}

// Locks each shard in turn, so the total is not a single snapshot across shards.
size_t ClientsType::streams() const {
  size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.streams.size();
  }
  return n;
}

}  // namespace klv::bus
