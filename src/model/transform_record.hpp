#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace klv::transform {

using Table = std::vector<std::vector<double>>;

// The stored form of a transform: raw text to integer and back.
class Record {
 public:
  int64_t shift = 0;
  double coeff = 0;

  const std::optional<std::string>& file() const;
  const std::optional<Table>& table() const;
  // Pairs [text, number]; kept as read so that a malformed list can be reported, not lost.
  const std::optional<Json>& replace() const;
  void setFile(std::optional<std::string> v);
  void setTable(std::optional<Table> v);
  void setReplace(std::optional<Json> v);

  Json toJson() const;
  static Result<Record> fromJson(const Json& j);

 private:
  // Tables and lists are rare: most transforms are a coefficient and a shift, and stay small.
  struct Extra {
    std::optional<std::string> file;
    std::optional<Table> table;
    std::optional<Json> replace;
  };
  Extra& extra();

  std::shared_ptr<const Extra> extra_;
};

}  // namespace klv::transform
