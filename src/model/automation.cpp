/*
 * Runs automation flows. Each Flow holds an immutable list of decoded steps and executes them in
 * slices on the runtime's executor, moving `index_` through the list and keeping an accumulator. A
 * wait (a timer, a bus subscription to another parameter, a cron time) parks the run. The wake
 * that resumes it carries the run generation and wait sequence, so stale wakes are dropped. Stop,
 * Replace and Fill coordinate with a running slice through `phase_`, `stopping_` and `idle_` under
 * `mu_`. Helpers map operation names to codes, hash steps, check cron texts and merge
 * synchronised-set proposals of sibling flows.
 */
#include "model/automation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/equipment.hpp"
#include "model/parameter.hpp"
#include "model/runtime.hpp"
#include "platform/cron.hpp"
#include "platform/strings.hpp"

namespace klv::automation {

namespace {

// Operation codes: positions in operations().
enum Code : int {
  // The order of this enum must match operations(), because codeOf maps each name to its position
  // there.
  kSetVal,
  kSetValByAcc,
  kSetValSync,
  kSetValByAccSync,
  kDelay,
  kDelayMs,
  kGoTo,
  kEnd,
  kTitle,
  kId,
  kWaitValueFromParam,
  kWaitAlarmFromParam,
  kIfMore,
  kIfLess,
  kIfEqual,
  kGetValueFromParam,
  kGetAlarmFromParam,
  kIncVal,
  kDecVal,
  kIncValByStep,
  kDecValByStep,
  kWaitByCron,
  kGoRel,
  kLabel,
  kGoToLabel,
  kToggleVal,
};

// A run gives the executor back after this many steps in a row, so a loop without waits does
// not hold a thread.
constexpr int kSlice = 64;

// Builds a lower-cased name-to-position map once, so lookup ignores case: "setval" and "SETVAL"
// both give 0 (kSetVal). An unknown name gives -1.
int codeOf(const std::string& op) {
  static const std::unordered_map<std::string, int> codes = [] {
    std::unordered_map<std::string, int> m;
    const auto& ops = operations();
    for (size_t i = 0; i < ops.size(); ++i) m[strings::lower(ops[i].op)] = static_cast<int>(i);
    return m;
  }();
  auto it = codes.find(strings::lower(op));
  return it == codes.end() ? -1 : it->second;
}

// The code is resolved once when the step is built, so execute switches on an int instead of
// comparing strings.
StepPtr makeStep(const Step& s) {
  return std::make_shared<const StepData>(StepData{s.op, s.arg, codeOf(s.op)});
}

// Markers have code -1 and a null argument; they are only written to the log, never executed.
StepPtr marker(const char* op) {
  return std::make_shared<const StepData>(StepData{op, Json(), -1});
}

// Go's %x of a decoded JSON value: numbers in hexadecimal floating point, texts as hex bytes.
void hexOf(const Json& v, std::string& out) {
  if (v.is_number()) {
    char buf[64];
    // %a writes e.g. 5.0 as 0x1.4p+2; the padding below turns it into 0x1.4p+02.
    std::snprintf(buf, sizeof buf, "%a", v.get<double>());
    std::string s = buf;
    // C writes the exponent with as few digits as it needs, Go with at least two.
    if (auto p = s.find('p'); p != std::string::npos && s.size() - (p + 2) < 2)
      s.insert(p + 2, "0");
    out += s;
  } else if (v.is_string()) {
    // Each byte becomes two lowercase hex digits, e.g. "ab" gives "6162".
    for (unsigned char c : v.get_ref<const std::string&>()) out += fmt::format("{:02x}", c);
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "%!x(bool=true)" : "%!x(bool=false)";
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      hexOf(v[i], out);
    }
    out += ']';
  } else if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    // Keys are sorted so the text, and hence StepHash, does not depend on the object's iteration
    // order.
    std::sort(keys.begin(), keys.end());
    out += "map[";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ' ';
      out += keys[i] + ':';
      hexOf(v[keys[i]], out);
    }
    out += ']';
  } else {
    out += "%!x(<nil>)";
  }
}

// The argument of a param operation.
struct ParamArg {
  int64_t index = 0;
  std::string name;
  int64_t channel = 0;
};

