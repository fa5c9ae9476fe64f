#include "host/supervision.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace klv::supervision {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

Systemd::Systemd() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = microseconds(usec);
}

void Systemd::notify(const std::string& state) {
  (void)sd_notify(0, state.c_str());  // no socket: nothing to tell, and nothing to log
}

Liveness::Options livenessFor(std::optional<microseconds> watchdog) {
  Liveness::Options options;
  if (!watchdog) return options;
  milliseconds interval = std::max(duration_cast<milliseconds>(*watchdog), milliseconds(4));
  options.bound = std::min(options.bound, interval);
  options.interval = std::min(options.interval, options.bound / 4);
  return options;
}

Notifier::Notifier(ServiceManager& manager, TimerService& timers, const Liveness& liveness,
                   Logger log)
    : manager_(manager), timers_(timers), liveness_(liveness), log_(std::move(log)) {}

Notifier::~Notifier() {
  stopWatchdog();
}

void Notifier::startWatchdog() {
  auto interval = manager_.watchdogInterval();
  if (!interval) return;
  milliseconds half = std::max(duration_cast<milliseconds>(*interval) / 2, milliseconds(1));
  Timer pings = timers_.every(half, [this] { ping(); });
  Timer before;
  {
    std::lock_guard lock(mu_);
    before = std::move(pings_);
    pings_ = std::move(pings);
  }
  before.cancel();
  ping();  // the first at once: the manager counts from the start
}

void Notifier::stopWatchdog() {
  Timer pings;
  {
    std::lock_guard lock(mu_);
    pings = std::move(pings_);
  }
  pings.cancel();  // waits for a ping in progress, with no lock held
}

void Notifier::ping() {
  Liveness::Verdict verdict = liveness_.check();
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = withheld_ == verdict.alive;
    withheld_ = !verdict.alive;
  }
  if (!verdict.alive) {
    if (changed) log_.error("watchdog pings withheld", {{"error", verdict.reason}});
    return;
  }
  if (changed) log_.warn("watchdog pings resumed");
  manager_.notify("WATCHDOG=1");
}

void Notifier::ready() {
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    ready_ = true;
  }
  manager_.notify("READY=1");
}

void Notifier::stopping() {
  manager_.notify("STOPPING=1");
}

}  // namespace klv::supervision
