#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::strings {

std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string_view trim(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// Decimal integer with an optional sign and nothing else around it.
std::optional<int64_t> parseInt(std::string_view s);
// Decimal digits only (no sign), as a file number such as "0007".
std::optional<uint64_t> parseUnsigned(std::string_view s);

// A decimal number with an optional sign ("+5", "-2.5e3", "inf") and nothing else around it.
std::optional<double> parseFloat(std::string_view s);
// "%.Nf": fixed point with `decimals` digits; values that are not finite print as "+Inf", "-Inf"
// and "NaN", as the peers of this service print them.
std::string formatFixed(double v, int decimals);

// Outside text as it may appear in a log line: at most `keep` bytes (never cutting a UTF-8
// sequence), followed by the whole length when it was cut.
std::string clip(std::string_view text, size_t keep = 256);

// "%04d": at least four digits, zero padded.
std::string pad4(int64_t n);

}  // namespace klv::strings
