#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/json.hpp"

namespace klv::alarm {

using Levels = std::vector<std::vector<int64_t>>;

// The stored form of an alarm object: thresholds and change settings.
struct Record {
  bool active = false;
  int64_t resetDelay = 0;
  int64_t delta = 0;
  // nullopt is written as null, as a list never set.
  std::optional<Levels> levels;

  Json toJson() const;
  static Result<Record> fromJson(const Json& j);
};

}  // namespace klv::alarm
