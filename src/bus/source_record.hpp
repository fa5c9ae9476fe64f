#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/small_lock.hpp"

namespace klv::source {

// Five optional address attributes; absent and empty hash alike.
using AttributeList = std::array<std::optional<std::string>, 5>;

// The attributes that are set, in one string: for each, its slot, its length and its bytes. A
// register address and kind ("1", "holding") fit in the string itself, with no allocation, which
// matters for records kept by the ten thousand.
class CompactAttributes {
 public:
  CompactAttributes() = default;
  explicit CompactAttributes(const AttributeList& list) { set(list); }
  AttributeList list() const;
  std::optional<std::string_view> get(size_t slot) const;
  void set(const AttributeList& list);
  bool operator==(const CompactAttributes& o) const = default;

 private:
  std::string data_;
};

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
  // Where commands go instead (rare); present even when empty.
  Box<std::vector<Ext>> destination;

  AttributeList attributes() const { return attributes_.list(); }
  std::optional<std::string_view> attribute(size_t slot) const { return attributes_.get(slot); }
  void setAttributes(const AttributeList& list) { attributes_.set(list); }

  Json toJson() const;
  static Result<Record> fromJson(const Json& j);

 private:
  CompactAttributes attributes_;
};

Result<AttributeList> readAttributes(const Json& object, std::string_view context);
void writeAttributes(Json& object, const AttributeList& attributes);

}  // namespace klv::source

namespace klv::common {

// FNV-1a 64 of "type&index&a0#a1#a2#a3#a4".
uint64_t Hash(std::string_view type, int64_t index, const source::AttributeList& attributes);

}  // namespace klv::common
