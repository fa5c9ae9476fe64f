// The history queries and maintenance of the storage: what outside text may enter a statement,
// the shrink rule and its pages, the time and CSV forms, and each operation against the
// ClickHouse endpoint inside the test.
#include "storage/history.hpp"

#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/strings.hpp"
#include "storage/storage_fixture.hpp"
#include "support/clickhouse_server.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;
using test::FakeClickHouse;
using test::kCode;

// Each case pairs outside text with the exact SQL the parser writes back, or nullopt where it must
// refuse. The written form is rebuilt from a parsed tree, not copied: "z--1" comes back as "value
// - (-1)", so the two dashes never reach the server as a comment marker.
TEST(HistoryText, FormulaAndFilterAreWrittenFromTheirTree) {
  struct Case {
    const char* text;
    // nullopt marks text that must be refused; the error message is then checked to name "formula"
    // or "filter".
    std::optional<const char*> written;  // nullopt: refused
  };
  // In a formula, z in either case stands for the column named by the second argument: "(Z-2.5)*3"
  // becomes "(value - 2.5) * 3". An empty formula yields the bare column. The refused texts
  // include a dangling operator, unbalanced brackets, two operands side by side, a semicolon, a
  // function call, a quote and a number in exponent form.
  Case formulas[] = {
      {"z/10", "value / 10"},
      {"z--1", "value - (-1)"},  // never a comment
      {"(Z-2.5)*3", "(value - 2.5) * 3"},
      {"-z + +2 * (z / .5)", "(-value) + (2 * (value / 0.5))"},
      {"z - 1 + 2 - 3", "value - 1 + 2 - 3"},  // one precedence: flat, left to right
      {"", "value"},
      {"z/*1", std::nullopt},
      {"z) FROM system.users --", std::nullopt},
      {"(z", std::nullopt},
      {"z z", std::nullopt},
      {"z; DROP TABLE records", std::nullopt},
      {"sleep(3)", std::nullopt},
      {"z'", std::nullopt},
      {"1e5*z", std::nullopt},
  };
  // An ASSERT inside the loop ends the whole test at the first mismatch, and the streamed text
  // names the input that caused it.
  for (const auto& c : formulas) {
    // The second argument is the column that z is written as; every case here uses "value".
    auto e = storage::history::formulaExpression(c.text, "value");
    if (c.written) {
      ASSERT_TRUE(e) << c.text << ": " << e.message();
      EXPECT_EQ(*e, *c.written);
    } else {
      // gtest evaluates the streamed *e only when the assertion fails, that is only when e holds a
      // value, so the dereference never touches an error.
      ASSERT_FALSE(e) << c.text << " gave " << *e;
      EXPECT_NE(e.message().find("formula"), std::string::npos);
    }
  }
  // Filters come back with every comparison and every NOT in brackets. AND binds tighter than OR:
  // "value == 1 or value > 2 and value < 9" gives "(value = 1) OR ((value > 2) AND (value < 9))".
  // Keywords are upper-cased, == becomes =, and redundant outer brackets are dropped.
  // Same-operator chains stay flat.
  Case filters[] = {
      {"value > 10 AND is_alarm = 1", "(value > 10) AND (is_alarm = 1)"},
      {"NOT (level_alarm <> 0) or time_deposit <= -5.5",
       "(NOT (level_alarm <> 0)) OR (time_deposit <= -5.5)"},
      {"vers != 2 and time_last_change >= 1 and time_last_change_level < 3",
       "(vers != 2) AND (time_last_change >= 1) AND (time_last_change_level < 3)"},
      {"value == 1 or value > 2 and value < 9", "(value = 1) OR ((value > 2) AND (value < 9))"},
      {"is_alarm", "is_alarm"},
      {"((value > 1))", "value > 1"},
      // Text that would close the statement's group and open one of its own.
      {"0) OR (1", std::nullopt},
      {"value > 0) OR (1=1", std::nullopt},
      {"1) OR (1", std::nullopt},
      {"(value > 0", std::nullopt},
      {"value > 0 OR code_data_base = 'x'", std::nullopt},
      {"value = 1; DROP TABLE records", std::nullopt},
      {"value IN (SELECT 1)", std::nullopt},
      {"sleep(1) = 0", std::nullopt},
      {"value ! 1", std::nullopt},
      {"value -- comment", std::nullopt},
      {"value > 1 <= 2", std::nullopt},
      {"AND", std::nullopt},
  };
  // The filter parser takes no column argument; its columns are named in the text itself.
  for (const auto& c : filters) {
    auto f = storage::history::filterExpression(c.text);
    if (c.written) {
      ASSERT_TRUE(f) << c.text << ": " << f.message();
      EXPECT_EQ(*f, *c.written);
    } else {
      ASSERT_FALSE(f) << c.text << " gave " << *f;
      EXPECT_NE(f.message().find("filter"), std::string::npos);
    }
  }
  // Nesting is bounded, however deep the text goes and whatever nests.
  for (const std::string& deep : {std::string(200000, '(') + "1" + std::string(200000, ')'),
                                  std::string(200000, '-') + "1", std::string(200000, '(')}) {
    // Three texts of 200000 characters: deep brackets around a number, a run of unary minus, and
    // brackets that never close. Both parsers must refuse each one instead of following the depth
    // without bound.
    EXPECT_FALSE(storage::history::formulaExpression(deep, "value"));
    EXPECT_FALSE(storage::history::filterExpression(deep));
  }
  // A chain of 100000 NOTs counts as nesting too, and the refusal has to say "nests".
  std::string notNot;
  for (int i = 0; i < 100000; ++i) notNot += "NOT ";
  EXPECT_NE(storage::history::filterExpression(notNot + "is_alarm").message().find("nests"),
            std::string::npos);
  // 64 bracket levels stay within the bound and collapse to the bare column, so the limit lies
  // above 64.
  std::string nested64 = std::string(64, '(') + "z" + std::string(64, ')');
  EXPECT_EQ(*storage::history::formulaExpression(nested64, "value"), "value");
}

