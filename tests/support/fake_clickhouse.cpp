#include "support/fake_clickhouse.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <thread>

#include "platform/strings.hpp"

namespace klv::test {

namespace {

// The quoted texts and bare numbers of a VALUES list, tuple by tuple.
std::vector<std::vector<std::string>> tuples(const std::string& values) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  std::string token;
  bool quoted = false, inTuple = false;
  for (size_t i = 0; i < values.size(); ++i) {
    char c = values[i];
    if (quoted) {
      if (c == '\\' && i + 1 < values.size()) {
        token += values[++i];
      } else if (c == '\'') {
        quoted = false;
      } else {
        token += c;
      }
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '(') {
      inTuple = true;
      current.clear();
      token.clear();
    } else if (c == ',' && inTuple) {
      current.push_back(token);
      token.clear();
    } else if (c == ')' && inTuple) {
      current.push_back(token);
      token.clear();
      out.push_back(current);
      inTuple = false;
    } else if (inTuple && c != ' ') {
      token += c;
    }
  }
  return out;
}

// The quoted codes of "code_data_base IN (...)" (empty: every code).
std::vector<std::string> codesOf(const std::string& sql) {
  std::vector<std::string> codes;
  auto at = sql.find("code_data_base IN (");
  if (at == std::string::npos) return codes;
  auto end = sql.find(')', at);
  std::string list = sql.substr(at + 18, end - at - 17);
  for (const auto& t : tuples(list))
    for (const auto& c : t) codes.push_back(c);
  return codes;
}

int64_t numberAfter(const std::string& sql, const std::string& marker, int64_t fallback) {
  auto at = sql.find(marker);
  if (at == std::string::npos) return fallback;
  return std::stoll(sql.substr(at + marker.size()));
}

// "YYYY-MM-DD hh:mm:ss.fff" of milliseconds since the epoch, in UTC.
std::string wallClockUtc(int64_t ms) {
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// A stored row after its time, as the tab-separated answers give it.
std::string columnsAfterTime(const FakeClickHouse::Row& r) {
  return "\t" + r.code + "\t" + std::to_string(r.value) + "\t" + std::to_string(r.level) + "\t" +
         std::to_string(r.alarm) + "\t" + std::to_string(r.deposit) + "\t" +
         std::to_string(r.change) + "\t" + std::to_string(r.changeLevel) + "\n";
}

}  // namespace

FakeClickHouse::FakeClickHouse() {
  server_.route("/ping", [this](const HttpServerRequest&) {
    std::lock_guard lock(mu_);
    ++pings;
    return down ? HttpServerResponse{503, "down"} : HttpServerResponse{200, "Ok.\n"};
  });
  server_.route("/", [this](const HttpServerRequest& r) { return handle(r); });
  port_ = *server_.listen("127.0.0.1", 0);
}

HttpServerResponse FakeClickHouse::handle(const HttpServerRequest& r) {
  const std::string& sql = r.body;
  if (sql.rfind("INSERT INTO records", 0) == 0 && r.param("async_insert").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(insertDelayMs.load()));
  std::function<std::optional<HttpServerResponse>(const std::string&)> custom;
  {
    std::lock_guard lock(mu_);
    statements.push_back(sql);
    databases.push_back(r.param("database"));
    custom = answer;
  }
  if (custom)
    if (auto a = custom(sql)) return *a;
  std::lock_guard lock(mu_);
  if (sql.rfind("INSERT INTO records", 0) == 0) {
    inserts.push_back(sql);
    asyncInserts.push_back(r.param("async_insert") == "1" &&
                           r.param("wait_for_async_insert") == "0");
    if (failInserts) return {500, "Code: 210, connection refused"};
    for (const auto& t : tuples(sql.substr(sql.find(" VALUES ")))) {
      if (t.size() != 9) continue;
      rows.push_back({std::stoll(t[0]), strings::lower(t[1]), std::stoll(t[2]), std::stoll(t[3]),
                      std::stoll(t[4]), std::stoll(t[5]), std::stoll(t[6]), std::stoll(t[7]),
                      std::stoll(t[8])});
    }
    return {200, ""};
  }
  if (sql.rfind("INSERT INTO to_delete", 0) == 0) {
    toDelete += tuples(sql.substr(sql.find(" VALUES "))).size();
    return {200, ""};
  }
  if (sql == "TRUNCATE TABLE to_delete" || sql == "DROP TABLE IF EXISTS to_delete") toDelete = 0;
  return query(sql);
}

HttpServerResponse FakeClickHouse::query(const std::string& sql) {
  auto has = [&](const char* part) { return sql.find(part) != std::string::npos; };
  if (has("FROM system.parts"))
    return {200, "sum(bytes)\nUInt64\n" + std::to_string(size.load()) + "\n"};
  if (has("FROM system.tables")) return {200, "days\nString\n30\n"};
  if (has("FROM system.mutations"))
    return {200, "count()\nUInt64\n" + std::to_string(pendingMutations) + "\n"};
  if (has("count(*) FROM to_delete"))
    return {200, "count()\nUInt64\n" + std::to_string(toDelete) + "\n"};
  if (!has("SELECT") || !has("FROM records ")) return {200, ""};
  auto codes = codesOf(sql);
  for (auto& c : codes) c = strings::lower(c);
  std::vector<Row> selected;
  for (const auto& row : rows)
    if (codes.empty() || std::find(codes.begin(), codes.end(), row.code) != codes.end())
      selected.push_back(row);
  std::stable_sort(selected.begin(), selected.end(), [](const Row& a, const Row& b) {
    return a.code != b.code ? a.code < b.code : a.timeMs < b.timeMs;
  });
  std::string body;
  if (has("argMax(") || has("argMin(")) {
    bool before = has("argMax(");
    int64_t bound = numberAfter(sql, before ? "registration_time) < " : "registration_time) > ", 0);
    std::map<std::string, Row> pick;
    for (const auto& row : selected) {
      if (before ? row.timeMs < bound : row.timeMs > bound) {
        if (before || !pick.count(row.code)) pick[row.code] = row;
      }
    }
    body = "codeDataBase\tv\tc\nString\tInt64\tUInt64\n";
    for (const auto& [code, row] : pick)
      body += code + "\t" + std::to_string(row.value) + "\t" + std::to_string(row.change) + "\n";
    return {200, body};
  }
  if (has("toUnixTimestamp64Milli(registration_time) AS registrationTime")) {
    int64_t from = numberAfter(sql, "BETWEEN ", INT64_MIN);
    int64_t to =
        numberAfter(sql, "registrationTime BETWEEN " + std::to_string(from) + " AND ", INT64_MAX);
    body =
        "registrationTime\tcodeDataBase\tvalue\tlevel_alarm\tis_alarm\ttime_deposit\t"
        "time_last_change\ttime_last_change_level\nInt64\tString\tInt64\tUInt32\tUInt8\tUInt64\t"
        "UInt64\tUInt64\n";
    for (const auto& r : selected)
      if (r.timeMs >= from && r.timeMs <= to)
        body += std::to_string(r.timeMs) + columnsAfterTime(r);
    return {200, body};
  }
  // The raw history: every stored row of the codes, the time in UTC and as its epoch.
  body =
      "registrationTime\tcodeDataBase\tformulaValue\tlevel_alarm\tis_alarm\ttime_deposit\t"
      "time_last_change\ttime_last_change_level\tregistrationMs\nDateTime64(3, 'UTC')\tUUID\t"
      "Float64\tUInt32\tUInt8\tUInt64\tUInt64\tUInt64\tInt64\n";
  for (const auto& r : selected) {
    std::string rest = columnsAfterTime(r);
    rest.pop_back();
    body += wallClockUtc(r.timeMs) + rest + "\t" + std::to_string(r.timeMs) + "\n";
  }
  return {200, body};
}

std::vector<std::string> FakeClickHouse::seen() {
  std::lock_guard lock(mu_);
  return statements;
}

bool FakeClickHouse::saw(const std::string& statement) {
  auto all = seen();
  return std::find(all.begin(), all.end(), statement) != all.end();
}

size_t FakeClickHouse::insertCount() {
  std::lock_guard lock(mu_);
  return inserts.size();
}

std::vector<FakeClickHouse::Row> FakeClickHouse::records() {
  std::lock_guard lock(mu_);
  return rows;
}

std::vector<std::string> FakeClickHouse::matching(const std::string& part) {
  std::vector<std::string> out;
  for (const auto& s : seen())
    if (s.find(part) != std::string::npos) out.push_back(s);
  return out;
}

void FakeClickHouse::addRecord(Row row) {
  std::lock_guard lock(mu_);
  rows.push_back(std::move(row));
}

}  // namespace klv::test
