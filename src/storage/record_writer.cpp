/*
 * Turns the values a bus delivers for one stored parameter into rows of the records table.
 * ReceiveValue parses the full message and applies the recording rules under the writer's lock. It
 * then either queues the row or makes the calling delivery the owner, which runs insertInTurn
 * outside the lock. insertInTurn inserts rows one after another with waited inserts, keeps a
 * failed row in the cache and, after each success, resends the cache asynchronously. Subscribe
 * must come before values are expected; Stop ends both the subscription and an insert on its way.
 */
#include "storage/record_writer.hpp"

#include <cstdint>

#include "storage/storage.hpp"

namespace klv::storage {

namespace {

// 1200 s × 1000 gives 20 minutes in milliseconds. Under checkUnique 2, an unchanged value is
// written again only once this much time has passed since the last row.
constexpr int64_t kKeepAliveMs = 1200 * 1000;

// How far a time of deposit lies after the last one written. The times come from peers, so the
// difference may not fit 64 bits: it is then held at the end of the range on its side.
int64_t depositStep(int64_t deposit, int64_t last) {
  int64_t step;
  if (!__builtin_sub_overflow(deposit, last, &step)) return step;
  // Without overflow, deposit 5000 after 3000 gives 2000. With deposit INT64_MIN+5 and last 10 the
  // subtraction overflows, so INT64_MIN comes back, which lies below a skip of 0, and the value is
  // dropped.
  return deposit < last ? INT64_MIN : INT64_MAX;
}

// Builds the error for a member of the wrong JSON type, naming the member's key and the type
// found.
Error wrongType(const char* key, const Json& v) {
  return Error("json: cannot unmarshal " + json::typeName(v) + " into Go struct field param." +
               key);
}

}  // namespace

const std::vector<std::string> kRecordColumns = {"registration_time",
                                                 "code_data_base",
                                                 "vers",
                                                 "level_alarm",
                                                 "value",
                                                 "is_alarm",
                                                 "time_deposit",
                                                 "time_last_change",
                                                 "time_last_change_level"};

// A non-object fails at once. Absent and null members leave the field at its default, and a member
// of another type fails with its key named.
Result<ListEntry> ListEntry::fromJson(const Json& j) {
  if (!j.is_object()) return Error("json: cannot unmarshal " + json::typeName(j) + " into param");
  ListEntry e;
  auto text = [&](const char* key, std::string& out) -> Status {
    const Json* v = json::member(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return wrongType(key, *v);
    out = v->get<std::string>();
    return {};
  };
  auto integer = [&](const char* key, int64_t& out) -> Status {
    const Json* v = json::member(j, key);
    if (!v || v->is_null()) return {};
    auto n = json::asInt64(*v);
    if (!n) return wrongType(key, *v);
    out = *n;
    return {};
  };
  // All six calls run while the braced list is built, before the loop looks at any status. The
  // loop then returns the first error in list order, and the partly filled entry is discarded.
  for (auto st : {text("codeDatabase", e.codeDatabase), text("name", e.name),
                  integer("channel", e.channel), text("essence", e.essence),
                  text("measure", e.measure), integer("checkUnique", e.checkUnique)})
    if (!st) return st.error();
  // main is read only after the six others passed, and it accepts a JSON boolean and nothing else.
  if (const Json* v = json::member(j, "main"); v && !v->is_null()) {
    if (!v->is_boolean()) return wrongType("main", *v);
    e.main = v->get<bool>();
  }
  return e;
}

// Writes every field, defaults too, so fromJson reads the result back to the same entry.
Json ListEntry::toJson() const {
  return Json{{"codeDatabase", codeDatabase},
              {"name", name},
              {"channel", channel},
              {"essence", essence},
              {"measure", measure},
              {"checkUnique", checkUnique},
              {"main", main}};
}

RecordWriter::RecordWriter(Storage& storage, parameter::ParameterPtr parameter, int64_t checkUnique,
                           bool main)
    : storage_(storage),
      parameter_(std::move(parameter)),
      code_(parameter_->Name()),
      checkUnique_(checkUnique),
      main_(main) {
  // The writer listens for the parameter's own values under the storage's index, matched by the
  // parameter name and its channel as text; the last three attributes stay unset.
  source_.type = source::kParameter;
  source_.index = storage_.index();
  source_.setAttributes({parameter_->Name(), std::to_string(parameter_->Channel()), std::nullopt,
                         std::nullopt, std::nullopt});
}

std::string RecordWriter::GlobalId() const {
  return parameter_->GlobalId();
}

int64_t RecordWriter::Index() const {
  return storage_.index();
}

void RecordWriter::Subscribe() {
  // The gate opens before the subscription so that a delivery arriving at once is let in.
  // shared_from_this needs the writer to be owned by a shared_ptr, which startWriters does.
  gate_.open();
  storage_.runtime().bus.Clients().Subscribe(shared_from_this(), source_);
}

void RecordWriter::Stop() {
  // Unsubscribing first stops new deliveries. The stop request then cancels an insert that takes
  // the token, and closing the gate last waits for deliveries already inside.
  storage_.runtime().bus.Clients().UnSubscribe(*this, source_);
  stop_.request_stop();
  gate_.close();
}

void RecordWriter::ReceiveValue(const std::string&, int64_t timeDeposit,
                                const bus::ContextPtr& ctx) {
  GateGuard inside(gate_);
  // Only the full message is read and the value text argument is ignored, so a delivery without a
  // context, such as the storage's own deliver, writes nothing.
  if (!inside || !ctx || !ctx->fullMessage) return;
  auto doc = json::parse(*ctx->fullMessage);
  if (!doc) return;
  auto record = types::Value::fromJson(*doc);
  if (!record) return;
  const types::Value& v = *record;
  // The registration time is read once, before the lock, and serves both as the row's first column
  // and as the keep-alive clock.
  int64_t now = storage_.runtime().clock.nowMs();
  std::vector<clickhouse::Value> row;
  bool dropped = false, owner = false;
  {
    std::lock_guard lock(mu_);
    // In order, each of these drops the value: a full database, a missing deposit or value, a
    // level of exactly 0, and a deposit of 0 or equal to the last one written.
    if (storage_.fillPercentage() >= 100) return;
    if (!v.deposit || !v.value) return;
    if (v.level && *v.level == 0) return;
    if (*v.deposit == 0 || *v.deposit == timeDeposit_) return;
    // Example for checkUnique 2: the last row was registered at 1,000,000 ms, so the keep-alive
    // ends at 2,200,000. At 1,500,000 a value whose change time is absent or unchanged is dropped;
    // at 2,300,000 it is written again.
    if (checkUnique_ == 2 && registrationMs_ != 0 && registrationMs_ + kKeepAliveMs > now &&
        (!v.changed || *v.changed == timeLastChange_))
      return;
    // With a skip of 0, a deposit earlier than the last written one gives a negative step and is
    // dropped. A skip of 500 drops deposits less than 500 ms after it.
    if (depositStep(*v.deposit, timeDeposit_) < storage_.skipMs()) return;
    // Column order follows kRecordColumns, and an absent level or change time is written as 0.
    row = {clickhouse::Value(now),        clickhouse::Value(code_),
           clickhouse::Value(v.version),  clickhouse::Value(v.level.value_or(0)),
           clickhouse::Value(*v.value),   clickhouse::Value(v.alarm),
           clickhouse::Value(*v.deposit), clickhouse::Value(v.changed.value_or(0)),
           clickhouse::Value(v.reserved)};
    // The state moves on before the insert is tried. A row that later fails therefore goes to the
    // cache, and a repeat of the same deposit is dropped by the rule above.
    timeDeposit_ = *v.deposit;
    registrationMs_ = now;
    timeLastChange_ = v.changed.value_or(0);
    // inFlight_ makes at most one delivery the owner of inserts; the others only queue, so the
    // lock is never held across an insert.
    if (inFlight_) {
      if (queue_.size() + cache_.size() < kCacheLimit)
        queue_.push_back({std::move(row), timeDeposit});
      else
        dropped = true;
    } else {
      inFlight_ = owner = true;
    }
  }
  // Logged once the lock is released: a logger may write to a file or call its observers.
  if (dropped)
    storage_.log().warn("CH: row dropped, the cache is full",
                        {{"code", code_}, {"time_deposit", std::to_string(*v.deposit)}});
  // The owner inserts outside the lock and stays in insertInTurn until the queue is empty.
  if (owner) insertInTurn({std::move(row), timeDeposit});
}

size_t RecordWriter::cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// The queue and the cache share one limit: with 100 rows queued and 1 cached, nothing more is
// kept.
bool RecordWriter::keep(std::vector<clickhouse::Value> row) {
  if (queue_.size() + cache_.size() >= kCacheLimit) return false;
  cache_.push_back(std::move(row));
  return true;
}

void RecordWriter::insertInTurn(Pending next) {
  // The client is taken once for the whole run, so a connection made or dropped meanwhile is seen
  // only by the next owner.
  auto client = storage_.client();
  for (;;) {
    // Without a client every row counts as failed and is kept. With checkUnique 0 no insert is
    // made, and the run continues as after a success.
    Status inserted = client ? Status() : Status(Error("no connection to clickhouse"));
    if (client && checkUnique_ != 0)
      inserted = client->Insert("records", kRecordColumns, {next.row}, {}, stop_.get_token());
    std::vector<std::vector<clickhouse::Value>> resend;
    // A row that is not to be written (checkUnique 0) counts neither way.
    if (!client || checkUnique_ != 0) storage_.countRows(inserted ? 1 : 0, inserted ? 0 : 1);
    // A success sets the parameter's change time to the time the delivery brought, updates the
    // storage's last record time and copies the cache so it can be resent outside the lock.
    if (inserted) {
      parameter_->SetChangeTime(next.timeDeposit);
      storage_.recorded(storage_.runtime().clock.nowMs());
      std::lock_guard lock(mu_);
      resend.assign(cache_.begin(), cache_.end());
    } else {
      storage_.log().error("CH: error AsyncInsert", {{"error", inserted.message()}});
      bool kept;
      {
        std::lock_guard lock(mu_);
        // keep runs only here, in the one owning run, so the cache grows only at its back and only
        // while this owner works.
        kept = keep(std::move(next.row));
      }
      if (!kept) storage_.log().warn("CH: row dropped, the cache is full", {{"code", code_}});
    }
    // After a success the cache goes out, as asynchronous inserts that are not waited for.
    size_t sent = 0;
    // resend is filled only after a success, which needs a client, so client is set inside this
    // loop.
    for (const auto& cachedRow : resend) {
      auto st = client->Insert("records", kRecordColumns, {cachedRow},
                               {.async = true, .wait = false}, stop_.get_token());
      if (!st) {
        storage_.log().error("CH: error AsyncInsert cache", {{"error", st.message()}});
        storage_.countRows(0, 1);
        sent = 0;  // the whole cache stays, the rows sent in this pass too
        break;
      }
      ++sent;
    }
    storage_.countRows(sent, 0);
    std::lock_guard lock(mu_);
    // Only this owner appends to the cache, and only at its back, so the first sent rows are
    // exactly the ones just sent.
    cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(sent));
    // A stop: what waits is not sent (the writer's state ends with it).
    if (stop_.stop_requested()) queue_.clear();
    // The queue is checked and inFlight_ cleared under the same lock that ReceiveValue queues
    // under, so no queued row is left without an owner.
    if (queue_.empty()) {
      inFlight_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace klv::storage