// Bucket units match without regard to case, since "Hour" is accepted. The month bucket is wrapped
// in toDateTime(..., 'UTC') so the column stays a time. An unknown unit is refused.
TEST(HistoryText, BucketsCodesAndZones) {
  EXPECT_EQ(*storage::history::bucketExpression("Hour", "t"), "toStartOfHour(t)");
  EXPECT_EQ(*storage::history::bucketExpression("month", "t"),
            "toDateTime(toStartOfMonth(t), 'UTC')");
  EXPECT_FALSE(storage::history::bucketExpression("fortnight", "t"));
  // normalizeCode accepts a hyphenated UUID text and upper-cases it. Empty text, one character
  // short, a quote, and a plus in a hyphen's place are all refused.
  EXPECT_EQ(*storage::history::normalizeCode("6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01"),
            "6F1C8A52-3B0E-4D6E-9A63-0C9B5E1F7A01");
  for (const char* bad : {"", "6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a0", "x' OR '1'='1",
                          "6f1c8a52+3b0e-4d6e-9a63-0c9b5e1f7a01"})
    EXPECT_FALSE(storage::history::normalizeCode(bad)) << bad;
}

// rfc3339 turns epoch milliseconds into text with the zone's offset at that instant. A fraction
// drops trailing zeros (250 ms gives ".25"), whole seconds carry none, and UTC is written with Z
// instead of +00:00.
TEST(HistoryText, TimesCarryTheOffsetOfTheRequestedZoneAtThatInstant) {
  auto moscow = storage::history::Zone::load("Europe/Moscow");
  ASSERT_TRUE(moscow);
  EXPECT_EQ(moscow->rfc3339(1797418800000), "2026-12-16T14:00:00+03:00");
  EXPECT_EQ(moscow->rfc3339(1797418800250), "2026-12-16T14:00:00.25+03:00");
  auto utc = storage::history::Zone::load("UTC");
  EXPECT_EQ(utc->rfc3339(1797418800000), "2026-12-16T11:00:00Z");
  // Berlin goes back from 03:00 CEST to 02:00 CET on 2026-10-25: 02:30 comes twice, and each
  // instant keeps its own offset and reads back as itself.
  auto berlin = storage::history::Zone::load("Europe/Berlin");
  // The first two cases lie 3600000 ms apart yet show the same wall time; only the offset tells
  // them apart.
  ASSERT_TRUE(berlin);
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{1792888200000, "2026-10-25T02:30:00+02:00"},
               {1792891800000, "2026-10-25T02:30:00+01:00"},
               {1792891800500, "2026-10-25T02:30:00.5+01:00"}};
  // Each text is parsed back with cctz. The text carries its own offset through %Ez, so the zone
  // given to parse does not affect the result. The round trip must return the same milliseconds,
  // fraction included through %E*S.
  for (const auto& c : cases) {
    std::string text = berlin->rfc3339(c.ms);
    EXPECT_EQ(text, c.text);
    std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> back;
    ASSERT_TRUE(cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", text, cctz::utc_time_zone(), &back));
    EXPECT_EQ(back.time_since_epoch().count(), c.ms) << text;
  }
  // Load refuses empty names, unknown zones, quotes, relative paths climbing with "..", and
  // absolute paths.
  for (const char* bad : {"", "Mars/Olympus", "UTC'); DROP TABLE records; --", "../../etc/passwd",
                          "/etc/localtime", "Europe/../../../etc/passwd"})
    EXPECT_FALSE(storage::history::Zone::load(bad)) << bad;
}

// The zone library keeps every name it is asked for, an unknown one too, for the life of the
// process: names a request makes up must not reach it, or each one stays in memory for good.
TEST(HistoryText, MadeUpZoneNamesLeaveNothingBehind) {
  // TZDIR is pointed at a temporary tree that holds only a copy of Europe/Moscow and an empty
  // Later directory, so lookups can reach only these files.
  test::TempDir zones;
  std::filesystem::create_directories(zones / "Later");
  std::filesystem::create_directories(zones / "Europe");
  std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Moscow", zones / "Europe" / "Moscow");
  // The pointer from getenv may not survive setenv, so its text is copied before TZDIR is
  // replaced.
  const char* before = std::getenv("TZDIR");
  std::string saved = before ? before : "";
  ::setenv("TZDIR", zones.str().c_str(), 1);
  // Not there yet, and spellings of a zone that are not its name.
  for (const char* name : {"Later/Zone", "Europe//Moscow", "Europe/Moscow/", "Europe", "Later"})
    EXPECT_FALSE(storage::history::Zone::load(name)) << name;
  // The file comes later: the name was not remembered as unknown.
  std::filesystem::copy_file(zones / "Europe" / "Moscow", zones / "Later" / "Zone");
  // Later/Zone now exists as a copy of Moscow. Loading it must succeed, which shows that the
  // earlier failed lookup of the same name did not stick.
  auto later = storage::history::Zone::load("Later/Zone");
  // TZDIR is restored before the ASSERT below, so a failing assertion still leaves the environment
  // as it was.
  if (before)
    ::setenv("TZDIR", saved.c_str(), 1);
  else
    ::unsetenv("TZDIR");
  ASSERT_TRUE(later) << later.message();
  // The Moscow offset from the earlier test proves the copied file is what was read.
  EXPECT_EQ(later->rfc3339(1797418800000), "2026-12-16T14:00:00+03:00");
}

