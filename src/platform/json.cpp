/*
 * Parses, writes and reads JSON around the library's Json type. Parsing first scans the text
 * without building anything: nestingTooDeep bounds the depth and treeBytes estimates the tree's
 * memory, so an oversized document is refused before the library allocates. Writing goes through
 * dumpTo, which emits compact text and formats doubles with their shortest round-trip digits
 * through formatNumber. Reader pulls typed fields out of one object, leaves a field untouched when
 * it is missing or null, and keeps only the first error it meets.
 */
#include "platform/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/strings.hpp"

namespace klv::json {

namespace {

template <typename Integer>
void appendInteger(Integer v, std::string& out) {
  // 24 characters hold any 64-bit integer, at most 20 digits and a sign, so to_chars cannot run
  // short.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Shortest round-trip digits and decimal exponent of a finite non-zero double:
// v = 0.d1d2d3... x 10^(exp+1), that is d1.d2d3... x 10^exp.
void shortest(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  exp10 = std::stoi(std::string(s.substr(e + 1)));
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Places the decimal point exp10 + 1 digits in: "12345" with 3 gives "1234.5", "15" with 4 gives
// "15000", and "1" with -3 gives "0.001".
std::string fixedForm(bool negative, const std::string& digits, int exp10) {
  std::string out;
  if (negative) out.push_back('-');
  int n = static_cast<int>(digits.size());
  if (exp10 < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits);
  } else if (exp10 + 1 >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(exp10 + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp10 + 1));
  }
  return out;
}

// Digits "1" with -7 give "1e-7"; with twoDigitExp, "15" with 6 gives "1.5e+06".
std::string expForm(bool negative, const std::string& digits, int exp10, bool twoDigitExp) {
  std::string out;
  if (negative) out.push_back('-');
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  int a = std::abs(exp10);
  if (twoDigitExp && a < 10) out.push_back('0');
  out.append(std::to_string(a));
  return out;
}

}  // namespace

// Counts brackets outside strings, skipping escaped characters, and stops at the first bracket
// that goes past kMaxDepth. It checks depth only: malformed text is left to the parser.
bool nestingTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// An estimate from the text alone, without parsing. For {"a":1}: 16 for the root, 96 for the
// brace, 64 for the string and 1 for its character, 96 for the colon, a total of 273.
size_t treeBytes(std::string_view text) {
  // Every value is a 16-byte node, and a slot of it in its array (a member of an object: a slot
  // of 48 bytes with its name); containers and strings allocate on their own (with the
  // allocator's own bytes); vectors grow by doubling, so a slot may be there twice.
  constexpr size_t kNode = 16, kMember = 48, kSlot = 2 * kNode, kAlloc = 64, kString = 64;
  size_t bytes = kNode;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      } else {
        ++bytes;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        bytes += kString;
        break;
      case '[':
      case '{':
        bytes += kAlloc + kSlot;
        break;
      case ',':
        bytes += kSlot;
        break;
      case ':':
        bytes += 2 * kMember;
        break;
      default:
        break;
    }
  }
  return bytes;
}

