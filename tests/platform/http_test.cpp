#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/http_peer.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

TEST(Http, RequestAndAnswerRoundTrip) {
  HttpServer server;
  server.route("/echo", [](const HttpServerRequest& r) {
    return HttpServerResponse{
        201, r.method + " " + r.param("q") + " " + r.header("X-Token") + " " + r.body};
  });
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  HttpClient client;
  HttpRequest req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/echo?q=1";
  req.headers = {{"X-Token", "t"}};
  req.body = "payload";
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "PUT 1 t payload");

  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/missing";
  auto missing = client.send(req);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Out of descriptors, a failed request says so instead of "couldn't connect".
TEST(Http, RunningOutOfDescriptorsIsNamed) {
  HttpServer server;
  server.route("/x", [](const HttpServerRequest&) { return HttpServerResponse{200, "ok"}; });
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  HttpClient client;
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/x";
  ASSERT_TRUE(client.send(req));
  EXPECT_EQ(files::descriptorShortage(), "");

  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  int probe = ::open("/dev/null", O_RDONLY);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ::close(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  auto failed = client.send(req);
  std::string shortage = files::descriptorShortage();
  for (int fd : held) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message().rfind("http: too many open files (", 0), 0u) << failed.message();
  EXPECT_EQ(shortage.rfind("too many open files (", 0), 0u);
  EXPECT_GE(files::raiseOpenFileLimit(), saved.rlim_cur);
}

TEST(Http, TimeoutsAndCancellationEndATransfer) {
  HttpServer server;
  std::atomic<bool> release{false};
  server.route("/slow", [&](const HttpServerRequest&) {
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    return HttpServerResponse{200, "late"};
  });
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  HttpClient client;
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(*port) + "/slow";
  req.timeout = 100ms;
  EXPECT_FALSE(client.send(req));

  req.timeout = 0ms;
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto res = client.send(req, stop.get_token());
  canceller.join();
  EXPECT_FALSE(res);
  release = true;

  req.url = "ftp://127.0.0.1/x";
  EXPECT_FALSE(client.send(req));  // only http and https
}

// What the peer may have written into socket buffers beyond what the client read.
constexpr size_t kSocketSlack = 8 << 20;

// A body beyond the limit is refused on its announced length before any of it is read, and cut
// off as soon as it passes the limit when no length is announced.
TEST(Http, AnswersBeyondTheLimitAreNotReadWhole) {
  struct Case {
    bool announceLength;
    const char* message;
  };
  for (const auto& c :
       {Case{true, "http: answer of 41943040 bytes is larger than the limit of 1048576 bytes"},
        Case{false, "http: answer larger than the limit of 1048576 bytes"}}) {
    test::HttpPeer peer({40 << 20, 64 << 10, 0ms, c.announceLength});
    HttpClient client;
    HttpRequest req;
    req.url = peer.url();
    req.maxBodyBytes = 1 << 20;
    auto res = client.send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.message(), c.message);
    ASSERT_TRUE(test::eventually([&] { return peer.finished() == 1; }));
    EXPECT_LE(peer.sent(), (1u << 20) + kSocketSlack) << c.announceLength;
  }
}

// Every request of a client is bounded by its limits, without the request naming any: a peer
// that trickles below the low-speed limit, and one fast enough that never ends.
TEST(Http, PeersThatTrickleOrNeverEndAreAbandoned) {
  struct Case {
    const char* name;
    test::HttpPeer::Script script;
    HttpLimits limits;
  };
  HttpLimits trickle;
  trickle.lowSpeedBytes = 100;
  trickle.lowSpeedTime = 1s;
  HttpLimits endless;
  endless.total = 1500ms;
  for (const auto& c :
       {Case{"a byte a second", {600, 1, 1000ms, true}, trickle},
        Case{"4 KB every 50 ms for ten minutes", {48 << 20, 4096, 50ms, false}, endless}}) {
    test::HttpPeer peer(c.script);
    HttpClient client(c.limits);
    HttpRequest req;
    req.url = peer.url();
    auto began = std::chrono::steady_clock::now();
    auto res = client.send(req);
    EXPECT_FALSE(res) << c.name;
    if (!res) EXPECT_NE(res.message().find("Timeout"), std::string::npos) << res.message();
    // Ended by the limit, long before the peer would have finished.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << c.name;
  }
}

}  // namespace
}  // namespace klv
