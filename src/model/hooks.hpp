#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "model/hooks_record.hpp"
#include "platform/log.hpp"
#include "platform/timer_service.hpp"

namespace klv::hooks {

// What hooks need from their parameter.
class Owner {
 public:
  virtual ~Owner() = default;
  virtual void SendCommand(const std::string& text) = 0;
  virtual Logger Log() const = 0;
};

// Sends a raw command to the parameter's provider when its value enters a configured range, at
// once or after a delay that later values restart (a debounce).
class Hooks {
 public:
  explicit Hooks(Record record) : record_(std::move(record)) {}
  ~Hooks();

  const Record& record() const { return record_; }

  void Init(Owner* owner, TimerService& timers);
  // Cancels a pending request; the previous value becomes 0.
  void Start();
  void Stop();
  void Call(int64_t value);

  // The request with every <# expression #> replaced by its value for z.
  static std::string buildRequest(const std::string& request, int64_t z, const Logger& log);

 private:
  Record record_;
  Owner* owner_ = nullptr;
  TimerService* timers_ = nullptr;
  std::mutex mu_;
  int64_t previous_ = 0;
  Timer pending_;
};

}  // namespace klv::hooks
