#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/subscriber.hpp"
#include "clickhouse/client.hpp"
#include "model/parameter.hpp"
#include "platform/gate.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace klv::storage {

class Storage;

// One entry of the storage list: which parameter of which equipment is stored under which code.
struct ListEntry {
  std::string codeDatabase;
  std::string name;
  int64_t channel = 0;
  std::string essence;
  std::string measure;
  // 0: nothing is written; 2: changed values only, with a 20-minute keep-alive; else every value.
  int64_t checkUnique = 0;
  bool main = false;

  // Keys without regard to case; others ignored; missing ones leave the zero value.
  static Result<ListEntry> fromJson(const Json& j);
  Json toJson() const;
};

// The columns of `records`, in the order rows are written.
extern const std::vector<std::string> kRecordColumns;

// Writes the values of one storage list parameter into `records` by the recording rules, keeping
// the rows whose insert failed (at most 101) to send again after the next success. Its lock is
// held for the decision and the state, never across an insert: a value that comes while an
// insert is on its way waits in a queue that the delivery owning the insert works off with the
// same waited inserts, so that a slow or hanging server holds no more than one delivery of each
// writer. The queue and the cache together hold at most 101 rows; a row beyond that is dropped
// with a warning.
class RecordWriter final : public source::Subscriber,
                           public std::enable_shared_from_this<RecordWriter> {
 public:
  static constexpr size_t kCacheLimit = 101;

  RecordWriter(Storage& storage, parameter::ParameterPtr parameter, int64_t checkUnique, bool main);

  void Subscribe();
  // Unsubscribes, ends an insert on its way and waits until no delivery is inside: after it the
  // writer no longer reaches the storage.
  void Stop();

  std::string GlobalId() const override;
  std::string Id() const override { return code_; }
  int64_t Index() const override;
  Logger Log() const override { return parameter_->Log(); }
  bool Retained() const override { return false; }
  void ReceiveValue(const std::string& value, int64_t timeDeposit,
                    const bus::ContextPtr& ctx) override;

  const parameter::ParameterPtr& parameter() const { return parameter_; }
  // Rows kept after a failed insert, waiting to be sent again.
  size_t cached() const;

 private:
  Storage& storage_;
  const parameter::ParameterPtr parameter_;
  const std::string code_;
  const int64_t checkUnique_;
  const bool main_;
  source::Record source_;
  Gate gate_;
  std::stop_source stop_;

  // A row that passed the rules, with the time of the delivery that brought it.
  struct Pending {
    std::vector<clickhouse::Value> row;
    int64_t timeDeposit = 0;
  };
  // Inserts `first`, then whatever queued meanwhile, then resends the cache after a success.
  void insertInTurn(Pending first);
  // Keeps a row whose insert failed (the lock held); false when there is no room for it.
  bool keep(std::vector<clickhouse::Value> row);

  mutable std::mutex mu_;      // the state, the queue and the cache
  bool inFlight_ = false;      // an insert or a resend is on its way
  std::deque<Pending> queue_;  // rows that came while it was
  int64_t timeLastChange_ = 0;
  int64_t timeDeposit_ = 0;
  int64_t registrationMs_ = 0;  // 0: no row yet
  std::deque<std::vector<clickhouse::Value>> cache_;
};

}  // namespace klv::storage
