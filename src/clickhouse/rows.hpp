#pragma once

#include <cctz/time_zone.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace klv::clickhouse {

struct Column {
  std::string name;
  std::string type;  // as the server names it: "UInt64", "Nullable(String)", "DateTime64(3, 'UTC')"
};

// The answer of a query: its columns and rows of text cells (nullopt: NULL), scanned into typed
// values on demand. Both transports give the same texts: times as wall-clock texts in the zone
// their column names, or in the server's zone.
class Rows {
 public:
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The server's zone, for time columns that name none (the native protocol tells it; the HTTP
  // interface does not, and it is then taken as UTC).
  std::string serverZone;

  size_t size() const { return rows.size(); }
  // The column of that name, or -1.
  int column(std::string_view name) const;

  Result<std::optional<std::string>> text(size_t row, size_t column) const;
  Result<std::optional<int64_t>> int64(size_t row, size_t column) const;
  Result<std::optional<uint64_t>> uint64(size_t row, size_t column) const;
  Result<std::optional<double>> float64(size_t row, size_t column) const;
  // The first cell as an unsigned number, 0 without a row or for NULL: the answer of a count or
  // a sum.
  Result<uint64_t> firstUnsigned() const;
  // DateTime and DateTime64 texts ("2026-12-16 08:00:00.123") read in the column's zone, in
  // milliseconds since the epoch. A wall-clock text cannot tell the two passes of the hour
  // repeated when clocks go back: it reads as the first. Where that matters, select the epoch
  // (toUnixTimestamp, toUnixTimestamp64Milli) instead.
  Result<std::optional<int64_t>> timeMs(size_t row, size_t column) const;

 private:
  Result<const std::optional<std::string>*> cell(size_t row, size_t column) const;
};

// "YYYY-MM-DD[ hh:mm:ss[.fff...]]" read as UTC: seconds since the epoch and the fraction in units
// of 10^-precision (digits beyond it are dropped).
std::optional<std::pair<int64_t, int64_t>> parseTime(std::string_view text, int precision);
// The zone a time column's type names ("DateTime('Europe/Moscow')", "DateTime64(3, 'UTC')"), or
// empty.
std::string zoneOfType(std::string_view type);
// The zone of a time column: the one its type names, else `fallback` (empty: UTC); nullopt
// when that is not a zone of the zone database.
std::optional<cctz::time_zone> columnZone(std::string_view type, std::string_view fallback);
// Between instants and wall clocks of `zone`, a wall clock given as the seconds of its text read
// as UTC. A wall clock in the hour repeated when clocks go back is its first pass; one in a
// skipped hour is the transition.
int64_t wallClockToEpoch(int64_t wallSeconds, const cctz::time_zone& zone);
int64_t epochToWallClock(int64_t seconds, const cctz::time_zone& zone);
// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);

// The TabSeparatedWithNamesAndTypes form: a line of names, a line of types, then one line per
// row with escaped fields (\N is NULL). Refuses anything that does not have that shape.
Result<Rows> decodeTabSeparated(std::string_view body);

}  // namespace klv::clickhouse
