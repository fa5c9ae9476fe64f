#pragma once

#include <memory>

#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "platform/cron.hpp"
#include "platform/task_group.hpp"

namespace klv::periodicPollMonitor {

// The `periodic_poll_monitor` algorithm: on a cron schedule (with seconds) it asks the
// providers of its device to read its parameters' PROVIDER streams at once.
class PeriodicPollMonitor final : public equipment::Algorithm {
 public:
  explicit PeriodicPollMonitor(model::Runtime& runtime);
  ~PeriodicPollMonitor() override;

  bool New(equipment::Equipment& equipment) override;
  void Start() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return false; }
  bool Retained() const override { return false; }

  // One poll now (what the schedule runs).
  void poll();

 private:
  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  std::unique_ptr<cron::Scheduler> scheduler_;
  TaskGroup tasks_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::periodicPollMonitor
