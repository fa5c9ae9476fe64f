#include "platform/liveness.hpp"

#include <fmt/format.h>

namespace klv {

Liveness::Liveness(Clock& clock, Executor& executor, TimerService& timers, mqtt::Loop& network)
    : clock_(clock), executor_(executor), timers_(timers), network_(network) {}

Liveness::~Liveness() {
  stop();
}

int64_t Liveness::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock_.steadyNow().time_since_epoch())
      .count();
}

void Liveness::start(Options options) {
  stop();
  auto beats = std::make_shared<Beats>();
  beats->lastTickMs = nowMs();
  Timer ticker = timers_.every(options.interval, [this, beats] { tick(beats); });
  std::lock_guard lock(mu_);
  beats_ = std::move(beats);
  options_ = options;
  ticker_ = std::move(ticker);
}

void Liveness::stop() {
  Timer ticker;
  {
    std::lock_guard lock(mu_);
    ticker = std::move(ticker_);
    beats_.reset();
  }
  ticker.cancel();  // waits for a tick in progress, with no lock held
}

// Runs on the executor: the tick itself shows that the timer service turns.
void Liveness::tick(const std::shared_ptr<Beats>& beats) {
  int64_t now = nowMs();
  beats->lastTickMs = now;
  int64_t none = -1;
  if (beats->executorSinceMs.compare_exchange_strong(none, now)) {
    if (!executor_.post([beats] { beats->executorSinceMs = -1; })) beats->executorSinceMs = -1;
  }
  none = -1;
  if (beats->networkSinceMs.compare_exchange_strong(none, now)) {
    network_.run([beats] { beats->networkSinceMs = -1; });
  }
}

Liveness::Verdict Liveness::check() const {
  std::shared_ptr<Beats> beats;
  Options options;
  {
    std::lock_guard lock(mu_);
    beats = beats_;
    options = options_;
  }
  if (!beats) return {};
  int64_t now = nowMs();
  int64_t bound = options.bound.count();
  auto stuck = [](std::string_view part, int64_t forMs) {
    return Verdict{false, fmt::format("{} stuck for {} s", part, forMs / 1000)};
  };
  if (int64_t since = beats->executorSinceMs; since >= 0 && now - since > bound)
    return stuck("executor", now - since);
  if (int64_t since = beats->networkSinceMs; since >= 0 && now - since > bound)
    return stuck("network loop", now - since);
  // A tick is due every interval; one that is later than that by the bound is stuck. The ticks
  // run on the executor: while it holds work it does not start, the executor is the one stuck.
  if (int64_t late = now - beats->lastTickMs - options.interval.count(); late > bound)
    return stuck(executor_.queued() > 0 ? "executor" : "timer service", late);
  return {};
}

}  // namespace klv
