#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.hpp"
#include "platform/executor.hpp"
#include "platform/mqtt.hpp"
#include "platform/timer_service.hpp"

namespace klv {

// Whether the parts that every piece of work passes through still turn: the shared executor,
// the timer service and the network loop. A ticker of the timer service hands each part a
// heartbeat now and then and notes when it ran; a part whose heartbeat has waited longer than
// the bound (or a timer service that has not ticked for that long) is stuck. A heartbeat is
// handed on only once the one before it ran, so a stuck part collects one, not one a tick.
class Liveness {
 public:
  struct Options {
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds bound{10'000};
  };
  // "ok", or why the process does not turn ("network loop stuck for 42 s").
  struct Verdict {
    bool alive = true;
    std::string reason = "ok";
  };

  Liveness(Clock& clock, Executor& executor, TimerService& timers, mqtt::Loop& network);
  ~Liveness();
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Starts the heartbeats (again, with these options, when already started).
  void start(Options options);
  // Ends them; the verdict is "ok" until the next start.
  void stop();
  // Reads only what the heartbeats recorded: it never waits for a part.
  Verdict check() const;

 private:
  // Shared with the heartbeats in flight, which may run after a stop.
  struct Beats {
    std::atomic<int64_t> lastTickMs{0};
    // When the heartbeat still waiting in each part was handed on; -1: none waits.
    std::atomic<int64_t> executorSinceMs{-1};
    std::atomic<int64_t> networkSinceMs{-1};
  };
  int64_t nowMs() const;
  void tick(const std::shared_ptr<Beats>& beats);

  Clock& clock_;
  Executor& executor_;
  TimerService& timers_;
  mqtt::Loop& network_;

  mutable std::mutex mu_;  // a leaf: held for the handles only, never across a call out
  std::shared_ptr<Beats> beats_;
  Options options_;
  Timer ticker_;
};

}  // namespace klv