// A field that is absent keeps its default (0 or empty). Type errors are collected by the Reader
// and returned as one error.
Result<ParamArg> decodeParam(const Json& arg) {
  if (!arg.is_object())
    return Error("json: cannot unmarshal " + json::typeName(arg) + " into automation.Param");
  ParamArg p;
  json::Reader r(arg, "automation.Param");
  r.read("index", p.index);
  r.read("name", p.name);
  r.read("channel", p.channel);
  if (!r.ok()) return r.status().error();
  return p;
}

// A number argument truncated to an integer.
std::optional<int64_t> integerArg(const Json& arg) {
  if (!arg.is_number()) return std::nullopt;
  // Truncates toward zero (2.9 gives 2, -2.9 gives -2). NaN, infinities and values beyond about
  // ±9.2e18 give nothing, which keeps the cast inside int64.
  double d = std::trunc(arg.get<double>());
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Standard cron has five fields; the seconds field of the poll schedules is not taken here.
bool fiveFields(std::string_view spec) {
  // A leading "TZ=..." or "CRON_TZ=..." is cut off up to the first space, e.g. "CRON_TZ=UTC 0 * *
  // * *" leaves "0 * * * *" (5 fields). Runs of spaces produce empty pieces, which are not
  // counted.
  std::string text(strings::trim(spec));
  for (const char* prefix : {"TZ=", "CRON_TZ="}) {
    if (!strings::startsWith(text, prefix)) continue;
    auto space = text.find(' ');
    text =
        space == std::string::npos ? std::string() : std::string(strings::trim(text.substr(space)));
  }
  // A descriptor such as "@hourly" is accepted without counting fields.
  if (!text.empty() && text[0] == '@') return true;
  size_t fields = 0;
  for (auto& p : strings::split(text, ' ')) fields += p.empty() ? 0 : 1;
  return fields == 5;
}

// An empty input gives none, so nothing is commanded; otherwise the largest proposal, e.g. [3,7,5]
// gives 7.
Result<std::optional<int64_t>> arrayMax(const MergeInput& in, const Logger&) {
  if (in.all.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(*std::max_element(in.all.begin(), in.all.end()));
}

// Needs exactly two proposals and gives first minus second, e.g. [10,4] gives 6. Any other count
// is a warning and none, not an error.
Result<std::optional<int64_t>> valueDifference(const MergeInput& in, const Logger& log) {
  if (in.all.size() != 2) {
    log.warn(fmt::format("value_difference expects array of 2 elements, find {} elements",
                         in.all.size()));
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(in.all[0] - in.all[1]);
}

}  // namespace

// argType tells clients what each operation's argument is: a number, a string, a param object or
// none.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"SetVal", "number"},
      {"SetValByAcc", "none"},
      {"SetValSync", "number"},
      {"SetValByAccSync", "none"},
      {"Delay", "number"},
      {"DelayMs", "number"},
      {"GoTo", "number"},
      {"End", "none"},
      {"Title", "string"},
      {"Id", "number"},
      {"WaitValueFromParam", "param"},
      {"WaitAlarmFromParam", "param"},
      {"IfMore", "number"},
      {"IfLess", "number"},
      {"IfEqual", "number"},
      {"GetValueFromParam", "param"},
      {"GetAlarmFromParam", "param"},
      {"IncVal", "number"},
      {"DecVal", "number"},
      {"IncValByStep", "none"},
      {"DecValByStep", "none"},
      {"WaitByCron", "string"},
      {"GoRel", "number"},
      {"Label", "string"},
      {"GoToLabel", "string"},
      {"ToggleVal", "none"},
  };
  return ops;
}

// One line per merge function.
const std::map<std::string, MergeFunction>& mergeFunctions() {
  // Looked up by the target's formula text exactly, with case mattering, unlike operation names.
  static const std::map<std::string, MergeFunction> table = {
      {"array_max", &arrayMax},
      {"value_difference", &valueDifference},
  };
  return table;
}

bool knownOperation(const std::string& op) {
  return codeOf(op) >= 0;
}

