/*
 * Turns the server's text answers into Rows and reads typed values out of their cells.
 * decodeTabSeparated cuts the body into lines, takes the first two as column names and types, and
 * unescapes every field, so that a bare \N becomes a NULL cell. The Rows accessors all go through
 * cell() for the bounds check, then parse the stored text as a number or a time only when asked. A
 * time is first read as if it were UTC by parseTime and daysFromCivil, then moved to a real
 * instant by wallClockToEpoch in the zone from columnZone: the zone the column type names, else
 * serverZone. epochToWallClock is the reverse step.
 */
#include "clickhouse/rows.hpp"

#include <cctz/civil_time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/time_zone.hpp"

namespace klv::clickhouse {

namespace {

Error malformed(const std::string& what) {
  return Error("clickhouse: malformed answer: " + what);
}

// One field of a line, unescaped; `null` when it is \N.
bool unescapeField(std::string_view field, std::optional<std::string>& out) {
  // Only a whole field of exactly backslash-N is NULL. An escaped backslash followed by N is
  // different: it unescapes to the two-character text "\N" and stays a non-NULL cell.
  if (field == "\\N") {
    out.reset();
    return true;
  }
  std::string s;
  s.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      s += c;
      continue;
    }
    // A backslash at the very end of a field has nothing to escape, so the whole field is refused
    // rather than the backslash being kept.
    if (++i >= field.size()) return false;
    switch (field[i]) {
      case 'b':
        s += '\b';
        break;
      case 'f':
        s += '\f';
        break;
      case 'r':
        s += '\r';
        break;
      case 'n':
        s += '\n';
        break;
      case 't':
        s += '\t';
        break;
      case '0':
        s += '\0';
        break;
      case 'a':
        s += '\a';
        break;
      case 'v':
        s += '\v';
        break;
      case 'x': {
        // \x needs two more characters after it. For "\x4", 'x' is at index 1 and the size is 3,
        // so 1+2 >= 3 and the field is refused.
        if (i + 2 >= field.size()) return false;
        int v = 0;
        auto [p, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 3, v, 16);
        // The parse must stop exactly after the second character, so "\x4g" is refused instead of
        // being read as 0x4.
        if (ec != std::errc() || p != field.data() + i + 3) return false;
        s += static_cast<char>(v);
        // This skips the two hex digits; the loop's own ++i then moves past the last of them.
        i += 2;
        break;
      }
      default:
        s += field[i];  // \\ \' \" and any other escaped byte stand for themselves
    }
  }
  out = std::move(s);
  return true;
}

// The loop runs one step past the end so the last field is always emitted, even when it is empty.
// N tabs therefore give N+1 fields: "a\t\tb" gives "a", "", "b", and an empty line gives one empty
// field.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t') {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A NULL cell gives an empty optional, not an error. from_chars must consume the whole text, so
// "12 " or "1.5" is refused for integers and "-1" is refused for unsigned types.
template <class T>
Result<std::optional<T>> number(const std::optional<std::string>& text, const Column& column) {
  if (!text) return std::optional<T>();
  T v{};
  const char* begin = text->data();
  const char* end = begin + text->size();
  if constexpr (std::is_floating_point_v<T>) {
    // These spellings are matched by hand before from_chars, which does not accept a leading plus
    // sign.
    if (*text == "nan" || *text == "-nan") return std::optional<T>(std::nan(""));
    if (*text == "inf" || *text == "+inf") return std::optional<T>(INFINITY);
    if (*text == "-inf") return std::optional<T>(-INFINITY);
  }
  auto [p, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || p != end)
    return Error("clickhouse: column " + column.name + " (" + column.type + "): \"" + *text +
                 "\" is not a number of that kind");
  return std::optional<T>(v);
}

}  // namespace

std::string zoneOfType(std::string_view type) {
  if (type.starts_with("Nullable(") && type.ends_with(")"))
    return zoneOfType(type.substr(9, type.size() - 10));
  if (!type.starts_with("DateTime") || type.size() < 2 || type.substr(type.size() - 2) != "')")
    return "";
  auto quote = type.find('\'');
  if (quote == std::string_view::npos || quote + 2 >= type.size()) return "";
  // The zone lies between the first quote and the closing "')". For "DateTime64(3, 'UTC')" the
  // quote is at 14 and the size is 20, so 3 characters from 15 give "UTC".
  return std::string(type.substr(quote + 1, type.size() - quote - 3));
}

std::optional<cctz::time_zone> columnZone(std::string_view type, std::string_view fallback) {
  std::string named = zoneOfType(type);
  std::string_view name = named.empty() ? fallback : named;
  cctz::time_zone zone = cctz::utc_time_zone();
  // An empty name keeps UTC without any lookup. A name that zoneinfo::load rejects gives nullopt,
  // which timeMs reports as an unknown zone.
  if (!name.empty() && !zoneinfo::load(name, zone)) return std::nullopt;
  return zone;
}

namespace {

// Beyond this distance from the epoch (tens of thousands of years) times stay in UTC.
constexpr int64_t kFarSeconds = int64_t{1} << 40;

bool isFar(int64_t seconds) {
  return seconds > kFarSeconds || seconds < -kFarSeconds;
}

}  // namespace

int64_t wallClockToEpoch(int64_t wallSeconds, const cctz::time_zone& zone) {
  // UTC needs no conversion. Far values skip the lookup and stay as they are.
  if (isFar(wallSeconds) || zone == cctz::utc_time_zone()) return wallSeconds;
  auto found = zone.lookup(cctz::civil_second(1970, 1, 1, 0, 0, 0) + wallSeconds);
  // For a unique wall clock, pre is its only instant. For a repeated one, pre is the first pass.
  auto instant = found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
  return instant.time_since_epoch().count();
}

