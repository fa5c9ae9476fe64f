#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// The systemd notification protocol: one datagram a message to the socket NOTIFY_SOCKET names,
// and the watchdog of sd_watchdog_enabled (libsystemd). Without NOTIFY_SOCKET (and WATCHDOG_USEC)
// the messages go nowhere and there is no watchdog: a run outside systemd is unchanged.
// A message waits at most `patience` for room at the socket and is then dropped: sd_notify would
// wait for ever on a socket that nobody reads, holding the executor thread of a ping and with it
// the shutdown that cancels the pings.
class Systemd final : public ServiceManager {
 public:
  static constexpr std::chrono::milliseconds kPatience{1000};
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  Systemd();
  Systemd(std::string notifySocket, std::optional<std::chrono::microseconds> watchdog,
          std::chrono::milliseconds patience = kPatience);
  // False when the message was not delivered (no socket, a bad address, no room in time).
  bool send(std::string_view state) const;
  void notify(const std::string& state) override { (void)send(state); }
  std::optional<std::chrono::microseconds> watchdogInterval() const override { return watchdog_; }

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::chrono::milliseconds patience_;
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
