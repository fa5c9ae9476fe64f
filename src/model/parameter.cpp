/*
 * Holds one equipment parameter: its configuration read from JSON, its current value and alarm
 * state, and the hooks, automation flows and alarm-reset timers attached to it. Readings arrive
 * through ReceiveValue, as provider text turned into a number by the transform, or through Save;
 * both end in saveValue, which stores the value, evaluates the alarm, queues the hooks and offers
 * records to the bus. State lives under mu_ and flows under flowsMu_, and timers, hooks and bus
 * calls run after these locks are released. Start opens the gate and subscribes, and Stop undoes
 * this in reverse.
 */
#include "model/parameter.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "model/equipment.hpp"
#include "model/file_router.hpp"
#include "model/runtime.hpp"
#include "platform/files.hpp"

namespace klv::parameter {

namespace {

// The label of `value` from a list of [number, text] pairs: the text of the first pair whose
// number is not below the value, or of the last pair when all are below.
std::optional<std::string> listLabel(const Json& list, int64_t value) {
  // A value that is not a non-empty array yields no label, and so does any malformed pair reached
  // before the match. With [[10,"low"],[20,"high"]], the value 5 gives "low", 15 gives "high", and
  // 25 runs past the end and also gives "high".
  if (!list.is_array() || list.empty()) return std::nullopt;
  const Json* last = nullptr;
  for (const auto& pair : list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_string())
      return std::nullopt;
    last = &pair;
    // The number is truncated before the comparison, so 9.7 acts as 9.
    double n = std::trunc(pair[0].get<double>());
    if (n < static_cast<double>(value)) continue;
    return pair[1].get<std::string>();
  }
  return last ? std::optional<std::string>((*last)[1].get<std::string>()) : std::nullopt;
}

}  // namespace

Parameter::~Parameter() {
  // Nothing may call back into a half-destroyed parameter: flows, hooks and resets first.
  stopFlows();
  if (hooks_) hooks_->Stop();
  resets_.reset();
}

Result<std::shared_ptr<Parameter>> Parameter::FromJson(const Json& j, int64_t equipmentIndex,
                                                       const Logger& log) {
  if (!j.is_object())
    return Error("json: cannot unmarshal " + json::typeName(j) + " into parameter.Model");
  auto p = std::make_shared<Parameter>();
  json::Reader r(j, "parameter.Model");
  bool enable = false, block = false, isVirtual = false;
  r.read("name", p->name_);
  r.read("channel", p->channel_);
  r.read("essence", p->essence_);
  r.read("measure", p->measure_);
  r.read("rate", p->rate_);
  r.read("enable", enable);
  r.read("block", block);
  r.read("description", p->description_);
  r.read("group", p->group_);
  r.readRaw("hint", p->hint_);
  r.read("virtual", isVirtual);
  // The reader collects errors across all reads, so this one check covers every field above.
  if (!r.ok()) return r.status().error();
  p->enable_.store(enable);
  p->block_.store(block);
  p->relay_ = p->essence_ == codes::kRelay;
  // The virtual flag is refused only after the plain fields are read, so the error can name the
  // parameter and its channel.
  if (isVirtual) {
    return Error(fmt::format("virtual parameter detected in index: {} par: {} channel: {}",
                             equipmentIndex, p->name_, p->channel_));
  }
  // Each optional section may be absent or null. The first section that fails to decode fails the
  // whole parameter.
  if (const Json* list = r.find("list"); list && !list->is_null()) {
    if (!list->is_array())
      return Error("json: cannot unmarshal " + json::typeName(*list) +
                   " into field parameter.Model.list");
    p->list_ = *list;
  }
  if (const Json* a = r.find("alarm"); a && !a->is_null()) {
    auto rec = alarm::Record::fromJson(*a);
    if (!rec) return rec.error();
    p->alarm_ = std::make_unique<alarm::Alarm>(std::move(*rec));
  }
  if (const Json* s = r.find("source"); s && !s->is_null()) {
    auto rec = source::Record::fromJson(*s);
    if (!rec) return rec.error();
    p->source_ = std::move(*rec);
  }
  if (const Json* t = r.find("transform"); t && !t->is_null()) {
    auto rec = transform::Record::fromJson(*t);
    if (!rec) return rec.error();
    p->transform_.setRecord(std::move(*rec));
  }
  if (const Json* h = r.find("hooks"); h && !h->is_null()) {
    auto rec = hooks::Record::fromJson(*h);
    if (!rec) return rec.error();
    p->hooks_ = std::make_shared<hooks::Hooks>(std::move(*rec));
  }
  if (const Json* t = r.find("target"); t && !t->is_null()) {
    auto rec = target::Record::fromJson(*t);
    if (!rec) return rec.error();
    auto state = std::make_unique<TargetState>(std::move(*rec));
    if (const Json* a = json::member(*t, "automation"); a && !a->is_null()) {
      // This is set before decoding, so an automation list that fails still serialises as an empty
      // array rather than null.
      state->automationNull = false;
      std::map<uint64_t, automation::Record> flows;
      std::optional<Error> failure;
      if (!a->is_array()) {
        failure =
            Error("json: cannot unmarshal " + json::typeName(*a) + " into []automation.Model");
      } else {
        for (const auto& e : *a) {
          auto flow = automation::Record::fromJson(e);
          if (!flow) {
            failure = flow.error();
            break;
          }
          uint64_t num = flow->flowNum;
          // Flows are keyed by their number, so a later flow with the same number replaces an
          // earlier one.
          flows[num] = std::move(*flow);
        }
      }
      // Unlike the other sections, a bad automation list is only logged and dropped: the parameter
      // still loads, with no flows.
      if (failure) {
        log.error(
            fmt::format("failed to decode automation index:{}, name:{}", equipmentIndex, p->name_),
            {{"error", failure->message()}});
      } else {
        state->flows = std::move(flows);
      }
    }
    p->target_ = std::move(state);
  }
  return p;
}

