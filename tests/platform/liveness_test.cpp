// The liveness probe: a part that stops turning is named, and the verdict comes back once it
// turns again; healthy parts never look stuck however long they run.
#include "platform/liveness.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/latch.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

struct Parts {
  explicit Parts(Executor::Options options) : executor(options) {}

  // Moves the manual clock a second at a time, letting each tick run, until the verdict's
  // `alive` is `wanted` (or 40 s of clock time have passed).
  Liveness::Verdict until(bool wanted) {
    for (int i = 0; i < 40; ++i) {
      clock.advance(1s);
      if (test::eventually([&] { return liveness.check().alive == wanted; }, 50ms)) break;
    }
    return liveness.check();
  }

  ManualClock clock;
  Executor executor;
  TimerService timers{clock, executor};
  mqtt::Loop network{executor, timers, Logger()};
  Liveness liveness{clock, executor, timers, network};
};

TEST(Liveness, NamesThePartThatStopsTurningAndRecovers) {
  Executor::Options oneThread;
  oneThread.coreThreads = 1;
  oneThread.maxThreads = 1;  // a blocked task holds up everything after it
  struct Case {
    const char* name;
    Executor::Options executor;
    std::function<void(Parts&, std::shared_future<void>)> block;
    const char* reason;
  };
  const Case cases[] = {
      {"network loop",
       {},
       [](Parts& p, std::shared_future<void> release) {
         p.network.run([release] { release.wait(); });
       },
       "network loop stuck for "},
      {"executor", oneThread,
       [](Parts& p, std::shared_future<void> release) {
         ASSERT_TRUE(p.executor.post([release] { release.wait(); }));
       },
       "executor stuck for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts(c.executor);
    EXPECT_EQ(parts.liveness.check().reason, "ok");  // not started: nothing to judge
    parts.liveness.start({1000ms, 5000ms});
    // Healthy parts stay "ok" well past the bound.
    for (int i = 0; i < 12; ++i) {
      parts.clock.advance(1s);
      ASSERT_TRUE(test::eventually([&] { return parts.liveness.check().alive; }, 1000ms)) << i;
    }
    // Every tick and heartbeat so far has run: what follows is held by the block alone.
    ASSERT_TRUE(test::eventually(
        [&] { return parts.executor.busy() == 0 && parts.executor.queued() == 0; }));
    test::Latch latch;
    c.block(parts, latch.future());
    auto stuck = parts.until(false);
    EXPECT_FALSE(stuck.alive);
    EXPECT_EQ(stuck.reason.rfind(c.reason, 0), 0u) << stuck.reason;
    EXPECT_TRUE(stuck.reason.ends_with(" s")) << stuck.reason;
    latch.release();
    EXPECT_EQ(parts.until(true).reason, "ok");
    parts.liveness.stop();
    parts.clock.advance(60s);
    EXPECT_EQ(parts.liveness.check().reason, "ok");
  }
}

}  // namespace
}  // namespace klv
