#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace klv {

// JSON values keep their members in the order they were read or inserted.
using Json = nlohmann::ordered_json;

namespace json {

// Deepest nesting the parser accepts; deeper input is refused rather than recursed into.
inline constexpr int kMaxDepth = 512;

Result<Json> parse(std::string_view text);
// The same, refusing before it builds anything a document whose tree would take more than
// `maxTreeBytes` of memory (a tree takes many times the size of its text).
Result<Json> parse(std::string_view text, size_t maxTreeBytes);

// Whether the text nests arrays and objects deeper than kMaxDepth (parse refuses it).
bool nestingTooDeep(std::string_view text);
// About what the tree of a document takes in memory, from its text alone (an upper estimate for
// well-formed text).
size_t treeBytes(std::string_view text);

// Compact text. Numbers are written the way the stored files and peers expect: integers as
// they are, other numbers in their shortest form without a needless fraction (5, 21.7, 1e-7,
// 1e+21).
std::string dump(const Json& value);
// The same text, appended to `out`.
void dumpTo(const Json& value, std::string& out);
// A string as a JSON string literal, appended to `out` (invalid UTF-8 becomes U+FFFD).
void appendString(std::string_view text, std::string& out);

// A double as a JSON number: plain decimal unless |v| < 1e-6 or |v| >= 1e21.
std::string formatNumber(double v);
// The general format: shortest text that reads back as the same double, in scientific form
// (1.234567e+06, 1e-05) when the decimal exponent is below -4 or at least 6.
std::string formatG(double v);

// Type name for error texts.
std::string typeName(const Json& v);
// The type of a decoded JSON value as peers' error texts name it ("float64", "[]interface {}",
// "map[string]interface {}", "<nil>").
std::string goTypeName(const Json& v);

// The member `key` of an object: an exact match first, then one without regard to case.
const Json* member(const Json& object, std::string_view key);

// Reads members of one object into typed fields and keeps the first type error. Absent and null
// members leave the target unchanged unless the reader says otherwise.
class Reader {
 public:
  Reader(const Json& object, std::string context);

  const Json* find(std::string_view key) const { return member(object_, key); }
  bool has(std::string_view key) const;  // present and not null

  void read(std::string_view key, std::string& out);
  void read(std::string_view key, bool& out);
  void read(std::string_view key, int64_t& out);
  void read(std::string_view key, uint64_t& out);
  void read(std::string_view key, double& out);
  // Text or null (null and absent give nullopt).
  void read(std::string_view key, std::optional<std::string>& out);
  void read(std::string_view key, std::optional<int64_t>& out);
  // Any value kept as read (absent gives null).
  void readRaw(std::string_view key, Json& out);

  void fail(std::string message);
  bool ok() const { return !error_; }
  Status status() const { return error_ ? Status(Error(*error_)) : Status(); }

 private:
  void typeError(std::string_view key, const Json& v, std::string_view want);

  const Json& object_;
  std::string context_;
  std::optional<std::string> error_;
};

// Integer value of a JSON number that holds one (an integral double counts); nullopt otherwise.
std::optional<int64_t> asInt64(const Json& v);
std::optional<double> asDouble(const Json& v);

}  // namespace json
}  // namespace klv