Json Parameter::ToJson() const {
  Json j = Json::object();
  j["name"] = name_;
  j["channel"] = channel_;
  std::string measure, description;
  Json list, alarm;
  std::shared_ptr<hooks::Hooks> hooks;
  {
    std::lock_guard lock(mu_);
    measure = measure_;
    description = description_;
    list = list_;
    alarm = alarm_ ? alarm_->record().toJson() : Json();
    hooks = hooks_;
  }
  j["essence"] = essence_;
  j["measure"] = measure;
  j["rate"] = rate_;
  j["enable"] = enable_.load();
  j["block"] = block_.load();
  j["description"] = description;
  j["group"] = group_;
  j["hint"] = hint_;
  j["list"] = list;
  j["alarm"] = alarm;
  j["source"] = source_ ? source_->toJson() : Json();
  j["transform"] = transform_.record().toJson();
  j["hooks"] = hooks ? hooks->record().toJson() : Json();
  j["target"] = target_ ? target_->toJson() : Json();
  j["virtual"] = virtual_;
  return j;
}

bool Parameter::Init(equipment::Equipment& owner) {
  owner_ = &owner;
  relay_ = essence_ == codes::kRelay;
  refreshHashes();
  transform_.Init(this);
  // Hooks are initialised only when the owner has a device, because the timer service comes from
  // that device's runtime.
  if (hooks_ && owner.Device()) hooks_->Init(this, owner.Device()->Runtime().timers);
  if (target_) {
    target_->target.bind(this);
    std::lock_guard lock(flowsMu_);
    // Flows are built only when none exist, so a second Init keeps the existing flow objects
    // instead of adding duplicates.
    if (flows_.empty()) {
      for (const auto& [num, rec] : target_->flows) {
        auto flow = std::make_shared<automation::Flow>(rec);
        flow->Init(*this);
        flows_[num] = std::move(flow);
      }
    }
  }
  return false;
}