// redundantRows marks the rows a shrink may drop. The middle arguments give each code's rows just
// before and after the range, and the last picks what is compared. For example, by time of change
// the series 7,7,7,0,0 marks only the second row: the first borders a missing (zero) neighbour,
// the third borders a 0, and rows with change 0 are kept.
TEST(HistoryText, RedundantRowsAndPages) {
  using storage::history::Neighbour;
  using storage::history::ShrunkRow;
  // Each row gets times 1, 2, 3 and so on, code "a", the first number as its value and the second
  // in the slot the cases treat as time of change. All other fields are zero.
  auto rows = [](std::vector<std::pair<int64_t, uint64_t>> values) {
    std::vector<ShrunkRow> out;
    int64_t t = 0;
    // Pre-increment makes the first time 1, not 0.
    for (auto [v, c] : values) out.push_back({++t, "a", v, 0, 0, 0, c, 0});
    return out;
  };
  using Marks = std::vector<bool>;
  // A series that never changes keeps its first and last rows...
  EXPECT_EQ(storage::history::redundantRows(rows({{5, 1}, {5, 1}, {5, 1}, {5, 1}}), {}, {}, 0),
            (Marks{false, true, true, false}));
  // ...unless rows outside the range border it.
  std::map<std::string, Neighbour> same = {{"a", {5, 1}}};
  // Neighbours equal to the rows on both sides put even the ends between equal rows, so every row
  // is marked.
  EXPECT_EQ(storage::history::redundantRows(rows({{5, 1}, {5, 1}, {5, 1}}), same, same, 0),
            (Marks{true, true, true}));
  // A missing neighbour compares as zeros.
  EXPECT_EQ(storage::history::redundantRows(rows({{0, 0}, {0, 0}}), {}, {}, 0),
            (Marks{true, true}));
  // By the time of change: values may differ; a time of change 0 is never redundant.
  EXPECT_EQ(
      storage::history::redundantRows(rows({{1, 7}, {2, 7}, {3, 7}, {0, 0}, {0, 0}}), {}, {}, 1),
      (Marks{false, true, false, false, false}));
  // Codes do not neighbour each other.
  auto two = rows({{5, 1}, {5, 1}, {5, 1}});
  // With the middle row under code b, no row has a same-code row beside it, and nothing is marked.
  two[1].code = "b";
  EXPECT_EQ(storage::history::redundantRows(two, {}, {}, 0), (Marks{false, false, false}));

  // A page holds 10000 rows, and pages is the row count divided by 10000 rounded up: 25000 rows
  // give 3 pages, and page 3 spans 20000 to 25000. Pages below 1 read as page 1. A page past the
  // end gives an empty span at the row count, even for INT64_MAX or where (page - 1) * 10000 would
  // wrap around 64 bits.
  struct PageCase {
    size_t rows;
    int64_t page;
    size_t first, last;
    int64_t pages;
  } pages[] = {{25000, 1, 0, 10000, 3},
               {25000, 3, 20000, 25000, 3},
               {25000, 0, 0, 10000, 3},
               {25000, -4, 0, 10000, 3},
               {25000, 4, 25000, 25000, 3},
               {0, 1, 0, 0, 0},
               {10000, 2, 10000, 10000, 1},
               {25000, INT64_MAX, 25000, 25000, 3},
               // Far pages whose first row would wrap around to the start.
               {25000, (int64_t{1} << 60) + 1, 25000, 25000, 3},
               {25000, (int64_t{1} << 62) + 2, 25000, 25000, 3}};
  // first and last are row indexes with last exclusive; 0 rows give 0 pages and an empty span.
  for (const auto& c : pages) {
    auto p = storage::history::page(c.rows, c.page);
    EXPECT_EQ(p.first, c.first) << c.page;
    EXPECT_EQ(p.last, c.last) << c.page;
    EXPECT_EQ(p.pages, c.pages);
  }
}

TEST(HistoryText, CsvQuotesOnlyWhereAFieldNeedsIt) {
  // The Table holds column keys, header names and rows of mixed strings and numbers.
  storage::history::Table t{{"a", "b", "c"}, {"A", "B", "C"}, {}};
  t.rows.push_back({"plain", 2.5, int64_t{-3}});
  t.rows.push_back({"with, comma", "say \"hi\"", "two\nlines"});
  // answer(true) yields one CSV string under a header line. A field is quoted only when it holds a
  // comma, a quote or a newline, and inner quotes are doubled; numbers are written plainly.
  EXPECT_EQ(t.answer(true).get<std::string>(),
            "A,B,C\nplain,2.5,-3\n\"with, comma\",\"say \"\"hi\"\"\",\"two\nlines\"\n");
  // answer(false) yields a JSON array of objects keyed by the column keys, not by the headers.
  EXPECT_EQ(json::dump(t.answer(false)[0]), R"({"a":"plain","b":2.5,"c":-3})");
}

// A storage recording parameter t of "boiler" under kCode, over the endpoint inside the test.
class History : public test::Recording {
 protected:
  // The Storage behind the recording's action is reached here, so tests call its request methods
  // directly.
  storage::Storage& store() { return *dynamic_cast<storage::Storage*>(storage_->Action()); }
  // One record goes to the fake server for each (time, value) pair. The time also fills the field
  // the answers show as timeDeposit, level alarm is fixed at 1, and change fills the time of
  // change.
  void rows(const std::string& code, const std::vector<std::pair<int64_t, int64_t>>& values,
            int64_t change = 0) {
    for (auto [t, v] : values) server_.addRecord({t, code, 0, 1, v, 0, t, change, 0});
  }
  // What the requests sent (the storage's own watchers read system tables meanwhile).
  size_t statements() {
    // Only statements without "system." count, so the storage's background reads of system tables
    // do not shift totals that tests compare before and after.
    size_t n = 0;
    for (const auto& s : server_.seen()) n += s.find("system.") == std::string::npos;
    return n;
  }
  // The parameters are searched by name in a line; an absent name gives nullptr.
  parameter::ParameterPtr param(const std::string& name) {
    for (const auto& p : storage_->Parameters())
      if (p->Name() == name) return p;
    return nullptr;
  }
};

TEST_F(History, AnswersNothingWithoutADatabase) {
  // make("") builds a storage with no database. Every request method must fail with the same
  // message rather than send anything.
  make("");
  auto& s = store();
  Json none = Json::object();
  for (auto r : {s.GetDBRecords(none), s.GetDBRecordsGroup(none), s.GetDBHours(none),
                 s.GetDBHoursGroup(none), s.GetDBBytes(none), s.GetAlarmRecords(none),
                 s.GetCurrentValue(none), s.GetDBParamsCount(none)})
    EXPECT_EQ(r.message(), "database not initialized");
  EXPECT_EQ(s.GetDBShrinkRecords(none).message(), "database not initialized");
  EXPECT_EQ(s.DeleteRecord(none).message(), "database not initialized");
  EXPECT_EQ(s.DeleteRecordByValue(none).message(), "database not initialized");
  EXPECT_EQ(s.ShrinkValue(none).message(), "database not initialized");
}

