/*
 * Tests the store client against a fake Consul, and the mirror that carries local file changes to
 * it. The client lists, writes and deletes keys under a token. Listing tells a missing tree apart
 * from a refusal, and every request has a time-out. keyOf turns a path under the watched directory
 * into a key under the remote prefix. The mirror queues saves and deletes and keeps only the
 * latest change for each key. A change that fails is logged and kept, then tried again once the
 * manual clock passes kFirstRetry, or at once when finish runs.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/consul.hpp"
#include "support/broker.hpp"
#include "support/fake_consul.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

// Only keys under the prefix come back, and the fake sees the token given to the client.
TEST(ConsulClient, ListsDecodesAndTreatsOtherStatusesAsEmpty) {
  test::FakeConsul consul;
  HttpClient http;
  consulAPI::Client client(http, consul.address(), "secret-token");
  consul.put("sites/a/d1.globalid/0001.json", "{\"code\":\"x\"}");
  consul.put("other/key", "no");
  auto items = client.List("sites/a");
  ASSERT_TRUE(items) << items.message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Key, "sites/a/d1.globalid/0001.json");
  EXPECT_EQ((*items)[0].Value, "{\"code\":\"x\"}");
  EXPECT_EQ(consul.tokens().back(), "secret-token");

  EXPECT_TRUE(client.List("missing/prefix")->empty());  // 404: empty, no error
  // From here on the fake answers listings with the given status and body.
  consul.answerListing(403, "ACL not found");           // a refusal is not an empty tree
  auto refused = client.List("sites/a");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.message().find("403"), std::string::npos) << refused.message();
  // A 200 whose body does not parse is still an error.
  consul.answerListing(200, "garbage");
  EXPECT_FALSE(client.List("sites/a"));
  // A key with a null Value comes back with an empty Value.
  consul.answerListing(200, R"([{"Key":"k","Value":null}])");
  auto nullValue = client.List("sites/a");
  ASSERT_TRUE(nullValue);
  EXPECT_FALSE((*nullValue)[0].Value);

  // Nothing listens on port 1, so the connection fails and List returns an error.
  consulAPI::Client unreachable(http, "http://127.0.0.1:1", "");
  EXPECT_FALSE(unreachable.List("x"));
}

// Backslashes become slashes, and a trailing slash on the directory or the remote does not double
// the separator. A path outside the directory has no key.
TEST(ConsulClient, KeyMapping) {
  struct Case {
    const char* path;
    const char* directory;
    const char* remote;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"/tmp/rem1/d1.globalid/0001.json", "/tmp/rem1", "sites/a", "sites/a/d1.globalid/0001.json"},
      {"/tmp/rem1\\d1.globalid\\0001.json", "/tmp/rem1", "sites/a",
       "sites/a/d1.globalid/0001.json"},
      {"/tmp/rem1/d1.globalid/0001.json", "/tmp/rem1/", "sites/a/",
       "sites/a/d1.globalid/0001.json"},
      {"/var/log/logfile.log", "/tmp/rem1", "sites/a", std::nullopt},
      // A sibling of the directory is outside it: its files never land in the store's tree.
      {"/tmp/rem10/d1.globalid/0001.json", "/tmp/rem1", "sites/a", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(consulAPI::keyOf(c.path, c.directory, c.remote), c.key) << c.path;
  // treePrefix ends the prefix with exactly one slash, whether or not it had one.
  EXPECT_EQ(consulAPI::treePrefix("sites/a"), "sites/a/");
  EXPECT_EQ(consulAPI::treePrefix("sites/a/"), "sites/a/");
}

// A store that takes the connection and never answers: every request ends at its time-out.
TEST(ConsulClient, AStoreThatNeverAnswersFailsTheRequest) {
  // Fails the test after 60 s, so a request that hangs cannot hold the run.
  test::Watchdog watchdog(std::chrono::seconds(60), "a store request without a time-out");
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // the kernel takes connections; nobody answers
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  HttpClient http;
  consulAPI::Client::Timeouts timeouts;
  // With a total of 300 ms, each of the three requests below gives up quickly.
  timeouts.total = std::chrono::milliseconds(300);
  consulAPI::Client client(http, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "t",
                           timeouts);
  EXPECT_FALSE(client.Put("sites/a/k", "v"));
  EXPECT_FALSE(client.Delete("sites/a/k"));
  EXPECT_FALSE(client.List("sites/a/"));
  ::close(silent);
}

// A write the store refuses (500, 403) is a failure: it is logged, kept and sent again until the
// store takes it.
TEST(ConsulMirror, RefusedWritesAreSentAgainUntilTheyLand) {
  // A server error and a refusal must both be kept and retried.
  for (int status : {500, 403}) {
    ManualClock clock;
    test::TestRuntime::Options o;
    o.config.Directory = "/tmp/rem1";
    o.config.Remote = "sites/a";
    o.clock = &clock;
    test::TestRuntime rt(o);
    test::FakeConsul consul;
    // The fake refuses the first write with this status and takes the ones after it.
    consul.refuseWrites(1, status);
    consulAPI::Client client(rt->http, consul.address(), "tok");
    consulAPI::Mirror mirror(rt.get(), client);
    rt->mirror = &mirror;
    rt->mirrorSave("/tmp/rem1/d1.globalid/0001.json", "v1", rt->log, "error consulAPI.Save");
    mirror.flush();
    EXPECT_TRUE(rt.logs().contains(LogLevel::error, "error consulAPI.Save")) << status;
    // The refused save stays queued and nothing reaches the store until the retry time comes.
    EXPECT_EQ(mirror.pending(), 1u) << status;
    EXPECT_TRUE(consul.keys().empty()) << status;
    // The back-off runs only on the manual clock, so the retry starts here. eventually then polls
    // until the queue is empty.
    clock.advance(consulAPI::Mirror::kFirstRetry);
    EXPECT_TRUE(test::eventually([&] { return mirror.pending() == 0; })) << status;
    EXPECT_EQ(consul.keys(),
              (std::map<std::string, std::string>{{"sites/a/d1.globalid/0001.json", "v1"}}))
        << status;
    // Cleared before the mirror goes out of scope, so the runtime is left with no pointer to it.
    rt->mirror = nullptr;
  }
}

// Two saves to one key leave the later value, a save followed by a delete leaves no key, and a
// path outside the directory is never sent.
TEST(ConsulMirror, WritesAndDeletesInOrderWithTheToken) {
  test::FakeConsul consul;
  test::TestRuntime::Options o;
  o.config.Directory = "/tmp/rem1";
  o.config.Remote = "sites/a";
  test::TestRuntime rt(o);
  consulAPI::Client client(rt->http, consul.address(), "tok");
  consulAPI::Mirror mirror(rt.get(), client);
  rt->mirror = &mirror;
  rt->mirrorSave("/tmp/rem1/d1.globalid/0001.json", "v1", rt->log, "error consulAPI.Save");
  rt->mirrorSave("/tmp/rem1/d1.globalid/0001.json", "v2", rt->log, "error consulAPI.Save");
  rt->mirrorSave("/tmp/rem1/d1.globalid/0002.json", "x", rt->log, "error consulAPI.Save");
  rt->mirrorDelete("/tmp/rem1/d1.globalid/0002.json", rt->log, "error consulAPI.Delete");
  rt->mirrorSave("/elsewhere/file", "x", rt->log, "error consulAPI.Save");
  mirror.flush();
  auto keys = consul.keys();
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"sites/a/d1.globalid/0001.json", "v2"}}));
  // Every request the fake received carried the client's token.
  for (const auto& t : consul.tokens()) EXPECT_EQ(t, "tok");

  // Port 1 refuses every connection. The failure is logged with the message the caller passed to
  // mirrorSave.
  consulAPI::Client dead(rt->http, "http://127.0.0.1:1", "tok");
  consulAPI::Mirror failing(rt.get(), dead);
  rt->mirror = &failing;
  rt->mirrorSave("/tmp/rem1/x", "v", rt->log, "error FileSave - consulAPI.Save");
  failing.flush();
  EXPECT_TRUE(rt.logs().contains(LogLevel::error, "error FileSave - consulAPI.Save"));
  rt->mirror = nullptr;
}

// At shutdown a change waiting for its back-off is tried at once, and lands within the bound.
TEST(ConsulMirror, FinishSendsAChangeThatWaitsForItsRetry) {
  ManualClock clock;  // the back-off never runs out by itself
  test::TestRuntime::Options o;
  o.config.Directory = "/tmp/rem1";
  o.config.Remote = "sites/a";
  o.clock = &clock;
  test::TestRuntime rt(o);
  test::FakeConsul consul;
  consul.refuseWrites(1, 500);
  consulAPI::Client client(rt->http, consul.address(), "tok");
  consulAPI::Mirror mirror(rt.get(), client);
  rt->mirror = &mirror;
  rt->mirrorSave("/tmp/rem1/d1.globalid/0001.json", "v1", rt->log, "error consulAPI.Save");
  mirror.flush();
  ASSERT_EQ(mirror.pending(), 1u);
  // finish tries the waiting change at once and returns how many are still unsent: 0.
  EXPECT_EQ(mirror.finish(std::chrono::seconds(20)), 0u);
  EXPECT_EQ(consul.keys(),
            (std::map<std::string, std::string>{{"sites/a/d1.globalid/0001.json", "v1"}}));
  rt->mirror = nullptr;
}

// A store that cannot be reached: the changes wait and are sent again, in order, the latest
// content of each key winning, once the store answers.
TEST(ConsulMirror, FailedChangesAreSentAgainUntilTheStoreTakesThem) {
  ManualClock clock;
  test::TestRuntime::Options o;
  o.config.Directory = "/tmp/rem1";
  o.config.Remote = "sites/a";
  o.clock = &clock;
  test::TestRuntime rt(o);
  // Nothing listens on this port yet, so the first attempt fails and waits for its retry.
  int port = test::freePort();
  consulAPI::Client client(rt->http, "http://127.0.0.1:" + std::to_string(port), "tok");
  consulAPI::Mirror mirror(rt.get(), client);
  rt->mirror = &mirror;
  rt->mirrorSave("/tmp/rem1/d1.globalid/0001.json", "v1", rt->log, "error consulAPI.Save");
  mirror.flush();  // the first attempt failed; a retry waits
  EXPECT_TRUE(rt.logs().contains(LogLevel::error, "error consulAPI.Save"));
  rt->mirrorSave("/tmp/rem1/d1.globalid/0002.json", "x", rt->log, "error consulAPI.Save");
  rt->mirrorSave("/tmp/rem1/d1.globalid/0001.json", "v2", rt->log, "error consulAPI.Save");
  rt->mirrorDelete("/tmp/rem1/d1.globalid/0002.json", rt->log, "error consulAPI.Delete");
  // Two entries stay queued: 0001 holding v2, and 0002 whose save was replaced by its delete.
  EXPECT_EQ(mirror.pending(), 2u);
  // The store comes up on the same port, holding an old value for 0002 so that the delete can be
  // seen.
  test::FakeConsul consul(port);
  consul.put("sites/a/d1.globalid/0002.json", "old");
  clock.advance(consulAPI::Mirror::kFirstRetry);
  ASSERT_TRUE(test::eventually([&] { return mirror.pending() == 0; }));
  // The retry lands both changes: 0001 has its latest content and 0002 is gone.
  EXPECT_EQ(consul.keys(),
            (std::map<std::string, std::string>{{"sites/a/d1.globalid/0001.json", "v2"}}));
  rt->mirror = nullptr;
}

}  // namespace
}  // namespace klv