Json TargetState::toJson() const {
  Json t = target.record().toJson();
  // null is kept only when there are no flows and the source had a null or missing automation.
  // After any SetGoalAuto with save, a list is written, even an empty one.
  if (flows.empty() && automationNull) {
    t["automation"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& [num, flow] : flows) list.push_back(flow.toJson());
    t["automation"] = std::move(list);
  }
  return t;
}

std::unique_ptr<TargetState> TargetState::clone() const {
  auto copy = std::make_unique<TargetState>(target.record());
  copy->flows = flows;
  copy->automationNull = automationNull;
  return copy;
}

std::vector<automation::FlowPtr> Parameter::GoalAuto() const {
  // Returns a snapshot, so callers can start or stop flows without holding flowsMu_.
  std::vector<automation::FlowPtr> out;
  std::lock_guard lock(flowsMu_);
  out.reserve(flows_.size());
  for (const auto& [num, flow] : flows_) out.push_back(flow);
  return out;
}

automation::FlowPtr Parameter::GoalAutoFlow(uint64_t flowNum) const {
  std::lock_guard lock(flowsMu_);
  auto it = flows_.find(flowNum);
  return it == flows_.end() ? nullptr : it->second;
}

std::vector<automation::FlowPtr> Parameter::SetGoalAuto(const automation::Record& rec, bool save) {
  // A record with no flow, or an empty one, means remove. Removing an existing flow erases it and
  // returns it. A new number creates and initialises a flow. An existing flow is updated by
  // Replace outside the lock and is returned when Replace reports true. Removing an absent number
  // does nothing.
  const bool remove = !rec.flow || rec.flow->empty();
  automation::FlowPtr existing, removed;
  {
    std::lock_guard lock(flowsMu_);
    auto it = flows_.find(rec.flowNum);
    if (it != flows_.end()) existing = it->second;
    if (remove && existing) {
      removed = std::move(existing);
      flows_.erase(it);
    } else if (!remove && !existing) {
      auto flow = std::make_shared<automation::Flow>(rec);
      flow->Init(*this);
      flows_[rec.flowNum] = std::move(flow);
    }
  }
  std::vector<automation::FlowPtr> ending;
  if (removed) ending.push_back(std::move(removed));
  if (existing && existing->Replace(rec)) ending.push_back(std::move(existing));
  // The stored target record changes only when save is set, and from then on an automation list is
  // always written.
  if (save && target_) {
    if (remove) {
      target_->flows.erase(rec.flowNum);
    } else {
      target_->flows[rec.flowNum] = rec;
    }
    target_->automationNull = false;
  }
  return ending;
}

void Parameter::StartGoalAuto(uint64_t flowNum) {
  if (auto flow = GoalAutoFlow(flowNum)) flow->Start(true);
}

bool Parameter::AutomationRunning() const {
  std::lock_guard lock(flowsMu_);
  for (const auto& [num, flow] : flows_) {
    if (flow->Active()) return true;
  }
  return false;
}

void Parameter::stopFlows() {
  // Works on a snapshot, so each flow's Stop runs without flowsMu_ held.
  for (const auto& flow : GoalAuto()) flow->Stop();
}

std::optional<int64_t> Parameter::CurrentValue() const {
  std::lock_guard lock(mu_);
  return state_.value;
}

std::string Parameter::Measure() const {
  std::lock_guard lock(mu_);
  return measure_;
}

std::string Parameter::Description() const {
  std::lock_guard lock(mu_);
  return description_;
}

std::shared_ptr<const hooks::Hooks> Parameter::Hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

void Parameter::SetMeasure(std::string v) {
  std::lock_guard lock(mu_);
  measure_ = std::move(v);
}

void Parameter::SetDescription(std::string v) {
  std::lock_guard lock(mu_);
  description_ = std::move(v);
}

void Parameter::refreshHashes() {
  source::AttributeList attrs{name_, std::to_string(channel_), std::nullopt, std::nullopt,
                              std::nullopt};
  int64_t index = owner_ ? owner_->Index() : 0;
  parameterHash_ = common::Hash(source::kParameter, index, attrs);
  alarmHash_ = common::Hash(source::kAlarm, index, attrs);
}

