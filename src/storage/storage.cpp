/*
 * Runs one ClickHouse database for an equipment and records its storage list there. New declares
 * the variables and service parameters and forms the database name. Start reads the DSN and the
 * skip and parses the DSN, and Started opens it on a task. postStart pings, retrying every 10
 * seconds, then creates the tables, starts one RecordWriter per list entry and arms the size and
 * last-record timers. mu_ guards the client, the writers and the timers. Stop moves the timers out
 * and cancels them, then stops the tasks and writers and drops the client.
 */
#include "storage/storage.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace klv::storage {

namespace {

using namespace std::chrono_literals;

const char* const kDsnDocs = "https://github.com/ClickHouse/clickhouse-go#dsn";

// Of the six variables, only the DSN and the provider index are not read-only, and the DSN is
// marked secure.
std::vector<vars::Declaration> declarations() {
  auto dsn = vars::Declaration::text("clickhouse_dsn", "DSN для подключения к DB clickhouse", "");
  dsn.secure = true;
  dsn.exampleUrl = kDsnDocs;
  vars::Declaration provider{
      "provider_mqtt_klv", "number", "Индекс провайдера MQTT KLV", 0, 0, Json(911)};
  auto name = vars::Declaration::text("db_name", "Имя базы данных", "");
  name.readOnly = true;
  vars::Declaration maxSize{"db_max_size", "number", "Размер БД доступный для записи, B", 0, 0,
                            Json(5242880)};
  maxSize.readOnly = true;
  vars::Declaration skip{"td_skip", "number", "Пропуск сообщений от последнего записанного TD, ms",
                         0,         0,        Json(0)};
  skip.readOnly = true;
  vars::Declaration ttl{"db_ttl", "number", "Период хранения записей в БД, дни", 0, 9999, Json(30)};
  ttl.readOnly = true;
  return {dsn, provider, name, maxSize, skip, ttl};
}

// The service parameters in their order; the two watched ones get an empty alarm record when the
// library gives none.
std::vector<equipment::ParameterDeclaration> serviceParameters() {
  // Only db_current_size and db_max_size are declared disabled.
  auto declare = [](const char* name, const char* essence, const char* measure, bool enable,
                    bool alarm) {
    equipment::ParameterDeclaration d{name, essence, measure};
    if (alarm) d.defaultAlarm = alarm::Record{};
    d.enable = enable;
    return d;
  };
  return {declare("db_current_size", "$B_BYTE", "$M_kilobyte", false, false),
          declare("db_max_size", "$B_BYTE", "$M_kilobyte", false, false),
          declare("db_fill_percentage", "$B_PERCENT", "$M_percent", true, true),
          declare("time_last_record", "$B_TIME", "$M_second", true, true),
          declare("td_skip", "$B_TIME", "$M_millisecond", true, false),
          declare("db_ttl", "$B_NUMBER", "$M_number", true, false)};
}

// A number variable (integers too); nullopt when absent or of another type.
std::optional<double> numberOf(const std::optional<vars::Variable>& v) {
  if (!v || !v->value.is_number()) return std::nullopt;
  return v->value.get<double>();
}

}  // namespace

// Its columns are those of kRecordColumns. The TTL written here is what readTTL later finds in the
// stored statement and what setTTL changes.
const char* const kCreateRecords =
    "CREATE TABLE IF NOT EXISTS records on cluster cluster_qk_1r\n"
    "(\n"
    "\tregistration_time DateTime64(3, 'UTC') NOT NULL,\n"
    "\tcode_data_base UUID NOT NULL,\n"
    "\tvers UInt32 NOT NULL DEFAULT 0,  \n"
    "\tlevel_alarm UInt32,\n"
    "\tvalue Int64 ,\n"
    "\tis_alarm UInt8 NOT NULL DEFAULT 0,\n"
    "\ttime_deposit UInt64,\n"
    "\ttime_last_change UInt64,\n"
    "\ttime_last_change_level UInt64,\n"
    "\t PRIMARY KEY(registration_time, code_data_base)\n"
    ") ENGINE = ReplicatedMergeTree()\n"
    "TTL toDateTime(registration_time) + INTERVAL 30 DAY\n"
    "PARTITION BY (toYYYYMM(registration_time))";

