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
    // Seconds a store request may take to connect, and in all; a store that never answers
    // must not hold a mirror write or the start for ever.
    int64_t ConnectTimeout = 5;
    int64_t Timeout = 30;
    // Seconds shutdown waits for the store to take the changes still queued.
    int64_t ShutdownWait = 10;
  } Consul;
  struct {
    int64_t MaxSize = 1;
    int64_t MaxAge = 100;
  } Logs;
  // Address of the diagnostics listener. It has no login, so it stays on loopback unless widened.
  std::string Diagnostics = "127.0.0.1:8090";
  // Address of the read-only metrics listener for Prometheus, always open; empty: none. It has no
  // login either: loopback unless a proxy with authentication stands in front of it.
  std::string Metrics = "127.0.0.1:9464";
  // The largest RPC request a device takes (bytes); larger ones are dropped unread.
  uint64_t MaxRequestSize = 4 << 20;
  // The bytes of requests one device may hold waiting (beside its 10 000 entries).
  uint64_t RequestQueueBytes = 16 << 20;
  // Threads for blocking field I/O (Modbus exchanges); 0: six per processor.
  uint64_t FieldThreads = 0;
  // Base URL of the server that takes the data collectors' reports; empty: reports are not sent.
  std::string CollectUrl;
  // Base URL of the update server; empty, or anything but https:// (refused with an error in the
  // log at start), and the service never updates itself.
  std::string UpdateUrl;
  // Storage DSNs that hold DsnHostFrom get DsnHostTo in its place (a moved database server).
  std::string DsnHostFrom;
  std::string DsnHostTo;
  // What one Lua interpreter may allocate, in megabytes.
  uint64_t LuaMemoryLimit = 64;
  // A device with a `global_key` answers only requests whose parameters were enciphered with it
  // (or with the key of the equipment they name); others get 5001.
  bool RequireEnciphered = false;
  // Outgoing HTTP requests (downloads, uploads, project links, the store, updates, reports):
  // the longest one may take, in seconds, and the slowest it may be: fewer than
  // HttpLowSpeedLimit bytes a second for HttpLowSpeedTime seconds ends it.
  uint64_t HttpTimeout = 600;
  uint64_t HttpLowSpeedLimit = 512;
  uint64_t HttpLowSpeedTime = 30;
  // The most one downloaded file or one project-link answer may hold, in bytes; larger ones are
  // refused before their body is read.
  uint64_t MaxTransferSize = 16 << 20;
};

// The most one downloaded file or project-link answer may hold.
inline uint64_t transferLimit(const Config& c) {
  return c.MaxTransferSize ? c.MaxTransferSize : uint64_t{16} << 20;
}
// The most such a document may take as a tree once parsed (a tree takes many times its text).
inline uint64_t treeLimit(const Config& c) {
  return 4 * transferLimit(c);
}

}  // namespace klv::config
