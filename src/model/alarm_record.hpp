#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/json.hpp"

namespace klv::alarm {

// Rows of numbers kept in one flat array: one allocation for a whole table.
class Levels {
 public:
  Levels() = default;
  explicit Levels(const std::vector<std::vector<int64_t>>& rows);

  size_t rows() const { return lengths_.size(); }
  size_t rowSize(size_t row) const { return lengths_[row]; }
  int64_t at(size_t row, size_t column) const { return values_[offsets(row) + column]; }
  std::vector<std::vector<int64_t>> toRows() const;
  bool operator==(const Levels& o) const = default;

 private:
  size_t offsets(size_t row) const;

  std::vector<int64_t> values_;
  std::vector<uint32_t> lengths_;
};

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