void Parameter::Start() {
  // The gate opens first, so readings that arrive as soon as the subscription exists are accepted.
  gate_.open();
  transform_.Calc();
  // Hooks::Start cancels any pending request and sets the previous value to 0, so the first
  // reading after a restart is compared with 0.
  if (auto h = hooksNow()) h->Start();
  if (source_ && owner_ && owner_->Device())
    owner_->Device()->Runtime().bus.Clients().Subscribe(shared_from_this(), *source_);
  {
    // A reset that was pending when the parameter stopped is scheduled again.
    std::vector<Timer> retired;
    std::lock_guard lock(mu_);
    // A resetTime above 0 means a reset was pending. It is scheduled for its original deadline, or
    // to fire at once if that deadline has passed.
    if (alarm_ && alarm_->resetTime > 0 && owner_ && owner_->Device())
      scheduleResetLocked(owner_->Device()->Runtime().clock.nowMs(), retired);
  }
  for (const auto& flow : GoalAuto()) flow->Start(false);
}

void Parameter::Stop() {
  // Stop runs in the reverse order of Start: first no new readings, then hooks, flows and reset
  // timers, and the gate closes last.
  if (source_ && owner_ && owner_->Device())
    owner_->Device()->Runtime().bus.Clients().UnSubscribe(*this, *source_);
  if (auto h = hooksNow()) h->Stop();
  stopFlows();
  std::unique_ptr<std::vector<Timer>> resets;
  {
    std::lock_guard lock(mu_);
    resets.swap(resets_);
  }
  resets.reset();  // cancelled and joined outside the lock
  // Queued callbacks that take a GateGuard find the gate closed and skip their work.
  gate_.close();
}

std::string Parameter::GlobalId() const {
  return owner_ ? owner_->GlobalId() : std::string();
}

std::string Parameter::Id() const {
  return fmt::format("{}#{}04#{}#{}", GlobalId(), Index(), name_, channel_);
}

int64_t Parameter::Index() const {
  return owner_ ? owner_->Index() : 0;
}

Logger Parameter::Log() const {
  Logger base = owner_ ? owner_->Log() : Logger();
  return base.with("subsystem", "parameter").with("name", name_).with("channel", channel_);
}

bool Parameter::Retained() const {
  return owner_ && owner_->Retained();
}

fileRouter::FileRouter* Parameter::Files() const {
  return owner_ && owner_->Device() ? &owner_->Files() : nullptr;
}

void Parameter::ReceiveValue(const std::string& text, int64_t timeDeposit,
                             const bus::ContextPtr& ctx) {
  if (text.empty()) return;
  GateGuard inside(gate_);
  if (!inside) return;
  {
    std::lock_guard lock(mu_);
    // A reading whose deposit time equals the last stored one is a duplicate. saveValue repeats
    // this check within the same lock hold as the store.
    if (state_.deposit && *state_.deposit == timeDeposit) return;  // the same reading again
  }
  std::optional<int64_t> value;
  bool isText;
  {
    std::lock_guard lock(mu_);
    isText = measure_ == codes::kString;
    // A string parameter keeps its text in the list as the single pair [1, text] and stores the
    // value 1, so the label printed for it is the text.
    if (isText) list_ = Json::array({Json::array({1, text})});
  }
  if (isText) {
    value = 1;
  } else {
    // Any other measure goes through the transform; no result means the text could not be
    // converted, and nothing is stored.
    value = transform_.Calculate(text);
  }
  if (!value) {
    Logger log = Log();
    if (log.enabled(LogLevel::debug)) log.debug("no value for " + text);
    return;
  }
  saveValue(*value, timeDeposit, ctx, true);
}

void Parameter::Save(std::optional<int64_t> value, int64_t timeDeposit,
                     const bus::ContextPtr& ctx) {
  if (value) saveValue(*value, timeDeposit, ctx, false);
}