Result<cron::Schedule> CronSchedule(std::string_view spec) {
  // The field count is checked first, so a six-field spec with seconds is refused here whatever
  // the cron parser would accept.
  if (!fiveFields(spec)) return Error("expected exactly 5 fields: " + std::string(spec));
  return cron::Schedule::Parse(spec);
}

Json LogRecord::toJson() const {
  Json j = Json::object();
  // Microseconds become milliseconds by integer division.
  j["time"] = timeUs / 1000;
  j["index"] = index;
  j["op"] = step ? step->op : std::string();
  j["arg"] = step ? step->arg : Json();
  j["acc"] = acc;
  return j;
}

// A null context is an error, but a context without a parameter value gives (0, 0). A missing
// value or deposit also counts as 0, and the alarm flag becomes 1 or 0.
Result<std::pair<int64_t, int64_t>> ResultOf(bool byAlarm, const bus::Context* ctx) {
  if (!ctx) return Error("nil context");
  if (!ctx->parameterValue) return std::pair<int64_t, int64_t>(0, 0);
  const types::Value& v = *ctx->parameterValue;
  int64_t value = byAlarm ? (v.alarm ? 1 : 0) : v.value.value_or(0);
  return std::pair<int64_t, int64_t>(value, v.deposit.value_or(0));
}

// Hashes op, '#', then the hex form of the argument, e.g. "Delay#0x1.4p+02" for Delay 5. FNV-1a
// then XORs each byte in and multiplies, wrapping modulo 2^32.
uint32_t StepHash(const std::string& op, const Json& arg) {
  std::string text = op + '#';
  hexOf(arg, text);
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// --- the flow ------------------------------------------------------------------------------

Flow::Flow(Record record) : num_(record.flowNum) {
  execute_ = record.execute;
  timing_.store(record.timing);
  // Remembers an absent flow, so record() gives null back instead of an empty array.
  flowNull_ = !record.flow;
  if (record.flow) {
    for (const auto& s : *record.flow) steps_.push_back(makeStep(s));
  }
}

Flow::~Flow() {
  // Ends any timer or subscription of a run before the members go.
  Stop();
}

void Flow::Init(parameter::Parameter& owner) {
  // Start does nothing until this has bound an owner with equipment and a device.
  owner_ = &owner;
}

Record Flow::record() const {
  Record rec;
  std::lock_guard lock(mu_);
  rec.flowNum = num_;
  rec.execute = execute_;
  rec.timing = timing_.load();
  if (!flowNull_) {
    std::vector<Step> steps;
    steps.reserve(steps_.size());
    // Rebuilds the stored form from the shared step data; an absent flow stays absent.
    for (const auto& s : steps_) steps.push_back(Step{s->op, s->arg});
    rec.flow = std::move(steps);
  }
  return rec;
}

const Logger& Flow::logger() const {
  return log_;
}

bool Flow::Waiting() const {
  std::lock_guard lock(mu_);
  // A run about to take its next slice is not waiting for anything.
  return phase_ == Phase::Waiting && (parked_.waiter || parked_.timer.active());
}

std::vector<uint32_t> Flow::Hashes() const {
  std::lock_guard lock(mu_);
  return hashes_;
}

std::optional<std::pair<int64_t, int64_t>> Flow::Proposal() const {
  std::lock_guard lock(mu_);
  return proposal_;
}

// The caller holds mu_. When a label appears twice, the later step wins. Labels with non-string
// arguments are ignored.
void Flow::rebuildLabelsLocked() {
  labels_.clear();
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i]->code == kLabel && steps_[i]->arg.is_string())
      labels_[steps_[i]->arg.get<std::string>()] = static_cast<int64_t>(i);
  }
}

void Flow::log(int64_t index, StepPtr step, int64_t acc) {
  // The time is read before taking mu_ and stays 0 when there is no device.
  int64_t nowUs = 0;
  if (owner_ && owner_->Equipment() && owner_->Equipment()->Device())
    nowUs = owner_->Equipment()->Device()->Runtime().clock.nowMs() * 1000;
  std::lock_guard lock(mu_);
  LogRecord rec{nowUs, ++logSeq_, index, std::move(step), acc};
  // The ring grows to kLogSlots (50) and then overwrites the oldest slot: the 51st record goes to
  // slot 0, the 52nd to slot 1.
  if (ring_.size() < kLogSlots) {
    ring_.push_back(std::move(rec));
  } else {
    ring_[ringNext_] = std::move(rec);
  }
  ringNext_ = (ringNext_ + 1) % kLogSlots;
}