// Each insert into records also adds hourly minimum and maximum states per code.
const char* const kCreateRecordsHour =
    "CREATE MATERIALIZED VIEW IF NOT EXISTS records_hour\n"
    "ENGINE = AggregatingMergeTree() PARTITION BY toYYYYMM(registration_time) ORDER BY "
    "(registration_time, code_data_base)\n"
    "AS SELECT\n"
    "    toStartOfHour(registration_time) as registration_time,\n"
    "    code_data_base,\n"
    "    minState(value) AS minimum,\n"
    "    maxState(value) AS maximum\n"
    "FROM records\n"
    "GROUP BY registration_time, code_data_base\n";

// Example: project ab-cd, global id g and index 12 give abcd and the base64 of g#12, ZyMxMg==
// without its padding, so pabcd_ZyMxMg. Base64 may bring + or /, which createDatabase quotes.
std::string databaseName(const std::string& projectId, const std::string& globalId, int64_t index) {
  std::string project;
  for (char c : projectId)
    if (c != '-') project += c;
  std::string key = crypto::base64Encode(globalId + "#" + std::to_string(index));
  while (!key.empty() && key.back() == '=') key.pop_back();
  return "p" + project + "_" + key;
}

std::string ttlStatement(double days) {
  char buf[64];
  // %5.f rounds to a whole number padded to five characters, so 30 gives three spaces then 30, and
  // 7.6 gives 8.
  std::snprintf(buf, sizeof buf, "%5.f", days);
  return std::string("alter table records MODIFY TTL toDateTime(registration_time) + INTERVAL ") +
         buf + " DAY";
}

Storage::Storage(model::Runtime& runtime) : rt_(runtime), tasks_(runtime.executor) {}

Storage::~Storage() {
  Stop();
}

void Storage::deliver(const std::string& name, const std::string& text, int64_t timeMs) {
  // A name the equipment lacks is ignored. The null context means a RecordWriter on that parameter
  // writes nothing from this value.
  if (auto p = equipment_->ParameterNamed(name)) p->ReceiveValue(text, timeMs, nullptr);
}

bool Storage::formDatabaseName() {
  // Without a project id the name is not formed, and database_ keeps its previous value.
  std::string project = equipment_->ProjectID();
  if (project.empty()) {
    equipment_->Log().error("projectId no found");
    return false;
  }
  database_ = databaseName(project, equipment_->GlobalId(), equipment_->Index());
  log_ = equipment_->Log()
             .with("subsystem", "equipment")
             .with("algorithm", "storage")
             .with("data_base", database_);
  return true;
}

bool Storage::syncDbNameVariable() {
  auto v = equipment_->Variable("db_name");
  // Returns true only when the variable was written. An absent variable, no name yet or an equal
  // value change nothing.
  if (!v || database_.empty() || v->text() == database_) return false;
  v->value = database_;
  equipment_->SetVariables({*v});
  return true;
}

bool Storage::New(equipment::Equipment& equipment) {
  equipment_ = &equipment;
  log_ = equipment.Log().with("subsystem", "equipment").with("algorithm", "storage");
  metrics::Labels labels{{"globalId", equipment.GlobalId()},
                         {"index", std::to_string(equipment.Index())}};
  rowsWritten_ = &rt_.metrics.counter("klv_storage_rows_written_total",
                                      "Rows the storage inserted into ClickHouse.", labels);
  rowsFailed_ = &rt_.metrics.counter("klv_storage_rows_failed_total",
                                     "Row inserts into ClickHouse that failed.", labels);
  // changed becomes true when a declaration was added, the name was written or the DSN was
  // rewritten.
  bool changed = equipment.checkVariables(declarations());
  auto declared = serviceParameters();
  // Names are collected before checkParameters adds them, so only parameters created now get the
  // settings below; those already present keep theirs.
  std::set<std::string> missing;
  for (const auto& d : declared)
    if (!equipment_->ParameterNamed(d.name)) missing.insert(d.name);
  if (equipment.checkParameters(declared)) changed = true;
  // What the storage sets wins over the library's.
  for (const auto& p : equipment.Parameters()) {
    if (!missing.count(p->Name())) continue;
    if (p->Name() == "time_last_record") {
      transform::Record t;
      t.coeff = 1000000;
      p->SetTransform(t);
    } else if (p->Name() == "td_skip") {
      p->SetDescription("Период пропуска сообщений от последнего записанного TD");
    } else if (p->Name() == "db_ttl") {
      p->SetDescription("Период хранения записей в БД, дни");
    }
  }
  // formDatabaseName also rebuilds log_ so that it carries the database name.
  if (formDatabaseName() && syncDbNameVariable()) changed = true;
  // A database server that moved: the stored DSN is rewritten once.
  const auto& from = rt_.config.DsnHostFrom;
  if (auto dsn = equipment.Variable("clickhouse_dsn");
      dsn && !from.empty() && dsn->text() && dsn->text()->find(from) != std::string::npos) {
    // Every occurrence of the old host in the DSN text is replaced.
    dsn->value = strings::replaceAll(*dsn->text(), from, rt_.config.DsnHostTo);
    equipment.SetVariables({*dsn});
    changed = true;
  }
  return changed;
}

