#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bus/provider_bus.hpp"
#include "model/equipment.hpp"
#include "model/runtime.hpp"
#include "units/unit_lua/interpreter.hpp"

namespace klv::unitLua {

// The `unit_lua` algorithm: runs the script of its `script` variable in its own sandboxed Lua
// interpreter, with the `qk` module to log, sleep, read and set its equipment's parameters and
// follow provider values. The interpreter outlives stops, so script globals survive a restart.
class UnitLua final : public equipment::Algorithm {
 public:
  struct Options {
    // How long the script's top level and `start()` may run inside the equipment's start, and
    // `stop()` inside its stop: the device waits for them.
    std::chrono::milliseconds startBudget{10000};
    std::chrono::milliseconds stopBudget{1000};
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

  // The functions of the `qk` module.
  int sleep(lua_State* L, int64_t ms);
  int log(lua_State* L, LogLevel level);
  int getParamValue(lua_State* L);
  int setParamValue(lua_State* L);
  int subscribe(lua_State* L);
  int unsubscribe(lua_State* L);

 private:
  struct Subscription {
    std::shared_ptr<bus::VirtualParameter> follower;
    std::string function;
  };
  struct Call {
    std::string function;
    std::string value;
  };

  void call(const std::string& function, const std::vector<std::string>& args);
  std::vector<parameter::ParameterPtr> named(lua_State* L);
  void runCallbacks();
  void setEnv();

  model::Runtime& rt_;
  const Options options_;
  equipment::Equipment* equipment_ = nullptr;
  Logger log_;
  // Every entry into the interpreter holds it.
  std::mutex lock_;
  std::unique_ptr<lua::Interpreter> lua_;
  bool running_ = false;                            // under lock_
  std::map<uint64_t, Subscription> subscriptions_;  // under lock_

  // Callbacks waiting for the unit's thread; the bus's followers hold it too.
  struct Inbox {
    void push(const std::string& function, const std::string& value, const Logger& log);
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Call> queue;
    bool quit = false;
    bool overflowing = false;
  };
  std::shared_ptr<Inbox> inbox_;
  std::thread worker_;
};

std::unique_ptr<equipment::Algorithm> create(model::Runtime& runtime);

}  // namespace klv::unitLua