std::vector<LogRecord> Flow::Logs() const {
  std::vector<LogRecord> out;
  {
    std::lock_guard lock(mu_);
    out = ring_;
  }
  // Copied under the lock and sorted outside it. The sequence number orders records of the same
  // time.
  std::sort(out.begin(), out.end(), [](const LogRecord& a, const LogRecord& b) {
    return a.timeUs != b.timeUs ? a.timeUs < b.timeUs : a.seq < b.seq;
  });
  return out;
}

void Flow::Start(bool forced) {
  // Any earlier run is ended first. Hashes and labels are rebuilt even when the flow then does not
  // run (execute off and not forced).
  Stop();
  if (!owner_ || !owner_->Equipment() || !owner_->Equipment()->Device()) return;
  model::Runtime& rt = owner_->Equipment()->Device()->Runtime();
  // Made once per run (the equipment is bound by now); every wait's subscription shares it.
  log_ = owner_->Log().with("flowNum", static_cast<int64_t>(num_));
  uint64_t run, seq;
  {
    std::lock_guard lock(mu_);
    hashes_.clear();
    for (const auto& s : steps_) hashes_.push_back(StepHash(s->op, s->arg));
    rebuildLabelsLocked();
    if (!execute_ && !forced) return;
    // A new run generation makes wakes of the old run void. phase_ is set to Waiting with an empty
    // parked_ so that the posted wake is accepted.
    run = ++run_;
    seq = ++waitSeq_;
    phase_ = Phase::Waiting;
    stopping_ = false;
    early_.reset();
    proposal_.reset();
    index_ = 0;
    acc_ = 0;
    accTime_ = 0;
    runLine_.store(0);
  }
  static const StepPtr start = marker("Start");
  log(kMarkStart, start, 0);
  active_.store(true);
  std::weak_ptr<Flow> weak = weak_from_this();
  if (!rt.executor.post([weak, run, seq] {
        if (auto self = weak.lock()) self->wake(run, seq, Wake{});
      }))
    Stop();
}

void Flow::Parked::end() {
  timer.cancel();
  if (waiter) waiter->UnSubscribe();
  waiter.reset();
}

// Idle does nothing. The first caller logs "Pre stop" outside mu_ (log takes it) and rechecks Idle
// after relocking. A Running step on this thread returns at once: runSteps sees stopping_ before
// its next step and finishes. Another thread waits on idle_ instead.
void Flow::Stop() {
  Parked parked;
  {
    std::unique_lock lock(mu_);
    if (phase_ == Phase::Idle) return;
    bool first = !stopping_;
    stopping_ = true;
    if (first) {
      lock.unlock();
      static const StepPtr preStop = marker("Pre stop");
      log(kMarkPreStop, preStop, 0);
      lock.lock();
      if (phase_ == Phase::Idle) return;
    }
    if (phase_ == Phase::Running) {
      // A step in progress: it ends the run when it returns. Its own thread cannot wait for it.
      if (runner_ == std::this_thread::get_id()) return;
      idle_.wait(lock, [this] { return phase_ == Phase::Idle; });
      return;
    }
    // A Waiting run is taken over as a wake would, so no timer or delivery can start a slice. Its
    // parked wait is then ended outside the lock.
    phase_ = Phase::Running;
    runner_ = std::this_thread::get_id();
    parked = std::move(parked_);
  }
  parked.end();
  finish();
}

// Does not reset stopping_; Start does. notify_all releases Stop callers waiting for Idle.
void Flow::finish() {
  static const StepPtr stopped = marker("StopR");
  log(kMarkStop, stopped, 0);
  active_.store(false);
  std::lock_guard lock(mu_);
  phase_ = Phase::Idle;
  runner_ = {};
  early_.reset();
  idle_.notify_all();
}