void Storage::countRows(uint64_t written, uint64_t failed) {
  // Zero counts are skipped, and so are counters that New has not made yet.
  if (written && rowsWritten_) rowsWritten_->inc(written);
  if (failed && rowsFailed_) rowsFailed_->inc(failed);
}

void Storage::Start() {
  if (!equipment_) return;
  // Stop comes first, so a second Start begins with no client, writers or timers.
  Stop();
  metrics_ = rt_.metrics.collect(
      [this, labels = metrics::Labels{{"globalId", equipment_->GlobalId()},
                                      {"index", std::to_string(equipment_->Index())}}](
          metrics::Sink& sink) {
        // Writers are copied under the storage lock and queried outside it, so the storage's lock
        // and a writer's lock are never held together here.
        std::vector<std::shared_ptr<RecordWriter>> writers;
        {
          std::lock_guard lock(mu_);
          writers = writers_;
        }
        size_t cached = 0;
        for (const auto& w : writers) cached += w->cached();
        sink.gauge("klv_storage_rows_cached", "Rows kept after a failed insert, to send again.",
                   labels, static_cast<double>(cached));
        // A value of 0 means no insert yet, and the gauge is then left out.
        if (int64_t last = lastRecordMs_.load())
          sink.gauge("klv_storage_last_insert_timestamp_seconds",
                     "Unix time of the storage's last successful insert.", labels,
                     static_cast<double>(last) / 1000.0);
      });
  if (database_.empty() && !formDatabaseName()) return;
  auto dsnVariable = equipment_->Variable("clickhouse_dsn");
  std::string text = dsnVariable && dsnVariable->text() ? *dsnVariable->text() : std::string();
  syncDbNameVariable();
  if (text.empty()) {
    log_.error("no clickhouse dsn found");
    return;
  }
  // A missing or non-numeric td_skip leaves the previous skip in place.
  if (auto skip = numberOf(equipment_->Variable("td_skip")))
    skipMs_.store(static_cast<int64_t>(*skip));
  auto dsn = clickhouse::parseDsn(text);
  if (!dsn) {
    log_.error("error parsing clickhouse DSN", {{"error", dsn.message()}});
    return;
  }
  // The parsed DSN waits for Started, which opens it on a task.
  toOpen_ = std::move(*dsn);
}

void Storage::Started() {
  if (!toOpen_) return;
  // Refused only while the storage stops; its next start opens the database again.
  (void)tasks_.spawn([this, dsn = std::move(*toOpen_)](std::stop_token stop) mutable {
    openDatabase(std::move(dsn), stop);
  });
  // The optional is emptied after its DSN was moved out, so a second Started does nothing.
  toOpen_.reset();
}

