#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace klv::params {

// Reads the members of a request's parameters into typed fields: keys without regard to case,
// unknown keys ignored, absent or null members left empty, a JSON number accepted for an integer
// (the fraction cut off); any other mismatch is an error that names the field.
class Decoder {
 public:
  explicit Decoder(const Json& params);

  Decoder& text(std::string_view key, std::string& out);
  Decoder& text(std::string_view key, std::optional<std::string>& out);
  Decoder& integer(std::string_view key, int64_t& out);
  Decoder& integer(std::string_view key, std::optional<int64_t>& out);
  // An unsigned integer of at most `max` (named `type` in the error, e.g. "uint8").
  Decoder& bounded(std::string_view key, uint64_t& out, uint64_t max, const char* type);
  Decoder& flag(std::string_view key, bool& out);
  Decoder& flag(std::string_view key, std::optional<bool>& out);
  // Any value as it is (absent: null).
  Decoder& raw(std::string_view key, Json& out);

  bool has(std::string_view key) const;
  Status status() const;

 private:
  const Json* find(std::string_view key) const;
  void mismatch(std::string_view key, const char* want, const Json& got);

  Json params_;
  std::optional<std::string> error_;
};

// Validations of decoded fields; the texts name the field and the rule.
Status required(std::string_view field, const std::string& value);
Status httpUrl(std::string_view field, const std::string& value);
Status nonZero(std::string_view field, int64_t value);

}  // namespace klv::params
