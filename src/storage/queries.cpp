// The history queries and maintenance operations of the storage. Outside text reaches a statement
// only as a bound value, or, for the formula and the filter, written anew from its parse tree,
// or, for the bucket unit, as one of our own expressions chosen by the unit word. Times are read
// as epochs the server computes beside the zoned times the conditions use: a zoned wall-clock
// text cannot tell the two passes of a repeated hour, and the two transports render it apart.
#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/cgroup.hpp"
#include "platform/strings.hpp"
#include "storage/history.hpp"
#include "storage/storage.hpp"

namespace klv::storage {

namespace {

using namespace std::chrono_literals;
using clickhouse::Value;

// Upper bound on mutation checks after one shrink. The first check is number 1 and each unfinished
// one schedules the next while its number is below 13, so at most 13 checks run, each scheduled
// five seconds after the one before it.
constexpr int kMutationChecks = 13;
// Number of redundant keys sent per insert into to_delete. For example, 25000 redundant rows go in
// as inserts of 10000, 10000 and 5000.
constexpr size_t kInsertBatch = 10000;

// Work table of (code, time) keys for the rows a shrink removes. It is created only when absent,
// so running it again does nothing.
const char* const kWorkTable =
    "CREATE TABLE if not exists to_delete (\n"
    "    code_data_base String,\n"
    "    registration_time DateTime64(3)\n"
    ") ENGINE = MergeTree()\n"
    "ORDER BY (code_data_base, registration_time);";
// Deletes every record whose (time, code) pair is listed in to_delete. The statement is a server
// mutation, so to_delete is dropped only after checkMutations sees no unfinished mutation.
const char* const kDeleteShrunk =
    "ALTER TABLE records\n"
    "DELETE WHERE\n"
    "    (registration_time, code_data_base) IN\n"
    "    (SELECT registration_time, code_data_base FROM to_delete);";

// The request's members, keys without regard to case.
class Request {
 public:
  // reader_ is built from params_, so params_ must stay declared before it. A non-object request
  // reads as an empty object, so every read gives its default. Null passes silently; any other
  // type is recorded as a failure for status().
  explicit Request(const Json& params)
      : params_(params.is_object() ? params : Json::object()), reader_(params_, "request") {
    if (!params.is_object() && !params.is_null())
      reader_.fail("json: cannot unmarshal " + json::typeName(params) + " into request");
  }

