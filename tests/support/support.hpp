#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/manager.hpp"
#include "model/runtime.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace klv::test {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);

// A runtime for one test: its own log core with a capture sink (no console output unless
// KLV_TEST_VERBOSE is set), a fixed machine identity, and optionally a manual clock.
class TestRuntime {
 public:
  struct Options {
    config::Config config;
    ManualClock* clock = nullptr;
    std::string machineId = "test-machine-id";
    const manager::Registry* registry = nullptr;
    // Tests see every message; benchmarks log as the service does.
    LogLevel level = LogLevel::trace;
    size_t busShards = bus::ClientsType::kDefaultShards;
    size_t busCapacity = bus::ProviderBus::kQueueCapacity;
    std::string hash;
    std::string executable;
    // Unreadable unless a test writes its own: queries run unwatched.
    cgroup::Files memoryFiles{"/nonexistent/memory.current", "/nonexistent/memory.max"};

    // A runtime for devices under `directory` with the algorithms of `registry`.
    static Options forDirectory(std::string directory, const manager::Registry& registry) {
      Options o;
      o.config.Directory = std::move(directory);
      o.registry = &registry;
      return o;
    }
  };
  TestRuntime();
  explicit TestRuntime(Options options);
  ~TestRuntime();

  model::Runtime& operator*() { return *runtime_; }
  model::Runtime* operator->() { return runtime_.get(); }
  model::Runtime& get() { return *runtime_; }
  CaptureSink& logs() { return *capture_; }
  // What the runtime's immediate exit was asked for (-1: never): tests never end the process.
  int exitCode() const { return exitCode_->load(); }

 private:
  std::shared_ptr<CaptureSink> capture_;
  std::shared_ptr<std::atomic<int>> exitCode_ = std::make_shared<std::atomic<int>>(-1);
  std::unique_ptr<model::Runtime> runtime_;
};

// Ends the test program with `what` on standard error when it is not dismissed in time: a
// deadlock cannot be recovered from, but it must not wait for the test runner's time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds timeout, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool dismissed_ = false;
  std::thread thread_;
};

// Polls `condition` until it holds or the time is up.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace klv::test
