/*
 * Looks up and lists the algorithm table given at construction.
 */
#include "model/manager.hpp"

#include <algorithm>

namespace klv::manager {

Json EqType::toJson() const {
  Json j = Json::object();
  j["algorithm"] = algorithm;
  j["description"] = description;
  j["provider"] = provider;
  return j;
}

Registry::Registry(std::vector<Entry> entries) : entries_(std::move(entries)) {}

// A linear scan; when names repeat, the first entry wins.
const Entry* Registry::Find(const std::string& name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<EqType> Registry::List() const {
  std::vector<EqType> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(EqType{e.name, e.description, e.provider});
  // The sort is not stable, so entries that share a name may come out in any order.
  std::sort(out.begin(), out.end(),
            [](const EqType& a, const EqType& b) { return a.algorithm < b.algorithm; });
  return out;
}

}  // namespace klv::manager
