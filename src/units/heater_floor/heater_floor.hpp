#pragma once

#include <memory>
#include <mutex>

#include "model/equipment.hpp"
#include "model/runtime.hpp"

namespace klv::heaterFloor {

// The `heater_floor` algorithm: a floor heating circuit needs power while its surface is in the
// low-warning band and the outdoor air in the normal band. On every tick it stores that demand
// (the `priority` variable, or 0) in its `priority` parameter, which a power group follows.
class HeaterFloor final : public equipment::Algorithm {
 public:
  explicit HeaterFloor(model::Runtime& runtime);
  ~HeaterFloor() override;

  bool New(equipment::Equipment& equipment) override;
  void Start() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return false; }

  // One decision at the clock's time (what the timer runs).
  void tick();

 private:
  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  // Set at start, read by the ticks.
  parameter::ParameterPtr outdoor_;
  parameter::ParameterPtr surface_;
  parameter::ParameterPtr priority_;
  bool reportedIdle_ = false;  // ticks never overlap

  std::mutex timerMu_;  // the handle only
  Timer ticker_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::heaterFloor
