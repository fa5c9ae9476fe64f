/*
 * Drives loader::Loader, which makes a device of each .globalid directory in the configured
 * directory. When Remote is set, the loader first copies that tree from the store through
 * consulAPI::Client into a private temporary directory. LoaderTest builds a fresh TestRuntime
 * around a Registry of the device algorithms, and runtime() must be called before a Loader is
 * constructed because the loader takes rt_->get(). The tests follow Start, the device map read
 * through globalIds and device, restarts sent over the runtime's reboot channel, the removal of
 * stale copies, and Stop, which empties the map.
 */
#include "host/loader.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "device/algorithms.hpp"
#include "support/fake_consul.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are destroyed in reverse order, so rt_ goes first. The runtime, which holds a pointer to
// registry_, therefore never outlives the registry or the scratch directory.
class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() : registry_(device::algorithms()) {}

  // Replaces any earlier runtime. Only Directory and Remote are set; every other config field
  // keeps its default value.
  test::TestRuntime& runtime(std::string directory, std::string remote = "") {
    test::TestRuntime::Options o;
    o.config.Directory = std::move(directory);
    o.config.Remote = std::move(remote);
    o.registry = &registry_;
    rt_ = std::make_unique<test::TestRuntime>(o);
    return *rt_;
  }

  test::TempDir dir_;
  manager::Registry registry_;
  std::unique_ptr<test::TestRuntime> rt_;
};

TEST_F(LoaderTest, MakesADeviceOfEveryGlobalIdDirectory) {
  fs::create_directories(dir_ / "ABC.GLOBALID");
  fs::create_directories(dir_ / "x.globalid");
  fs::create_directories(dir_ / ".globalid");
  fs::create_directories(dir_ / "transforms");
  test::writeFile(dir_ / "y.globalid", "a file");
  runtime(dir_.str());
  loader::Loader loader(rt_->get(), nullptr);
  ASSERT_TRUE(loader.Start());
  EXPECT_EQ(loader.globalIds(), (std::vector<std::string>{"", "abc", "x"}));
  EXPECT_EQ(loader.device("abc")->Directory(), (dir_ / "ABC.GLOBALID").string());
  EXPECT_TRUE(rt_->logs().contains(LogLevel::debug, "found directory y.globalid"));
  loader.Stop();
  EXPECT_TRUE(loader.globalIds().empty());
}

// A configured directory that does not exist makes Start return false. The first fatal record must
// begin with the listing-error prefix.
TEST_F(LoaderTest, MissingDirectoryIsFatal) {
  runtime((dir_ / "absent").string());
  loader::Loader loader(rt_->get(), nullptr);
  EXPECT_FALSE(loader.Start());
  // Background pieces of the runtime may log after the loader (at debug level).
  auto records = rt_->logs().records();
  auto fatal = std::find_if(records.begin(), records.end(),
                            [](const auto& r) { return r.level == LogLevel::fatal; });
  ASSERT_NE(fatal, records.end());
  EXPECT_EQ(fatal->message.rfind("fatal error getting files lists: ", 0), 0u);
}

// startRestartTask runs before Start so that reboot messages are handled. A name matching no
// device is accepted and changes nothing. Restarting a replaces only a's device object: b keeps
// its pointer and the count stays at two.
TEST_F(LoaderTest, RestartRebuildsOnlyTheNamedDevice) {
  fs::create_directories(dir_ / "a.globalid");
  fs::create_directories(dir_ / "b.globalid");
  runtime(dir_.str());
  loader::Loader loader(rt_->get(), nullptr);
  loader.startRestartTask();
  ASSERT_TRUE(loader.Start());
  auto a = loader.device("a");
  auto b = loader.device("b");

  ASSERT_TRUE(rt_->get().reboot.send("nobody"));
  ASSERT_TRUE(rt_->get().reboot.send("a"));
  // The restart happens asynchronously, so the test polls until a's pointer changes.
  EXPECT_TRUE(test::eventually([&] { return loader.device("a") != a; }));
  EXPECT_EQ(loader.device("b"), b);
  EXPECT_EQ(loader.globalIds().size(), 2u);
  EXPECT_EQ(rt_->logs().find("Reboot").size(), 2u);
  loader.Stop();
}

