#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "units/unit_lua/interpreter.hpp"

namespace klv::unitLua {

// The `unit_lua` algorithm: runs the script of its `script` variable in its own sandboxed Lua
// interpreter, with the `qk` module to log, sleep, read and set its equipment's parameters and
// follow provider values. The interpreter outlives stops, so script globals survive a restart.
//
// Every entry into the interpreter (the top level, `start()`, `stop()`, callbacks) runs on the
// unit's own thread, one at a time; `Started` and `Stop` wait for theirs within a budget. A script
// that does not end within its budget is stopped; one that cannot be stopped at all is left
// behind with its thread and interpreter (logged once), and the unit does nothing more.
class UnitLua final : public equipment::Algorithm {
 public:
  struct Options {
    // How long the script's top level and then `start()` may each run inside the equipment's
    // start, and `stop()` inside its stop: the device waits for them.
    std::chrono::milliseconds startBudget{10000};
    std::chrono::milliseconds stopBudget{1000};
    // How long past its budget a run may take to end before the unit gives up on it.
    std::chrono::milliseconds abandonAfter{1000};
    // Runs on each new interpreter before any script (tests add functions of their own).
    std::function<void(lua::Interpreter&)> prepare;
  };
  UnitLua(model::Runtime& runtime, Options options);
  ~UnitLua() override;

  bool New(equipment::Equipment& equipment) override;
  // The script runs once the parameters take values (it may set them at once).
  void Start() override {}
  void Started() override;
  void Stop() override;
  void Destroy() override;
  bool Hide() const override { return false; }

  class Runner;

 private:
  // Waits for a job of the script's thread. From `deadline` on (the first deadline inside the
  // job) the running script is nudged now and then; past `budget` and `abandonAfter` the unit
  // gives up on it.
  void await(std::future<void>& done, std::chrono::milliseconds deadline,
             std::chrono::milliseconds budget);
  void abandon();

  model::Runtime& rt_;
  const Options options_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  // Shared with the script's thread; null when there is no interpreter.
  std::shared_ptr<Runner> runner_;
  std::thread thread_;
  bool abandoned_ = false;
  // From New to Destroy: the interpreter's memory and the script's run time.
  metrics::Registry::Collection metrics_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::unitLua