void Parameter::saveValue(int64_t v, int64_t timeDeposit, const bus::ContextPtr& ctx, bool fresh) {
  if (!owner_ || !owner_->Device()) return;
  model::Runtime& rt = owner_->Device()->Runtime();
  alarm::Evaluation evaluation;
  bool publish = false;
  types::Value record;
  std::shared_ptr<hooks::Hooks> hooks;
  std::vector<Timer> retired;  // replaced timers end outside the lock
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
    // Two deliveries of one reading may pass the first check side by side.
    if (fresh && state_.deposit && *state_.deposit == timeDeposit) return;
    state_.deposit = timeDeposit;
    // Relays are normalised, so 5 stores 1 and 0 stores 0. The alarm level below is still computed
    // from the raw v.
    state_.value = relay_ ? (v != 0 ? 1 : 0) : v;
    std::optional<int64_t> level = alarm_ ? alarm_->LevelsCalc(v) : std::nullopt;
    evaluation = alarm::evaluate(state_, alarm_.get(), v, level, rt.clock.nowMs());
    if (evaluation.scheduleReset) scheduleResetLocked(rt.clock.nowMs(), retired);
    // A publication is due only when the change time differs from the last published one.
    publish = state_.changed && *state_.changed != state_.lastPublished;
    record = printLocked();
  }
  if (publish) owner_->Device()->Send(*owner_, false);
  // Hooks get the stored value, after relay normalisation, and run on the executor, so Call and
  // its command send happen outside mu_. The weak pointer lets a destroyed parameter drop the
  // task, and the gate guard uses the epoch read here.
  if (hooks && record.value) {
    int64_t stored = *record.value;
    uint32_t epoch = gate_.epoch();
    std::weak_ptr<Parameter> weak = weak_from_this();
    rt.executor.post([weak, hooks, stored, epoch] {
      auto self = weak.lock();
      if (!self) return;
      GateGuard inside(self->gate_, epoch);
      if (inside) hooks->Call(stored);
    });
  }
  // Each hash is offered only if some client subscribes to it, and the alarm record only when the
  // alarm changed.
  if (wanted(parameterHash_, parameterWanted_)) offer(parameterHash_, record, ctx);
  if (evaluation.alarmChanged && wanted(alarmHash_, alarmWanted_)) offer(alarmHash_, record, ctx);
}

bool Parameter::wanted(uint64_t hash, std::atomic<uint64_t>& cache) {
  // A value nobody follows would be dropped by the queue workers; it is not queued at all.
  auto& clients = owner_->Device()->Runtime().bus.Clients();
  uint64_t generation = clients.generation();
  uint64_t known = cache.load(std::memory_order_relaxed);
  // The cache packs the generation shifted left by one with the answer in bit 0. Generation 7 with
  // true stores 15, and a later call at generation 7 returns bit 0 without asking the clients.
  if ((known >> 1) == generation) return known & 1;
  bool answer = clients.HasSubscribers(GlobalId(), Index(), hash);
  cache.store(generation << 1 | (answer ? 1 : 0), std::memory_order_relaxed);
  return answer;
}

void Parameter::offer(uint64_t hash, const types::Value& record, const bus::ContextPtr& ctx) {
  // The caller's context is copied, or a default one is used when ctx is null, and the record is
  // attached to the copy, so the caller's context is left unchanged.
  auto derived = std::make_shared<bus::Context>(ctx ? *ctx : bus::Context{});
  derived->parameterValue = record;
  bus::Message m;
  m.GlobalId = GlobalId();
  m.Index = Index();
  m.Hash = hash;
  // A missing value is sent as empty text, and a missing deposit as 0.
  m.Value = record.value ? std::to_string(*record.value) : std::string();
  m.TimeDeposit = record.deposit.value_or(0);
  m.Ctx = std::move(derived);
  owner_->Device()->Runtime().bus.Put(std::move(m));
}