// The copy gets a name starting with rem-<pid>- and becomes config.Directory. Directories in the
// copy are owner-only (0700) and files are owner read/write (0600). A key whose path climbs out of
// the copy is refused and logged. A key ending in a slash becomes an empty directory.
TEST_F(LoaderTest, RemoteModeCopiesTheStoreIntoATemporaryDirectory) {
  test::FakeConsul consul;
  consul.put("sites/a/d1.globalid/0001.json",
             R"({"code":"boiler","algorithm":"monitor","index":1})");
  consul.put("sites/a/d1.globalid/provider.json", R"({"type":"MQTT","url":"tcp://x:1"})");
  consul.put("sites/a/../../escape.json", "{}");
  consul.put("sites/a/folder/", "");
  runtime("configs", "sites/a");
  consulAPI::Client client(rt_->get().http, consul.address(), "t");
  consulAPI::Mirror mirror(rt_->get(), client);
  // The mirror is set on the runtime before Start so that files the loader changes are written
  // back to the store. It is reset at the end because the local mirror dies with the test.
  rt_->get().mirror = &mirror;
  loader::Loader loader(rt_->get(), &client);
  ASSERT_TRUE(loader.Start());
  std::string tmp = loader.temporaryDirectory();
  EXPECT_EQ(rt_->get().config.Directory, tmp);
  EXPECT_EQ(fs::path(tmp).filename().string().rfind("rem-" + std::to_string(::getpid()) + "-", 0),
            0u);
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(tmp) / "folder").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(tmp) / "d1.globalid" / "0001.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Two levels above the copy is where ../../escape.json would have landed if the key had been
  // joined unchecked.
  EXPECT_FALSE(fs::exists(fs::path(tmp).parent_path().parent_path() / "escape.json"));
  EXPECT_TRUE(rt_->logs().contains(
      LogLevel::error,
      "refusing store key sites/a/../../escape.json: it leaves the configuration directory"));
  auto dev = loader.device("d1");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->Channel());  // plain provider.json in remote mode

  // The equipment file was completed on load and mirrored back.
  mirror.flush();
  // flush makes the pending mirrored writes reach the fake store before its keys are read.
  EXPECT_NE(consul.keys()["sites/a/d1.globalid/0001.json"].find("sendingPeriod"),
            std::string::npos);

  loader.Stop();
  EXPECT_FALSE(fs::exists(tmp));
  rt_->get().mirror = nullptr;
}

// The tree of `Remote` "sites/a" is "sites/a/...": the keys of a sibling site ("sites/ab...")
// never become files or devices of this one.
TEST_F(LoaderTest, RemoteTreeIsListedAsAPathNotAsAPlainPrefix) {
  test::FakeConsul consul;
  consul.put("sites/a/d1.globalid/0001.json",
             R"({"code":"boiler","algorithm":"monitor","index":1})");
  consul.put("sites/ab.globalid/0001.json", R"({"code":"x","algorithm":"monitor","index":1})");
  consul.put("sites/ab/d9.globalid/0001.json", R"({"code":"y","algorithm":"monitor","index":1})");
  runtime("configs", "sites/a");
  consulAPI::Client client(rt_->get().http, consul.address(), "t");
  loader::Loader loader(rt_->get(), &client);
  ASSERT_TRUE(loader.Start());
  EXPECT_EQ(loader.globalIds(), (std::vector<std::string>{"d1"}));
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(loader.temporaryDirectory()))
    copied.push_back(e.path().filename().string());
  std::sort(copied.begin(), copied.end());
  // The copy holds exactly the marker file, which later starts use to recognise the copy as this
  // service's own, and d1.globalid. The sibling-site keys are absent.
  EXPECT_EQ(copied, (std::vector<std::string>{std::string(loader::kCopyMarker), "d1.globalid"}));
  loader.Stop();
}

