/*
 * Small text helpers shared across the program: ASCII case folding and comparison, trimming,
 * splitting and replacing, strict number parsing, and formatting for log lines and padded numbers.
 * Every byte goes to the ctype functions cast to unsigned char, because a negative char there is
 * undefined behaviour. The parsers accept a string only when all of it is consumed, so surrounding
 * spaces or trailing text give nullopt rather than a partial value.
 */
#include "platform/strings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace klv::strings {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Unequal lengths fail before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// The result is a view into `s`, so the caller's text must outlive it; an all-space input gives an
// empty view.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Every separator ends a field, so empty fields are kept: "a,,b" gives {"a", "", "b"}, "a,"
  // gives {"a", ""}, and "" gives {""}.
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and never end the loop.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps it from being scanned again, so replacing "a" with
    // "aa" in "aa" gives "aaaa" and stops.
    pos += to.size();
  }
  return s;
}

namespace {

// A number with an optional leading "+" (from_chars takes only "-") and nothing around it.
template <class T>
std::optional<T> parseSigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would reach from_chars as "-5" and parse.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A partial parse such as "12x" stops `ptr` short of the end, and a value out of range sets
  // `ec`; both give nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> parseInt(std::string_view s) {
  return parseSigned<int64_t>(s);
}

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  // Only a leading digit is allowed, so "+7", "-7" and " 7" are refused, while "0007" gives 7.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  return parseSigned<double>(s);
}

std::string formatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  // snprintf would print these as "inf" or "nan", which is not the spelling wanted here.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 digits
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string clip(std::string_view text, size_t keep) {
  if (text.size() <= keep) return std::string(text);
  // With keep = 3 and a two-byte character in bytes 2 and 3, byte 3 is a continuation, so `end`
  // becomes 2 and only "ab" is kept before the length note.
  size_t end = keep;
  // Back to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string pad4(int64_t n) {
  // The magnitude as unsigned: negating the least int64 would overflow.
  uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  // Go's %04d pads negative numbers after the sign to a total width of four.
  size_t width = n < 0 ? 3 : 4;
  // For -7 the digits "7" become "007" and then "-007"; for 12345 nothing is added.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return n < 0 ? "-" + digits : digits;
}

}  // namespace klv::strings
