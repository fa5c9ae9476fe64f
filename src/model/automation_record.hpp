#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace klv::automation {

struct Step {
  std::string op;
  Json arg;

  Json toJson() const;
};

// The stored form of an automation flow.
struct Record {
  std::optional<std::vector<Step>> flow;
  uint64_t flowNum = 0;
  bool execute = false;
  int64_t timing = 0;

  Json toJson() const;
  static Result<Record> fromJson(const Json& j);
};

}  // namespace klv::automation