void Parameter::scheduleResetLocked(int64_t nowMs, std::vector<Timer>& retired) {
  model::Runtime& rt = owner_->Device()->Runtime();
  // Timers leave the list only once inactive. They are moved into retired, so the caller destroys
  // them after releasing mu_.
  if (!resets_) resets_ = std::make_unique<std::vector<Timer>>();
  // Finished timers are dropped; each scheduling keeps its own deadline.
  for (auto it = resets_->begin(); it != resets_->end();) {
    if (!it->active()) {
      retired.push_back(std::move(*it));
      it = resets_->erase(it);
    } else {
      ++it;
    }
  }
  // The wait is clamped at 0: resetTime 5000 at now 4200 waits 800 ms, while at now 6000 the timer
  // fires at once.
  int64_t wait = std::max<int64_t>(0, alarm_->resetTime - nowMs);
  // The callback holds a raw this; Stop and the destructor empty resets_, which ends these timers.
  resets_->push_back(rt.timers.after(std::chrono::milliseconds(wait), [this] { onReset(); }));
}

void Parameter::onReset() {
  types::Value record;
  {
    std::lock_guard lock(mu_);
    // The alarm is cleared only if it is still on, its level is back to normal and a positive
    // reset delay is configured; otherwise the reset does nothing.
    if (!alarm_ || !state_.alarm || !state_.level || *state_.level != alarm::kNormal) return;
    if (alarm_->record().resetDelay <= 0) return;
    state_.alarm = false;
    alarm_->resetTime = 0;
    state_.lastPublished = 0;  // the next stored value publishes the record
    record = printLocked();
  }
  if (wanted(alarmHash_, alarmWanted_)) offer(alarmHash_, record, nullptr);
}

void Parameter::SetChangeTime(int64_t timeMs) {
  std::lock_guard lock(mu_);
  state_.changed = timeMs;
}

void Parameter::StopAlarm() {
  types::Value record;
  {
    std::lock_guard lock(mu_);
    state_.alarm = false;
    record = printLocked();
  }
  if (record.value && owner_ && owner_->Device() && wanted(alarmHash_, alarmWanted_))
    offer(alarmHash_, record, nullptr);
  if (owner_ && owner_->Device()) {
    equipment::Equipment* e = owner_;
    std::weak_ptr<Parameter> weak = weak_from_this();
    // The full equipment send is posted to the executor rather than done here. It runs only while
    // the parameter still exists and its gate is open.
    owner_->Device()->Runtime().executor.post([weak, e] {
      if (auto self = weak.lock()) {
        GateGuard inside(self->gate_);
        if (inside) e->Device()->Send(*e, true);
      }
    });
  }
}

types::Value Parameter::printLocked() const {
  types::Value v = state_.toValue(name_, channel_);
  if (measure_ != codes::kBit && state_.value) v.label = listLabel(list_, *state_.value);
  return v;
}

types::Value Parameter::PrintValue() const {
  std::lock_guard lock(mu_);
  return printLocked();
}

std::optional<types::Value> Parameter::takeForPublication(bool force) {
  std::lock_guard lock(mu_);
  // The change is marked published even when force is set. With changed 100, lastPublished 100 and
  // force false, nothing is returned; with force, the record is returned anyway.
  bool moved = state_.changed && *state_.changed != state_.lastPublished;
  if (moved) state_.lastPublished = *state_.changed;
  if (!force && !moved) return std::nullopt;
  return printLocked();
}

void Parameter::GoalAction(int64_t value) {
  // A blocked parameter ignores goals. Otherwise an owner action that handles goals takes
  // precedence. A source with a type gets the value turned back into text by the transform, and
  // nothing is sent if that fails. With neither, the value is stored locally at the current time.
  if (block_.load()) return;
  if (owner_) {
    if (auto* goals = dynamic_cast<equipment::GoalHandler*>(owner_->Action())) {
      goals->Goal(*this, value);
      return;
    }
  }
  if (source_ && !source_->type.empty()) {
    if (auto text = transform_.ReCalculate(value); text && owner_ && owner_->Device())
      owner_->Device()->Runtime().bus.Clients().Send(*this, *source_, Json(*text));
    return;
  }
  if (owner_ && owner_->Device()) Save(value, owner_->Device()->Runtime().clock.nowMs(), nullptr);
}

