#pragma once

#include <sys/types.h>

#include <string>

#include "support/support.hpp"

namespace klv::test {

// A real clickhouse-server on free loopback ports with a configuration and data directory of its
// own, stopped with the object. Users: `default` without a password and `tester` with the
// password "s3cret".
class ClickHouseServer {
 public:
  ClickHouseServer();
  ~ClickHouseServer();
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;

  // Whether the server binary is installed; tests skip with this message when it is not.
  static bool available();
  static constexpr const char* kMissing =
      "clickhouse-server is not installed (scripts/install-deps.sh installs it)";

  bool running() const { return pid_ > 0; }
  // Why it did not start.
  const std::string& failure() const { return failure_; }
  int httpPort() const { return httpPort_; }
  int nativePort() const { return nativePort_; }
  std::string httpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

 private:
  TempDir dir_;
  int httpPort_ = 0;
  int nativePort_ = 0;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace klv::test