// Stops when Replace reports that the operations changed; a run whose arguments alone changed goes
// on.
bool Flow::Fill(const Record& next) {
  bool stop = Replace(next);
  if (stop) Stop();
  return stop;
}

bool Flow::Replace(const Record& next) {
  // The new steps are built before taking mu_.
  std::vector<StepPtr> steps;
  if (next.flow) {
    for (const auto& s : *next.flow) steps.push_back(makeStep(s));
  }
  bool stop, ending = false;
  {
    std::lock_guard lock(mu_);
    execute_ = next.execute;
    timing_.store(next.timing);
    stop = steps.size() != steps_.size();
    // Only the op sequence decides: [Delay 5, GoTo 0] to [Delay 10, GoTo 0] keeps the run at its
    // index, while [DelayMs 5, GoTo 0] ends it. The result is true even when nothing is running.
    for (size_t i = 0; !stop && i < steps.size(); ++i) stop = steps[i]->op != steps_[i]->op;
    steps_ = std::move(steps);
    flowNull_ = !next.flow;
    rebuildLabelsLocked();
    // The run checks this before every step, so it never takes one of the new steps.
    if (stop && phase_ != Phase::Idle && !stopping_) {
      stopping_ = true;
      ending = true;
    }
  }
  // "Pre stop" is logged outside mu_, and only by the call that set stopping_.
  if (ending) {
    static const StepPtr preStop = marker("Pre stop");
    log(kMarkPreStop, preStop, 0);
  }
  return stop;
}

uint64_t Flow::beginWait() {
  std::lock_guard lock(mu_);
  // A new wait number voids any earlier wake, and a stale early wake is dropped.
  early_.reset();
  return ++waitSeq_;
}

// Under mu_ there are three cases. If stopping_ is set, the run is not parked. If a wake for this
// seq already came while Running, it is handed back through `early`. Otherwise the run parks as
// Waiting. When it is not parked, the just-created timer or subscription is ended outside the
// lock.
bool Flow::park(uint64_t seq, Parked parked, std::optional<Wake>& early) {
  {
    std::lock_guard lock(mu_);
    bool ended = stopping_;
    bool woken = !ended && early_ && wokenSeq_ == seq;
    if (!ended && !woken) {
      parked_ = std::move(parked);
      phase_ = Phase::Waiting;
      runner_ = {};
      return true;
    }
    if (woken) early = std::move(early_);
    early_.reset();
  }
  parked.end();
  return false;
}

void Flow::wake(uint64_t run, uint64_t seq, Wake w) {
  Parked parked;
  {
    std::lock_guard lock(mu_);
    // Drops a wake from an old run, for an old wait, or a repeat delivery for a wait already
    // woken.
    if (run != run_ || seq != waitSeq_ || wokenSeq_ == seq) return;
    // A wake during the slice that set up the wait is kept for park to find.
    if (phase_ == Phase::Running) {
      wokenSeq_ = seq;
      early_ = std::move(w);
      return;
    }
    if (phase_ != Phase::Waiting) return;
    wokenSeq_ = seq;
    phase_ = Phase::Running;
    runner_ = std::this_thread::get_id();
    parked = std::move(parked_);
  }
  parked.end();
  runSteps(run, std::move(w));
}

