#pragma once

#include <cstdint>
#include <string>

namespace klv::config {

// The service configuration, filled once at start (defaults, file, environment, flags).
struct Config {
  bool Debug = false;
  uint64_t Threads = 5;
  std::string Directory = "configs";
  std::string Remote;
  bool UseLogFile = true;
  bool Emergency = false;
  struct {
    std::string Addr;
    std::string Token;
  } Consul;
  struct {
    int64_t MaxSize = 1;
    int64_t MaxAge = 100;
  } Logs;
  // Address of the diagnostics listener. It has no login, so it stays on loopback unless widened.
  std::string Diagnostics = "127.0.0.1:8090";
};

}  // namespace klv::config
