#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/json.hpp"

namespace klv::alarm {

// Rows of numbers kept in one block: the row count, the row lengths two to a word, then the
// numbers. One allocation for a whole table.
class Levels {
 public:
  Levels() = default;
  explicit Levels(const std::vector<std::vector<int64_t>>& rows);
  Levels(const Levels& o);
  Levels(Levels&&) noexcept = default;
  Levels& operator=(const Levels& o);
  Levels& operator=(Levels&&) noexcept = default;

  size_t rows() const { return data_ ? static_cast<size_t>(data_[0]) : 0; }
  size_t rowSize(size_t row) const;
  int64_t at(size_t row, size_t column) const { return data_[offset(row) + column]; }
  std::vector<std::vector<int64_t>> toRows() const;
  bool operator==(const Levels& o) const { return toRows() == o.toRows(); }

 private:
  size_t offset(size_t row) const;
  size_t words() const;

  std::unique_ptr<int64_t[]> data_;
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