void Flow::runSteps(uint64_t run, std::optional<Wake> woken) {
  // Because the counter is decremented before each step, a slice runs 63 steps and yields on its
  // 64th pass.
  for (int budget = kSlice;;) {
    if (woken) {
      Wake w = std::move(*woken);
      woken.reset();
      if (w.kind == WakeKind::Value) {
        acc_ = w.value;
        accTime_ = w.time;
      } else if (w.kind == WakeKind::Failed) {
        logger().error(w.title, {{"error", w.error}});
        return finish();
      }
    }
    StepPtr step;
    bool stop;
    {
      std::lock_guard lock(mu_);
      stop = stopping_ || run != run_;
      if (!stop && index_ >= 0 && index_ < static_cast<int64_t>(steps_.size()))
        step = steps_[index_];
    }
    if (stop) return finish();
    // An index equal to or past the end ends the run quietly; only a negative index is warned
    // about.
    if (!step) {
      if (index_ < 0) logger().warn(fmt::format("step {} out of range. stop flow", index_));
      return finish();
    }
    if (--budget == 0) {
      // Give the executor back; the run goes on from the same step.
      uint64_t seq = beginWait();
      std::optional<Wake> early;
      // Parks with nothing to cancel. If a wake is already there, the run goes on in this slice
      // with a fresh budget.
      if (!park(seq, Parked{}, early)) {
        if (!early) return finish();
        woken = std::move(early);
        budget = kSlice;
        continue;
      }
      std::weak_ptr<Flow> weak = weak_from_this();
      // The posted continuation wakes the run with a Continue wake, starting a new slice at the
      // same index.
      owner_->Equipment()->Device()->Runtime().executor.post([weak, run, seq] {
        if (auto self = weak.lock()) self->wake(run, seq, Wake{});
      });
      return;
    }
    // Published before the step runs, for readers outside the lock.
    runLine_.store(index_);
    log(index_, step, acc_);
    std::optional<Wake> early;
    switch (execute(run, *step)) {
      case Outcome::Next:
        ++index_;
        break;
      case Outcome::Stay:
        break;
      case Outcome::End:
        return finish();
      case Outcome::Wait:
        return;
    }
  }
}

Flow::Outcome Flow::execute(uint64_t run, const StepData& step) {
  // The target may be null; then the value-setting operations do nothing but advance.
  target::Target* target = owner_->TargetObject();
  const Json& arg = step.arg;
  auto number = integerArg(arg);
  switch (step.code) {
    case kId:
    case kTitle:
    case kLabel:
      return Outcome::Next;
    case kEnd:
      return Outcome::End;
    // Jumps to an absolute index, then waits 1 ms on a timer, so a GoTo loop gives the executor
    // back on each lap.
    case kGoTo:
      if (!number) return Outcome::Next;
      index_ = *number;
      return waitFor(run, std::chrono::milliseconds(1));
    // Relative jump, e.g. at step 4 an argument of -3 goes to step 1. Zero is logged and moves on
    // by one.
    case kGoRel:
      if (!number) return Outcome::Next;
      if (*number == 0) {
        logger().error("gorel arg = 0", {{"step", std::to_string(index_)}});
        ++index_;
      } else {
        index_ += *number;
      }
      return waitFor(run, std::chrono::milliseconds(1));
    case kGoToLabel: {
      if (!arg.is_string()) return Outcome::Next;
      std::optional<int64_t> at;
      {
        std::lock_guard lock(mu_);
        if (auto it = labels_.find(arg.get<std::string>()); it != labels_.end()) at = it->second;
      }
      if (!at) return Outcome::Next;
      // Continues at the step after the label, without a wait; an unknown label is skipped.
      index_ = *at + 1;
      return Outcome::Stay;
    }
    case kDelay:
    case kDelayMs: {
      if (!number) return Outcome::Next;
      // The index moves on before the wait, so the run resumes after this step. Delay 2 waits 2000
      // ms; negative times are clamped to 0.
      ++index_;
      int64_t ms = step.code == kDelay ? *number * 1000 : *number;
      return waitFor(run, std::chrono::milliseconds(std::max<int64_t>(0, ms)));
    }
    case kIfLess:
    case kIfMore:
    case kIfEqual: {
      // A guard that cannot be compared does not let its step run.
      bool pass = number && (step.code == kIfLess   ? acc_ < *number
                             : step.code == kIfMore ? acc_ > *number
                                                    : acc_ == *number);
      // For example, with acc 5 and an IfMore 3 at index 7, the run goes to 8; an IfLess 3 skips
      // to 9.
      index_ += pass ? 1 : 2;
      return Outcome::Stay;
    }
    case kSetVal:
      if (number && target) target->SetValue(*number);
      return Outcome::Next;
    case kSetValByAcc:
      if (target) target->SetValue(acc_);
      return Outcome::Next;
    case kIncVal:
    case kDecVal:
      // Negative amounts are ignored, and the result of Increase or Decrease is discarded.
      if (number && *number >= 0 && target) {
        if (step.code == kIncVal) {
          (void)target->Increase(*number);
        } else {
          (void)target->Decrease(*number);
        }
      }
      return Outcome::Next;
    case kIncValByStep:
      if (target) (void)target->Increase();
      return Outcome::Next;
    case kDecValByStep:
      if (target) (void)target->Decrease();
      return Outcome::Next;
    case kToggleVal:
      if (target) target->Revers();
      return Outcome::Next;
    case kSetValSync:
      if (number) syncSet(*number);
      return Outcome::Next;
    case kSetValByAccSync:
      syncSet(acc_);
      return Outcome::Next;
    case kGetValueFromParam:
    case kGetAlarmFromParam:
      // readParam moves the index itself: to the next step, or into a wait.
      return readParam(run, arg, step.code == kGetAlarmFromParam);
    case kWaitValueFromParam:
    case kWaitAlarmFromParam:
      // The index moves on before waiting, so the delivered value lands in acc and the run resumes
      // at the next step.
      ++index_;
      return waitParam(run, arg, step.code == kWaitAlarmFromParam);
    case kWaitByCron:
      if (!arg.is_string()) return Outcome::Next;
      ++index_;
      return waitCron(run, arg.get<std::string>());
    default:
      // An operation with code -1 ends the run.
      logger().warn("unknown operation", {{"op", step.op}});
      return Outcome::End;
  }
}

