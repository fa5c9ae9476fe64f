#include "host/logs.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace klv {
namespace {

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

}  // namespace
}  // namespace klv
