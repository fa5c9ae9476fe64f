#include "host/logs.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "host/loader.hpp"
#include "support/broker.hpp"
#include "support/exposition.hpp"
#include "support/latch.hpp"
#include "support/support.hpp"

namespace klv {
namespace {

using namespace std::chrono_literals;

TEST(LogService, DebugSwitchOpensOneDiagnosticsListener) {
  test::TestRuntime::Options o;
  o.config.Diagnostics = "127.0.0.1:0";
  test::TestRuntime rt(o);
  logs::Service service(rt.get());
  service.Debug(true);
  service.Debug(true);
  EXPECT_EQ(rt.logs().find("debugging mode enabled").size(), 2u);
  EXPECT_EQ(rt->log.core().level(), LogLevel::debug);
  int port = service.diagnosticsPort();
  ASSERT_GT(port, 0);

  for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile",
                           "/debug/pprof/symbol", "/debug/pprof/trace"}) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto res = rt->http.send(r);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->body.empty()) << path;
  }
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/profile";
  EXPECT_NE(rt->http.send(r)->body.find("Threads:"), std::string::npos);

  service.Debug(false);
  EXPECT_TRUE(rt.logs().contains(LogLevel::info, "debugging mode disabled"));
  EXPECT_EQ(rt->log.core().level(), LogLevel::info);
  EXPECT_EQ(service.diagnosticsPort(), port);  // stays up
}

// Sends `head` (and as much of a body as `body` says) on a fresh connection and returns what the
// listener answers before it closes the connection (or within ten seconds).
std::string exchange(int port, const std::string& head, size_t body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk(std::min<size_t>(body, 64 * 1024), 'a');
  if (!chunk.empty()) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer;
}

// The listener serves pages to read: a request of any other method is refused before its body
// is read, and a body is never kept, however large it says it is. The refusal comes while the
// client has sent only the first 64 KB of its 400 MB.
TEST(LogService, DiagnosticsListenerRefusesBodiesUnread) {
  test::TestRuntime::Options o;
  o.config.Diagnostics = "127.0.0.1:0";
  test::TestRuntime rt(o);
  logs::Service service(rt.get());
  service.Debug(true);
  int port = service.diagnosticsPort();
  ASSERT_GT(port, 0);
  const std::string huge = "Content-Length: 419430400\r\n";
  struct Case {
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"POST /debug/pprof/ HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n", "HTTP/1.1 405"},
      {"PUT /debug/pprof/profile HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n", "HTTP/1.1 405"},
      {"POST /debug/pprof/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 405"},
      {"GET /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n", "HTTP/1.1 "},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(port, c.head, 419430400);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.head << "\n-> " << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 200"), c.status == "HTTP/1.1 405" ? std::string::npos : 0u)
        << answer;
  }
  // Still serving.
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/symbol";
  auto res = rt->http.send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(LogService, ListenerThatCannotOpenIsLogged) {
  test::TestRuntime::Options o;
  o.config.Diagnostics = "203.0.113.1:1";  // not an address of this machine
  test::TestRuntime rt(o);
  logs::Service service(rt.get());
  service.Debug(true);
  bool logged = false;
  for (const auto& r : rt.logs().records())
    logged |= r.level == LogLevel::error && r.message.rfind("error start ppof debug: ", 0) == 0;
  EXPECT_TRUE(logged);
}

// A service with its diagnostics listener up over a device tree of the test's.
class ObservationRoutes : public ::testing::Test {
 protected:
  void addDevice(const std::string& id, const std::string& url) {
    std::filesystem::create_directories(dir_ / (id + ".globalid"));
    test::writeFile(dir_ / (id + ".globalid") / "provider.json",
                    R"({"type":"MQTT","url":")" + url + R"("})");
  }
  void open() {
    test::TestRuntime::Options o;
    o.config.Diagnostics = "127.0.0.1:0";
    o.config.Directory = dir_.str();
    rt_.emplace(o);
    service_.emplace(runtime());
    service_->Debug(true);
    ASSERT_GT(service_->diagnosticsPort(), 0);
  }
  model::Runtime& runtime() { return rt_->get(); }
  // The status and the body, or the transfer's error.
  std::string get(const std::string& path) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(service_->diagnosticsPort()) + path;
    auto res = runtime().http.send(r);
    return res ? std::to_string(res->status) + " " + res->body : res.message();
  }
  static std::string deadBroker() { return "tcp://127.0.0.1:" + std::to_string(test::freePort()); }

  test::TempDir dir_;
  std::optional<test::TestRuntime> rt_;
  std::optional<logs::Service> service_;
};

