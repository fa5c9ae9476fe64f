// What the service tells its supervisor: readiness once, stopping, and watchdog pings that stop
// while a loop is stuck and come back once it turns.
#include "host/supervision.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

// A datagram socket of the test standing in for systemd's; it reads only when asked to.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ~NotifyReceiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  // What has arrived and not been read yet, one message each.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (std::string m = receive(); !m.empty(); m = receive()) out.push_back(std::move(m));
    return out;
  }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The notification socket is the test's, as systemd's would be: pings arrive while every loop
// turns, stop while the network loop is held, and come back once it is released.
TEST(Supervision, WatchdogPingsOnlyWhileTheLoopsTurn) {
  test::TempDir dir;
  std::string path = (dir / "notify.sock").string();
  NotifyReceiver receiver(path);
  ASSERT_TRUE(receiver.bound());
  size_t pings = 0;
  auto countPings = [&] {
    for (const auto& m : receiver.drain()) pings += m == "WATCHDOG=1";
    return pings;
  };
  test::TestRuntime rt;
  supervision::Systemd systemd(path, 1000ms);
  Liveness liveness(rt->clock, rt->executor, rt->timers, rt->mqtt);
  liveness.start(supervision::livenessFor(systemd.watchdogInterval()));
  supervision::Notifier notifier(systemd, rt->timers, liveness, rt->log);
  notifier.startWatchdog();
  ASSERT_TRUE(test::eventually([&] { return countPings() >= 3; }));

  // A handler that never returns holds the network loop.
  test::Latch latch;
  rt->mqtt.run([release = latch.future()] { release.wait(); });
  ASSERT_TRUE(rt.logs().waitFor("watchdog pings withheld"));
  auto withheld = rt.logs().find("watchdog pings withheld");
  ASSERT_EQ(withheld.size(), 1u);
  EXPECT_EQ(withheld[0].level, LogLevel::error);
  EXPECT_TRUE(withheld[0].field("error")->starts_with("network loop stuck for "))
      << *withheld[0].field("error");
  size_t before = countPings();
  std::this_thread::sleep_for(1500ms);  // three ping intervals: none may come
  EXPECT_EQ(countPings(), before);
  EXPECT_EQ(rt.logs().find("watchdog pings withheld").size(), 1u);  // said once, not a ping

  latch.release();
  ASSERT_TRUE(test::eventually([&] { return countPings() >= before + 2; }));
  EXPECT_TRUE(rt.logs().contains(LogLevel::warn, "watchdog pings resumed"));

  notifier.stopWatchdog();
  size_t stopped = countPings();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(countPings(), stopped);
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

TEST(Supervision, NotificationsReachTheSocketNamedAndNothingElse) {
  test::TempDir dir;
  std::string path = (dir / "notify.sock").string();
  std::string abstract = "@klv-notify-test-" + std::to_string(::getpid());
  NotifyReceiver receiver(path), abstractReceiver(abstract);
  ASSERT_TRUE(receiver.bound() && abstractReceiver.bound());
  EXPECT_TRUE(supervision::Systemd(path, std::nullopt).send("READY=1"));
  EXPECT_EQ(receiver.receive(), "READY=1");
  EXPECT_TRUE(supervision::Systemd(abstract, std::nullopt).send("WATCHDOG=1"));
  EXPECT_EQ(abstractReceiver.receive(), "WATCHDOG=1");

  test::writeFile(dir / "plain", "not a socket");
  for (const std::string& name : {std::string(), std::string("notify.sock"),
                                  (dir / "plain").string(), (dir / "absent.sock").string(),
                                  std::string("/") + std::string(200, 'x'), std::string("@")}) {
    EXPECT_FALSE(supervision::Systemd(name, std::nullopt).send("READY=1")) << name;
  }
}

// A receiver that stops reading (a stalled or hostile supervisor) fills its queue: a message then
// waits a bounded time and is dropped, and the pings and the shutdown that cancels them go on.
TEST(Supervision, AFullNotificationSocketNeverHoldsTheSender) {
  test::TempDir dir;
  std::string path = (dir / "notify.sock").string();
  NotifyReceiver receiver(path);
  ASSERT_TRUE(receiver.bound());
  supervision::Systemd systemd(path, 1000ms, 50ms);
  int delivered = 0;
  while (systemd.send("WATCHDOG=1")) ASSERT_LT(++delivered, 100'000);
  EXPECT_GT(delivered, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(systemd.send("STOPPING=1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(receiver.receive(), "WATCHDOG=1");  // room again: the next message goes through
  EXPECT_TRUE(systemd.send("STOPPING=1"));

  // The notifier's pings run into the full socket and still stop when asked.
  while (systemd.send("WATCHDOG=1")) {
  }
  test::TestRuntime rt;
  Liveness liveness(rt->clock, rt->executor, rt->timers, rt->mqtt);
  liveness.start(supervision::livenessFor(systemd.watchdogInterval()));
  {
    supervision::Notifier notifier(systemd, rt->timers, liveness, rt->log);
    notifier.startWatchdog();
    notifier.stopping();
    notifier.stopWatchdog();
  }
}

}  // namespace
}  // namespace klv
