// Requests whose work waits for a long time (a reboot put off, a project link, a transfer) wait
// on the device's own timers and queues: however many one device is sent, they take a bounded
// number of the process's threads, and other devices keep answering.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>

#include "device/handlers.hpp"
#include "platform/http_server.hpp"
#include "rpc_client.hpp"
#include "support/device_site.hpp"

namespace klv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each entry of /proc/self/task is one thread of this process, so the count is the process's live
// thread total on Linux.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The fixture's host plays both producer and file host; every request it receives is counted and
// parked on cv_ until release().
class LongRequestSite : public test::DeviceSite {
 protected:
  LongRequestSite() {
    // Producer and file host: every request is held until the test lets go.
    host_.route("/", [this](const HttpServerRequest& r) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.wait(lock, [&] { return released_; });
      // /link gets a project answer for p1 at site/ on the test broker; any other path gets a
      // transform document.
      if (r.path == "/link")
        return HttpServerResponse{
            200,
            R"({"result":{"projectId":"p1","globalKey":"","location":"site/","src":"prod","broker":{"url":")" +
                broker_.url() + R"(","login":"","pwd":""}}})",
            "application/json"};
      return HttpServerResponse{
          200, R"({"src_essence":"$B_A","dst_essence":"$B_B","transform":[[0,0],[1,1]]})",
          "application/json"};
    });
    port_ = *host_.listen("127.0.0.1", 0);
  }
  void TearDown() override {
    // Handlers are released first, so none is left blocked on cv_ while the devices and the host
    // are stopped.
    release();
    client_.reset();
    test::DeviceSite::TearDown();
    host_.stop();
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string hostUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  test::RpcClient& client() {
    if (!client_) client_ = std::make_unique<test::RpcClient>(rt_->get(), broker_.url());
    return *client_;
  }
  // The reboot the device asks the loader for, if one comes within `within`.
  std::optional<std::string> reboot(std::chrono::milliseconds within) {
    std::stop_source stop;
    // The helper thread waits for `within` (its predicate is never true), then requests stop,
    // which ends receive. If a reboot comes sooner, the jthread's destructor cancels and joins it;
    // a stopped receive yields an empty result.
    std::jthread timeout([&](std::stop_token cancelled) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, cancelled, within, [] { return false; });
      stop.request_stop();
    });
    return rt_->get().reboot.receive(stop.get_token());
  }

  HttpServer host_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
  std::unique_ptr<test::RpcClient> client_;
};

// One table row: the request method to flood with and a function building its parameters from the
// host address.
struct Flood {
  const char* name;
  const char* method;
  // The request's parameters, given the host's address.
  Json (*params)(const std::string& host);
};
// PrintTo lets gtest print a row by its name instead of its bytes.
void PrintTo(const Flood& c, std::ostream* os) {
  *os << c.name;
}

class LongRequests : public LongRequestSite, public ::testing::WithParamInterface<Flood> {};

TEST_P(LongRequests, OfOneDeviceLeaveTheOthersAnswering) {
  channel("d1");
  channel("d2");
  file("d1", "files/notes.txt", "notes");
  auto d1 = start("d1");
  auto d2 = start("d2");
  ASSERT_TRUE(client().waitForAnswer("/site/d1/rpc"));
  ASSERT_TRUE(client().waitForAnswer("/site/d2/rpc"));
  const size_t before = threadCount();
  size_t peak = before;
  // The 600 requests are published without waiting for replies, so all of them are pending at
  // once.
  for (int i = 0; i < 600; ++i) {
    Json request = {{"id", 1000 + i},
                    {"method", GetParam().method},
                    {"src", "flooder"},
                    {"params", test::RpcClient::withExp(GetParam().params(hostUrl("")))}};
    client().publish("/site/d1/rpc", json::dump(request));
    // The count is sampled at i = 0, 50, …, 550, twelve samples during the flood.
    if (i % 50 == 0) peak = std::max(peak, threadCount());
  }
  // Both devices answer while the 600 are pending.
  auto ping2 = client().call("/site/d2/rpc", "klv.service.ping", test::RpcClient::withExp(), 10s);
  EXPECT_TRUE(ping2);
  auto ping1 = client().call("/site/d1/rpc", "klv.service.ping", test::RpcClient::withExp(), 10s);
  EXPECT_TRUE(ping1);
  // Twenty more samples over about two seconds catch threads that start after the flood.
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, threadCount());
    std::this_thread::sleep_for(100ms);
  }
  // The flood may add at most 32 threads, whatever the request type.
  EXPECT_LE(peak, before + 32) << "threads before the flood: " << before;
  {
    std::lock_guard lock(mu_);
    EXPECT_LE(held_, 2);  // at most two transfers, or one link, at the host at a time
  }
}