  // An absent key leaves the empty default. Type errors are left for status() to report.
  std::string text(const char* key) {
    std::string v;
    reader_.read(key, v);
    return v;
  }
  bool flag(const char* key) {
    bool v = false;
    reader_.read(key, v);
    return v;
  }
  // Absent or null reads as 0, so callers cannot tell it from an explicit 0; use optional() where
  // that matters.
  int64_t integer(const char* key) { return optional(key).value_or(0); }
  std::optional<int64_t> optional(const char* key) {
    std::optional<int64_t> v;
    reader_.read(key, v);
    return v;
  }
  uint64_t unsignedInteger(const char* key) {
    uint64_t v = 0;
    reader_.read(key, v);
    return v;
  }
  // Tells DeleteRecord whether the filter key was given at all.
  bool has(const char* key) const { return reader_.has(key); }
  // A list of texts (absent: empty).
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    const Json* list = reader_.find(key);
    // Absent and null give the same empty list.
    if (!list || list->is_null()) return out;
    if (!list->is_array()) {
      reader_.fail("json: cannot unmarshal " + json::typeName(*list) + " into field request." +
                   key + " of type []string");
      return out;
    }
    // One non-string item fails the reader and drops the items already taken, so a half-read list
    // never reaches a query.
    for (const auto& item : *list) {
      if (!item.is_string()) {
        reader_.fail("json: cannot unmarshal " + json::typeName(item) + " into field request." +
                     key + " of type string");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // The codes, upper-cased and checked.
  std::vector<std::string> codes() {
    // Each code is replaced by its upper-cased, UUID-checked form. The first bad code fails the
    // reader and empties the list, so the whole request is rejected.
    std::vector<std::string> out = texts("codeDataBases");
    for (auto& c : out) {
      auto code = history::normalizeCode(c);
      if (!code) {
        reader_.fail(code.message());
        return {};
      }
      c = std::move(*code);
    }
    return out;
  }
  // Callers check this once, after all reads, before using any value read.
  Status status() const { return reader_.status(); }

 private:
  Json params_;
  json::Reader reader_;
};

// Used where an empty list would make the statement cover every code.
Status needCodes(const std::vector<std::string>& codes) {
  if (codes.empty()) return Error("codeDataBases: at least one code is required");
  return {};
}

// " AND code_data_base IN (?, ...)" with the codes appended to `values` (nothing for none).
std::string codesCondition(const std::vector<std::string>& codes, std::vector<Value>& values) {
  if (codes.empty()) return "";
  for (const auto& c : codes) values.emplace_back(c);
  return " AND code_data_base IN (" + history::placeholders(codes.size()) + ")";
}

// " AND (filter)", the filter written from its parse tree (nothing for an empty filter).
Result<std::string> filterCondition(const std::string& filter) {
  // A filter of only blanks adds no condition, just like an absent one.
  if (strings::trim(filter).empty()) return std::string();
  auto written = history::filterExpression(filter);
  if (!written) return written.error();
  return " AND (" + *written + ")";
}

// A scan error or a NULL both read as 0. Callers run scanned() first, so here only NULL reaches
// the fallback.
uint64_t cellUnsigned(const Result<std::optional<uint64_t>>& v) {
  return v ? v->value_or(0) : 0;
}

// The first scan error of a row.
template <class... T>
Status scanned(const Result<T>&... cells) {
  Status st;
  ((st = st ? (cells ? Status() : Status(cells.error())) : st), ...);
  return st;
}

// The answer of raw and shrunk rows: its keys and CSV headers.
history::Table rawRows() {
  // Eight keys in the field order of ShrunkRow. GetDBRecords and GetDBShrinkRecords both push rows
  // in that order.
  return {{"registrationTime", "codeDataBase", "value", "levelAlarm", "isAlarm", "timeDeposit",
           "timeLastChange", "timeLastChangeLevel"},
          {"RegistrationTime", "CodeDataBase", "Value", "LevelAlarm", "IsAlarm", "TimeDeposit",
           "TimeLastChange", "TimeLastChangeLevel"},
          {}};
}

}  // namespace

// redundant is indexed in step with rows: entry i marks rows[i].
struct Storage::ShrinkRange {
  std::vector<history::ShrunkRow> rows;
  std::vector<bool> redundant;
};

// A null client means the storage is not initialized. Every operation checks this before reading
// its request.
Result<std::shared_ptr<clickhouse::Client>> Storage::connection() const {
  auto c = client();
  if (!c) return Error("database not initialized");
  return c;
}

Result<Json> Storage::GetDBRecords(const Json& params) {
  auto c = connection();
  if (!c) return c.error();
  Request r(params);
  std::string start = r.text("dateStart"), stop = r.text("dateStop");
  std::string formula = r.text("formula"), zoneName = r.text("timeZona"),
              filterText = r.text("filter");
  bool asCsv = r.flag("csv");
  auto codes = r.codes();
  if (auto st = r.status(); !st) return st.error();
  // Every Z in the formula becomes the value column. An empty formula yields value itself.
  auto expr = history::formulaExpression(formula, "value");
  if (!expr) return expr.error();
  // The zone name is checked here before it is bound. The loaded zone renders each instant's
  // offset in the answer.
  auto zone = history::Zone::load(zoneName);
  if (!zone) return zone.error();
  auto filter = filterCondition(filterText);
  if (!filter) return filter.error();
  // The bound values follow the placeholder order: the zone for toTimeZone, then start and stop
  // for BETWEEN, then the codes that codesCondition appends. The filter binds nothing.
  std::vector<Value> values = {Value(zoneName), Value(start), Value(stop)};
  // The loop reads each instant from registrationMs (column 8), not from the zoned column 0. The
  // BETWEEN compares the zoned time with the request's texts.
  std::string sql =
      "SELECT toTimeZone(registration_time, ?) AS registrationTime, code_data_base AS "
      "codeDataBase, toFloat64(" +
      *expr +
      ") AS formulaValue, level_alarm, is_alarm, time_deposit, time_last_change, "
      "time_last_change_level, toUnixTimestamp64Milli(registration_time) AS registrationMs FROM "
      "records WHERE registrationTime BETWEEN ? AND ?" +
      *filter + codesCondition(codes, values) + " ORDER BY codeDataBase, registrationTime";
  auto rows = (*c)->Query(sql, values);
  if (!rows) return rows.error();
  history::Table table = rawRows();
  for (size_t i = 0; i < rows->size(); ++i) {
    auto code = rows->text(i, 1);
    auto value = rows->float64(i, 2);
    auto level = rows->uint64(i, 3), alarm = rows->uint64(i, 4), deposit = rows->uint64(i, 5),
         change = rows->uint64(i, 6), changeLevel = rows->uint64(i, 7);
    auto time = rows->int64(i, 8);
    // One bad cell aborts the whole answer after logging, so no partial table is returned.
    if (auto st = scanned(time, code, value, level, alarm, deposit, change, changeLevel); !st) {
      log_.error("failed to scan records", {{"error", st.message()}});
      return st.error();
    }
    // NULL cells fall back to 0 or an empty code.
    table.rows.push_back({zone->rfc3339(time->value_or(0)), code->value_or(""), value->value_or(0),
                          cellUnsigned(level), cellUnsigned(alarm), cellUnsigned(deposit),
                          cellUnsigned(change), cellUnsigned(changeLevel)});
  }
  return table.answer(asCsv);
}

// GetDBRecordsGroup buckets raw records, GetDBHours reads records_hour by its own times, and
// GetDBHoursGroup buckets records_hour.
Result<Json> Storage::GetDBRecordsGroup(const Json& params) {
  return bucketQuery(params, false, true);
}
Result<Json> Storage::GetDBHours(const Json& params) {
  return bucketQuery(params, true, false);
}
Result<Json> Storage::GetDBHoursGroup(const Json& params) {
  return bucketQuery(params, true, true);
}

Result<Json> Storage::bucketQuery(const Json& params, bool hourly, bool grouped) {
  auto c = connection();
  if (!c) return c.error();
  Request r(params);
  std::string start = r.text("dateStart"), stop = r.text("dateStop");
  std::string formula = r.text("formula"), zoneName = r.text("timeZona");
  // The interval is read only when grouping, so ungrouped calls ignore it.
  std::string interval = grouped ? r.text("interval") : std::string();
  bool asCsv = r.flag("csv");
  auto codes = r.codes();
  if (auto st = r.status(); !st) return st.error();
  // Unlike GetDBRecords, these queries refuse an empty code list.
  if (auto st = needCodes(codes); !st) return st.error();
  auto zone = history::Zone::load(zoneName);
  if (!zone) return zone.error();
  // Without a bucket the rows are grouped by their exact time.
  std::string time = "registration_time";
  if (grouped) {
    auto bucket = history::bucketExpression(interval, "registration_time");
    if (!bucket) return bucket.error();
    time = *bucket;
  }
  std::string minimum, maximum;
  // Hourly rows hold aggregate states, so the formula is applied to the merged minimum and
  // maximum. Raw rows get the formula per row before min and max are taken.
  if (hourly) {
    auto lo = history::formulaExpression(formula, "minMerge(minimum)");
    if (!lo) return lo.error();
    auto hi = history::formulaExpression(formula, "maxMerge(maximum)");
    if (!hi) return hi.error();
    minimum = "toFloat64(" + *lo + ")";
    maximum = "toFloat64(" + *hi + ")";
  } else {
    auto expr = history::formulaExpression(formula, "value");
    if (!expr) return expr.error();
    minimum = "min(toFloat64(" + *expr + "))";
    maximum = "max(toFloat64(" + *expr + "))";
  }
  std::vector<Value> values = {Value(zoneName), Value(start), Value(stop)};
  // registrationSeconds is taken from the bucketed zoned time. Buckets are whole DateTime values,
  // so seconds lose nothing.
  std::string sql = "SELECT toTimeZone(" + time +
                    ", ?) AS registrationTime, code_data_base AS codeDataBase, " + minimum +
                    " AS valueMin, " + maximum +
                    " AS valueMax, toUnixTimestamp(registrationTime) AS registrationSeconds FROM " +
                    (hourly ? "records_hour" : "records") +
                    " WHERE registrationTime BETWEEN ? AND ?" + codesCondition(codes, values) +
                    " GROUP BY registrationTime, codeDataBase ORDER BY codeDataBase, "
                    "registrationTime";
  auto rows = (*c)->Query(sql, values);
  if (!rows) return rows.error();
  history::Table table{{"registrationTime", "codeDataBase", "valueMin", "valueMax"},
                       {"RegistrationTime", "CodeDataBase", "ValueMin", "ValueMax"},
                       {}};
  for (size_t i = 0; i < rows->size(); ++i) {
    auto code = rows->text(i, 1);
    auto lo = rows->float64(i, 2), hi = rows->float64(i, 3);
    auto seconds = rows->int64(i, 4);
    if (auto st = scanned(seconds, code, lo, hi); !st) return st.error();
    // Any server answer stays a time: beyond the range of milliseconds it is held at the end.
    int64_t whole = std::clamp<int64_t>(seconds->value_or(0), INT64_MIN / 1000, INT64_MAX / 1000);
    // The clamp keeps whole * 1000 inside int64. The largest value allowed, 9223372036854775,
    // becomes 9223372036854775000.
    table.rows.push_back(
        {zone->rfc3339(whole * 1000), code->value_or(""), lo->value_or(0), hi->value_or(0)});
  }
  return table.answer(asCsv);
}

// Reads every row of the codes between the two epoch-millisecond bounds, inclusive, ordered by
// code then time as redundantRows needs. It then finds each code's nearest row on either side and
// marks the redundant rows.
Result<Storage::ShrinkRange> Storage::readShrinkRange(clickhouse::Client& c,
                                                      const std::vector<std::string>& codes,
                                                      uint64_t startMs, uint64_t stopMs,
                                                      int64_t algorithm) {
  std::vector<Value> values;
  std::string in = codesCondition(codes, values);
  // The time bounds come after the IN placeholders in the statement. values keeps only the codes,
  // for the two border queries.
  std::vector<Value> range = values;
  range.emplace_back(startMs);
  range.emplace_back(stopMs);
  // The memory watch runs while the result is turned into rows. Each row checks it, so a signal
  // stops the read with an error.
  cgroup::Model watch(rt_.timers, log_, rt_.memoryFiles);
  watch.start();
  auto rows = c.Query(
      "SELECT toUnixTimestamp64Milli(registration_time) AS registrationTime, "
      "toString(code_data_base) AS codeDataBase, value, level_alarm, is_alarm, time_deposit, "
      "time_last_change, time_last_change_level FROM records WHERE 1" +
          in + " AND registrationTime BETWEEN ? AND ? ORDER BY codeDataBase, registrationTime",
      range);
  if (!rows) return rows.error();
  ShrinkRange out;
  out.rows.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    if (watch.signalled()) return Error("memory limit exceeded");
    auto t = rows->int64(i, 0);
    auto code = rows->text(i, 1);
    auto value = rows->int64(i, 2);
    auto level = rows->uint64(i, 3), alarm = rows->uint64(i, 4), deposit = rows->uint64(i, 5),
         change = rows->uint64(i, 6), changeLevel = rows->uint64(i, 7);
    if (auto st = scanned(t, code, value, level, alarm, deposit, change, changeLevel); !st)
      return st.error();
    out.rows.push_back({t->value_or(0), code->value_or(""), value->value_or(0),
                        static_cast<uint32_t>(cellUnsigned(level)),
                        static_cast<uint8_t>(cellUnsigned(alarm)), cellUnsigned(deposit),
                        cellUnsigned(change), cellUnsigned(changeLevel)});
  }
  watch.Close();
  // The rows that border the range, whichever their distance.
  std::map<std::string, history::Neighbour> border[2];
  // Side 0 takes, per code, the value and change time of the latest row before startMs (argMax by
  // time). Side 1 takes the earliest row after stopMs. For example, rows before the range at 100
  // (value 5) and 200 (value 7) give before = 7. A code with no row on a side is absent from that
  // map.
  for (int side = 0; side < 2; ++side) {
    std::vector<Value> bound = values;
    bound.emplace_back(side == 0 ? startMs : stopMs);
    const char* pick = side == 0 ? "argMax" : "argMin";
    auto near = c.Query(std::string("SELECT toString(code_data_base) AS codeDataBase, ") + pick +
                            "(value, registration_time), " + pick +
                            "(time_last_change, registration_time) FROM records WHERE 1" + in +
                            " AND toUnixTimestamp64Milli(registration_time) " +
                            (side == 0 ? "<" : ">") + " ? GROUP BY codeDataBase",
                        bound);
    if (!near) return near.error();
    for (size_t i = 0; i < near->size(); ++i) {
      auto code = near->text(i, 0);
      auto value = near->int64(i, 1);
      auto change = near->uint64(i, 2);
      if (auto st = scanned(code, value, change); !st) return st.error();
      border[side][code->value_or("")] = {value->value_or(0), cellUnsigned(change)};
    }
  }
  // A code missing from a border map compares as zeros, per redundantRows.
  out.redundant = history::redundantRows(out.rows, border[0], border[1], algorithm);
  return out;
}

// A preview of ShrinkValue: the rows a shrink would keep, paged. Here the dates are unsigned epoch
// milliseconds, not zoned texts.
Result<ShrinkPage> Storage::GetDBShrinkRecords(const Json& params) {
  auto c = connection();
  if (!c) return c.error();
  Request r(params);
  uint64_t start = r.unsignedInteger("dateStart"), stop = r.unsignedInteger("dateStop");
  int64_t algorithm = r.integer("algorinm");
  bool asCsv = r.flag("csv");
  int64_t pageNumber = r.integer("page");
  auto codes = r.codes();
  if (auto st = r.status(); !st) return st.error();
  if (auto st = needCodes(codes); !st) return st.error();
  auto range = readShrinkRange(**c, codes, start, stop, algorithm);
  if (!range) return range.error();
  history::Table table = rawRows();
  // The pointers point into range, which lives until the function returns.
  std::vector<const history::ShrunkRow*> kept;
  for (size_t i = 0; i < range->rows.size(); ++i)
    if (!range->redundant[i]) kept.push_back(&range->rows[i]);
  // Paging counts only the kept rows, so page boundaries do not shift with redundant ones.
  auto p = history::page(kept.size(), pageNumber);
  for (size_t i = p.first; i < p.last; ++i) {
    const auto& row = *kept[i];
    // Times go out as raw epoch milliseconds; no zone is applied here.
    table.rows.push_back({row.timeMs, row.code, row.value, row.levelAlarm, row.isAlarm,
                          row.timeDeposit, row.timeLastChange, row.timeLastChangeLevel});
  }
  // The page count and the number of kept rows go beside the page itself.
  return ShrinkPage{table.answer(asCsv), p.pages, static_cast<int64_t>(kept.size())};
}

// The request is ignored; the connection is checked only to require an initialized storage. The
// sizes come from equipment parameters, not from a query.
Result<Json> Storage::GetDBBytes(const Json&) {
  auto c = connection();
  if (!c) return c.error();
  auto size = equipment_->ParameterNamed("db_current_size"),
       max = equipment_->ParameterNamed("db_max_size"),
       fill = equipment_->ParameterNamed("db_fill_percentage");
  if (!size || !max || !fill) return Error("no db size");
  auto s = size->Value(), m = max->Value(), f = fill->Value();
  if (!s.value || !m.value || !f.value) return Error("no db size");
  // The fill parameter is scaled by a million and rounded to three decimals. For example, 12345678
  // gives 12.345678, then 12345.678 rounds to 12346, which gives 12.346.
  double percent = std::round(static_cast<double>(*f.value) / 1000000.0 * 1000.0) / 1000.0;
  // exp marks the answer as good for one minute from now.
  return Json{{"exp", rt_.clock.nowMs() + 60000},
              {"total_bytes", *s.value},
              {"max_bytes", *m.value},
              {"current_percentage", percent},
              {"current_aL", f.level ? Json(*f.level) : Json(nullptr)}};
}

// Lists the distinct codes that had an alarm in the range. Without codes, every code is searched.
Result<Json> Storage::GetAlarmRecords(const Json& params) {
  auto c = connection();
  if (!c) return c.error();
  Request r(params);
  std::string start = r.text("dateStart"), stop = r.text("dateStop");
  std::string zoneName = r.text("timeZona"), filterText = r.text("filter");
  bool asCsv = r.flag("csv");
  auto codes = r.codes();
  if (auto st = r.status(); !st) return st.error();
  // The zone is only validated here, since the answer carries no times.
  if (auto zone = history::Zone::load(zoneName); !zone) return zone.error();
  auto filter = filterCondition(filterText);
  if (!filter) return filter.error();
  std::vector<Value> values = {Value(zoneName), Value(start), Value(stop)};
  // Here the zoned time is computed in the condition itself, since no time column is selected.
  std::string sql =
      "SELECT code_data_base AS codeDataBase FROM records WHERE toTimeZone(registration_time, ?) "
      "BETWEEN ? AND ? AND is_alarm != 0" +
      *filter + codesCondition(codes, values) + " GROUP BY code_data_base";
  auto rows = (*c)->Query(sql, values);
  if (!rows) return rows.error();
  history::Table table{{"codeDataBase"}, {"CodeDataBase"}, {}};
  Json list = Json::array();
  for (size_t i = 0; i < rows->size(); ++i) {
    auto code = rows->text(i, 0);
    if (!code) return code.error();
    // A server code that fails the UUID check aborts the answer rather than being skipped.
    auto uuid = history::normalizeCode(code->value_or(""));
    if (!uuid) return Error("not a UUID: \"" + code->value_or("") + "\"");
    // Codes go out lower-cased after normalizing.
    std::string text = strings::lower(*uuid);
    table.rows.push_back({text});
    list.push_back(std::move(text));
  }
  // CSV uses the table; JSON is a plain array of texts.
  if (asCsv) return table.answer(true);
  return list;
}

// Answers from the writers in memory without querying the server. The connection check only
// requires an initialized storage.
Result<Json> Storage::GetCurrentValue(const Json& params) {
  auto c = connection();
  if (!c) return c.error();
  Request r(params);
  bool asCsv = r.flag("csv");
  // Matched as they are against the writers' codes.
  std::vector<std::string> codes = r.texts("codeDataBases");
  if (auto st = r.status(); !st) return st.error();
  std::vector<std::shared_ptr<RecordWriter>> writers;
  {
    // The list is copied under mu_ so the loop runs unlocked. The shared pointers keep the writers
    // alive meanwhile.
    std::lock_guard lock(mu_);
    writers = writers_;
  }
  Json answer = Json::object();
  history::Table table{
      {"codeDataBase", "value", "time_deposit"}, {"CodeDataBase", "Value", "TimeDeposit"}, {}};
  // Requested codes with no matching writer, or whose writer has no value, are left out. A code
  // repeated in the request gives one JSON key but two CSV lines.
  for (const auto& code : codes) {
    for (const auto& w : writers) {
      if (w->Id() != code) continue;
      auto v = w->parameter()->Value();
      if (!v.value) continue;
      answer[code] = {{"value", *v.value}, {"time_deposit", v.deposit.value_or(0)}};
      table.rows.push_back({code, *v.value, v.deposit.value_or(0)});
      // The first matching writer with a value answers. A match without a value lets the search go
      // on.
      break;
    }
  }
  if (asCsv) return table.answer(true);
  return answer;
}

Result<Json> Storage::GetDBParamsCount(const Json& params) {
  auto c = connection();
  if (!c) return c.error();
  Request r(params);
  bool asCsv = r.flag("csv");
  if (auto st = r.status(); !st) return st.error();
  // Counts every row per code, largest first, with no range or filter.
  auto rows = (*c)->Query(
      "SELECT code_data_base as codeDataBase, COUNT(registration_time) as count FROM records "
      "group by code_data_base order by count DESC;");
  if (!rows) return rows.error();
  history::Table table{{"codeDataBase", "count"}, {"CodeDataBase", "Count"}, {}};
  for (size_t i = 0; i < rows->size(); ++i) {
    auto code = rows->text(i, 0);
    auto count = rows->uint64(i, 1);
    if (auto st = scanned(code, count); !st) return st.error();
    table.rows.push_back({code->value_or(""), cellUnsigned(count)});
  }
  return table.answer(asCsv);
}

// condition is appended as text. Callers build it only from their own clauses, placeholders and a
// filter written from its parse tree. A failure is logged as well as returned.
Status Storage::deleteWhere(const std::string& condition, const std::vector<Value>& values) {
  auto c = connection();
  if (!c) return c.error();
  auto st = (*c)->Exec("ALTER TABLE records DELETE WHERE " + condition, values);
  if (!st) log_.warn("failed to delete records", {{"error", st.message()}});
  return st;
}

Status Storage::DeleteRecord(const Json& params) {
  if (auto c = connection(); !c) return c.error();
  Request r(params);
  auto start = r.optional("dateStart"), stop = r.optional("dateStop");
  std::optional<std::string> filterText;
  if (r.has("filter")) filterText = r.text("filter");
  auto codes = r.codes();
  if (auto st = r.status(); !st) return st.error();
  if (auto st = needCodes(codes); !st) return st.error();
  // This is checked after the codes, so a missing code list is reported first.
  if (!start && !stop) return Error("dateStart or dateStop is required");
  auto filter = filterCondition(filterText.value_or(""));
  if (!filter) return filter.error();
  std::vector<Value> values;
  // The leading 1 lets every later clause start with AND.
  std::string condition = "1" + codesCondition(codes, values);
  // Both bounds give an inclusive BETWEEN; one bound gives an open-ended >= or <=.
  if (start && stop) {
    condition += " AND toUnixTimestamp64Milli(registration_time) BETWEEN ? AND ?";
    values.insert(values.end(), {Value(*start), Value(*stop)});
  } else if (start) {
    condition += " AND toUnixTimestamp64Milli(registration_time) >= ?";
    values.emplace_back(*start);
  } else {
    condition += " AND toUnixTimestamp64Milli(registration_time) <= ?";
    values.emplace_back(*stop);
  }
  return deleteWhere(condition + *filter, values);
}

Status Storage::DeleteRecordByValue(const Json& params) {
  if (auto c = connection(); !c) return c.error();
  Request r(params);
  // Absent dates read as 0. For example, dateStop 1000 alone covers times 0 through 1000.
  int64_t start = r.integer("dateStart"), stop = r.integer("dateStop");
  auto value = r.optional("value");
  auto codes = r.codes();
  if (auto st = r.status(); !st) return st.error();
  if (!value) return Error("value is required");
  if (auto st = needCodes(codes); !st) return st.error();
  std::vector<Value> values;
  std::string condition = "1" + codesCondition(codes, values) +
                          " AND toUnixTimestamp64Milli(registration_time) BETWEEN ? AND ? AND "
                          "value = ?";
  // Bound after the codes, in the order of their placeholders.
  values.insert(values.end(), {Value(start), Value(stop), Value(*value)});
  return deleteWhere(condition, values);
}

Result<uint64_t> Storage::ShrinkValue(const Json& params) {
  auto c = connection();
  if (!c) return c.error();
  Request r(params);
  int64_t start = r.integer("dateStart"), stop = r.integer("dateStop");
  int64_t algorithm = r.integer("algorinm");
  auto codes = r.codes();
  if (auto st = r.status(); !st) return st.error();
  if (stop == 0) return Error("date stop cannot be zero");
  if (auto st = needCodes(codes); !st) return st.error();
  // Only one user of to_delete at a time. checkMutations takes the same flag, and a second shrink
  // fails at once instead of waiting.
  if (workTableBusy_.exchange(true)) return Error("another shrink is in progress");
  // A newer generation makes the watches of earlier shrinks stop at their next check.
  uint64_t generation = ++shrinkGeneration_;
  // Every return inside the lambda comes back here, so the busy flag is cleared on each path.
  auto result = [&]() -> Result<uint64_t> {
    // Leaves to_delete existing and empty, whether or not an earlier run left one.
    for (const char* sql : {kWorkTable, "TRUNCATE TABLE to_delete", kWorkTable})
      if (auto st = (*c)->Exec(sql); !st) return st.error();
    // Negative bounds read as 0; for example, dateStart -5 becomes 0.
    auto range = readShrinkRange(**c, codes, static_cast<uint64_t>(std::max<int64_t>(start, 0)),
                                 static_cast<uint64_t>(std::max<int64_t>(stop, 0)), algorithm);
    if (!range) return range.error();
    std::vector<std::vector<Value>> batch;
    // The batch is cleared even when the insert fails. The function then returns that error.
    auto flush = [&]() -> Status {
      if (batch.empty()) return {};
      auto st = (*c)->Insert("to_delete", {"code_data_base", "registration_time"}, batch);
      batch.clear();
      return st;
    };
    for (size_t i = 0; i < range->rows.size(); ++i) {
      if (!range->redundant[i]) continue;
      batch.push_back({Value(range->rows[i].code), Value(range->rows[i].timeMs)});
      if (batch.size() == kInsertBatch)
        if (auto st = flush(); !st) return st.error();
    }
    if (auto st = flush(); !st) return st.error();
    // The result is the number of keys queued for deletion. The rows may still be present until
    // the mutation finishes.
    auto count = (*c)->Query("SELECT count(*) FROM to_delete;");
    if (!count) return count.error();
    auto n = count->firstUnsigned();
    if (!n) return n.error();
    if (auto st = (*c)->Exec(kDeleteShrunk); !st) return st.error();
    return *n;
  }();
  workTableBusy_.store(false);
  // Only a shrink whose delete was issued starts the watch that later drops to_delete.
  if (result) watchMutations(generation, 1);
  return result;
}

void Storage::watchMutations(uint64_t generation, int check) {
  uint64_t run;
  {
    std::lock_guard lock(mu_);
    // run is copied before the timer exists, so a stop in between is caught at the store below.
    run = run_;
  }
  // After five seconds the check runs as a task of tasks_, which can see a stop request.
  Timer t = rt_.timers.after(5s, [this, generation, check] {
    // Refused only while the storage stops, which ends the watch.
    (void)tasks_.spawn(
        [this, generation, check](std::stop_token s) { checkMutations(generation, check, s); });
  });
  std::lock_guard lock(mu_);
  // A stop since: the timer is dropped (and so cancelled) here.
  if (run == run_ && generation == shrinkGeneration_.load()) mutationWatch_ = std::move(t);
}

void Storage::checkMutations(uint64_t generation, int check, std::stop_token stop) {
  // A stop or a newer shrink ends this watch without touching the work table.
  if (stop.stop_requested() || generation != shrinkGeneration_.load()) return;
  auto c = client();
  if (!c) return;
  // A shrink on its way owns the work table: this check waits for the next round.
  if (!workTableBusy_.exchange(true)) {
    bool done = true;
    auto rows = c->Query("SELECT count() FROM system.mutations WHERE database = ? AND is_done = 0",
                         {Value(database_)}, stop);
    Result<uint64_t> pending = rows ? rows->firstUnsigned() : Result<uint64_t>(rows.error());
    // A failed count is logged and ends the watch with to_delete left in place.
    if (!pending) {
      log_.warn("failed to scan records", {{"error", pending.message()}});
    } else if (*pending == 0) {
      // No unfinished mutation in the database means the delete has finished, so the work table
      // can go. A later shrink creates it again.
      if (auto st = c->Exec("DROP TABLE IF EXISTS to_delete", {}, stop); !st)
        log_.warn("failed to truncate records", {{"error", st.message()}});
    } else {
      done = false;
    }
    // Released before any rescheduling, so a waiting shrink can start.
    workTableBusy_.store(false);
    if (done) return;
  }
  // After the last check, to_delete stays until a later shrink reuses it.
  if (check < kMutationChecks) watchMutations(generation, check + 1);
}

}  // namespace klv::storage