int64_t epochToWallClock(int64_t seconds, const cctz::time_zone& zone) {
  if (isFar(seconds) || zone == cctz::utc_time_zone()) return seconds;
  // This adds the zone's UTC offset at that instant. In a zone three hours ahead, epoch 0 becomes
  // wall clock 10800.
  return seconds + zone.lookup(cctz::time_point<cctz::seconds>(cctz::seconds(seconds))).offset;
}

// The year is counted from March, so a leap day falls at the end of it. era counts 400-year cycles
// of 146097 days, with floor division for negative years. 719468 shifts the count to 1970-01-01.
// Check: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and 584388+135080-719468 =
// 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<std::pair<int64_t, int64_t>> parseTime(std::string_view s, int precision) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  std::string text(s);
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used);
  // With a date only, sscanf returns 3 before it reaches %n, so the date is scanned again to learn
  // how much it used. Anything left after it, as in "2026-12-16x", is refused.
  if (n == 3) {
    used = 0;
    std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used);
    if (static_cast<size_t>(used) != text.size()) return std::nullopt;
  } else if (n != 6) {
    return std::nullopt;
  }
  // A seconds value of 60 is accepted, which leaves room for a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  int64_t fraction = 0;
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(used));
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
    int digits = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      if (digits < precision) {
        fraction = fraction * 10 + (c - '0');
        ++digits;
      }
    }
    // Missing digits are padded and extra ones dropped. With precision 3, ".5" gives 500 and
    // ".123456" gives 123.
    for (; digits < precision; ++digits) fraction *= 10;
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Example: "1970-01-02 00:00:01.5" with precision 3 gives (86401, 500).
  return std::make_pair(((days * 24 + h) * 60 + mi) * 60 + sec, fraction);
}

Result<Rows> decodeTabSeparated(std::string_view body) {
  Rows out;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    // Every line, the last one included, must end in a newline. An empty body gives no lines and
    // fails the check below.
    if (nl == std::string_view::npos) return malformed("the last line is cut off");
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 2) return malformed("no line of column names and types");
  auto names = splitTabs(lines[0]);
  auto types = splitTabs(lines[1]);
  if (names.size() != types.size()) return malformed("names and types differ in number");
  for (size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string> name, type;
    // Names and types may not be NULL.
    if (!unescapeField(names[i], name) || !unescapeField(types[i], type) || !name || !type)
      return malformed("a bad column name or type");
    out.columns.push_back({std::move(*name), std::move(*type)});
  }
  for (size_t l = 2; l < lines.size(); ++l) {
    auto fields = splitTabs(lines[l]);
    if (fields.size() != out.columns.size())
      return malformed("row " + std::to_string(l - 2) + " has " + std::to_string(fields.size()) +
                       " fields for " + std::to_string(out.columns.size()) + " columns");
    std::vector<std::optional<std::string>> row(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
      if (!unescapeField(fields[i], row[i]))
        return malformed("a bad escape in row " + std::to_string(l - 2));
    out.rows.push_back(std::move(row));
  }
  // serverZone stays empty here, so time columns that name no zone are read as UTC.
  return out;
}

// This is a linear scan, and the first column of that name wins.
int Rows::column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return static_cast<int>(i);
  return -1;
}

Result<const std::optional<std::string>*> Rows::cell(size_t row, size_t column) const {
  if (row >= rows.size() || column >= columns.size())
    return Error("clickhouse: no cell at row " + std::to_string(row) + ", column " +
                 std::to_string(column));
  // The pointer points into rows and stays valid only while the Rows object is not changed.
  return &rows[row][column];
}

Result<std::optional<std::string>> Rows::text(size_t row, size_t c) const {
  auto v = cell(row, c);
  if (!v) return v.error();
  return **v;
}

Result<std::optional<int64_t>> Rows::int64(size_t row, size_t c) const {
  auto v = cell(row, c);
  if (!v) return v.error();
  return number<int64_t>(**v, columns[c]);
}

Result<std::optional<uint64_t>> Rows::uint64(size_t row, size_t c) const {
  auto v = cell(row, c);
  if (!v) return v.error();
  return number<uint64_t>(**v, columns[c]);
}

Result<uint64_t> Rows::firstUnsigned() const {
  // A cell that is not an unsigned number, a negative sum for instance, is an error, not 0.
  if (rows.empty()) return uint64_t{0};
  auto v = uint64(0, 0);
  if (!v) return v.error();
  return v->value_or(0);
}

Result<std::optional<double>> Rows::float64(size_t row, size_t c) const {
  auto v = cell(row, c);
  if (!v) return v.error();
  return number<double>(**v, columns[c]);
}

Result<std::optional<int64_t>> Rows::timeMs(size_t row, size_t c) const {
  auto v = cell(row, c);
  if (!v) return v.error();
  const auto& text = **v;
  if (!text) return std::optional<int64_t>();
  // Precision 3 makes the fraction milliseconds already. For "1970-01-01 03:00:00.250" in a zone
  // three hours ahead, the result is 0*1000+250 = 250.
  auto t = parseTime(*text, 3);
  if (!t)
    return Error("clickhouse: column " + columns[c].name + ": \"" + *text + "\" is not a time");
  auto zone = columnZone(columns[c].type, serverZone);
  if (!zone)
    return Error("clickhouse: column " + columns[c].name + ": unknown time zone in " +
                 columns[c].type);
  return std::optional<int64_t>(wallClockToEpoch(t->first, *zone) * 1000 + t->second);
}

}  // namespace klv::clickhouse
