#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "model/equipment.hpp"
#include "model/runtime.hpp"

namespace klv::powerGroup {

// The `power_group` algorithm: one limited supply shared by consumers. Each channel pairs a
// `priority` (the consumer's demand) with a `power_switch`; on every tick at most one consumer
// works, for a share of the cycle that follows its demand, and a consumer that stopped rests.
class PowerGroup final : public equipment::Algorithm {
 public:
  explicit PowerGroup(model::Runtime& runtime);
  ~PowerGroup() override;

  bool New(equipment::Equipment& equipment) override;
  void Start() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return false; }

  // One control tick at the clock's time (what the timer runs).
  void tick();
  // Walks of the groups completed so far.
  uint64_t walks() const { return walks_.load(); }

 private:
  struct Group {
    int64_t channel = 0;
    parameter::ParameterPtr priority;
    parameter::ParameterPtr powerSwitch;
    int64_t startMs = 0;
    int64_t stopMs = 0;
  };
  struct Settings {
    int64_t waitTdMs = 0;
    int64_t minStopMs = 0;
    int64_t maxWorkMs = 0;
    int64_t periodMs = 0;
    int64_t waitMs = 0;
  };

  // Walks the groups from `from` with the tick's time; may pause after a switch-off and go on
  // later from the next group.
  void walk(size_t from, int64_t nowMs);
  int64_t seconds(const char* name) const;
  // Ends the ticks and a pending resumption, waiting for one in progress.
  void cancelTimers();

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;

  // Only the walk in progress touches these; `busy_` hands them from one walk to the next.
  std::vector<Group> groups_;
  Settings settings_;
  Group* working_ = nullptr;
  double sum_ = 0;
  bool reportedIdle_ = false;
  std::atomic<bool> busy_{false};
  std::atomic<uint64_t> walks_{0};

  std::mutex timersMu_;  // the timer handles only
  bool stopping_ = false;
  Timer ticker_;
  Timer resume_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::powerGroup
