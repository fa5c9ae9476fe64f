/*
 * Provides shared test helpers: a unique temporary directory removed with everything in it,
 * whole-file writes and reads, a runtime wired to a capturing log core with a fixed machine id, a
 * watchdog thread that aborts the process unless it is dismissed, and a polling wait on a
 * condition.
 */
#include "support/support.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace klv::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "klvtestXXXXXX").string();
  // mkdtemp rewrites the X's in place, so the buffer must be writable and `path_` is taken from it
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Written beside and renamed, so that a reader never sees half a file.
  fs::path temporary = path;
  // For example, "a/b.json" is first written as "a/b.json.writing" in the same directory, so the
  // rename replaces the target in one step.
  temporary += ".writing";
  {
    // The inner scope closes the stream, flushing the text before the rename.
    std::ofstream out(temporary, std::ios::binary);
    out << text;
  }
  fs::rename(temporary, path);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestRuntime::TestRuntime() : TestRuntime(Options{}) {}

TestRuntime::TestRuntime(Options options) : capture_(std::make_shared<CaptureSink>()) {
  auto core = std::make_shared<LogCore>();
  if (std::getenv("KLV_TEST_VERBOSE")) {
    core->useStderr();
  } else {
    // An empty sink list silences the console; the capture observer still receives every message
    // at `options.level`.
    core->setSinks({});
  }
  core->setLevel(options.level);
  core->addObserver(capture_);
  model::Runtime::Options o;
  o.config = options.config;
  o.clock = options.clock;
  o.logCore = core;
  o.executor.coreThreads = 4;
  std::string id = options.machineId;
  o.machineId = [id]() -> Result<std::string> {
    // An empty `machineId` makes the lookup fail, so a test can run without an identity.
    if (id.empty()) return Error("machine id unavailable");
    return id;
  };
  o.registry = options.registry;
  o.busShards = options.busShards;
  o.busCapacity = options.busCapacity;
  o.hash = options.hash;
  o.executable = options.executable;
  o.memoryFiles = options.memoryFiles;
  // The lambda keeps its own copy of the shared counter, so `exitCode()` reports the requested
  // code without ending the process.
  o.exitNow = [code = exitCode_](int c) { code->store(c); };
  runtime_ = std::make_unique<model::Runtime>(std::move(o));
}

TestRuntime::~TestRuntime() = default;

Watchdog::Watchdog(std::chrono::milliseconds timeout, std::string what)
    : thread_([this, timeout, what = std::move(what)] {
        std::unique_lock lock(mu_);
        // The predicate form returns true once dismissed and false only on time-out, which leads
        // to the abort.
        if (cv_.wait_for(lock, timeout, [this] { return dismissed_; })) return;
        std::fprintf(stderr, "watchdog: %s (no progress in %lld ms)\n", what.c_str(),
                     static_cast<long long>(timeout.count()));
        std::fflush(stderr);
        std::abort();
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    dismissed_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a zero timeout still evaluates the condition once.
  return condition();
}

}  // namespace klv::test
