#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bus/source_record.hpp"
#include "model/alarm_record.hpp"
#include "model/automation_record.hpp"
#include "model/hooks_record.hpp"
#include "model/target_record.hpp"
#include "model/transform_record.hpp"
#include "model/value.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace klv::equipment {
class Equipment;
}

namespace klv::parameter {

// A target set-point with the automation flows that drive it.
struct TargetState {
  target::Record target;
  std::map<uint64_t, automation::Record> flows;
  // The file held `"automation": null` (or nothing): written back the same way while empty.
  bool automationNull = true;
};

// One named quantity of an equipment.
class Parameter {
 public:
  Parameter() = default;
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;

  // Reads the stored form. `equipmentIndex` and `log` serve the messages of a bad object.
  static Result<std::shared_ptr<Parameter>> FromJson(const Json& j, int64_t equipmentIndex,
                                                     const Logger& log);
  Json ToJson() const;

  // Binds the owner and copies the identity into the value record.
  bool Init(equipment::Equipment& owner);

  // Completes a new parameter from the parameter library `equipments.json` in `directory`.
  void LoadFromLibrary(const std::string& directory, const std::string& algorithm);

  const std::string& Name() const { return name_; }
  int64_t Channel() const { return channel_; }
  const std::string& Essence() const { return essence_; }
  const std::string& Measure() const { return measure_; }
  int64_t Rate() const { return rate_; }
  bool Enable() const { return enable_; }
  bool Block() const { return block_; }
  const std::string& Description() const { return description_; }
  const std::string& Group() const { return group_; }
  const Json& Hint() const { return hint_; }
  const Json& List() const { return list_; }
  bool Virtual() const { return virtual_; }
  bool ChangesUnauthorized() const { return virtual_; }
  const std::optional<alarm::Record>& Alarm() const { return alarm_; }
  const std::optional<source::Record>& Source() const { return source_; }
  const transform::Record& Transform() const { return transform_; }
  const std::optional<hooks::Record>& Hooks() const { return hooks_; }
  const TargetState* Target() const { return target_.get(); }
  equipment::Equipment* Equipment() const { return owner_; }
  // The equipment's logger with this parameter's fields; made when asked for, as parameters are
  // many and log rarely.
  Logger Log() const;

  void SetName(std::string v) { name_ = std::move(v); }
  void SetChannel(int64_t v) { channel_ = v; }
  void SetEssence(std::string v) { essence_ = std::move(v); }
  void SetMeasure(std::string v) { measure_ = std::move(v); }
  void SetEnable(bool v) { enable_ = v; }
  void SetBlock(bool v) { block_ = v; }
  void SetDescription(std::string v) { description_ = std::move(v); }
  void SetList(Json v) { list_ = std::move(v); }
  void SetVirtual(bool v) { virtual_ = v; }
  void SetAlarm(std::optional<alarm::Record> v) { alarm_ = std::move(v); }
  void SetSource(std::optional<source::Record> v) { source_ = std::move(v); }
  void SetTransform(transform::Record v) { transform_ = std::move(v); }
  void SetHooks(std::optional<hooks::Record> v) { hooks_ = std::move(v); }
  void SetTarget(std::unique_ptr<TargetState> v) { target_ = std::move(v); }

  // A copy of the value record, taken under the parameter's lock.
  types::Value Value() const;

 private:
  std::string name_;
  int64_t channel_ = 0;
  std::string essence_;
  std::string measure_;
  int64_t rate_ = 0;
  bool enable_ = false;
  bool block_ = false;
  std::string description_;
  std::string group_;
  Json hint_;
  Json list_;
  std::optional<alarm::Record> alarm_;
  std::optional<source::Record> source_;
  transform::Record transform_;
  std::optional<hooks::Record> hooks_;
  std::unique_ptr<TargetState> target_;
  bool virtual_ = false;

  equipment::Equipment* owner_ = nullptr;
  mutable std::mutex mu_;
  types::State state_;
};

using ParameterPtr = std::shared_ptr<Parameter>;

}  // namespace klv::parameter