void Parameter::SendCommand(const std::string& text) {
  // Hook commands go straight to the source as text, without the transform, and block suppresses
  // them too.
  if (block_.load() || !source_ || !owner_ || !owner_->Device()) return;
  owner_->Device()->Runtime().bus.Clients().Send(*this, *source_, Json(text));
}

Json Parameter::List() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::optional<alarm::Record> Parameter::Alarm() const {
  std::lock_guard lock(mu_);
  if (!alarm_) return std::nullopt;
  return alarm_->record();
}

void Parameter::SetEssence(std::string v) {
  essence_ = std::move(v);
  relay_ = essence_ == codes::kRelay;
}

void Parameter::SetList(Json v) {
  std::lock_guard lock(mu_);
  list_ = std::move(v);
}

void Parameter::SetAlarm(std::optional<alarm::Record> v) {
  std::lock_guard lock(mu_);
  if (!v) {
    alarm_.reset();
  } else if (alarm_) {
    alarm_->setRecord(std::move(*v));  // the alarm keeps its state (a pending reset)
  } else {
    alarm_ = std::make_unique<alarm::Alarm>(std::move(*v));
    alarm_->DecodeLevels();
  }
  state_.changed.reset();  // the next value is evaluated as a first value
}

void Parameter::SetTransform(transform::Record v) {
  transform_.setRecord(std::move(v));
  transform_.Init(this);
  transform_.Calc();
}

std::shared_ptr<hooks::Hooks> Parameter::hooksNow() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

void Parameter::SetHooks(std::optional<hooks::Record> v) {
  auto fresh = v ? std::make_shared<hooks::Hooks>(std::move(*v)) : nullptr;
  // The new hooks are initialised before they are published under mu_, so no reader sees them
  // without an owner. The old hooks are stopped after the lock is released.
  if (fresh && owner_ && owner_->Device()) fresh->Init(this, owner_->Device()->Runtime().timers);
  std::shared_ptr<hooks::Hooks> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(hooks_);
    hooks_ = std::move(fresh);
  }
  if (old) old->Stop();
}

void Parameter::LoadFromLibrary(const std::string& directory, const std::string& algorithm) {
  auto text = files::read(std::filesystem::path(directory) / "equipments.json");
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  const Json* entries = json::member(*doc, "equipments");
  if (!entries || !entries->is_array()) return;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* alg = json::member(entry, "algorithm");
    const Json* type = json::member(entry, "type");
    const Json* body = json::member(entry, "json");
    if (!alg || !alg->is_string() || !type || !type->is_string() || !body || !body->is_string())
      continue;
    // An entry counts only when both its algorithm and its type equal the requested algorithm. Its
    // json field is a string that holds the parameter array.
    if (alg->get<std::string>() != algorithm || type->get<std::string>() != algorithm) continue;
    auto list = json::parse(body->get<std::string>());
    if (!list || !list->is_array()) return;
    std::vector<std::shared_ptr<Parameter>> parsed;
    for (const auto& pj : *list) {
      auto p = FromJson(pj, 0, Logger());
      if (!p) return;  // a library entry that does not read stops the walk
      parsed.push_back(*p);
    }
    for (const auto& lib : parsed) {
      // The first library parameter with the same name and essence supplies the configuration.
      // Only the inner loop breaks, so a later matching entry in the outer list can overwrite it.
      if (lib->name_ != name_ || lib->essence_ != essence_) continue;
      // Alarm and hooks are rebuilt from their records, so their state is not shared with the
      // library object, and target is cloned.
      alarm_ = lib->alarm_ ? std::make_unique<alarm::Alarm>(lib->alarm_->record()) : nullptr;
      source_ = lib->source_;
      description_ = lib->description_;
      measure_ = lib->measure_;
      rate_ = lib->rate_;
      transform_ = lib->transform_;
      hooks_ = lib->hooks_ ? std::make_shared<hooks::Hooks>(lib->hooks_->record()) : nullptr;
      block_.store(lib->block_.load());
      target_ = lib->target_ ? lib->target_->clone() : nullptr;
      break;
    }
  }
}

}  // namespace klv::parameter
