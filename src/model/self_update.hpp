#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/timer_service.hpp"

namespace klv::model {

// The replacement of the running executable, for the whole process. Update checks of any number
// of service units may run at once; their replacements run one at a time, and once one has
// replaced the executable no other writes it again (so "<executable>.old" stays the release that
// runs now), and the process ends with code 11 five seconds later whatever becomes of the unit
// that asked.
class SelfUpdate {
 public:
  SelfUpdate(TimerService& timers, Logger log, std::string executable,
             std::function<void(int)> exitNow, const std::string& serverUrl);
  SelfUpdate(const SelfUpdate&) = delete;
  SelfUpdate& operator=(const SelfUpdate&) = delete;

  // The update server's base address; empty when none is set or the one set is refused.
  const std::string& server() const { return server_; }
  // Why the address set was refused (anything but https://: a release replaces the executable,
  // so it comes over verified HTTPS or not at all); empty when it was not.
  const std::string& refusal() const { return refusal_; }

  // Puts `bytes` in place of the executable and arms the exit. False when an earlier replacement
  // in this process already did (nothing is written then); an error when this one failed or
  // `stop` ended the wait for one in progress.
  Result<bool> install(std::string_view bytes, std::stop_token stop);
  bool replaced() const;

 private:
  enum class State { idle, installing, replaced };

  TimerService& timers_;
  Logger log_;
  const std::string executable_;
  const std::function<void(int)> exitNow_;
  std::string server_;
  std::string refusal_;

  mutable std::mutex mu_;  // the state and the exit timer; never held across the disk write
  std::condition_variable_any changed_;
  State state_ = State::idle;
  Timer exit_;
};

}  // namespace klv::model