// /healthz says whether the loops turn, /readyz whether every device runs with its control
// channel connected: 200 "ok" or 503 and the reason, one line each.
TEST_F(ObservationRoutes, HealthAndReadinessAnswerWithTheirReason) {
  test::Broker broker;
  addDevice("boiler", broker.url());
  addDevice("pump", deadBroker());
  open();
  // Nothing watched, nothing loaded: neither probe may say "ok".
  EXPECT_EQ(get("/healthz"), "503 the loops are not watched\n");
  EXPECT_EQ(get("/readyz"), "503 the loops are not watched\n");

  Liveness liveness(runtime().clock, runtime().executor, runtime().timers, runtime().mqtt);
  liveness.start({50ms, 500ms});
  service_->setLiveness(liveness);
  EXPECT_EQ(get("/healthz"), "200 ok\n");
  EXPECT_EQ(get("/readyz"), "503 devices are starting\n");
  EXPECT_EQ(get("/healthz/x").substr(0, 3), "404");

  loader::Loader loader(runtime(), nullptr);
  service_->setReadiness([&loader] { return loader.notReady(); });
  EXPECT_EQ(get("/readyz"), "503 devices are starting\n");
  ASSERT_TRUE(loader.Start());
  // The boiler's broker is there, the pump's is not.
  ASSERT_TRUE(test::eventually([&] {
    return get("/readyz") == "503 device pump: control channel not connected\n";
  })) << get("/readyz");
  ASSERT_TRUE(loader.device("boiler")->Channel()->IsConnected());

  // A handler that never returns holds the network loop: neither alive nor ready.
  test::Latch latch;
  runtime().mqtt.run([release = latch.future()] { release.wait(); });
  ASSERT_TRUE(test::eventually([&] { return get("/healthz").starts_with("503 "); }));
  EXPECT_TRUE(get("/healthz").starts_with("503 network loop stuck for ")) << get("/healthz");
  EXPECT_TRUE(get("/readyz").starts_with("503 network loop stuck for ")) << get("/readyz");
  latch.release();
  ASSERT_TRUE(test::eventually([&] { return get("/healthz") == "200 ok\n"; }));

  loader.Stop();
  EXPECT_EQ(get("/readyz"), "503 shutting down\n");
}

// A device name is a directory name and may carry a line break: the reason stays one line, so a
// probe reading the first line never takes the "ok" that a name spelled out.
TEST_F(ObservationRoutes, ReasonsStayOneLineWhateverANameCarries) {
  addDevice("pump\r\n200 ok\n", deadBroker());
  open();
  Liveness liveness(runtime().clock, runtime().executor, runtime().timers, runtime().mqtt);
  liveness.start({50ms, 500ms});
  service_->setLiveness(liveness);
  loader::Loader loader(runtime(), nullptr);
  service_->setReadiness([&loader] { return loader.notReady(); });
  ASSERT_TRUE(loader.Start());
  EXPECT_EQ(get("/readyz"), "503 device pump  200 ok : control channel not connected\n");
  loader.Stop();
}

// The metrics listener is always on (without the debug switch), serves /metrics and nothing else,
// and like the diagnostics listener takes no request bodies.
TEST(LogService, MetricsListenerServesTheExpositionOnly) {
  test::TestRuntime::Options o;
  o.config.Metrics = "127.0.0.1:0";
  test::TestRuntime rt(o);
  logs::Service service(rt.get());
  service.StartMetrics();
  int port = service.metricsPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(service.diagnosticsPort(), 0);
  auto get = [&](const std::string& path) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    return rt->http.send(r);
  };
  auto res = get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto x = test::parseExposition(res->body);
  EXPECT_TRUE(x.errors.empty()) << x.errors.front();
  EXPECT_TRUE(x.value("klv_process_threads"));
  for (const char* path : {"/metricsx", "/metrics/more", "/debug/pprof/", "/"}) {
    auto other = get(path);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }
  std::string answer = exchange(
      port, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n", 419430400);
  EXPECT_EQ(answer.rfind("HTTP/1.1 405", 0), 0u) << answer;
}

TEST(LogService, DiagnosticsListenerServesMetricsToo) {
  test::TestRuntime::Options o;
  o.config.Diagnostics = "127.0.0.1:0";
  test::TestRuntime rt(o);
  logs::Service service(rt.get());
  service.Debug(true);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(service.diagnosticsPort()) + "/metrics";
  auto res = rt->http.send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(test::parseExposition(res->body).value("klv_value_queue_depth"));
}

// An address that is off, unusable or not this machine's: the service goes on, and says so
// unless the operator turned the listener off.
TEST(LogService, MetricsListenerThatCannotOpenIsLogged) {
  struct Case {
    std::string address;
    bool logged;
  };
  for (const Case& c : {Case{"", false}, Case{"203.0.113.1:1", true}, Case{"no-port", true},
                        Case{"127.0.0.1:99999", true}, Case{"127.0.0.1:x", true}}) {
    test::TestRuntime::Options o;
    o.config.Metrics = c.address;
    test::TestRuntime rt(o);
    logs::Service service(rt.get());
    service.StartMetrics();
    EXPECT_EQ(service.metricsPort(), 0) << c.address;
    bool logged = false;
    for (const auto& r : rt.logs().records())
      logged |= r.level == LogLevel::error && r.message.rfind("error start metrics: ", 0) == 0;
    EXPECT_EQ(logged, c.logged) << c.address;
  }
}

}  // namespace
}  // namespace klv
