#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "model/automation_record.hpp"
#include "platform/json.hpp"

namespace klv::target {

struct Limits {
  std::optional<int64_t> stepMin;
  std::optional<int64_t> stepMax;
  std::optional<int64_t> valueMin;
  std::optional<int64_t> valueMax;
  std::optional<int64_t> defaultValue;

  Json toJson() const;
};

// The stored form of a target set-point (the flows are written beside it as `automation`).
struct Record {
  int64_t value = 0;
  std::string formula;
  Limits vars;

  // The target keys only.
  Json toJson() const;
  static Result<Record> fromJson(const Json& j);
};

}  // namespace klv::target
