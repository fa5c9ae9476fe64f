/*
 * Decodes a request's JSON parameters into typed fields and checks decoded values. A Decoder wraps
 * the parameters object, and its chained readers each look up a key and convert the value. On a
 * type or range mismatch a reader records the first error only. Callers therefore read every field
 * and check status() once at the end. The free validators each build a Status for a value that has
 * already been decoded.
 */
#include "device/params.hpp"

#include <cmath>

#include "platform/strings.hpp"

namespace klv::params {

// A non-object (array, string, null) is replaced by an empty object, so every later lookup finds
// nothing instead of failing.
Decoder::Decoder(const Json& params) : params_(params.is_object() ? params : Json::object()) {}

const Json* Decoder::find(std::string_view key) const {
  const Json* v = json::member(params_, key);
  // A member set to null counts as absent, so has() is false and the typed readers leave their
  // output untouched.
  return v && !v->is_null() ? v : nullptr;
}

bool Decoder::has(std::string_view key) const {
  return find(key) != nullptr;
}

void Decoder::mismatch(std::string_view key, const char* want, const Json& got) {
  // Only the first mismatch is kept; later fields still decode, but their errors are dropped.
  if (!error_) {
    error_ = "1 error(s) decoding:\n\n* '" + std::string(key) + "' expected type '" + want +
             "', got unconvertible type '" + json::goTypeName(got) + "', value: '" +
             (got.is_string() ? got.get<std::string>() : json::dump(got)) + "'";
  }
}

Decoder& Decoder::text(std::string_view key, std::string& out) {
  std::optional<std::string> v;
  text(key, v);
  // Writes only when the key was present and held a string, so the caller's default survives
  // absence or a mismatch.
  if (v) out = std::move(*v);
  return *this;
}

Decoder& Decoder::text(std::string_view key, std::optional<std::string>& out) {
  if (const Json* v = find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(key, "string", *v);
    }
  }
  return *this;
}

Decoder& Decoder::bounded(std::string_view key, uint64_t& out, uint64_t max, const char* type) {
  std::optional<int64_t> v;
  // Checked before integer() so that a non-number is reported under the unsigned type name, e.g.
  // 'uint8', rather than 'int64'.
  if (const Json* j = find(key); j && !j->is_number()) {
    mismatch(key, type, *j);
    return *this;
  }
  integer(key, v);
  if (!v) return *this;
  // Negative values and values above max are refused: with max 0xff, 300 gives "300 overflows
  // uint8" and out keeps its old value.
  if (*v < 0 || static_cast<uint64_t>(*v) > max) {
    if (!error_)
      error_ = "1 error(s) decoding:\n\n* cannot parse '" + std::string(key) + "', " +
               std::to_string(*v) + " overflows " + type;
    return *this;
  }
  out = static_cast<uint64_t>(*v);
  return *this;
}

Decoder& Decoder::integer(std::string_view key, int64_t& out) {
  std::optional<int64_t> v;
  integer(key, v);
  if (v) out = *v;
  return *this;
}

Decoder& Decoder::integer(std::string_view key, std::optional<int64_t>& out) {
  if (const Json* v = find(key)) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      // Read as int64 it would wrap to a negative number.
      if (!error_)
        error_ = "1 error(s) decoding:\n\n* cannot parse '" + std::string(key) + "', " +
                 std::to_string(v->get<uint64_t>()) + " overflows int64";
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_float()) {
      // A float is cut toward zero: 3.9 gives 3, and -3.9 gives -3.
      double d = std::trunc(v->get<double>());
      // The half-open bounds keep the cast within int64; anything outside them, infinities
      // included, is a type mismatch, and NaN fails both comparisons.
      if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        out = static_cast<int64_t>(d);
      } else {
        mismatch(key, "int64", *v);
      }
    } else {
      mismatch(key, "int64", *v);
    }
  }
  return *this;
}

Decoder& Decoder::flag(std::string_view key, bool& out) {
  std::optional<bool> v;
  flag(key, v);
  if (v) out = *v;
  return *this;
}

Decoder& Decoder::flag(std::string_view key, std::optional<bool>& out) {
  if (const Json* v = find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(key, "bool", *v);
    }
  }
  return *this;
}

Decoder& Decoder::raw(std::string_view key, Json& out) {
  // Unlike the typed readers, this skips find(): an explicit null comes back as null, the same as
  // an absent key.
  const Json* v = json::member(params_, key);
  out = v ? *v : Json();
  return *this;
}

// An empty Status means success; otherwise it carries the single recorded error.
Status Decoder::status() const {
  if (error_) return Error(*error_);
  return {};
}

Status required(std::string_view field, const std::string& value) {
  if (value.empty())
    return Error("Key: '" + std::string(field) + "' Error:Field validation for '" +
                 std::string(field) + "' failed on the 'required' tag");
  return {};
}

Status httpUrl(std::string_view field, const std::string& value) {
  std::string lower = strings::lower(value);
  bool scheme = strings::startsWith(lower, "http://") || strings::startsWith(lower, "https://");
  size_t hostStart = lower.find("://");
  bool host =
      hostStart != std::string::npos && hostStart + 3 < lower.size() && lower[hostStart + 3] != '/';
  if (!scheme || !host)
    return Error("Key: '" + std::string(field) + "' Error:Field validation for '" +
                 std::string(field) + "' failed on the 'url' tag");
  return {};
}

// Zero is reported as a 'required' failure, just as required() reports an empty string.
Status nonZero(std::string_view field, int64_t value) {
  if (value == 0)
    return Error("Key: '" + std::string(field) + "' Error:Field validation for '" +
                 std::string(field) + "' failed on the 'required' tag");
  return {};
}

}  // namespace klv::params
