#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/value.hpp"
#include "platform/json.hpp"

namespace klv::model {
class Runtime;
}
namespace klv::equipment {
class Algorithm;
}

namespace klv::manager {

// One algorithm an equipment can run.
struct Entry {
  std::string name;
  std::string description;
  bool provider = false;
  // Creates the algorithm object; empty for a plain container or an algorithm not available.
  std::function<std::unique_ptr<equipment::Algorithm>(model::Runtime&)> create;
  // The addressing attributes of a provider, shown in the provider list; none yet: null there.
  std::optional<types::Attributes> attributes;
};

// An entry as clients see it in the type list.
struct EqType {
  std::string algorithm;
  std::string description;
  bool provider = false;

  Json toJson() const;
};

// The algorithms by name, filled once from one explicit table.
class Registry {
 public:
  explicit Registry(std::vector<Entry> entries);

  const Entry* Find(const std::string& name) const;
  // Sorted by algorithm name in byte order.
  std::vector<EqType> List() const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace klv::manager
