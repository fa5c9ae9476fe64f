#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clickhouse/client.hpp"
#include "model/equipment.hpp"
#include "model/parameter.hpp"
#include "model/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"
#include "storage/record_writer.hpp"

namespace klv::storage {

// The cluster the database and `records` are created on.
inline constexpr const char* kCluster = "cluster_qk_1r";

// The statements that make the schema, exactly as the server is to see them.
extern const char* const kCreateRecords;
extern const char* const kCreateRecordsHour;

// "p<project id without dashes>_<Base64 of "<globalId>#<index>" without padding>".
std::string databaseName(const std::string& projectId, const std::string& globalId, int64_t index);
// The retention statement for `days` ("%5.f": at least five characters, no decimals).
std::string ttlStatement(double days);

// One page of the shrunk history.
struct ShrinkPage {
  Json records;  // the rows or their CSV text
  int64_t pages = 0;
  int64_t count = 0;  // rows read
};

// The `storage` algorithm: keeps the history of values of other devices in a ClickHouse
// database: it opens the database, creates the schema, keeps the service parameters (size, fill
// percentage, last record, skip and retention periods) and records the values named by its
// storage list, one record writer per entry.
class Storage final : public equipment::Algorithm, public equipment::Detachable {
 public:
  explicit Storage(model::Runtime& runtime);
  ~Storage() override;

  bool New(equipment::Equipment& equipment) override;
  void Start() override;
  // The database opens once the parameters have started, so its first figures are kept.
  void Started() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return true; }
  bool Retained() const override { return false; }
  Status Detach() override;

  Status setTTL(double days);
  // The server's answer for the size, and the fill percentage from it (what the watcher runs);
  // the query ends with `stop`.
  void computeSize(int64_t timeMs, std::stop_token stop = {});
  // What the last-record watcher publishes at `timeMs`.
  void publishLastRecord(int64_t timeMs);
  // A row was stored at `timeMs` (the record writers).
  void recorded(int64_t timeMs) { lastRecordMs_.store(timeMs); }
  // Rows the writers inserted, and rows whose insert failed.
  void countRows(uint64_t written, uint64_t failed);
  double fillPercentage() const { return percent_.load(); }
  int64_t skipMs() const { return skipMs_.load(); }
  std::shared_ptr<clickhouse::Client> client() const;
  int64_t index() const { return equipment_->Index(); }
  model::Runtime& runtime() const { return rt_; }
  const Logger& log() const { return log_; }

  // Replaces (active) or clears (not active) the storage list of one equipment code and saves
  // it. Entries that do not decode change nothing.
  Status SetStorageList(const std::string& code, bool active, const std::vector<Json>& entries);
  size_t writers() const;

  // History queries and maintenance: each takes the parameters of the request.
  Result<Json> GetDBRecords(const Json& params);
  Result<Json> GetDBRecordsGroup(const Json& params);
  Result<Json> GetDBHours(const Json& params);
  Result<Json> GetDBHoursGroup(const Json& params);
  Result<ShrinkPage> GetDBShrinkRecords(const Json& params);
  Result<Json> GetDBBytes(const Json& params);
  Result<Json> GetAlarmRecords(const Json& params);
  Result<Json> GetCurrentValue(const Json& params);
  Result<Json> GetDBParamsCount(const Json& params);
  Status DeleteRecord(const Json& params);
  Status DeleteRecordByValue(const Json& params);
  // Schedules the deletion of the redundant rows of a range; answers how many.
  Result<uint64_t> ShrinkValue(const Json& params);

 private:
  Result<std::shared_ptr<clickhouse::Client>> connection() const;
  Result<Json> bucketQuery(const Json& params, bool hourly, bool grouped);
  Status deleteWhere(const std::string& condition, const std::vector<clickhouse::Value>& values);
  // The rows of a range by code and time, and which of them are redundant.
  struct ShrinkRange;
  Result<ShrinkRange> readShrinkRange(clickhouse::Client& c, const std::vector<std::string>& codes,
                                      uint64_t startMs, uint64_t stopMs, int64_t algorithm);
  void watchMutations(uint64_t generation, int check);
  void checkMutations(uint64_t generation, int check, std::stop_token stop);

  bool formDatabaseName();
  bool syncDbNameVariable();
  void deliver(const std::string& name, const std::string& text, int64_t timeMs);
  // Makes the database when the DSN names none, then the client, then the post-start steps.
  void openDatabase(clickhouse::Dsn dsn, std::stop_token stop);
  std::string createDatabase() const;
  void postStart(std::stop_token stop);
  void fillServiceParameters(std::stop_token stop);
  bool readTTL(std::stop_token stop);
  // The storage list parameters and their record writers (after the schema is there).
  void startWriters();
  void stopWriters();

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  std::string database_;
  std::atomic<double> percent_{0};
  std::atomic<int64_t> skipMs_{0};
  std::atomic<int64_t> lastRecordMs_{0};   // 0: nothing stored since the storage was made
  std::optional<clickhouse::Dsn> toOpen_;  // from Start to Started, on the owner's thread

  mutable std::mutex mu_;  // the client and the timers of a run
  std::shared_ptr<clickhouse::Client> client_;
  Timer retry_, sizeWatch_, lastRecordWatch_;
  std::vector<std::shared_ptr<RecordWriter>> writers_;
  uint64_t run_ = 0;  // counts stops: a timer armed for an earlier run is not kept
  Timer mutationWatch_;
  // The work table of the shrink is used by one shrink or mutation check at a time; a newer
  // shrink ends the checks of the older one.
  std::atomic<bool> workTableBusy_{false};
  std::atomic<uint64_t> shrinkGeneration_{0};
  TaskGroup tasks_;
  metrics::Counter* rowsWritten_ = nullptr;
  metrics::Counter* rowsFailed_ = nullptr;
  // Between Start and Stop: rows cached by the writers and the time of the last insert.
  metrics::Registry::Collection metrics_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::storage