Flow::Outcome Flow::waitFor(uint64_t run, std::chrono::milliseconds delay) {
  // The timer callback holds a weak pointer, and run and seq bind it to this one wait.
  uint64_t seq = beginWait();
  std::weak_ptr<Flow> weak = weak_from_this();
  Timer timer = owner_->Equipment()->Device()->Runtime().timers.after(delay, [weak, run, seq] {
    if (auto self = weak.lock()) self->wake(run, seq, Wake{});
  });
  std::optional<Wake> early;
  if (park(seq, Parked{std::move(timer), nullptr}, early)) return Outcome::Wait;
  // The caller has already set the index, so a timer that fired early resumes at once.
  if (!early) return Outcome::End;
  return Outcome::Stay;  // the pause was over before the slice left
}

Flow::Outcome Flow::readParam(uint64_t run, const Json& arg, bool byAlarm) {
  const char* failure = byAlarm ? "Error get by alarm" : "Error get by value";
  auto p = decodeParam(arg);
  if (!p) {
    logger().error(failure, {{"error", p.message()}});
    return Outcome::End;
  }
  std::optional<types::Value> found;
  // A negative index counts as not found.
  if (p->index >= 0)
    found = owner_->Equipment()->Device()->FindParamValue(static_cast<uint64_t>(p->index), p->name,
                                                          p->channel);
  if (!found) {
    logger().error(failure, {{"error", "no device found"}});
    return Outcome::End;
  }
  // A parameter found with no value yet, even when its alarm is read, falls back to waiting for
  // its next delivery.
  if (!found->value) {
    ++index_;
    return waitParam(run, arg, byAlarm);
  }
  acc_ = byAlarm ? (found->alarm ? 1 : 0) : *found->value;
  accTime_ = found->deposit.value_or(0);
  return Outcome::Next;
}

