#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace klv::transform {

using Table = std::vector<std::vector<double>>;

// The stored form of a transform: raw text to integer and back.
struct Record {
  int64_t shift = 0;
  double coeff = 0;
  std::optional<std::string> file;
  std::optional<Table> table;
  // Pairs [text, number]; kept as read so that a malformed list can be reported, not lost.
  std::optional<Json> replace;

  Json toJson() const;
  static Result<Record> fromJson(const Json& j);
};

}  // namespace klv::transform
