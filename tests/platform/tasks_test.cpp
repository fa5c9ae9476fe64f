#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/blocking_pool.hpp"
#include "platform/channel.hpp"
#include "platform/executor.hpp"
#include "platform/task_group.hpp"
#include "platform/timer_service.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

TEST(Executor, BlockedTasksDoNotHoldUpOthers) {
  Executor executor({2, 64, 200ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // More blocked tasks than core threads.
  for (int i = 0; i < 6; ++i) executor.post([released] { released.wait(); });
  std::atomic<bool> ran{false};
  executor.post([&] { ran = true; });
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }, 2000ms));
  release.set_value();
  // Threads beyond the core leave after their idle time.
  EXPECT_TRUE(test::eventually([&] { return executor.threadCount() == 2; }, 3000ms));
}

// Bursts posted at once by several threads onto sleeping workers all run, without the monitor's
// help (its checks are far beyond the wait): no wake-up is lost.
TEST(Executor, BurstsOntoSleepingWorkersAllRun) {
  Executor executor({4, 64, 10'000ms, 10'000ms, 10'000ms});
  std::atomic<int> ran{0};
  int posted = 0;
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(2ms);  // let the workers fall asleep
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
      posters.emplace_back([&] {
        for (int i = 0; i < 10; ++i) executor.post([&] { ++ran; });
      });
    for (auto& p : posters) p.join();
    posted += 30;
    ASSERT_TRUE(test::eventually([&] { return ran.load() == posted; }, 2000ms)) << round;
  }
}

// A post made while a thread runs a task wakes nobody; when that task blocks, the monitor's check
// hands the new task to a sleeping thread instead (no thread is added for it).
TEST(Executor, TaskBehindABlockedThreadRunsOnASleepingOne) {
  Executor executor({2, 64, 10'000ms, 10'000ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false}, ran{false};
  executor.post([&, released] {
    blocking = true;
    released.wait();
  });
  ASSERT_TRUE(test::eventually([&] { return blocking.load(); }));
  executor.post([&] { ran = true; });
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }, 1000ms));
  EXPECT_EQ(executor.threadCount(), 2u);
  release.set_value();
}

// A batch holds the posts of its thread until it ends; posts to another executor go at once.
TEST(Executor, BatchHandsItsTasksOverWhenItEnds) {
  Executor executor({2}), other({1});
  std::atomic<int> ran{0}, otherRan{0};
  {
    Executor::Batch batch(executor);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(executor.post([&] { ++ran; }));
    other.post([&] { ++otherRan; });
    ASSERT_TRUE(test::eventually([&] { return otherRan.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0);
  }
  EXPECT_TRUE(test::eventually([&] { return ran.load() == 5; }));
}

TEST(TaskGroup, StopCancelsAndWaitsForEveryTask) {
  Executor executor;
  TaskGroup group(executor);
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    group.spawn([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  }
  group.spawnThread([&](std::stop_token stop) {
    BoundedQueue<int> q(1);
    EXPECT_FALSE(q.pop(stop));  // the wait ends with the stop
    ++finished;
  });
  group.stop();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_FALSE(group.spawn([](std::stop_token) {}));
}

// An owner whose last reference goes inside a task of its own group (a task that locked a weak
// reference) stops the group from its destructor there: the stop waits for the other tasks, not
// for the one it runs in. Tasks on the executor and on threads of their own alike.
TEST(TaskGroup, AnOwnerReleasedInsideItsOwnTaskStopsThere) {
  struct Owner {
    Owner(Executor& e, std::atomic<bool>& stopped) : group(e), stopped(stopped) {}
    ~Owner() {
      group.stop();
      stopped = true;
    }
    TaskGroup group;
    std::atomic<bool>& stopped;
  };
  Executor executor;
  test::Watchdog watchdog(10s, "a group's stop waits for the task it runs in");
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "own thread" : "executor");
    std::atomic<bool> inside{false}, other{false}, stopped{false};
    auto owner = std::make_shared<Owner>(executor, stopped);
    std::weak_ptr<Owner> weak = owner;
    auto task = [weak, &inside](std::stop_token) {
      auto self = weak.lock();
      inside = true;
      while (self.use_count() > 1) std::this_thread::sleep_for(1ms);
    };  // `self` goes last here, inside the group's own task
    owner->group.spawn([&other](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      other = true;
    });
    if (thread)
      owner->group.spawnThread(task);
    else
      owner->group.spawn(task);
    ASSERT_TRUE(test::eventually([&] { return inside.load(); }));
    owner.reset();
    // The reference count reaches zero before the destructor's stop has waited: wait for the
    // end of the destructor itself.
    ASSERT_TRUE(test::eventually([&] { return stopped.load(); }));
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(other.load());  // the other task was waited for
  }
}

// A strand's operations never overlap and never overtake one another, however many threads the
// group has: an unsubscription posted after a subscription runs after it.
TEST(Strand, RunsOperationsOneAfterAnotherInTheirOrder) {
  Executor executor;
  TaskGroup group(executor);
  Strand strand(group);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, most{0};
  auto op = [&](int i) {
    int now = ++running;
    most = std::max(most.load(), now);
    if (i == 0)
      while (!release) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lock(mu);
      order.push_back(i);
    }
    --running;
  };
  for (int i = 0; i < 100; ++i) strand.post([&op, i] { op(i); });
  std::this_thread::sleep_for(50ms);  // the later ones had every chance to start
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  release = true;
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 100;
  }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most.load(), 1);
  group.stop();
}

