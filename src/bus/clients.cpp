#include "bus/clients.hpp"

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

void ClientsType::Subscribe(const std::shared_ptr<source::Subscriber>& owner,
                            const source::Record& record) {
  std::string type = source::TypeOf(record);
  if (type == source::kBlank) return;
  Identity id{owner->GlobalId(), record.index, source::HashOf(record)};
  std::unique_lock lock(mu_);
  auto it = table_.find(id);
  bool provider = type == source::kProvider;
  source::AttributeList attributes = record.attributes();
  if (it == table_.end() && provider) {
    if (auto st = broker_.Subscribe(id.globalId, record.index, attributes); !st) {
      owner->Log().warn("Subscribe error", {{"error", st.message()}});
      return;
    }
  }
  if (it == table_.end()) it = table_.emplace(std::move(id), std::map<std::string, Entry>{}).first;
  it->second[owner->Id()] = Entry{owner, std::move(attributes), provider};
  generation_.fetch_add(1, std::memory_order_release);
}

void ClientsType::UnSubscribe(const source::Subscriber& owner, const source::Record& record) {
  std::string type = source::TypeOf(record);
  if (type == source::kBlank) return;
  Identity id{owner.GlobalId(), record.index, source::HashOf(record)};
  std::unique_lock lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return;
  it->second.erase(owner.Id());
  generation_.fetch_add(1, std::memory_order_release);
  if (!it->second.empty()) return;
  table_.erase(it);
  if (type == source::kProvider) broker_.UnSubscribe(id.globalId, record.index, record.attributes());
}

void ClientsType::ReSubscribe(const std::string& globalId, int64_t index) {
  std::shared_lock lock(mu_);
  for (const auto& [id, sources] : table_) {
    if (id.globalId != globalId || id.index != index || sources.empty()) continue;
    const Entry& any = sources.begin()->second;
    if (!any.provider) continue;
    if (auto st = broker_.Subscribe(globalId, index, any.attributes); !st)
      log_.warn("ReSubscribe error", {{"error", st.message()}});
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
  std::shared_lock lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return 0;
  size_t found = 0;
  for (const auto& [key, entry] : it->second) {
    if (auto s = entry.owner.lock()) {
      out.push_back(std::move(s));
      ++found;
    }
  }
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
  std::shared_lock lock(mu_);
  return table_.find(id) != table_.end();
}

size_t ClientsType::streams() const {
  std::shared_lock lock(mu_);
  return table_.size();
}

}  // namespace klv::bus