void Storage::openDatabase(clickhouse::Dsn dsn, std::stop_token stop) {
  // A DSN without a database: the database is made first, over a connection of its own.
  if (dsn.database.empty()) {
    auto st = clickhouse::Client::Open(dsn, rt_.http)->Exec(createDatabase(), {}, stop);
    if (!st) {
      log_.error("error creating database", {{"error", st.message()}});
      return;
    }
  }
  // The main client always uses the storage's database name, whatever database the DSN named.
  dsn.database = database_;
  auto client = clickhouse::Client::Open(std::move(dsn), rt_.http);
  {
    std::lock_guard lock(mu_);
    // The stop check and the store share the lock, so a run whose stop was requested does not
    // install its client.
    if (stop.stop_requested()) return;
    client_ = std::move(client);
  }
  postStart(stop);
}

std::string Storage::createDatabase() const {
  return "CREATE DATABASE IF NOT EXISTS " + clickhouse::quoteIdentifier(database_) +
         " ON CLUSTER " + kCluster;
}

std::shared_ptr<clickhouse::Client> Storage::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

void Storage::postStart(std::stop_token stop) {
  auto c = client();
  if (!c || stop.stop_requested()) return;
  // A failed ping schedules a fresh postStart in 10 seconds on its own task, and nothing else is
  // done this time.
  if (auto st = c->Ping(stop); !st) {
    Timer retry = rt_.timers.after(
        10s, [this] { (void)tasks_.spawn([this](std::stop_token s) { postStart(s); }); });
    {
      // A stop that came meanwhile has taken the timers already: this one must not outlive it.
      std::lock_guard lock(mu_);
      if (!stop.stop_requested()) retry_ = std::move(retry);
    }
    log_.error("error pinging clickhouse", {{"error", st.message()}});
    return;
  }
  // The statements run in order. The first failure ends the start with no retry and no writers
  // started.
  for (const std::string& sql :
       {createDatabase(), std::string(kCreateRecords), std::string(kCreateRecordsHour)}) {
    if (auto st = c->Exec(sql, {}, stop); !st) {
      log_.error("error create table", {{"error", st.message()}});
      return;
    }
  }
  (void)tasks_.spawn([this](std::stop_token s) { fillServiceParameters(s); });
  startWriters();
  // The size is computed once right away and then every 5 minutes; the time since the last record
  // is published every minute.
  computeSize(rt_.clock.nowMs(), stop);
  Timer size = rt_.timers.every(300s, [this] {
    (void)tasks_.spawn([this](std::stop_token s) { computeSize(rt_.clock.nowMs(), s); });
  });
  Timer last = rt_.timers.every(60s, [this] { publishLastRecord(rt_.clock.nowMs()); });
  {
    std::lock_guard lock(mu_);
    // As with the retry timer, timers made after a stop are dropped here instead of stored.
    if (!stop.stop_requested()) {
      sizeWatch_ = std::move(size);
      lastRecordWatch_ = std::move(last);
    }
  }
  log_.debug("start");
}

void Storage::fillServiceParameters(std::stop_token stop) {
  // A false result from the wait ends the task.
  if (!sleepFor(1s, stop)) return;
  auto skip = numberOf(equipment_->Variable("td_skip"));
  if (skip)
    deliver("td_skip", std::to_string(static_cast<int64_t>(*skip * 1000)), rt_.clock.nowMs());
  // The variable's TTL is published only when the table's own could not be read; a true result
  // also covers a stop.
  if (readTTL(stop)) return;
  auto ttl = numberOf(equipment_->Variable("db_ttl"));
  if (ttl) deliver("db_ttl", std::to_string(static_cast<int64_t>(*ttl)), rt_.clock.nowMs());
}

bool Storage::readTTL(std::stop_token stop) {
  auto c = client();
  if (!c) return false;
  // Cuts the stored create statement from TTL up to SETTINGS.
  const std::string ttl =
      "substring(create_table_query, position(create_table_query, 'TTL'), "
      "position(create_table_query, 'SETTINGS') - position(create_table_query, 'TTL'))";
  // extractAll takes every digit run of that part, arrayJoin makes each run a row, and LIMIT 1
  // keeps the first. For TTL toDateTime(registration_time) + toIntervalDay(30) SETTINGS the result
  // is 30. The doubled escapes reach the server as a digit pattern.
  auto rows = c->Query("SELECT arrayJoin(extractAll(" + ttl +
                           ", '\\\\d+')) AS days FROM system.tables "
                           "WHERE database = ? AND name = 'records' AND " +
                           ttl + " LIKE '%toIntervalDay(%' LIMIT 1",
                       {clickhouse::Value(database_)}, stop);
  if (stop.stop_requested()) return true;  // a stop: nothing more to publish
  // No row means the stored statement had no day interval.
  if (rows && rows->size() == 0) rows = Error("no retention period in the table's statement");
  std::optional<std::string> days;
  if (rows) {
    auto text = rows->text(0, 0);
    if (!text)
      rows = text.error();
    else
      days = *text;
  }
  if (!rows || !days) {
    log_.warn("Error getting ttl on database",
              {{"error", rows ? std::string("no value") : rows.message()}});
    return false;
  }
  deliver("db_ttl", *days, rt_.clock.nowMs());
  return true;
}