// Each row's name becomes the test's suffix through the naming lambda.
INSTANTIATE_TEST_SUITE_P(Table, LongRequests,
                         ::testing::Values(Flood{"RebootsAnHourAhead", "klv.service.reboot",
                                                 [](const std::string&) {
                                                   return Json{{"delay", 3600}};
                                                 }},
                                           Flood{"LinksToAProducerThatHolds", "klv.set.link",
                                                 [](const std::string& host) {
                                                   return Json{{"link", host + "/link"}};
                                                 }},
                                           Flood{"DownloadsFromAHostThatHolds", "klv.disk.download",
                                                 [](const std::string& host) {
                                                   return Json{{"files",
                                                                {{{"name", "t.json"},
                                                                  {"url", host + "/t.json"},
                                                                  {"vpath", "transform"},
                                                                  {"id", 1}}}}};
                                                 }},
                                           Flood{"UploadsToAHostThatHolds", "klv.disk.upload",
                                                 [](const std::string& host) {
                                                   return Json{{"files",
                                                                {{{"name", "notes.txt"},
                                                                  {"url", host + "/notes"},
                                                                  {"vpath", "other"},
                                                                  {"id", 1}}}}};
                                                 }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The delay of a reboot at its edges: none or negative waits a second, a delay within thirty
// days is kept, anything beyond is refused (rather than overflowing into "at once").
struct RebootDelay {
  const char* name;
  Json delay;
  // soon means accepted and rebooting within seconds, later means accepted without any reboot in
  // the window, and refused means error code 4000.
  enum { soon, later, refused } outcome;
};
void PrintTo(const RebootDelay& c, std::ostream* os) {
  *os << c.name;
}

class RebootDelays : public LongRequestSite, public ::testing::WithParamInterface<RebootDelay> {};

TEST_P(RebootDelays, AreKeptOrRefused) {
  channel("d1");
  start("d1");
  ASSERT_TRUE(client().waitForAnswer("/site/d1/rpc"));
  auto reply = client().call("/site/d1/rpc", "klv.service.reboot",
                             test::RpcClient::withExp({{"delay", GetParam().delay}}));
  ASSERT_TRUE(reply);
  switch (GetParam().outcome) {
    // A soon case must reboot within 5 s but not before 500 ms, since a delay of one second or
    // less still waits a second.
    case RebootDelay::soon: {
      EXPECT_TRUE((*reply)["error"].is_null()) << json::dump(*reply);
      auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(reboot(5s), "d1");
      EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
      break;
    }
    case RebootDelay::later:
      EXPECT_TRUE((*reply)["error"].is_null()) << json::dump(*reply);
      // A delay of thirty days is accepted but must not fire within 1.5 s.
      EXPECT_FALSE(reboot(1500ms));
      break;
    case RebootDelay::refused:
      EXPECT_EQ((*reply)["error"]["code"], 4000) << json::dump(*reply);
      EXPECT_FALSE(reboot(1500ms));
      break;
  }
}

// The rows straddle kMaxRebootDelaySeconds by one second, then go well past it as a double, at
// int64 and uint64 maxima, and as 1e19, beyond int64.
INSTANTIATE_TEST_SUITE_P(
    Table, RebootDelays,
    ::testing::Values(
        RebootDelay{"Negative", -5, RebootDelay::soon}, RebootDelay{"Zero", 0, RebootDelay::soon},
        RebootDelay{"One", 1, RebootDelay::soon},
        RebootDelay{"ThirtyDays", device::linkMethods::kMaxRebootDelaySeconds, RebootDelay::later},
        RebootDelay{"ThirtyDaysAndASecond", device::linkMethods::kMaxRebootDelaySeconds + 1,
                    RebootDelay::refused},
        RebootDelay{"TenBillion", 1e10, RebootDelay::refused},
        RebootDelay{"Int64Max", std::numeric_limits<int64_t>::max(), RebootDelay::refused},
        RebootDelay{"Uint64Max", std::numeric_limits<uint64_t>::max(), RebootDelay::refused},
        RebootDelay{"BeyondInt64", 1e19, RebootDelay::refused}),
    [](const auto& info) { return std::string(info.param.name); });

// A later reboot request takes the place of the pending one, and a device that stops takes its
// pending reboot with it.
TEST_F(LongRequestSite, APendingRebootIsReplacedAndEndsWithTheDevice) {
  channel("d1");
  auto d1 = start("d1");
  ASSERT_TRUE(client().waitForAnswer("/site/d1/rpc"));
  auto ask = [&](int delay) {
    return client().call("/site/d1/rpc", "klv.service.reboot",
                         test::RpcClient::withExp({{"delay", delay}}));
  };
  // The one-second request replaces the hour-long one, so exactly one reboot arrives, and the
  // check at 489 sees nothing further.
  ASSERT_TRUE(ask(3600));
  ASSERT_TRUE(ask(1));
  EXPECT_EQ(reboot(5s), "d1");
  EXPECT_FALSE(reboot(1500ms));  // the hour-long one is gone

  ASSERT_TRUE(ask(1));
  // Stopping before the one-second delay ends cancels that reboot; the 2500 ms window is longer
  // than the delay.
  d1->Stop();
  EXPECT_FALSE(reboot(2500ms));
}

}  // namespace
}  // namespace klv
