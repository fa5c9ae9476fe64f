/*
 * Tests the memory watch, which compares a usage file with a limit file on timers and sets a
 * signal near the limit. start returns false and logs when the files are missing. With a usage of
 * 79 against a limit of 100 nothing fires, and at 80 the signal is set. A limit of max stops the
 * watch with a logged failure, and closeToLimit also fails for those files.
 */
#include "platform/cgroup.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

TEST(MemoryWatch, WithoutFilesItDoesNotStart) {
  test::TestRuntime rt;
  cgroup::Model watch(rt->timers, rt->log, {"/nonexistent/current", "/nonexistent/max"});
  EXPECT_FALSE(watch.start());
  EXPECT_TRUE(rt.logs().contains(LogLevel::info, "Failed to start memory limit check"));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(watch.signalled());
}

TEST(MemoryWatch, SignalsOnceNearTheLimit) {
  test::TempDir dir;
  test::TestRuntime rt;
  cgroup::Files f{(dir / "current").string(), (dir / "max").string()};
  // The values are written with a trailing newline and with surrounding spaces, so both files are
  // read with the whitespace ignored.
  test::writeFile(f.current, "79\n");
  test::writeFile(f.max, " 100 ");
  cgroup::Model watch(rt->timers, rt->log, f);
  ASSERT_TRUE(watch.start());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(watch.signalled());
  test::writeFile(f.current, "80");
  EXPECT_TRUE(test::eventually([&] { return watch.signalled(); }, 1000ms));
  watch.Close();
}

TEST(MemoryWatch, UnlimitedOrUnreadableFilesEndTheWatch) {
  test::TempDir dir;
  test::TestRuntime rt;
  cgroup::Files f{(dir / "current").string(), (dir / "max").string()};
  test::writeFile(f.current, "10");
  test::writeFile(f.max, "100");
  cgroup::Model watch(rt->timers, rt->log, f);
  ASSERT_TRUE(watch.start());
  test::writeFile(f.max, "max");
  EXPECT_TRUE(rt.logs().waitFor("Failed to check memory limit file", 1000ms));
  EXPECT_FALSE(watch.signalled());
  EXPECT_EQ(cgroup::Model::closeToLimit(f, 80).failed(), true);
}

}  // namespace
}  // namespace klv
