#pragma once

#include <cctz/time_zone.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/rows.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

// The pieces of the history queries that do not need a server: what outside text may enter a
// statement, the shrink rule, the time texts and the CSV form of the answers.
namespace klv::storage::history {

inline constexpr size_t kPageRows = 10000;

// How deep parentheses and prefix operators may nest in a formula or a filter.
inline constexpr int kMaxNesting = 64;

// The formula in Z parsed and written again from its tree, with every Z replaced by `value`:
// Z, decimal numbers, + - * /, a leading minus or plus, balanced parentheses and blanks; an empty
// formula is Z itself. Each operation is written in parentheses of its own, so the result is one
// expression whose groups all close inside it.
Result<std::string> formulaExpression(std::string_view formula, std::string_view value);
// A condition on the columns of `records` parsed and written again from its tree: the seven
// columns, decimal numbers (a leading minus too), the comparisons = != <> < <= > >=, AND, OR,
// NOT and balanced parentheses. The result is meant to stand inside parentheses of the
// statement, which no admitted text can leave.
Result<std::string> filterExpression(std::string_view filter);
// `column` (a DateTime or DateTime64) truncated to the start of its bucket of one `interval`
// (second, minute, hour, day, week, month, quarter or year, in UTC) as a DateTime expression.
Result<std::string> bucketExpression(std::string_view interval, std::string_view column);
// An upper-cased code that must be a UUID in text form.
Result<std::string> normalizeCode(std::string_view code);
// `?, ?, ?` for `n` bound values.
std::string placeholders(size_t n);

// A time zone of the zone database (for the answers' offsets).
class Zone {
 public:
  static Result<Zone> load(const std::string& name);
  // An instant (milliseconds since the epoch) as RFC 3339 with this zone's offset at that
  // instant and the fraction only when it is not zero.
  std::string rfc3339(int64_t epochMs) const;

 private:
  cctz::time_zone tz_;
};

// One row of `records` as the shrink reads it.
struct ShrunkRow {
  int64_t timeMs = 0;
  std::string code;
  int64_t value = 0;
  uint32_t levelAlarm = 0;
  uint8_t isAlarm = 0;
  uint64_t timeDeposit = 0;
  uint64_t timeLastChange = 0;
  uint64_t timeLastChangeLevel = 0;
};

// What a row outside the range that borders it holds (a missing neighbour compares as zeros).
struct Neighbour {
  int64_t value = 0;
  uint64_t timeLastChange = 0;
};

// Marks the rows whose neighbours agree with them. `rows` are ordered by code, then time;
// `before`/`after` are the rows just outside the range, by code. With algorithm 0 the neighbours
// agree when they have the row's value and time of last change; otherwise when the row's time
// of last change is not 0 and both neighbours have it.
std::vector<bool> redundantRows(const std::vector<ShrunkRow>& rows,
                                const std::map<std::string, Neighbour>& before,
                                const std::map<std::string, Neighbour>& after, int64_t algorithm);

// The rows of page `page` (0 is 1; a page past the end is empty) and the number of pages.
struct Page {
  size_t first = 0, last = 0;
  int64_t pages = 0;
};
Page page(size_t rows, int64_t page);

// An answer of records: a list of objects, or its CSV text (a header line, then one line per
// row; numbers in plain decimal; RFC 4180 quoting where a field needs it).
struct Table {
  std::vector<std::string> keys;     // the JSON keys, in field order
  std::vector<std::string> headers;  // the CSV header names
  std::vector<std::vector<Json>> rows;

  Json answer(bool asCsv) const;
};

}  // namespace klv::storage::history