// Library errors come back as an Error carrying the exception's message, never as a throw.
Result<Json> parse(std::string_view text) {
  // Refuse nesting deeper than kMaxDepth before building anything.
  if (nestingTooDeep(text)) return Error("json: nesting too deep");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

Result<Json> parse(std::string_view text, size_t maxTreeBytes) {
  // Sizes in the message are whole megabytes rounded down, so a limit under 1 MB reads as 0 MB.
  if (size_t tree = treeBytes(text); tree > maxTreeBytes)
    return Error("json: document too large (" + std::to_string(text.size()) +
                 " bytes of text would take about " + std::to_string(tree >> 20) +
                 " MB as a tree, more than " + std::to_string(maxTreeBytes >> 20) + " MB)");
  return parse(text);
}

std::string dump(const Json& value) {
  std::string out;
  dumpTo(value, out);
  return out;
}

void appendString(std::string_view text, std::string& out) {
  // Printable ASCII without quote or backslash goes as it is; anything else takes the library's
  // escaping (control characters, UTF-8 checks).
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    // Indent -1 keeps the text on one line, false leaves non-ASCII characters unescaped, and
    // replace turns invalid UTF-8 into the replacement character instead of throwing.
    out.append(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

// Compact output with no spaces; members come in the library's iteration order. Doubles go through
// formatNumber, so NaN and infinities become null, as do binary and discarded values.
void dumpTo(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      appendInteger(v.get<int64_t>(), out);
      return;
    case Json::value_t::number_unsigned:
      appendInteger(v.get<uint64_t>(), out);
      return;
    case Json::value_t::number_float:
      out.append(formatNumber(v.get<double>()));
      return;
    case Json::value_t::string:
      appendString(v.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::binary:
      out.append("null");
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        dumpTo(e, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendString(it.key(), out);
        out.push_back(':');
        dumpTo(it.value(), out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string formatNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  // Zero keeps its sign: negative zero is written "-0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  shortest(v, digits, exp10);
  double a = std::fabs(v);
  // Between 1e-6 and 1e21 the plain form is used: 123.0 gives "123"; 1e21 gives "1e+21" and 5e-7
  // gives "5e-7".
  if (a < 1e-6 || a >= 1e21) {
    // Exponent without a needless leading zero: 1e-7, 1e+21.
    return expForm(v < 0, digits, exp10, false);
  }
  return fixedForm(v < 0, digits, exp10);
}

// Like printf's %g switching rule but with shortest digits, not six: 1234567 (exp10 6) gives
// "1.234567e+06", while 0.0001 (exp10 -4) stays "0.0001". NaN and infinities get names instead of
// null.
std::string formatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  shortest(v, digits, exp10);
  if (exp10 < -4 || exp10 >= 6) return expForm(v < 0, digits, exp10, true);
  return fixedForm(v < 0, digits, exp10);
}

// Every number reports "float64"; null and any other type report "<nil>".
std::string goTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Reached by binary and discarded values.
    default:
      return "value";
  }
}

// The exact key wins; otherwise the first key that matches without regard to case, in iteration
// order. Anything but an object gives nullptr.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (strings::iequals(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::optional<int64_t> asInt64(const Json& v) {
  // The unsigned check is needed because the library counts unsigned values as integers too; one
  // above INT64_MAX does not fit.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Only whole floats inside the int64 range pass: 3.0 gives 3, while 3.5, NaN and infinities
    // give nullopt.
    if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> asDouble(const Json& v) {
  // Integers convert too; one beyond 2^53 may lose precision.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

Reader::Reader(const Json& object, std::string context)
    : object_(object), context_(std::move(context)) {}

// A key holding null counts as absent.
bool Reader::has(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && !v->is_null();
}

// Only the first error is kept; later ones are dropped, so it names the first bad field.
void Reader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void Reader::typeError(std::string_view key, const Json& v, std::string_view want) {
  // For a string in field "port" of context "Config", wanted as int64: "json: cannot unmarshal
  // string into field Config.port of type int64".
  fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", typeName(v), context_,
                   key, want));
}

void Reader::read(std::string_view key, std::string& out) {
  const Json* v = find(key);
  // Missing or null leaves out unchanged, so a default set by the caller stays; a wrong type
  // records an error and also leaves it unchanged.
  if (!v || v->is_null()) return;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
}

void Reader::read(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
}

void Reader::read(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  auto i = asInt64(*v);
  if (!i) return typeError(key, *v, "int64");
  out = *i;
}

void Reader::read(std::string_view key, uint64_t& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  // Unsigned values are taken as they are, so ones above INT64_MAX are accepted; other numbers go
  // through asInt64, where 2.0 gives 2 and -1 is an error.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return;
  }
  auto i = asInt64(*v);
  if (!i || *i < 0) return typeError(key, *v, "uint");
  out = static_cast<uint64_t>(*i);
}

void Reader::read(std::string_view key, double& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_number()) return typeError(key, *v, "float64");
  out = v->get<double>();
}

void Reader::read(std::string_view key, std::optional<std::string>& out) {
  const Json* v = find(key);
  // Unlike the plain overloads, a missing or null field clears the optional.
  if (!v || v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
}

void Reader::read(std::string_view key, std::optional<int64_t>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) {
    out.reset();
    return;
  }
  auto i = asInt64(*v);
  if (!i) return typeError(key, *v, "int64");
  out = *i;
}

// Copies the value with no type check, or a null Json when the key is missing; it never records an
// error.
void Reader::readRaw(std::string_view key, Json& out) {
  const Json* v = find(key);
  out = v ? *v : Json();
}

}  // namespace klv::json
