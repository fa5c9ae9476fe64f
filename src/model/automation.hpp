#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bus/message.hpp"
#include "bus/provider_bus.hpp"
#include "model/automation_record.hpp"
#include "platform/cron.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/timer_service.hpp"

namespace klv::parameter {
class Parameter;
}

namespace klv::automation {

// One operation a flow can run, as clients are told about it.
struct Operation {
  const char* op;
  const char* argType;
};
// Every operation, in the order the meta method reports them.
const std::vector<Operation>& operations();

// An immutable step; log records share it with the flow that ran it.
struct StepData {
  std::string op;
  Json arg;
  int code = -1;  // the operation's position in operations(), -1 when unknown
};
using StepPtr = std::shared_ptr<const StepData>;

// One entry of a flow's log: a step it ran or a marker (negative index).
struct LogRecord {
  int64_t timeUs = 0;
  uint64_t seq = 0;  // write order, for records of the same time
  int64_t index = 0;
  StepPtr step;
  int64_t acc = 0;

  Json toJson() const;
};

inline constexpr int64_t kMarkStart = -1;
inline constexpr int64_t kMarkStop = -2;
inline constexpr int64_t kMarkPreStop = -3;
inline constexpr int64_t kMarkSync = -4;
inline constexpr size_t kLogSlots = 50;

// What the merge functions of synchronised sets take: each fresh proposal under "val_<flowNum>",
// and all of them in ascending flow number.
struct MergeInput {
  std::map<std::string, double> named;
  std::vector<int64_t> all;
};
// A merged value, none (nothing is commanded), or an error.
using MergeFunction = Result<std::optional<int64_t>> (*)(const MergeInput&, const Logger&);
// The merge functions by the name a target's formula gives.
const std::map<std::string, MergeFunction>& mergeFunctions();

// The value record carried under parameter_value: (value, time of deposit), or with `byAlarm`
// (alarm flag as 1 or 0, time of deposit).
Result<std::pair<int64_t, int64_t>> ResultOf(bool byAlarm, const bus::Context* ctx);

// Whether `op` names an operation (without regard to case).
bool knownOperation(const std::string& op);
// The schedule of a `WaitByCron` text: standard five-field cron (or a descriptor), with an
// optional zone.
Result<cron::Schedule> CronSchedule(std::string_view spec);

// The 32-bit FNV-1a of a step's operation and argument.
uint32_t StepHash(const std::string& op, const Json& arg);

// One automation flow of a parameter: a small step program run as a resumable sequence of steps
// on the shared executor. It owns no thread: a wait (a delay, the next value of a parameter, a
// cron time) leaves a timer or a bus subscription behind and returns; the timer, the delivery or
// a stop resumes it.
class Flow : public std::enable_shared_from_this<Flow> {
 public:
  explicit Flow(Record record);
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  void Init(parameter::Parameter& owner);

  // A copy of the stored form.
  Record record() const;
  uint64_t FlowNum() const { return num_; }
  int64_t Timing() const { return timing_.load(); }

  // Rebuilds labels and hashes; runs when `execute` is set or when forced. A run in progress is
  // stopped first.
  void Start(bool forced);
  // Ends the run: waits end at once, the bus subscription goes, and a step in progress on
  // another thread is waited for. Nothing of the run is left scheduled when it returns.
  void Stop();
  // Takes over `execute`, `timing` and the steps. A run whose operations change is stopped
  // (true); otherwise it goes on with the new arguments.
  bool Fill(const Record& next);
  // As Fill, but a run whose operations change is only told to end before its next step (true):
  // it runs none of the new steps, and the caller Stops it once it holds no lock.
  bool Replace(const Record& next);

  bool Active() const { return active_.load(); }
  // Whether the run is parked in a wait (a delay, a value, a cron time).
  bool Waiting() const;
  int64_t RunLine() const { return runLine_.load(); }
  // The records in time order, never-written slots left out.
  std::vector<LogRecord> Logs() const;
  std::vector<uint32_t> Hashes() const;
  // This flow's proposal for synchronised sets: (value, time in ms).
  std::optional<std::pair<int64_t, int64_t>> Proposal() const;

 private:
  enum class Phase { Idle, Running, Waiting };
  enum class WakeKind { Continue, Value, Failed };
  struct Wake {
    WakeKind kind = WakeKind::Continue;
    int64_t value = 0;
    int64_t time = 0;
    const char* title = "";  // what failed, with the error below
    std::string error;
  };
  enum class Outcome { Next, Stay, End, Wait };
  // What resumes a parked run: a timer or a bus subscription (or neither: a posted slice).
  struct Parked {
    Timer timer;
    std::shared_ptr<bus::VirtualParameter> waiter;
    // Cancels the timer (waiting for its callback unless that is the caller) and unsubscribes.
    void end();
  };

  void log(int64_t index, StepPtr step, int64_t acc);
  // Resumes a waiting run with `wake`; ignored unless it answers the current wait.
  void wake(uint64_t run, uint64_t seq, Wake wake);
  // Runs steps until the run waits or ends.
  void runSteps(uint64_t run, std::optional<Wake> woken);
  Outcome execute(uint64_t run, const StepData& step);
  // Leaves the current slice waiting for `seq`; false when the run must go on at once (the wake
  // came first, `early` holds it) or end (stopped).
  bool park(uint64_t seq, Parked parked, std::optional<Wake>& early);
  uint64_t beginWait();
  Outcome waitFor(uint64_t run, std::chrono::milliseconds delay);
  Outcome waitParam(uint64_t run, const Json& arg, bool byAlarm);
  Outcome waitCron(uint64_t run, const std::string& spec);
  Outcome readParam(uint64_t run, const Json& arg, bool byAlarm);
  void syncSet(int64_t value);
  void finish();
  void rebuildLabelsLocked();
  const Logger& logger() const;

  const uint64_t num_;
  parameter::Parameter* owner_ = nullptr;
  Logger log_;  // set by Start, before the run begins

  // Guards the steps, labels, hashes, log ring, proposal and the run state.
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::vector<StepPtr> steps_;
  bool flowNull_ = false;  // the stored form had "flow": null
  bool execute_ = false;
  std::atomic<int64_t> timing_{0};
  std::unordered_map<std::string, int64_t> labels_;
  std::vector<uint32_t> hashes_;
  std::vector<LogRecord> ring_;
  size_t ringNext_ = 0;
  uint64_t logSeq_ = 0;
  std::optional<std::pair<int64_t, int64_t>> proposal_;

  // The run: its generation, phase and pending wait.
  Phase phase_ = Phase::Idle;
  uint64_t run_ = 0;
  bool stopping_ = false;
  std::thread::id runner_;
  uint64_t waitSeq_ = 0;
  uint64_t wokenSeq_ = 0;
  std::optional<Wake> early_;
  Parked parked_;
  uint64_t waiters_ = 0;  // numbers the virtual parameters of this flow

  // Only the thread running a slice touches these.
  int64_t index_ = 0;
  int64_t acc_ = 0;
  int64_t accTime_ = 0;

  std::atomic<bool> active_{false};
  std::atomic<int64_t> runLine_{0};
};

using FlowPtr = std::shared_ptr<Flow>;

}  // namespace klv::automation
