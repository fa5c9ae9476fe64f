#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace klv::source {

// Five optional address attributes; absent and empty hash alike.
using AttributeList = std::array<std::optional<std::string>, 5>;

// A destination of commands in place of the source's own address.
struct Ext {
  int64_t index = 0;
  AttributeList attributes;

  Json toJson() const;
};

// Where a parameter's values come from and its commands go: the stored form.
class Record {
 public:
  std::string type;
  int64_t index = 0;
  std::optional<std::vector<Ext>> destination;

  AttributeList attributes() const;
  const std::string* attribute(size_t slot) const;
  void setAttributes(const AttributeList& list);

  Json toJson() const;
  static Result<Record> fromJson(const Json& j);

 private:
  // Only the attributes that are set (usually two of five), each with its slot.
  std::vector<std::pair<uint8_t, std::string>> attributes_;
};

Result<AttributeList> readAttributes(const Json& object, std::string_view context);
void writeAttributes(Json& object, const AttributeList& attributes);

}  // namespace klv::source

namespace klv::common {

// FNV-1a 64 of "type&index&a0#a1#a2#a3#a4".
uint64_t Hash(std::string_view type, int64_t index, const source::AttributeList& attributes);

}  // namespace klv::common