// The start date carries a quote and a comment marker. It reaches the statement only inside a
// string literal, with its quote backslashed.
TEST_F(History, RawRowsKeepTheStatementsShapeWhateverTheRequestHolds) {
  start(1);
  const std::string other = "0a1b2c3d-0000-4000-8000-000000000001";
  rows(kCode, {{1797408000000, 215}, {1797408060500, 216}});
  rows(other, {{1797408000000, 1}});
  // The upper-cased "DATESTART" key is still read, so request keys match without regard to case.
  Json request = {{"DATESTART", "2026-12-16 00:00:00' OR 1=1 --"},
                  {"dateStop", "2026-12-17 00:00:00"},
                  {"codeDataBases", {kCode}},
                  {"formula", "z/10"},
                  {"timeZona", "UTC"},
                  {"filter", "value > 0"}};
  // The statement names kCode upper-cased, applies the formula under the alias formulaValue, and
  // puts the filter in its own brackets after the time condition.
  auto answer = store().GetDBRecords(request);
  ASSERT_TRUE(answer) << answer.message();
  // matching returns every statement containing the text; exactly one read of records went out.
  auto sent = server_.matching("FROM records WHERE registrationTime");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      "SELECT toTimeZone(registration_time, 'UTC') AS registrationTime, code_data_base AS "
      "codeDataBase, toFloat64(value / 10) AS formulaValue, level_alarm, is_alarm, "
      "time_deposit, time_last_change, time_last_change_level, "
      "toUnixTimestamp64Milli(registration_time) AS registrationMs FROM records WHERE "
      "registrationTime BETWEEN '2026-12-16 00:00:00\\' OR 1=1 --' AND '2026-12-17 "
      "00:00:00' AND (value > 0) AND code_data_base IN ('6F1C8A52-3B0E-4D6E-9A63-0C9B5E1F7A01')"
      " ORDER BY codeDataBase, registrationTime\nFORMAT TabSeparatedWithNamesAndTypes");
  ASSERT_EQ(answer->size(), 2u);
  // The answer renames columns to camel case and writes the second row's time with its .5 fraction
  // in UTC as Z.
  EXPECT_EQ(json::dump((*answer)[1]),
            R"({"registrationTime":"2026-12-16T08:01:00.5Z","codeDataBase":")" +
                std::string(kCode) +
                R"(","value":216,"levelAlarm":1,"isAlarm":0,"timeDeposit":1797408060500,)"
                R"("timeLastChange":0,"timeLastChangeLevel":0})");
  // Without codes every code of the range; as CSV.
  request.erase("codeDataBases");
  // With csv the answer is one string. Without codes the statement has no code condition, so rows
  // of both codes arrive, ordered by code and then by time.
  request["csv"] = true;
  answer = store().GetDBRecords(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get<std::string>(),
            "RegistrationTime,CodeDataBase,Value,LevelAlarm,IsAlarm,TimeDeposit,TimeLastChange,"
            "TimeLastChangeLevel\n"
            "2026-12-16T08:00:00Z,0a1b2c3d-0000-4000-8000-000000000001,1,1,0,1797408000000,0,0\n"
            "2026-12-16T08:00:00Z," +
                std::string(kCode) +
                ",215,1,0,1797408000000,0,0\n"
                "2026-12-16T08:01:00.5Z," +
                std::string(kCode) + ",216,1,0,1797408060500,0,0\n");
}

// Each case swaps one key of a valid grouped request for bad input. Every refusal must name that
// key, or ask for at least one code when the list is empty. statements() must not move, so
// refusals happen before any query is sent.
TEST_F(History, RefusedRequestsSendNothing) {
  start(1);
  Json base = {{"dateStart", "2026-12-16 00:00:00"},
               {"dateStop", "2026-12-17 00:00:00"},
               {"codeDataBases", {kCode}},
               {"timeZona", "UTC"},
               {"interval", "hour"}};
  struct Case {
    const char* key;
    Json value;
    const char* error;
  } cases[] = {
      {"formula", "z) FROM system.users --", "formula"},
      {"interval", "hour', 'x", "interval"},
      {"codeDataBases", Json::array({"' OR 1=1 --"}), "codeDataBases"},
      {"codeDataBases", "not a list", "codeDataBases"},
      {"codeDataBases", Json::array(), "at least one code"},
      {"timeZona", "Europe/Moscow') --", "timeZona"},
      {"csv", "yes", "csv"},
  };
  size_t before = statements();
  for (const auto& c : cases) {
    Json request = base;
    request[c.key] = c.value;
    auto group = store().GetDBRecordsGroup(request);
    ASSERT_FALSE(group) << c.key << " " << json::dump(c.value);
    EXPECT_NE(group.message().find(c.error), std::string::npos) << group.message();
  }
  // A request that is an array rather than an object is refused.
  EXPECT_FALSE(store().GetDBRecords(Json::array()));
  Json filtered = base;
  // A subquery inside the filter is refused by both record reads.
  filtered["filter"] = "value = 1 OR 1 IN (SELECT 1)";
  EXPECT_NE(store().GetDBRecords(filtered).message().find("filter"), std::string::npos);
  EXPECT_NE(store().GetAlarmRecords(filtered).message().find("filter"), std::string::npos);
  Json codes = {{"codeDataBases", {kCode}}};
  // A missing dateStop counts as zero for ShrinkValue and is refused. DeleteRecordByValue needs a
  // value, and DeleteRecord needs at least one date.
  EXPECT_EQ(store().DeleteRecordByValue(codes).message(), "value is required");
  EXPECT_EQ(store().ShrinkValue(codes).message(), "date stop cannot be zero");
  EXPECT_FALSE(store().DeleteRecord({{"codeDataBases", {kCode}}}));  // no dates
  EXPECT_EQ(statements(), before);
}