TEST(RunAll, NestedWaitsDoNotDeadlock) {
  Executor executor({1, 64, 1000ms});
  std::atomic<int> leaves{0};
  std::vector<std::function<void()>> outer;
  for (int i = 0; i < 4; ++i) {
    outer.emplace_back([&] {
      std::vector<std::function<void()>> inner;
      for (int j = 0; j < 4; ++j) inner.emplace_back([&] { ++leaves; });
      runAll(executor, std::move(inner));
    });
  }
  runAll(executor, std::move(outer));
  EXPECT_EQ(leaves.load(), 16);
}

// Work of failing sources blocks only its own lane; threads never exceed the bound; stop drops
// what still waits.
TEST(BlockingPool, LanesAreBoundedAndApart) {
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blockedStarted{0}, healthyRan{0}, dropped{0};
  for (int i = 0; i < 10; ++i) {
    pool.post(BlockingPool::Lane::failing, [&, released] {
      ++blockedStarted;
      released.wait();
    });
  }
  ASSERT_TRUE(test::eventually([&] { return blockedStarted.load() == 2; }));
  for (int i = 0; i < 50; ++i) pool.post(BlockingPool::Lane::healthy, [&] { ++healthyRan; });
  EXPECT_TRUE(test::eventually([&] { return healthyRan.load() == 50; }));
  EXPECT_LE(pool.threads(), 4u);
  EXPECT_EQ(pool.queued(), 8u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  pool.stop();  // the two running finish; the eight waiting are dropped
  releaser.join();
  EXPECT_EQ(blockedStarted.load(), 2);
  EXPECT_FALSE(pool.post(BlockingPool::Lane::healthy, [&] { ++dropped; }));
}

// With every executor thread busy, a callback that is only queued must not be waited for: the
// thread that cancels may be the one it would need.
TEST(TimerService, CancelDoesNotWaitForAQueuedCallback) {
  ManualClock clock;
  Executor executor({1, 1, 10s});
  TimerService timers(clock, executor);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  executor.post([released] { released.wait(); });  // the only thread
  Timer t = timers.after(10ms, [&] { ++ran; });
  clock.advance(10ms);
  std::this_thread::sleep_for(30ms);  // fired, queued behind the busy thread
  test::Watchdog watchdog(10s, "cancel waits for a callback that never started");
  t.cancel();
  release.set_value();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ran.load(), 0);  // cancelled before it ran: it never does
}

// As a device's delayed reboot: every request sets a 30-day delay in place of the one before.
// The replaced timers must not stay queued for their 30 days.
TEST(TimerService, ATimerReplacedAgainAndAgainKeepsNoEntryPerReplacement) {
  ManualClock clock;
  Executor executor;
  TimerService timers(clock, executor);
  TimerSlot reboot;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20000; ++i)
    reboot.after(timers, std::chrono::hours(24 * 30), [&ran] { ++ran; });
  EXPECT_LT(timers.pending(), 200u);
  clock.advance(std::chrono::hours(24 * 30));
  EXPECT_TRUE(test::eventually([&] { return ran.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ran.load(), 1);  // the latest one only
}

TEST(TimerService, OneShotAndTickerOnAManualClock) {
  ManualClock clock;
  Executor executor;
  TimerService timers(clock, executor);
  std::atomic<int> once{0}, ticks{0};
  Timer a = timers.after(1000ms, [&] { ++once; });
  Timer b = timers.every(500ms, [&] { ++ticks; });
  clock.advance(499ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 0);
  clock.advance(1ms);
  EXPECT_TRUE(test::eventually([&] { return ticks.load() == 1; }));
  clock.advance(500ms);
  EXPECT_TRUE(test::eventually([&] { return ticks.load() == 2 && once.load() == 1; }));
  b.cancel();
  clock.advance(5000ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_EQ(once.load(), 1);
}

TEST(TimerService, CancelWaitsForARunningCallback) {
  SystemClock clock;
  Executor executor;
  TimerService timers(clock, executor);
  std::atomic<bool> inside{false}, done{false};
  Timer t = timers.after(1ms, [&] {
    inside = true;
    std::this_thread::sleep_for(100ms);
    done = true;
  });
  ASSERT_TRUE(test::eventually([&] { return inside.load(); }));
  t.cancel();
  EXPECT_TRUE(done.load());  // cancel returned only after the callback finished
}

TEST(TimerService, ACallbackMayCancelItsOwnTimer) {
  SystemClock clock;
  Executor executor;
  TimerService timers(clock, executor);
  std::atomic<int> runs{0};
  Timer t;
  std::mutex mu;
  {
    std::lock_guard lock(mu);
    t = timers.every(5ms, [&] {
      ++runs;
      std::lock_guard lock(mu);
      t.cancel();
    });
  }
  ASSERT_TRUE(test::eventually([&] { return runs.load() >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  std::lock_guard lock(mu);  // the callback changed `t` under the lock
  t.cancel();
}

TEST(Channels, BoundedQueueWaitsForRoomAndRendezvousForAReceiver) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  EXPECT_FALSE(q.tryPush(2));
  std::stop_source stopper;
  auto blocked = std::async(std::launch::async, [&] { return q.push(2, stopper.get_token()); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.pop({}), 1);
  EXPECT_TRUE(blocked.get());

  Rendezvous<std::string> r;
  std::atomic<bool> sent{false};
  auto sender = std::async(std::launch::async, [&] {
    r.send("x");
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  std::stop_source s;
  EXPECT_EQ(r.receive(s.get_token()), "x");
  sender.get();
  EXPECT_TRUE(sent.load());
  s.request_stop();
  EXPECT_FALSE(r.receive(s.get_token()));
}

}  // namespace
}  // namespace klv
