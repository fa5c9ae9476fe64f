#include "storage/history.hpp"

#include <cctz/civil_time.h>

#include <array>
#include <cctype>

#include "platform/strings.hpp"

namespace klv::storage::history {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// A decimal number at `i` (digits with at most one point); its length, 0 when none.
size_t numberAt(std::string_view s, size_t i) {
  size_t n = 0;
  bool point = false;
  while (i + n < s.size()) {
    char c = s[i + n];
    if (isDigit(c)) {
      ++n;
    } else if (c == '.' && !point) {
      point = true;
      ++n;
    } else {
      break;
    }
  }
  if (n == 0 || (n == 1 && point)) return 0;
  // A number must not run into a name ("1e5", "2x").
  if (i + n < s.size() && isWordChar(s[i + n])) return 0;
  return n;
}

std::string refused(std::string_view key, std::string_view text, size_t at) {
  return std::string(key) + ": \"" + std::string(text) + "\" is not admitted at position " +
         std::to_string(at + 1);
}

}  // namespace

Result<std::string> formulaExpression(std::string_view formula, std::string_view value) {
  std::string f = strings::upper(formula);
  if (strings::trim(f).empty()) f = "Z";
  std::string out;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c == 'Z') {
      out += '(';
      out += value;
      out += ')';
      ++i;
    } else if (c == '+' || c == '-' || c == '*' || c == '/') {
      // Apart, so that two signs never make a comment ("--", "/*").
      out += ' ';
      out += c;
      out += ' ';
      ++i;
    } else if (isBlank(c) || c == '(' || c == ')') {
      out += c;
      ++i;
    } else if (size_t n = numberAt(f, i)) {
      out.append(f, i, n);
      i += n;
    } else {
      return Error(refused("formula", formula, i));
    }
  }
  return out;
}

Status checkFilter(std::string_view filter) {
  static const std::array<std::string_view, 10> kWords = {"value",
                                                          "vers",
                                                          "level_alarm",
                                                          "is_alarm",
                                                          "time_deposit",
                                                          "time_last_change",
                                                          "time_last_change_level",
                                                          "and",
                                                          "or",
                                                          "not"};
  for (size_t i = 0; i < filter.size();) {
    char c = filter[i];
    if (isBlank(c) || c == '(' || c == ')' || c == '=') {
      ++i;
    } else if (c == '!' || c == '<' || c == '>') {
      // != <> <= >= < >
      if (c == '!' && (i + 1 >= filter.size() || filter[i + 1] != '='))
        return Error(refused("filter", filter, i));
      i += (i + 1 < filter.size() && (filter[i + 1] == '=' || (c == '<' && filter[i + 1] == '>')))
               ? 2
               : 1;
    } else if (size_t n = numberAt(filter, i)) {
      i += n;
    } else if (c == '-' && i + 1 < filter.size() && numberAt(filter, i + 1)) {
      i += 1 + numberAt(filter, i + 1);
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t n = 0;
      while (i + n < filter.size() && isWordChar(filter[i + n])) ++n;
      std::string word = strings::lower(filter.substr(i, n));
      bool known = false;
      for (auto w : kWords) known = known || word == w;
      if (!known) return Error(refused("filter", filter, i));
      i += n;
    } else {
      return Error(refused("filter", filter, i));
    }
  }
  return {};
}

Result<std::string> bucketExpression(std::string_view interval, std::string_view column) {
  // Units of a day and more give a date: made a date-time of midnight UTC again.
  static const std::map<std::string, std::pair<const char*, bool>> kUnits = {
      {"second", {"toStartOfSecond", false}},
      {"minute", {"toStartOfMinute", false}},
      {"hour", {"toStartOfHour", false}},
      {"day", {"toStartOfDay", false}},
      {"week", {"toMonday", true}},
      {"month", {"toStartOfMonth", true}},
      {"quarter", {"toStartOfQuarter", true}},
      {"year", {"toStartOfYear", true}}};
  auto unit = kUnits.find(strings::lower(strings::trim(interval)));
  if (unit == kUnits.end())
    return Error("interval: \"" + std::string(interval) +
                 "\" is not one of second, minute, hour, day, week, month, quarter, year");
  std::string e = std::string(unit->second.first) + "(" + std::string(column) + ")";
  return unit->second.second ? "toDateTime(" + e + ", 'UTC')" : e;
}

