#include <gtest/gtest.h>

#include "host/consul.hpp"
#include "support/broker.hpp"
#include "support/fake_consul.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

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
  consul.answerListing(200, "garbage");
  EXPECT_FALSE(client.List("sites/a"));
  consul.answerListing(200, R"([{"Key":"k","Value":null}])");
  auto nullValue = client.List("sites/a");
  ASSERT_TRUE(nullValue);
  EXPECT_FALSE((*nullValue)[0].Value);

  consulAPI::Client unreachable(http, "http://127.0.0.1:1", "");
  EXPECT_FALSE(unreachable.List("x"));
}

TEST(ConsulClient, KeyMapping) {
  EXPECT_EQ(consulAPI::keyOf("/tmp/rem1/d1.globalid/0001.json", "/tmp/rem1", "sites/a"),
            "sites/a/d1.globalid/0001.json");
  EXPECT_EQ(consulAPI::keyOf("/tmp/rem1\\d1.globalid\\0001.json", "/tmp/rem1", "sites/a"),
            "sites/a/d1.globalid/0001.json");
  EXPECT_FALSE(consulAPI::keyOf("/var/log/logfile.log", "/tmp/rem1", "sites/a"));
}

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
  for (const auto& t : consul.tokens()) EXPECT_EQ(t, "tok");

  consulAPI::Client dead(rt->http, "http://127.0.0.1:1", "tok");
  consulAPI::Mirror failing(rt.get(), dead);
  rt->mirror = &failing;
  rt->mirrorSave("/tmp/rem1/x", "v", rt->log, "error FileSave - consulAPI.Save");
  failing.flush();
  EXPECT_TRUE(rt.logs().contains(LogLevel::error, "error FileSave - consulAPI.Save"));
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
  EXPECT_EQ(mirror.pending(), 2u);
  test::FakeConsul consul(port);
  consul.put("sites/a/d1.globalid/0002.json", "old");
  clock.advance(consulAPI::Mirror::kFirstRetry);
  ASSERT_TRUE(test::eventually([&] { return mirror.pending() == 0; }));
  EXPECT_EQ(consul.keys(),
            (std::map<std::string, std::string>{{"sites/a/d1.globalid/0001.json", "v2"}}));
  rt->mirror = nullptr;
}

}  // namespace
}  // namespace klv
