#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace klv::hooks {

// One value range with its request.
struct Item {
  int64_t min = 0;
  int64_t max = 0;
  uint64_t delay = 0;
  std::string request;

  Json toJson() const;
};

// The stored form of a hook table.
struct Record {
  int64_t delta = 0;
  std::optional<std::vector<Item>> table;

  Json toJson() const;
  static Result<Record> fromJson(const Json& j);
};

}  // namespace klv::hooks
