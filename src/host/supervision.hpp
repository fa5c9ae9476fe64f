#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/liveness.hpp"
#include "platform/log.hpp"
#include "platform/timer_service.hpp"

namespace klv::supervision {

// The service manager the process reports to. The systemd form sends sd_notify messages; tests
// put a recorder of their own in its place.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // One state line such as "READY=1".
  virtual void notify(const std::string& state) = 0;
  // How long the manager waits for a watchdog ping; nullopt when it does not watch.
  virtual std::optional<std::chrono::microseconds> watchdogInterval() const = 0;
};

// sd_notify and sd_watchdog_enabled of libsystemd. Without NOTIFY_SOCKET (and WATCHDOG_USEC) the
// messages go nowhere and there is no watchdog: a run outside systemd is unchanged.
class Systemd final : public ServiceManager {
 public:
  Systemd();
  void notify(const std::string& state) override;
  std::optional<std::chrono::microseconds> watchdogInterval() const override { return watchdog_; }

 private:
  std::optional<std::chrono::microseconds> watchdog_;
};

// Heartbeats that fit a watchdog: a part is stuck after the watchdog's interval at most (so a
// stuck loop ends the pings before the manager's patience does), and at most 10 s.
Liveness::Options livenessFor(std::optional<std::chrono::microseconds> watchdog);

// Tells the service manager that the process is ready and that it stops, and pings the watchdog
// at half the interval the manager asks for, but only while every part of the process turns:
// a stuck loop ends the pings, and the manager restarts the process.
class Notifier {
 public:
  Notifier(ServiceManager& manager, TimerService& timers, const Liveness& liveness, Logger log);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts the pings when the manager watches; does nothing otherwise.
  void startWatchdog();
  void stopWatchdog();
  // Every device has started ("READY=1", once).
  void ready();
  // The shutdown procedure begins ("STOPPING=1").
  void stopping();

 private:
  void ping();

  ServiceManager& manager_;
  TimerService& timers_;
  const Liveness& liveness_;
  Logger log_;
  std::mutex mu_;  // a leaf: the handle and the flags; the manager is told with it released
  Timer pings_;
  bool ready_ = false;
  bool withheld_ = false;
};

}  // namespace klv::supervision
