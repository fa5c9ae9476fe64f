#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "model/equipment.hpp"
#include "model/parameter.hpp"
#include "model/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"

namespace klv::serviceUnit {

// The system and processor of this build as release directories name them ("linux", "amd64").
std::string systemName();
std::string processorName();
// "<base>/klvmanager/<system>/<processor>".
std::string releaseDirectory(const std::string& base);

// The `unit` algorithm: the device's own health and maintenance equipment. It publishes a
// heartbeat, counts the seconds since it was made and replaces the executable with a newer
// release from the update server, on request or every hour.
class ServiceUnit final : public equipment::Algorithm, public equipment::GoalHandler {
 public:
  explicit ServiceUnit(model::Runtime& runtime);
  ~ServiceUnit() override;

  bool New(equipment::Equipment& equipment) override;
  void Start() override;
  // The first heartbeat, once the parameters take values.
  void Started() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return false; }
  bool Retained() const override { return false; }
  void Goal(parameter::Parameter& parameter, int64_t value) override;

  // One update check, as the watcher and requests run it.
  void check(std::stop_token stop);

 private:
  void deliver(const parameter::ParameterPtr& p, const std::string& text, int64_t ms);
  // Starts a check, or, while one runs, has it run once more after it.
  void requestCheck();
  void runChecks(std::stop_token stop);
  // True when the release at `directory` now replaces the executable.
  bool install(const std::string& directory, const std::string& digest, const Json& description,
               std::stop_token stop);

  model::Runtime& rt_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  parameter::ParameterPtr heartbeat_, updateApp_, uptime_;
  std::atomic<int64_t> seconds_{0};
  std::string heartbeatText_;  // set by Start
  Timer uptimeTimer_;
  std::mutex mu_;  // the timers of a run
  Timer heartbeatTimer_;
  Timer watcher_;
  // Update checks, on the executor (which adds a thread while a download blocks one). One at a
  // time: however often a client asks, the unit holds one thread and one download.
  std::mutex checkMu_;
  bool checking_ = false;  // under checkMu_: a task of `checks_` runs the checks
  bool again_ = false;     // under checkMu_: asked for while one ran
  TaskGroup checks_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::serviceUnit