// Copies left by processes that were killed are removed at the next start, but only directories
// this service made: its own user's, owner-only, with the marker. Anything else under a matching
// name in the shared temporary directory is somebody else's and stays; copies of running
// processes stay too.
TEST_F(LoaderTest, OnlyOwnCopiesOfProcessesThatNoLongerRunAreRemoved) {
  // The child exits at once and is reaped, so its pid names a process that no longer runs. Copies
  // named after that pid count as left by a killed process.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  fs::path tmp = fs::temp_directory_path();
  // Builds a fake copy in the shared temporary directory under rem-<child>-<suffix>, with or
  // without the marker. The directory's mode is set after the files inside are written.
  auto copy = [&](const std::string& suffix, bool marker, fs::perms mode) {
    fs::path dir = tmp / ("rem-" + std::to_string(child) + "-" + suffix);
    test::writeFile(dir / "d1.globalid" / "provider.json", "{}");
    if (marker) test::writeFile(dir / std::string(loader::kCopyMarker), "x");
    fs::permissions(dir, mode);
    return dir;
  };
  // Only ours meets every condition: a dead pid, the marker and owner-only mode. foreign lacks the
  // marker and wideOpen is open to everyone, so both must survive.
  fs::path ours = copy("ours01", true, fs::perms::owner_all);
  fs::path foreign = copy("x", false, fs::perms::owner_all);
  fs::path wideOpen = copy("wide01", true, fs::perms::all);
  // A link under a matching name is not followed, even to something that looks like a copy.
  fs::path target = dir_ / "elsewhere";
  test::writeFile(target / std::string(loader::kCopyMarker), "x");
  fs::permissions(target, fs::perms::owner_all);
  fs::path link = tmp / ("rem-" + std::to_string(child) + "-link01");
  fs::create_directory_symlink(target, link);
  // This copy is named after the test's parent pid, a running process, so the copy must stay even
  // though it has the marker and owner-only mode.
  fs::path live = tmp / ("rem-" + std::to_string(::getppid()) + "-test02");
  fs::create_directories(live);
  test::writeFile(live / std::string(loader::kCopyMarker), "x");
  fs::permissions(live, fs::perms::owner_all);

  // An empty store is enough, because the test looks only at the cleanup that Start performs.
  test::FakeConsul consul;
  runtime("configs", "sites/a");
  consulAPI::Client client(rt_->get().http, consul.address(), "t");
  loader::Loader loader(rt_->get(), &client);
  ASSERT_TRUE(loader.Start());
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(target / std::string(loader::kCopyMarker)));
  EXPECT_TRUE(fs::exists(foreign / "d1.globalid" / "provider.json"));
  EXPECT_TRUE(fs::exists(wideOpen / "d1.globalid" / "provider.json"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(live));
  // The survivors are removed by hand. target lies inside dir_ and goes with it.
  for (const auto& p : {foreign, wideOpen, link, live}) fs::remove_all(p);
  loader.Stop();
}

// Nothing is expected to listen on loopback port 1, so fetching the tree fails. Start still
// returns true with no devices and logs the fatal-error prefix.
TEST_F(LoaderTest, UnreachableStoreLeavesTheServiceWithoutDevices) {
  runtime("configs", "sites/a");
  HttpClient http;
  consulAPI::Client client(http, "http://127.0.0.1:1", "");
  loader::Loader loader(rt_->get(), &client);
  ASSERT_TRUE(loader.Start());
  EXPECT_TRUE(loader.globalIds().empty());
  bool logged = false;
  for (const auto& r : rt_->logs().records())
    logged |= r.message.rfind("fatal error getting remote: ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace klv
