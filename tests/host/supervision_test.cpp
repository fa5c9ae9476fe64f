// What the service tells its supervisor: readiness once, stopping, and watchdog pings that stop
// while a loop is stuck and come back once it turns.
#include "host/supervision.hpp"

#include <gtest/gtest.h>

#include "support/latch.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

// Records what the process says, as a systemd that watches with `watchdog` would receive it.
class RecordingManager : public supervision::ServiceManager {
 public:
  explicit RecordingManager(std::optional<std::chrono::microseconds> watchdog)
      : watchdog_(watchdog) {}
  void notify(const std::string& state) override {
    std::lock_guard lock(mu_);
    states_.push_back(state);
  }
  std::optional<std::chrono::microseconds> watchdogInterval() const override { return watchdog_; }
  size_t count(const std::string& state) const {
    std::lock_guard lock(mu_);
    return std::count(states_.begin(), states_.end(), state);
  }
  std::vector<std::string> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::optional<std::chrono::microseconds> watchdog_;
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

TEST(Supervision, WatchdogPingsOnlyWhileTheLoopsTurn) {
  test::TestRuntime rt;
  RecordingManager manager(1000ms);
  Liveness liveness(rt->clock, rt->executor, rt->timers, rt->mqtt);
  liveness.start(supervision::livenessFor(manager.watchdogInterval()));
  supervision::Notifier notifier(manager, rt->timers, liveness, rt->log);
  notifier.startWatchdog();
  EXPECT_EQ(manager.count("WATCHDOG=1"), 1u);  // the first at once
  ASSERT_TRUE(test::eventually([&] { return manager.count("WATCHDOG=1") >= 3; }));

  // A handler that never returns holds the network loop.
  test::Latch latch;
  rt->mqtt.run([release = latch.future()] { release.wait(); });
  ASSERT_TRUE(rt.logs().waitFor("watchdog pings withheld"));
  auto withheld = rt.logs().find("watchdog pings withheld");
  ASSERT_EQ(withheld.size(), 1u);
  EXPECT_EQ(withheld[0].level, LogLevel::error);
  EXPECT_TRUE(withheld[0].field("error")->starts_with("network loop stuck for "))
      << *withheld[0].field("error");
  size_t before = manager.count("WATCHDOG=1");
  std::this_thread::sleep_for(1500ms);  // three ping intervals: none may come
  EXPECT_EQ(manager.count("WATCHDOG=1"), before);
  EXPECT_EQ(rt.logs().find("watchdog pings withheld").size(), 1u);  // said once, not a ping

  latch.release();
  ASSERT_TRUE(test::eventually([&] { return manager.count("WATCHDOG=1") >= before + 2; }));
  EXPECT_TRUE(rt.logs().contains(LogLevel::warn, "watchdog pings resumed"));

  notifier.stopWatchdog();
  size_t stopped = manager.count("WATCHDOG=1");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(manager.count("WATCHDOG=1"), stopped);
}

TEST(Supervision, ReadyOnceStoppingAndNoWatchdogUnlessAsked) {
  test::TestRuntime rt;
  RecordingManager manager(std::nullopt);
  Liveness liveness(rt->clock, rt->executor, rt->timers, rt->mqtt);
  supervision::Notifier notifier(manager, rt->timers, liveness, rt->log);
  notifier.startWatchdog();
  notifier.ready();
  notifier.ready();  // a second start-up end (none should come) says nothing new
  notifier.stopping();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(manager.states(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));

  // The heartbeats fit the watchdog: a stuck part ends the pings within its interval.
  struct Case {
    std::optional<std::chrono::microseconds> watchdog;
    std::chrono::milliseconds interval, bound;
  };
  const Case cases[] = {
      {std::nullopt, 1000ms, 10'000ms},
      {std::chrono::microseconds(400'000), 100ms, 400ms},
      {std::chrono::microseconds(30'000'000), 1000ms, 10'000ms},
      {std::chrono::microseconds(1), 1ms, 4ms},  // a nonsense watchdog still gives a ticker
  };
  for (const auto& c : cases) {
    auto o = supervision::livenessFor(c.watchdog);
    EXPECT_EQ(o.interval, c.interval);
    EXPECT_EQ(o.bound, c.bound);
  }
}

}  // namespace
}  // namespace klv