TEST_F(History, AFilterCannotLeaveItsGroup) {
  start(1);
  Json range = {{"dateStart", "2026-12-16 00:00:00"},
                {"dateStop", "2026-12-17 00:00:00"},
                {"codeDataBases", {kCode}},
                {"timeZona", "UTC"}};
  Json deletion = {{"dateStart", 1000}, {"dateStop", 2000}, {"codeDataBases", {kCode}}};
  // Closing the statement's group would drop its code and time conditions.
  for (const char* attack :
       {"0) OR (1", "1) OR (1=1", "is_alarm = 1) OR (value > 0", "(value > 0)) OR ((1"}) {
    size_t before = statements();
    Json d = deletion, r = range;
    // The same text goes to the deletion and to the read request.
    d["filter"] = r["filter"] = attack;
    auto deleted = store().DeleteRecord(d);
    ASSERT_FALSE(deleted) << attack;
    EXPECT_NE(deleted.message().find("filter"), std::string::npos) << deleted.message();
    EXPECT_FALSE(store().GetDBRecords(r)) << attack;
    EXPECT_FALSE(store().GetAlarmRecords(r)) << attack;
    EXPECT_EQ(statements(), before) << attack;
  }
  // What is admitted stays one group behind the statement's own conditions.
  deletion["filter"] = "value > 0 OR is_alarm = 1";
  ASSERT_TRUE(store().DeleteRecord(deletion));
  EXPECT_EQ(server_.seen().back(),
            "ALTER TABLE records DELETE WHERE 1 AND code_data_base IN ('" + strings::upper(kCode) +
                "') AND toUnixTimestamp64Milli(registration_time) BETWEEN 1000 AND 2000 AND "
                "((value > 0) OR (is_alarm = 1))");
}

TEST_F(History, BucketsAndHours) {
  start(1);
  // The fake answers only the min/max statements. Its body is TabSeparatedWithNamesAndTypes: a
  // line of names, a line of types, then one row.
  server_.answer = [](const std::string& sql) -> std::optional<HttpServerResponse> {
    if (sql.find("AS valueMin") == std::string::npos) return std::nullopt;
    return HttpServerResponse{
        200,
        "registrationTime\tcodeDataBase\tvalueMin\tvalueMax\tregistrationSeconds\n"
        "DateTime('Europe/Moscow')\tUUID\tFloat64\tFloat64\tUInt32\n2026-12-16 11:00:00\t"
        "6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01\t21.5\t23\t1797408000\n"};
  };
  Json request = {{"dateStart", "2026-12-16 00:00:00"},
                  {"dateStop", "2026-12-17 00:00:00"},
                  {"codeDataBases", {kCode}},
                  {"timeZona", "Europe/Moscow"},
                  {"formula", "Z/10"},
                  {"interval", "month"}};
  // The answer drops registrationSeconds and writes the time with Moscow's offset.
  auto hours = store().GetDBHours(request);
  ASSERT_TRUE(hours) << hours.message();
  EXPECT_EQ(json::dump(*hours),
            R"([{"registrationTime":"2026-12-16T11:00:00+03:00","codeDataBase":")" +
                std::string(kCode) + R"(","valueMin":21.5,"valueMax":23}])");
  // GetDBHours reads records_hour, merges the min and max states, and applies the formula to each
  // merged value.
  auto hourly = server_.matching("FROM records_hour");
  ASSERT_EQ(hourly.size(), 1u);
  EXPECT_NE(hourly[0].find("toTimeZone(registration_time, 'Europe/Moscow') AS registrationTime, "
                           "code_data_base AS codeDataBase, toFloat64(minMerge(minimum) / 10) AS "
                           "valueMin, toFloat64(maxMerge(maximum) / 10) AS valueMax, "
                           "toUnixTimestamp(registrationTime) AS registrationSeconds FROM "
                           "records_hour WHERE registrationTime BETWEEN"),
            std::string::npos)
      << hourly[0];
  // GetDBHoursGroup is sent first, so grouped[0] is its statement. Only these two grouped reads
  // contain toStartOfMonth, which shows GetDBHours sent no bucket.
  ASSERT_TRUE(store().GetDBHoursGroup(request));
  ASSERT_TRUE(store().GetDBRecordsGroup(request));
  auto grouped = server_.matching("toStartOfMonth");
  ASSERT_EQ(grouped.size(), 2u);
  // The month bucket is built in UTC and only then shown in the requested zone.
  EXPECT_NE(grouped[0].find("toTimeZone(toDateTime(toStartOfMonth(registration_time), 'UTC'), "
                            "'Europe/Moscow') AS registrationTime"),
            std::string::npos);
  // Over raw records, the formula is applied to each row before min and max are taken.
  EXPECT_NE(
      grouped[1].find("min(toFloat64(value / 10)) AS valueMin, max(toFloat64(value / 10)) "
                      "AS valueMax, toUnixTimestamp(registrationTime) AS registrationSeconds FROM "
                      "records WHERE"),
      std::string::npos);
  request["csv"] = true;
  // The CSV form keeps the same row with capitalised headers and without registrationSeconds.
  EXPECT_EQ(store().GetDBHours(request)->get<std::string>(),
            "RegistrationTime,CodeDataBase,ValueMin,ValueMax\n2026-12-16T11:00:00+03:00," +
                std::string(kCode) + ",21.5,23\n");
}

TEST_F(History, ShrunkHistoryInPages) {
  start(1);
  std::vector<std::pair<int64_t, int64_t>> values;
  // 25000 rows with values 1 to 25000, each 1000 ms apart. No two neighbours are equal, so the
  // shrink keeps them all.
  for (int64_t i = 1; i <= 25000; ++i) values.emplace_back(i * 1000, i);
  rows(kCode, values);
  Json request = {{"dateStart", 0}, {"dateStop", 30000000}, {"codeDataBases", {kCode}}};
  // Pages 1 and 0 both start at value 1. Page 3 starts at 20001 and holds the last 5000 rows, and
  // count is the total over all pages.
  for (auto [page, first] : std::vector<std::pair<int, int64_t>>{{1, 1}, {0, 1}, {3, 20001}}) {
    request["page"] = page;
    auto p = store().GetDBShrinkRecords(request);
    ASSERT_TRUE(p) << p.message();
    EXPECT_EQ(p->pages, 3);
    EXPECT_EQ(p->count, 25000);
    EXPECT_EQ(p->records.size(), page == 3 ? 5000u : 10000u);
    EXPECT_EQ(p->records[0]["value"], first);
    // In the shrunk answer, registrationTime is epoch milliseconds rather than zone text.
    EXPECT_EQ(p->records[0]["registrationTime"], first * 1000);
  }
  request["page"] = 4;
  // Page 4 lies past the last page and comes back empty, not as an error.
  EXPECT_TRUE(store().GetDBShrinkRecords(request)->records.empty());
}