Flow::Outcome Flow::waitParam(uint64_t run, const Json& arg, bool byAlarm) {
  const char* failure = byAlarm ? "Error wait by alarm" : "Error wait by value";
  auto p = decodeParam(arg);
  if (!p) {
    logger().error(failure, {{"error", p.message()}});
    return Outcome::End;
  }
  equipment::Owner& device = *owner_->Equipment()->Device();
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++waiters_;
  }
  // Unique among the subscribers of the stream: the parameter, the kind, the flow and the wait.
  std::string id = fmt::format("{}{}{}", owner_->Id(), byAlarm ? "wAFP" : "wVFP", (num_ << 32) ^ n);
  auto waiter = bus::VirtualParameter::New(device.Runtime().bus, std::move(id), device.GlobalId(),
                                           owner_->Index(), logger());
  source::Record rec;
  rec.type = byAlarm ? source::kAlarm : source::kParameter;
  rec.index = p->index;
  // The source is the parameter or alarm at `index`, with the name and the channel text as
  // attributes.
  rec.setAttributes(
      {p->name, std::to_string(p->channel), std::nullopt, std::nullopt, std::nullopt});
  waiter->SetSource(std::move(rec));
  // The wait number is taken before Subscribe, so a delivery right after subscribing matches seq
  // and is kept as an early wake.
  uint64_t seq = beginWait();
  std::weak_ptr<Flow> weak = weak_from_this();
  waiter->SetReceiveValue(
      [weak, run, seq, byAlarm, failure](const std::string&, int64_t, const bus::ContextPtr& ctx) {
        auto self = weak.lock();
        if (!self) return;
        auto r = ResultOf(byAlarm, ctx.get());
        Wake w;
        if (r) {
          w.kind = WakeKind::Value;
          w.value = r->first;
          w.time = r->second;
        } else {
          w.kind = WakeKind::Failed;
          w.title = failure;
          w.error = r.message();
        }
        self->wake(run, seq, std::move(w));
      });
  waiter->Subscribe();
  std::optional<Wake> early;
  // If park declines, it has already ended the subscription; an early failure ends the run, an
  // early value fills acc.
  if (park(seq, Parked{Timer(), waiter}, early)) return Outcome::Wait;
  if (!early) return Outcome::End;
  if (early->kind == WakeKind::Failed) {
    logger().error(failure, {{"error", early->error}});
    return Outcome::End;
  }
  acc_ = early->value;
  accTime_ = early->time;
  return Outcome::Stay;
}

Flow::Outcome Flow::waitCron(uint64_t run, const std::string& spec) {
  model::Runtime& rt = owner_->Equipment()->Device()->Runtime();
  auto schedule = CronSchedule(spec);
  std::optional<int64_t> next;
  std::string error;
  if (!schedule) {
    error = schedule.message();
  } else if (!(next = schedule->Next(rt.clock.nowMs()))) {
    error = "no time matches: " + spec;
  }
  if (!error.empty()) {
    logger().error("Error wait by cron", {{"error", error}});
    return Outcome::End;
  }
  return waitFor(run, std::chrono::milliseconds(std::max<int64_t>(0, *next - rt.clock.nowMs())));
}

void Flow::syncSet(int64_t value) {
  model::Runtime& rt = owner_->Equipment()->Device()->Runtime();
  {
    std::lock_guard lock(mu_);
    // The proposal is recorded even when there is no target.
    proposal_ = std::pair<int64_t, int64_t>(value, accTime_);
  }
  target::Target* target = owner_->TargetObject();
  if (!target) return;
  int64_t now = rt.clock.nowMs();
  MergeInput in;
  for (const auto& flow : owner_->GoalAuto()) {
    auto p = flow->Proposal();
    if (!p) continue;
    int64_t timing = flow->Timing();
    // A flow's proposal is skipped when it is older than that flow's timing in seconds, e.g.
    // timing 10, now 50000, time 39000 gives 11000 > 10000. A timing of 0 or less never expires.
    if (timing > 0 && now - p->second > timing * 1000) continue;
    in.named[fmt::format("val_{}", flow->FlowNum())] = static_cast<double>(p->first);
    in.all.push_back(p->first);
  }
  std::string formula = target->Formula();
  Logger flowLog = logger();
  auto fn = mergeFunctions().find(formula);
  if (fn == mergeFunctions().end()) {
    flowLog.error(fmt::format("not found formula {}", formula));
    return;
  }
  auto merged = fn->second(in, flowLog);
  if (!merged) {
    // A merge error is logged as a "SyncR" marker carrying the error text.
    log(kMarkSync, std::make_shared<const StepData>(StepData{"SyncR", Json(merged.message()), -1}),
        0);
    flowLog.error(fmt::format("error function {}", formula), {{"error", merged.message()}});
    return;
  }
  // None means no value is set.
  if (!*merged) return;
  std::string text = fmt::format("formula: {}, val: [{}]", formula, fmt::join(in.all, " "));
  // The merged value is logged as the marker's acc, then set on the target.
  log(kMarkSync, std::make_shared<const StepData>(StepData{"SyncR", Json(text), -1}), **merged);
  target->SetValue(**merged);
}

}  // namespace klv::automation
