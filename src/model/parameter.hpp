#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/message.hpp"
#include "bus/source_record.hpp"
#include "bus/subscriber.hpp"
#include "bus/value.hpp"
#include "model/alarm.hpp"
#include "model/automation.hpp"
#include "model/automation_record.hpp"
#include "model/hooks.hpp"
#include "model/target.hpp"
#include "model/target_record.hpp"
#include "model/transform.hpp"
#include "platform/gate.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/small_lock.hpp"
#include "platform/timer_service.hpp"

namespace klv::equipment {
class Equipment;
}

namespace klv::parameter {

// A target set-point with the stored form of the automation flows that drive it (what the
// equipment file holds; the running flows are the parameter's).
struct TargetState {
  explicit TargetState(target::Record record) : target(std::move(record)) {}
  std::unique_ptr<TargetState> clone() const;
  // The stored form: the target keys, then `automation`.
  Json toJson() const;

  target::Target target;
  std::map<uint64_t, automation::Record> flows;
  // The file held `"automation": null` (or nothing): written back the same way while empty.
  bool automationNull = true;
};

// One named quantity of an equipment: it takes raw values from its source, converts them,
// evaluates change and alarms, keeps its value record, has its equipment publish it, fires its
// hooks and offers every stored value on the provider bus. Commands go the other way.
class Parameter : public source::Subscriber,
                  public transform::Owner,
                  public hooks::Owner,
                  public target::Owner,
                  public std::enable_shared_from_this<Parameter> {
 public:
  Parameter() = default;
  ~Parameter() override;
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;

  // Reads the stored form. `equipmentIndex` and `log` serve the messages of a bad object.
  static Result<std::shared_ptr<Parameter>> FromJson(const Json& j, int64_t equipmentIndex,
                                                     const Logger& log);
  Json ToJson() const;

  // Binds the owner and its parts (transform, hooks, target) and builds the running flows.
  bool Init(equipment::Equipment& owner);
  // Rebuilds the transform, resets the hooks, subscribes the source and starts the flows that
  // execute on their own.
  void Start();
  // Unsubscribes, cancels pending hooks, resets and flows, and waits for deliveries still inside.
  void Stop();

  // A raw value from the source.
  void ReceiveValue(const std::string& text, int64_t timeDeposit,
                    const bus::ContextPtr& ctx) override;
  // Stores an integer value (nothing when absent).
  void Save(std::optional<int64_t> value, int64_t timeDeposit, const bus::ContextPtr& ctx);
  // A copy of the value record with its list label.
  types::Value PrintValue() const;
  // Commands a new value: to the algorithm, to the source's provider, or stored locally.
  void GoalAction(int64_t value) override;
  std::optional<int64_t> CurrentValue() const override;
  // A raw command text to the source's provider.
  void SendCommand(const std::string& text) override;
  // Completes a new parameter from the parameter library `equipments.json` in `directory`.
  void LoadFromLibrary(const std::string& directory, const std::string& algorithm);

  // Clears the alarm flag by hand and offers an ALARM message.
  void StopAlarm();
  // Sets the time of last change of the value record (a storage that has written the value).
  void SetChangeTime(int64_t timeMs);
  // The record to publish: always when forced, else only when its time of change moved since
  // the last publication (which it then records).
  std::optional<types::Value> takeForPublication(bool force);

  // source::Subscriber
  std::string GlobalId() const override;
  std::string Id() const override;
  int64_t Index() const override;
  Logger Log() const override;
  bool Retained() const override;
  // transform::Owner
  std::string Essence() const override { return essence_; }
  fileRouter::FileRouter* Files() const override;

  const std::string& Name() const { return name_; }
  int64_t Channel() const { return channel_; }
  std::string Measure() const;
  int64_t Rate() const { return rate_; }
  bool Enable() const { return enable_.load(); }
  bool Block() const { return block_.load(); }
  std::string Description() const;
  const std::string& Group() const { return group_; }
  const Json& Hint() const { return hint_; }
  Json List() const;
  bool Virtual() const { return virtual_; }
  bool ChangesUnauthorized() const { return virtual_; }
  std::optional<alarm::Record> Alarm() const;
  const std::optional<source::Record>& Source() const { return source_; }
  const transform::Transform& Transform() const { return transform_; }
  std::shared_ptr<const hooks::Hooks> Hooks() const;
  const TargetState* Target() const { return target_.get(); }
  target::Target* TargetObject() const { return target_ ? &target_->target : nullptr; }

  // The running flows in ascending flow number.
  std::vector<automation::FlowPtr> GoalAuto() const;
  automation::FlowPtr GoalAutoFlow(uint64_t flowNum) const;
  // Writes one flow: one with steps replaces the flow of its number in place or is added; one
  // without steps removes it. With `save` the stored form follows. Returns the flows whose run
  // must end (removed, or whose operations changed); the caller Stops them once it holds no lock,
  // since a stop waits for a step in progress (which may be commanding the field).
  [[nodiscard]] std::vector<automation::FlowPtr> SetGoalAuto(const automation::Record& flow,
                                                             bool save);
  // Stops the flow of that number when it runs and starts it again.
  void StartGoalAuto(uint64_t flowNum);
  // Whether one of the flows is running.
  bool AutomationRunning() const;
  equipment::Equipment* Equipment() const { return owner_; }
  types::Value Value() const { return PrintValue(); }

  void SetName(std::string v) { name_ = std::move(v); }
  void SetChannel(int64_t v) { channel_ = v; }
  void SetEssence(std::string v);
  void SetMeasure(std::string v);
  void SetEnable(bool v) { enable_.store(v); }
  void SetBlock(bool v) { block_.store(v); }
  void SetDescription(std::string v);
  void SetList(Json v);
  void SetVirtual(bool v) { virtual_ = v; }
  // Replaces the alarm object; the next stored value is evaluated as a first value.
  void SetAlarm(std::optional<alarm::Record> v);
  // Only while the parameter is stopped (the source is what it is subscribed with).
  void SetSource(std::optional<source::Record> v) { source_ = std::move(v); }
  void SetTransform(transform::Record v);
  void SetHooks(std::optional<hooks::Record> v);
  void SetTarget(std::unique_ptr<TargetState> v) { target_ = std::move(v); }

 private:
  void saveValue(int64_t value, int64_t timeDeposit, const bus::ContextPtr& ctx, bool fresh);
  types::Value printLocked() const;
  // Whether anybody follows the stream with this hash (answers are kept per table generation).
  bool wanted(uint64_t hash, std::atomic<uint64_t>& cache);
  void offer(uint64_t hash, const types::Value& record, const bus::ContextPtr& ctx);
  void scheduleResetLocked(int64_t nowMs, std::vector<Timer>& retired);
  void onReset();
  void refreshHashes();
  void stopFlows();
  std::shared_ptr<hooks::Hooks> hooksNow() const;

  std::string name_;
  int64_t channel_ = 0;
  std::string essence_;
  std::string measure_;
  int64_t rate_ = 0;
  std::atomic<bool> enable_{false};
  std::atomic<bool> block_{false};
  std::string description_;
  std::string group_;
  Json hint_;
  Json list_;
  std::unique_ptr<alarm::Alarm> alarm_;
  std::optional<source::Record> source_;
  transform::Transform transform_;
  // A hook run in progress keeps the hooks it started with when they are replaced.
  std::shared_ptr<hooks::Hooks> hooks_;
  std::unique_ptr<TargetState> target_;
  // The running flows; a flow's synchronised set reads them while the configuration changes.
  mutable std::mutex flowsMu_;
  std::map<uint64_t, automation::FlowPtr> flows_;
  bool virtual_ = false;
  bool relay_ = false;

  equipment::Equipment* owner_ = nullptr;
  uint64_t parameterHash_ = 0;
  uint64_t alarmHash_ = 0;
  // Table generation << 1 | answer, for each of the two streams.
  std::atomic<uint64_t> parameterWanted_{0};
  std::atomic<uint64_t> alarmWanted_{0};
  Gate gate_;
  // Guards the value state, the list, the alarm object, the hooks pointer, the measure and the
  // description (the fields the configuration methods change while values flow).
  mutable SmallLock mu_;
  types::State state_;
  // Pending alarm resets, one per scheduling (rare: only latched alarms with a reset delay).
  std::unique_ptr<std::vector<Timer>> resets_;
};

using ParameterPtr = std::shared_ptr<Parameter>;

}  // namespace klv::parameter