void Storage::computeSize(int64_t timeMs, std::stop_token stop) {
  auto c = client();
  if (!c) return;
  // The size is the sum of bytes over the database's active parts.
  auto rows = c->Query("SELECT sum(bytes) FROM system.parts WHERE active AND database = ?",
                       {clickhouse::Value(database_)}, stop);
  if (stop.stop_requested()) return;
  Result<uint64_t> size = rows ? rows->firstUnsigned() : Result<uint64_t>(rows.error());
  if (!size) {
    log_.error("ERROR: getDBSize() failed", {{"error", size.message()}});
    return;
  }
  deliver("db_current_size", std::to_string(*size), rt_.clock.nowMs());
  auto maxVariable = equipment_->Variable("db_max_size");
  if (!maxVariable) {
    log_.error("ERROR: getDBMaxSize() failed",
               {{"error", "getDBMaxSize: variable db_max_size not found"}});
    return;
  }
  // A non-numeric maximum counts as 0.
  double maxSize = maxVariable->value.is_number() ? maxVariable->value.get<double>() : 0;
  // The shortest text that reads back as the same number: every digit of the size is kept.
  deliver("db_max_size", json::formatNumber(maxSize), rt_.clock.nowMs());
  // Example: 2,621,440 of 5,242,880 bytes gives 50, published as 50000000, the percentage times
  // 1,000,000. percent_ is stored even when it is not finite.
  double percent = 100.0 * static_cast<double>(*size) / maxSize;
  percent_.store(percent);
  // A maximum of 0 gives no finite percentage: nothing to publish.
  if (std::isfinite(percent))
    deliver("db_fill_percentage", std::to_string(static_cast<int64_t>(percent * 1000000)), timeMs);
}

void Storage::publishLastRecord(int64_t timeMs) {
  int64_t last = lastRecordMs_.load();
  // Publishes whole seconds since the last insert: at 125,000 ms with the last insert at 5,000 ms
  // it is 120, and with no insert yet it is 0.
  deliver("time_last_record", last == 0 ? "0" : std::to_string((timeMs - last) / 1000), timeMs);
}

Status Storage::setTTL(double days) {
  auto c = client();
  if (!c) return Error("no connection to clickhouse");
  // Runs without a stop token.
  return c->Exec(ttlStatement(days));
}