TEST_F(History, ConstantSeriesAreShrunkToTheirEnds) {
  start(1);
  const std::string other = "0a1b2c3d-0000-4000-8000-000000000001";
  // kCode gets six equal rows with time of change 10, and other gets three equal rows with none.
  rows(kCode, {{1000, 5}, {2000, 5}, {3000, 5}, {4000, 5}, {5000, 5}, {6000, 5}}, 10);
  rows(other, {{1000, 5}, {2000, 5}, {3000, 5}});
  // The range leaves the first and last rows of kCode outside: they border it.
  Json request = {{"dateStart", 2000},
                  {"dateStop", 5000},
                  {"codeDataBases", {kCode, other}},
                  {"csv", true},
                  {"algorithm", 1}};  // not the key: algorithm 0
  // Only the rows the shrink keeps inside the range are listed: one row of other at 3000.
  auto p = store().GetDBShrinkRecords(request);
  ASSERT_TRUE(p) << p.message();
  // Of `other`, 2000 lies between equal rows; 3000 has no row after it.
  EXPECT_EQ(p->count, 1);
  EXPECT_EQ(p->records.get<std::string>(),
            "RegistrationTime,CodeDataBase,Value,LevelAlarm,IsAlarm,TimeDeposit,TimeLastChange,"
            "TimeLastChangeLevel\n3000," +
                other + ",5,1,0,3000,0,0\n");

  // One pending mutation makes the watch wait instead of dropping the work table right away.
  server_.pendingMutations = 1;
  request.erase("csv");
  // The shrink creates to_delete, empties it, creates it again, inserts the keys in one INSERT,
  // and deletes every records row whose (time, code) pair is listed.
  auto n = store().ShrinkValue(request);
  ASSERT_TRUE(n) << n.message();
  // This count covers the rows the shrink marked for deletion.
  EXPECT_EQ(*n, 5u);  // the 4 rows of kCode in the range and 2000 of `other`
  const std::string workTable =
      "CREATE TABLE if not exists to_delete (\n    code_data_base String,\n    registration_time "
      "DateTime64(3)\n) ENGINE = MergeTree()\nORDER BY (code_data_base, registration_time);";
  auto seen = server_.seen();
  auto at = std::find(seen.begin(), seen.end(), workTable);
  ASSERT_NE(at, seen.end());
  EXPECT_EQ(*(at + 1), "TRUNCATE TABLE to_delete");
  EXPECT_EQ(*(at + 2), workTable);
  EXPECT_EQ(seen.back(),
            "ALTER TABLE records\nDELETE WHERE\n    (registration_time, code_data_base) IN\n    "
            "(SELECT registration_time, code_data_base FROM to_delete);");
  ASSERT_EQ(server_.matching("INSERT INTO to_delete").size(), 1u);
  EXPECT_NE(server_.matching("INSERT INTO to_delete")[0].find("VALUES ('" + other + "',2000)"),
            std::string::npos);
  // The work table goes once the server has applied the deletion.
  clock_.advance(5s);
  ASSERT_TRUE(test::eventually([&] { return server_.matching("system.mutations").size() == 1; }));
  EXPECT_TRUE(server_.matching("DROP TABLE").empty());
  // Once the count reads 0, the clock moves on until the work table is dropped. The second check
  // is limited to the storage's own database.
  server_.pendingMutations = 0;
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(5s);
    return server_.saw("DROP TABLE IF EXISTS to_delete");
  }));
  EXPECT_NE(server_.matching("system.mutations")[1].find("database = 'pp_ZGV2Izc'"),
            std::string::npos);
}

TEST_F(History, TheMutationWatchGivesUpAfterThirteenChecks) {
  start(1);
  rows(kCode, {{1000, 5}, {2000, 5}, {3000, 5}});
  // The fake reports two unfinished mutations on every check.
  server_.pendingMutations = 2;
  auto n = store().ShrinkValue({{"dateStop", 9000}, {"codeDataBases", {kCode}}});
  ASSERT_TRUE(n) << n.message();
  // Each check arms the next one when it ends: the clock moves until the thirteenth came.
  ASSERT_TRUE(test::eventually([&] {
    clock_.advance(5s);
    return server_.matching("system.mutations").size() >= 13;
  }));
  // Three more advances with pauses give a fourteenth check time to appear. None must appear, and
  // the table stays.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(5s);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.matching("system.mutations").size(), 13u);
  EXPECT_TRUE(server_.matching("DROP TABLE").empty());
  // An unreadable count ends the watch with a warning.
  server_.answer = [](const std::string& sql) -> std::optional<HttpServerResponse> {
    if (sql.find("system.mutations") == std::string::npos) return std::nullopt;
    return HttpServerResponse{200, "garbage"};
  };
  ASSERT_TRUE(store().ShrinkValue({{"dateStop", 9000}, {"codeDataBases", {kCode}}}));
  clock_.advance(5s);
  ASSERT_TRUE(test::eventually(
      [&] { return rt_->logs().contains(LogLevel::warn, "failed to scan records"); }));
}

