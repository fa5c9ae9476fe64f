/*
 * Sets up the log file sink and the log level, and serves two read-only HTTP listeners: one for
 * metrics and health probes, opened from the Metrics setting, and one for diagnostics pages,
 * opened by the first Debug(true). The route handlers read the named diagnostic sections and the
 * liveness and readiness sources on every request, under sectionsMu_, so setLiveness and
 * setReadiness may come after the listeners are up. The listeners and their ports are set under
 * mu_.
 */
#include "host/logs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "platform/files.hpp"
#include "platform/journal.hpp"
#include "platform/strings.hpp"

namespace klv::logs {

namespace {

// Only lines that begin with a requested name followed by a colon are kept, so "VmRSS" does not
// match "VmRSSx"; an unreadable file gives an empty section rather than an error.
std::string procStatus(std::initializer_list<const char*> keys) {
  auto text = files::read("/proc/self/status");
  if (!text) return "";
  std::string out;
  for (const auto& line : strings::split(*text, '\n')) {
    for (const char* k : keys) {
      if (strings::startsWith(line, std::string(k) + ":")) out += line + "\n";
    }
  }
  return out;
}

// A listener's address "host:port"; an empty host listens on every address.
Result<std::pair<std::string, int>> listenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("bad address " + address);
  std::string host = address.substr(0, colon);
  if (host.empty()) host = "0.0.0.0";
  auto port = strings::parseInt(address.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return Error("bad address " + address);
  return std::pair{host, static_cast<int>(*port)};
}

// Read-only pages: any other method is refused before its body is read, and a GET's body is
// never kept, so no request can make the process grow.
HttpServer::Limits readOnlyLimits() {
  HttpServer::Limits limits;
  limits.methods = {"GET", "HEAD"};
  limits.maxBodyBytes = 0;
  limits.requestsPerConnection = 1;
  return limits;
}

}  // namespace

Service::Service(model::Runtime& runtime) : runtime_(runtime) {
  // Each section is computed when a page renders it, so the pages show current counts rather than
  // values from construction.
  addDiagnostics("threads", [this] {
    return procStatus({"Threads"}) +
           fmt::format("executor threads: {}\n", runtime_.executor.threadCount());
  });
  addDiagnostics("tasks", [this] {
    return fmt::format("executor busy: {}\nexecutor queued: {}\ntimers pending: {}\n",
                       runtime_.executor.busy(), runtime_.executor.queued(),
                       runtime_.timers.pending());
  });
  addDiagnostics("memory", [] { return procStatus({"VmRSS", "VmHWM", "VmSize", "VmData"}); });
}

Service::~Service() {
  // Both listeners are stopped before the file is closed, so no handler that captured this object
  // runs during teardown.
  if (metricsListener_) metricsListener_->stop();
  if (listener_) listener_->stop();
  Stop();
}

void Service::Start() {
  if (!runtime_.config.UseLogFile) return;
  RotatingGzipFileSink::Options options;
  // MaxSize is in megabytes with a floor of one: 0 gives 1048576 bytes, 10 gives 10485760.
  options.maxSizeBytes =
      static_cast<uint64_t>(std::max<int64_t>(runtime_.config.Logs.MaxSize, 1)) * 1024 * 1024;
  options.maxAgeDays = static_cast<int>(runtime_.config.Logs.MaxAge);
  auto sink = RotatingGzipFileSink::open(options);
  // On failure file_ stays empty and the sinks are left as they were, so logging goes on as before
  // and Stop has nothing to close.
  if (!sink) {
    runtime_.log.error("error opening log file", {{"error", sink.message()}});
    return;
  }
  file_ = *sink;
  runtime_.log.core().setSinks({consoleSink(STDOUT_FILENO), file_});
}

void Service::Stop() {
  if (!file_) return;
  // Logging is moved to stderr before the file is closed, so an error from close is still written
  // somewhere.
  runtime_.log.core().useStderr();
  if (auto st = file_->close(); !st)
    runtime_.log.error("error closing log file", {{"error", st.message()}});
  file_.reset();
}

void Service::Debug(bool on) {
  if (on) {
    runtime_.log.info("debugging mode enabled");
    // startDiagnostics acts only once, so turning debug off leaves the listener up and a later
    // Debug(true) opens no second one.
    startDiagnostics();
    runtime_.log.core().setLevel(LogLevel::debug);
  } else {
    runtime_.log.info("debugging mode disabled");
    runtime_.log.core().setLevel(LogLevel::info);
  }
}

void Service::addDiagnostics(std::string name, std::function<std::string()> section) {
  std::lock_guard lock(sectionsMu_);
  sections_[std::move(name)] = std::move(section);
}

void Service::setLiveness(const Liveness& liveness) {
  std::lock_guard lock(sectionsMu_);
  // Only the address is kept: the object passed in must outlive every probe that reads it.
  liveness_ = &liveness;
}

void Service::setReadiness(std::function<std::string()> notReady) {
  std::lock_guard lock(sectionsMu_);
  notReady_ = std::move(notReady);
}

void Service::addObservationRoutes(HttpServer& server) {
  server.route("/metrics", [this](const HttpServerRequest& request) {
    // An unknown path under /metrics gets 404 rather than the metrics.
    if (request.path != "/metrics") return HttpServerResponse{404, "not found\n"};
    HttpServerResponse response{200, runtime_.metrics.render()};
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    return response;
  });
  // A route serves every path that begins with its prefix: only the exact path answers.
  auto probe = [](std::string path, std::function<std::string()> why) {
    return [path = std::move(path), why = std::move(why)](const HttpServerRequest& request) {
      if (request.path != path) return HttpServerResponse{404, "not found\n"};
      std::string reason = why();
      if (reason.empty()) return HttpServerResponse{200, "ok\n"};
      // One line, whatever a name in it carries (device names come from directory names): a
      // probe that reads the first line must not take "ok" from a second.
      std::replace_if(
          reason.begin(), reason.end(),
          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
      // A reason such as "device a\nb: not connected" is sent as "device a b: not connected" with
      // status 503.
      return HttpServerResponse{503, reason + "\n"};
    };
  };
  auto alive = [this]() -> std::string {
    const Liveness* liveness;
    {
      std::lock_guard lock(sectionsMu_);
      // Only the pointer is copied under the lock; check runs outside it, so a slow check does not
      // hold up registering sections.
      liveness = liveness_;
    }
    if (!liveness) return "the loops are not watched";  // no evidence is no "ok"
    auto verdict = liveness->check();
    return verdict.alive ? "" : verdict.reason;
  };
  server.route("/healthz", probe("/healthz", alive));
  server.route("/readyz", probe("/readyz", [this, alive] {
                 // Readiness needs liveness first: a stuck loop is reported even when every device
                 // is ready, and without a readiness source the answer is "devices are starting".
                 if (std::string stuck = alive(); !stuck.empty()) return stuck;
                 std::function<std::string()> notReady;
                 {
                   std::lock_guard lock(sectionsMu_);
                   notReady = notReady_;
                 }
                 return notReady ? notReady() : std::string("devices are starting");
               }));
}

int Service::diagnosticsPort() const {
  return port_;
}

int Service::metricsPort() const {
  return metricsPort_;
}

void Service::StartMetrics() {
  const std::string& address = runtime_.config.Metrics;
  if (address.empty()) return;
  auto server = std::make_unique<HttpServer>(readOnlyLimits());
  addObservationRoutes(*server);
  auto where = listenAddress(address);
  // An address that does not parse skips listen, and its error takes the same logging path as a
  // failed bind.
  auto bound = where ? server->listen(where->first, where->second) : Result<int>(where.error());
  if (!bound) {
    runtime_.log.error(fmt::format("error start metrics: {}", bound.message()));
    return;
  }
  // Only a bound server is kept; on failure it is destroyed and metricsPort_ keeps its value.
  std::lock_guard lock(mu_);
  metricsPort_ = *bound;
  metricsListener_ = std::move(server);
}

std::string Service::renderDiagnostics(const std::string& which) const {
  std::lock_guard lock(sectionsMu_);
  std::string out;
  for (const auto& [name, section] : sections_) {
    // An empty which renders every section; a name that matches none gives an empty string.
    if (!which.empty() && name != which) continue;
    out += "# " + name + "\n" + section() + "\n";
  }
  return out;
}

void Service::startDiagnostics() {
  std::lock_guard lock(mu_);
  if (listenerTried_) return;
  // Set before binding, so a failed bind is not tried again on a later Debug(true).
  listenerTried_ = true;
  auto server = std::make_unique<HttpServer>(readOnlyLimits());
  addObservationRoutes(*server);
  server->route("/debug/pprof/", [this](const HttpServerRequest&) {
    return HttpServerResponse{
        200,
        "klvmanager diagnostics\n\ncmdline  the command line\nprofile  memory and threads\n"
        "symbol   build identity\ntrace    tasks, timers and queue depths\n\n" +
            renderDiagnostics("")};
  });
  server->route("/debug/pprof/cmdline", [](const HttpServerRequest&) {
    auto text = files::read("/proc/self/cmdline");
    // The kernel separates the arguments with NUL bytes; they become spaces, and trim removes the
    // space left after the last one.
    std::string line = text ? strings::replaceAll(*text, std::string(1, '\0'), " ") : "";
    return HttpServerResponse{200, std::string(strings::trim(line)) + "\n"};
  });
  server->route("/debug/pprof/profile", [this](const HttpServerRequest&) {
    return HttpServerResponse{200, renderDiagnostics("memory") + renderDiagnostics("threads")};
  });
  server->route("/debug/pprof/symbol", [this](const HttpServerRequest&) {
    return HttpServerResponse{200, "hash " + runtime_.hash + "\n"};
  });
  server->route("/debug/pprof/trace", [this](const HttpServerRequest&) {
    std::string out;
    std::lock_guard lock(sectionsMu_);
    for (const auto& [name, section] : sections_) {
      // Memory and threads are left out because the profile page shows them.
      if (name != "memory" && name != "threads") out += "# " + name + "\n" + section() + "\n";
    }
    return HttpServerResponse{200, out};
  });

  std::string address = runtime_.config.Diagnostics;
  std::pair<std::string, int> where{"127.0.0.1", 8090};
  Result<int> bound = Error("bad address " + address);
  if (address.rfind(':') == std::string::npos) {
    bound = server->listen(where.first, where.second);
  } else if (auto parsed = listenAddress(address)) {
    bound = server->listen(parsed->first, parsed->second);
  }
  if (!bound) {
    runtime_.log.error(fmt::format("error start ppof debug: {}", bound.message()));
    return;
  }
  // mu_ is still held from the start of the function, so the port and listener are set under the
  // same lock as listenerTried_.
  port_ = *bound;
  listener_ = std::move(server);
}

}  // namespace klv::logs
