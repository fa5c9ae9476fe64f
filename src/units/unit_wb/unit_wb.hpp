#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bus/provider_bus.hpp"
#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"
#include "providers/mqtt_basic/mqtt_basic.hpp"

namespace klv::unitWB {

// "2025-03-01 10:20:30 UTC" and "2025-03-01T10:20:30".
std::string utcText(int64_t ms);
std::string utcStamp(int64_t ms);

// The `unitWB` algorithm: shows the device as a virtual device on a controller's broker
// (/devices/<globalId>) with its start date, last ping, a reboot button and a project-link
// field, through an inner plain MQTT provider under the negated index.
class UnitWB final : public std::enable_shared_from_this<UnitWB> {
 public:
  explicit UnitWB(model::Runtime& runtime);
  ~UnitWB();

  bool New(equipment::Equipment& equipment);
  void Start();
  void Stop();
  void Destroy();

  // What the inner provider calls after each connection: the whole virtual device again.
  void publishDevice();

 private:
  void publish(const std::string& control, const std::string* value, const Json* meta);
  void command(int kind, const std::string& value, int64_t time);

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  std::string prefix_;
  std::shared_ptr<mqttBasic::Provider> engine_;
  std::mutex mu_;  // start time, ping timer and the command followers
  int64_t startMs_ = 0;
  Timer ping_;
  std::shared_ptr<bus::VirtualParameter> link_, reboot_;
  // Commands from the controller that wait on the loader or a peer: one task each at a time,
  // however often the button is pressed (a flood of presses must not mean a thread each).
  std::mutex commandMu_;  // a leaf
  bool rebootAsked_ = false;
  bool linking_ = false;
  std::optional<std::string> nextLink_;
  TaskGroup tasks_;
};

using Algorithm = equipment::SharedAlgorithm<UnitWB>;

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::unitWB