Result<std::string> normalizeCode(std::string_view code) {
  std::string c = strings::upper(code);
  bool ok = c.size() == 36;
  for (size_t i = 0; ok && i < c.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      ok = c[i] == '-';
    else
      ok = std::isxdigit(static_cast<unsigned char>(c[i])) != 0;
  }
  if (!ok) return Error("codeDataBases: \"" + std::string(code) + "\" is not a UUID");
  return c;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

Result<Zone> Zone::load(const std::string& name) {
  Zone z;
  bool plain = !name.empty() && name.size() <= 64;
  for (char c : name) plain = plain && (isWordChar(c) || c == '/' || c == '+' || c == '-');
  if (!plain || !cctz::load_time_zone(name, &z.tz_))
    return Error("timeZona: unknown time zone \"" + name + "\"");
  return z;
}

Result<std::string> Zone::rfc3339(std::string_view wallClock) const {
  auto parsed = clickhouse::parseTime(wallClock, 3);
  if (!parsed) return Error("not a time: \"" + std::string(wallClock) + "\"");
  // The wall clock read as UTC gives the civil time; the zone gives the instant.
  cctz::civil_second civil = cctz::civil_second(1970, 1, 1, 0, 0, 0) + parsed->first;
  auto found = tz_.lookup(civil);
  auto tp = std::chrono::time_point_cast<std::chrono::milliseconds>(
                found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre) +
            std::chrono::milliseconds(parsed->second);
  auto offset = tz_.lookup(std::chrono::time_point_cast<cctz::seconds>(tp)).offset;
  return cctz::format(offset == 0 ? "%Y-%m-%dT%H:%M:%E*SZ" : "%Y-%m-%dT%H:%M:%E*S%Ez", tp, tz_);
}

std::vector<bool> redundantRows(const std::vector<ShrunkRow>& rows,
                                const std::map<std::string, Neighbour>& before,
                                const std::map<std::string, Neighbour>& after, int64_t algorithm) {
  auto outside = [](const std::map<std::string, Neighbour>& m, const std::string& code) {
    auto it = m.find(code);
    return it == m.end() ? Neighbour{} : it->second;
  };
  std::vector<bool> redundant(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const ShrunkRow& r = rows[i];
    Neighbour prev = i > 0 && rows[i - 1].code == r.code
                         ? Neighbour{rows[i - 1].value, rows[i - 1].timeLastChange}
                         : outside(before, r.code);
    Neighbour next = i + 1 < rows.size() && rows[i + 1].code == r.code
                         ? Neighbour{rows[i + 1].value, rows[i + 1].timeLastChange}
                         : outside(after, r.code);
    bool sameChange =
        prev.timeLastChange == r.timeLastChange && next.timeLastChange == r.timeLastChange;
    redundant[i] = algorithm == 0 ? sameChange && prev.value == r.value && next.value == r.value
                                  : r.timeLastChange != 0 && sameChange;
  }
  return redundant;
}

Page page(size_t rows, int64_t page) {
  Page p;
  p.pages = static_cast<int64_t>((rows + kPageRows - 1) / kPageRows);
  uint64_t n = page < 1 ? 1 : static_cast<uint64_t>(page);
  p.first = std::min<uint64_t>((n - 1) * kPageRows, rows);
  p.last = std::min<uint64_t>(n * kPageRows, rows);
  if (p.first > p.last) p.first = p.last;
  return p;
}

namespace {

void appendField(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string cellText(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  if (cell.is_number_float()) return json::formatNumber(cell.get<double>());
  return json::dump(cell);
}

}  // namespace

Json Table::answer(bool asCsv) const {
  if (asCsv) {
    std::string out;
    auto line = [&out](const auto& fields, auto text) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        appendField(out, text(fields[i]));
      }
      out += '\n';
    };
    line(headers, [](const std::string& h) { return h; });
    for (const auto& r : rows) line(r, cellText);
    return out;
  }
  Json list = Json::array();
  for (const auto& r : rows) {
    Json record = Json::object();
    for (size_t i = 0; i < keys.size() && i < r.size(); ++i) record[keys[i]] = r[i];
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace klv::storage::history