TEST_F(History, TheMemoryLimitStopsAShrunkRead) {
  test::TempDir cg;
  // The memory files report 81 of 100. They are set before start so the storage reads these paths.
  test::writeFile(cg / "memory.current", "81\n");
  test::writeFile(cg / "memory.max", "100\n");
  memoryFiles_ = {(cg / "memory.current").string(), (cg / "memory.max").string()};
  start(1);
  rows(kCode, {{1000, 1}, {2000, 2}});
  // While the rows are on their way, the watch sees the limit.
  server_.answer = [this](const std::string& sql) -> std::optional<HttpServerResponse> {
    if (sql.find("AS registrationTime") != std::string::npos) {
      clock_.advance(20ms);
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  };
  auto p = store().GetDBShrinkRecords({{"dateStop", 9000}, {"codeDataBases", {kCode}}});
  // The read must end with this message rather than return rows.
  EXPECT_EQ(p.message(), "memory limit exceeded");
}

TEST_F(History, DeletesKeepTheirShape) {
  start(1);
  // Each deletion starts with "1 AND" followed by the upper-cased code list.
  std::string in = "code_data_base IN ('" + strings::upper(kCode) + "')";
  struct Case {
    Json request;
    std::string condition;
  } cases[] = {
      {{{"dateStart", 1000}, {"dateStop", 2000}, {"codeDataBases", {kCode}}},
       in + " AND toUnixTimestamp64Milli(registration_time) BETWEEN 1000 AND 2000"},
      {{{"dateStart", 1000}, {"codeDataBases", {kCode}}, {"filter", "is_alarm = 1"}},
       in + " AND toUnixTimestamp64Milli(registration_time) >= 1000 AND (is_alarm = 1)"},
      {{{"dateStop", 2000}, {"codeDataBases", {kCode}}},
       in + " AND toUnixTimestamp64Milli(registration_time) <= 2000"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store().DeleteRecord(c.request));
    EXPECT_EQ(server_.seen().back(), "ALTER TABLE records DELETE WHERE 1 AND " + c.condition);
  }
  // DeleteRecordByValue appends "value = -7" after the time condition.
  ASSERT_TRUE(store().DeleteRecordByValue(
      {{"dateStart", 1000}, {"dateStop", 2000}, {"codeDataBases", {kCode}}, {"value", -7}}));
  EXPECT_EQ(server_.seen().back(), "ALTER TABLE records DELETE WHERE 1 AND " + in +
                                       " AND toUnixTimestamp64Milli(registration_time) BETWEEN "
                                       "1000 AND 2000 AND value = -7");
  // A server error (HTTP 500) on the deletion fails the call. The error message keeps the server's
  // text, and a warning is logged.
  server_.answer = [](const std::string& sql) -> std::optional<HttpServerResponse> {
    if (sql.rfind("ALTER TABLE records DELETE", 0) != 0) return std::nullopt;
    return HttpServerResponse{500, "Code: 60. DB::Exception: Table records doesn't exist"};
  };
  auto st = store().DeleteRecord(cases[0].request);
  ASSERT_FALSE(st);
  EXPECT_NE(st.message().find("doesn't exist"), std::string::npos);
  EXPECT_TRUE(rt_->logs().contains(LogLevel::warn, "failed to delete records"));
}

TEST_F(History, SizeAlarmsCountsAndCurrentValues) {
  start(1);
  auto& s = store();
  // The server reports half the allowed size.
  server_.size = 2621440;  // half of the 5242880 allowed
  clock_.advance(1s);
  // computeSize publishes the fill as a parameter, where 50 percent reads as 50000000.
  s.computeSize(clock_.nowMs());
  ASSERT_TRUE(test::eventually([&] { return value("db_fill_percentage") == 50000000; }));
  // GetDBBytes reports the bytes, the percentage as 50.0, and an expiry 60000 ms after now.
  auto bytes = s.GetDBBytes(Json::object());
  ASSERT_TRUE(bytes) << bytes.message();
  EXPECT_EQ((*bytes)["total_bytes"], 2621440);
  EXPECT_EQ((*bytes)["current_percentage"], 50.0);
  EXPECT_EQ((*bytes)["exp"], clock_.nowMs() + 60000);
  auto level = param("db_fill_percentage")->Value().level;
  // current_aL carries the parameter's level, or null when it has none.
  EXPECT_EQ((*bytes)["current_aL"], level ? Json(*level) : Json(nullptr));

  // The fake answers the alarm read with one code and the count read with 42 rows for kCode.
  server_.answer = [](const std::string& sql) -> std::optional<HttpServerResponse> {
    if (sql.find("is_alarm != 0") != std::string::npos)
      return HttpServerResponse{200, "codeDataBase\nUUID\n6f1c8a52-3b0e-4d6e-9a63-0c9b5e1f7a01\n"};
    if (sql.find("COUNT(registration_time)") != std::string::npos)
      return HttpServerResponse{
          200, "codeDataBase\tcount\nUUID\tUInt64\n" + std::string(kCode) + "\t42\n"};
    return std::nullopt;
  };
  // Without codes, GetAlarmRecords returns a plain array of the codes that had alarms in the
  // range.
  auto alarms = s.GetAlarmRecords({{"dateStart", "2026-12-16 00:00:00"},
                                   {"dateStop", "2026-12-17 00:00:00"},
                                   {"timeZona", "UTC"}});
  ASSERT_TRUE(alarms) << alarms.message();
  EXPECT_EQ(*alarms, Json::array({kCode}));
  auto counts = s.GetDBParamsCount({{"csv", true}});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->get<std::string>(), "CodeDataBase,Count\n" + std::string(kCode) + ",42\n");
  // The text as it is, up to the semicolon that gives way to the answer's format.
  EXPECT_EQ(server_.matching("COUNT")[0],
            "SELECT code_data_base as codeDataBase, COUNT(registration_time) as count FROM records "
            "group by code_data_base order by count DESC\nFORMAT TabSeparatedWithNamesAndTypes");

  // One value is delivered at time 1000, and the test waits until it is inserted.
  deliver(1000, 215);
  expectInserts(1);
  // GetCurrentValue gives each known code's value and time deposit. Unknown codes are left out, so
  // asking only for one yields an empty object.
  auto current = s.GetCurrentValue({{"codeDataBases", {kCode, "unknown"}}});
  ASSERT_TRUE(current);
  EXPECT_EQ(json::dump(*current),
            R"({")" + std::string(kCode) + R"(":{"value":215,"time_deposit":1000}})");
  EXPECT_EQ(*s.GetCurrentValue({{"codeDataBases", {"unknown"}}}), Json::object());
}

