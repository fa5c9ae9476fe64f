#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model/runtime.hpp"
#include "platform/http_server.hpp"
#include "platform/liveness.hpp"
#include "platform/log_file.hpp"

namespace klv::logs {

// The process's log outputs, the debug switch and the diagnostics listener it opens.
class Service {
 public:
  explicit Service(model::Runtime& runtime);
  ~Service();

  // Opens the rotating log file in the working directory (when the configuration wants one)
  // and writes every record to it and to standard output.
  void Start();
  void Stop();
  // Debug level on or off; on also opens the diagnostics listener (once).
  void Debug(bool on);
  // Opens the read-only metrics listener at the `Metrics` address (none when it is empty). A
  // listener that cannot be opened is logged; the service goes on without it.
  void StartMetrics();

  // Adds a section to the diagnostics pages (threads, tasks, queues, memory).
  void addDiagnostics(std::string name, std::function<std::string()> section);
  // The probe of the loops that /healthz reports; it outlives the listener.
  void setLiveness(const Liveness& liveness);
  // Why the service is not ready, or empty when it is (the loader's answer); until it is set the
  // service counts as starting.
  void setReadiness(std::function<std::string()> notReady);
  // The read-only observation routes of a listener: /metrics (the Prometheus text), /healthz (200
  // while the executor, the timer service and the network loop turn) and /readyz (200 once every
  // device has started and its control channel is connected); otherwise 503. Each answers one line:
  // "ok" or the reason. The routes use this service: the listener must be stopped before the
  // service goes.
  void addObservationRoutes(HttpServer& server);
  // The bound port of the diagnostics listener, 0 when it is not up.
  int diagnosticsPort() const;
  // The bound port of the metrics listener, 0 when it is not up.
  int metricsPort() const;

 private:
  void startDiagnostics();
  std::string renderDiagnostics(const std::string& which) const;

  model::Runtime& runtime_;
  std::shared_ptr<RotatingGzipFileSink> file_;
  std::mutex mu_;
  bool listenerTried_ = false;
  int port_ = 0;
  std::unique_ptr<HttpServer> listener_;
  int metricsPort_ = 0;
  std::unique_ptr<HttpServer> metricsListener_;
  mutable std::mutex sectionsMu_;
  std::map<std::string, std::function<std::string()>> sections_;
  std::function<std::string()> notReady_;  // under sectionsMu_
  const Liveness* liveness_ = nullptr;     // under sectionsMu_
};

}  // namespace klv::logs