void Storage::startWriters() {
  // Virtual parameters from the previous list are stopped and given a blank source first. Codes no
  // longer listed stay with that source, while listed ones are reused by name.
  stopWriters();
  int64_t provider =
      static_cast<int64_t>(numberOf(equipment_->Variable("provider_mqtt_klv")).value_or(0));
  std::map<std::string, parameter::ParameterPtr> listed;
  for (const auto& p : equipment_->Parameters()) {
    if (!p->Virtual()) continue;
    p->Stop();
    source::Record blank;
    blank.type = source::kBlank;
    p->SetSource(blank);
    listed[p->Name()] = p;
  }
  std::set<std::string> started;
  std::vector<std::shared_ptr<RecordWriter>> made;
  Json data = equipment_->Data();
  // Data maps each code to its array of entries, and a non-array value is skipped.
  if (data.is_object()) {
    for (const auto& [code, list] : data.items()) {
      if (!list.is_array()) continue;
      bool failed = false;
      for (const auto& item : list) {
        auto entry = ListEntry::fromJson(item);
        // A bad entry ends the whole build: both loops stop, and the writers made so far are kept.
        if (!entry) {
          log_.error("error decoding parameter", {{"error", entry.message()}});
          failed = true;
          break;
        }
        auto& p = listed[entry->codeDatabase];
        // A code not yet present gets a new, disabled virtual parameter added to the equipment.
        if (!p) {
          p = std::make_shared<parameter::Parameter>();
          p->SetName(entry->codeDatabase);
          p->SetChannel(0);
          p->SetEssence(entry->essence);
          p->SetMeasure(entry->measure);
          p->SetEnable(false);
          p->SetSource(source::Record{});
          p->SetVirtual(true);
          equipment_->InsParameter(p);
          p->Init(*equipment_);
        }
        // The entry visited last sets the source of a code stored twice.
        if (started.count(entry->codeDatabase)) p->Stop();
        source::Record source;
        source.type = source::kProvider;
        source.index = provider;
        source.setAttributes(
            {code, entry->name, std::to_string(entry->channel), std::nullopt, std::nullopt});
        p->SetSource(source);
        p->Start();
        started.insert(entry->codeDatabase);
        // There is one writer per entry, so a code listed twice gets two writers on the same
        // parameter.
        auto writer = std::make_shared<RecordWriter>(*this, p, entry->checkUnique, entry->main);
        writer->Subscribe();
        made.push_back(std::move(writer));
      }
      if (failed) break;
    }
  }
  // The new writers replace the list in one step under the lock; stopWriters above already emptied
  // it.
  std::lock_guard lock(mu_);
  writers_ = std::move(made);
}

void Storage::stopWriters() {
  std::vector<std::shared_ptr<RecordWriter>> writers;
  {
    std::lock_guard lock(mu_);
    // The list is taken out under the lock and stopped outside it, with the parameters stopped
    // before the writers.
    writers.swap(writers_);
  }
  if (!equipment_) return;
  for (const auto& p : equipment_->Parameters())
    if (p->Virtual()) p->Stop();
  for (const auto& w : writers) w->Stop();
}

size_t Storage::writers() const {
  std::lock_guard lock(mu_);
  return writers_.size();
}

Status Storage::SetStorageList(const std::string& code, bool active,
                               const std::vector<Json>& entries) {
  Json data = equipment_->Data();
  if (!data.is_object()) data = Json::object();
  auto listed = data.find(code);
  bool hasList = listed != data.end() && listed->is_array();
  // Switching a code off sets its present list to null, and a code with no list is left as it is.
  if (hasList && !active) data[code] = nullptr;
  if (active) {
    Json list = Json::array();
    // Entries are normalised through ListEntry, and the first bad one returns its error before any
    // data is stored.
    for (const auto& item : entries) {
      auto entry = ListEntry::fromJson(item);
      if (!entry) return entry.error();
      list.push_back(entry->toJson());
    }
    data[code] = std::move(list);
  }
  // Only the data changes here; the writers follow it at the next startWriters.
  equipment_->SetData(std::move(data));
  return {};
}

void Storage::Stop() {
  metrics_.reset();
  Timer retry, size, last, mutations;
  {
    std::lock_guard lock(mu_);
    // run_ moves on and the timers are taken out under the lock, then cancelled outside it.
    ++run_;
    retry = std::move(retry_);
    size = std::move(sizeWatch_);
    last = std::move(lastRecordWatch_);
    mutations = std::move(mutationWatch_);
  }
  retry.cancel();
  size.cancel();
  last.cancel();
  mutations.cancel();
  // tasks_ is restarted after its stop so that a later Started can spawn again.
  tasks_.stop();
  tasks_.restart();
  stopWriters();
  toOpen_.reset();
  std::lock_guard lock(mu_);
  // The client goes last, after the writers that use it have stopped.
  client_.reset();
}

void Storage::Destroy() {
  Stop();
}

Status Storage::Detach() {
  // Detach clears the storage list and empties records; with no connection, only the list is
  // cleared.
  if (equipment_) equipment_->SetData(Json());
  auto c = client();
  if (!c) return {};
  return c->Exec("truncate TABLE records;");
}

// Makes the storage algorithm on the given runtime.
std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime) {
  return std::make_unique<Storage>(runtime);
}

}  // namespace klv::storage