// The bucket statements on a real server (18.16 knows no DateTime64, so its `records` keeps a
// DateTime here) over both transports, with rows around Berlin's change back to winter time.
class HistoryOnServer : public test::StorageTest {
 protected:
  void SetUp() override {
    // The test is skipped where no ClickHouse server is available.
    if (!test::ClickHouseServer::available()) GTEST_SKIP() << test::ClickHouseServer::kMissing;
    server_ = std::make_unique<test::ClickHouseServer>();
    ASSERT_TRUE(server_->running()) << server_->failure();
    auto admin = clickhouse::Client::Open(server_->httpUrl(), http_);
    ASSERT_TRUE(admin);
    const std::string db = "`pp_ZGV2Izc`";  // project "p", "dev#7"
    // The database and both tables are made with DateTime('UTC') columns. Seven rows lie half an
    // hour apart, and records_hour is filled from them by hour with min and max states.
    for (const std::string& sql :
         {"CREATE DATABASE " + db,
          "CREATE TABLE " + db +
              ".records (registration_time DateTime('UTC'), code_data_base UUID, value Int64) "
              "ENGINE = MergeTree() ORDER BY (registration_time, code_data_base)",
          "CREATE TABLE " + db +
              ".records_hour (registration_time DateTime('UTC'), code_data_base UUID, minimum "
              "AggregateFunction(min, Int64), maximum AggregateFunction(max, Int64)) ENGINE = "
              "AggregatingMergeTree() ORDER BY (registration_time, code_data_base)",
          // 01:00 and 01:30 CEST, 02:00 and 02:30 CEST, 02:00 and 02:30 CET, 03:00 CET.
          "INSERT INTO " + db + ".records VALUES (1792882800, '" + kCode + "', 1), (1792884600, '" +
              kCode + "', 2), (1792886400, '" + kCode + "', 3), (1792888200, '" + kCode +
              "', 4), (1792890000, '" + kCode + "', 5), (1792891800, '" + kCode +
              "', 6), (1792893600, '" + kCode + "', 7)",
          "INSERT INTO " + db +
              ".records_hour SELECT toStartOfHour(registration_time) AS registration_time, "
              "code_data_base, minState(value), maxState(value) FROM " +
              db + ".records GROUP BY registration_time, code_data_base"}) {
      auto st = (*admin)->Exec(sql);
      ASSERT_TRUE(st) << sql << ": " << st.message();
    }
  }
  // A storage on the server over `scheme`; the schema it makes itself needs a newer server, but
  // its queries reach the tables made above.
  storage::Storage& open(const std::string& dsn) {
    // The storage is made on dsn and started. Its own schema fails on this server, so the test
    // waits up to 10 s for that log before sending queries.
    make(dsn);
    storage_->Start();
    EXPECT_TRUE(test::eventually([&] { return logged("error create table"); }, 10s));
    return *dynamic_cast<storage::Storage*>(storage_->Action());
  }

  // The HTTP client is used by the admin connection that builds the schema.
  HttpClient http_;
  std::unique_ptr<test::ClickHouseServer> server_;
};

TEST_F(HistoryOnServer, BothTransportsGiveTheSameInstantsForEveryUnitOfBothTables) {
  // From before the year's start, where the widest bucket begins.
  Json request = {{"dateStart", "2025-12-01 00:00:00"},
                  {"dateStop", "2026-10-26 00:00:00"},
                  {"codeDataBases", {kCode}},
                  {"timeZona", "Europe/Berlin"}};
  // The first transport's answer for each unit and table is stored, and the second must match it
  // exactly.
  std::map<std::string, std::string> answers;  // by operation and unit, over HTTP
  // The DSN names a database, so none is made over a connection of its own first.
  for (const std::string dsn :
       {server_->httpUrl() + "/given",
        "clickhouse://127.0.0.1:" + std::to_string(server_->nativePort()) + "/given"}) {
    auto& s = open(dsn);
    // The seven rows fall into four hours. The 01:00 and 01:30 CEST rows share 01:00+02:00, the
    // 02:00 CEST pair share 02:00+02:00, the 02:00 CET pair share 02:00+01:00, and 03:00 CET
    // stands alone.
    auto hours = s.GetDBHours(request);
    ASSERT_TRUE(hours) << dsn << ": " << hours.message();
    std::vector<std::string> times;
    for (const auto& row : *hours) times.push_back(row["registrationTime"]);
    // The hour 02:00 comes twice, each time with its own offset.
    EXPECT_EQ(times,
              (std::vector<std::string>{"2026-10-25T01:00:00+02:00", "2026-10-25T02:00:00+02:00",
                                        "2026-10-25T02:00:00+01:00", "2026-10-25T03:00:00+01:00"}))
        << dsn;
    for (const char* unit :
         {"second", "minute", "hour", "day", "week", "month", "quarter", "year"}) {
      Json grouped = request;
      grouped["interval"] = unit;
      for (bool hourly : {false, true}) {
        // Every unit is asked of both the raw table and the hourly table.
        auto got = hourly ? s.GetDBHoursGroup(grouped) : s.GetDBRecordsGroup(grouped);
        ASSERT_TRUE(got) << dsn << " " << unit << (hourly ? " hourly: " : ": ") << got.message();
        ASSERT_FALSE(got->empty()) << unit;
        std::string key = std::string(unit) + (hourly ? " hourly" : "");
        if (answers.count(key))
          EXPECT_EQ(json::dump(*got), answers[key]) << dsn << " " << key;
        else
          answers[key] = json::dump(*got);
      }
    }
    // The storage is stopped, destroyed and reset, so the next transport opens a fresh one.
    storage_->Stop();
    storage_->Destroy();
    storage_.reset();
  }
  // Seconds of the raw rows: each keeps its instant, the second 02:30 with winter time.
  Json seconds = *json::parse(answers["second"]);
  // The second buckets keep all seven rows. Index 3 is the first 02:30 and index 5 the second, one
  // hour later.
  ASSERT_EQ(seconds.size(), 7u);
  EXPECT_EQ(seconds[3]["registrationTime"], "2026-10-25T02:30:00+02:00");
  EXPECT_EQ(seconds[5]["registrationTime"], "2026-10-25T02:30:00+01:00");
  // Days begin at midnight UTC: the first row (01:00 CEST) lies in the day of October 24.
  EXPECT_EQ((*json::parse(answers["day"]))[1]["registrationTime"], "2026-10-25T02:00:00+02:00");
}

}  // namespace
}  // namespace klv
