/*
 * Builds the process-wide Runtime from its Options and fills each missing option with a default:
 * the system clock, a fresh log core, an empty registry, the machine id read from disk, the
 * resolved executable path and an immediate std::_Exit. Members are initialized in declaration
 * order, so later ones such as the field pool, the bus and the self-update read the already-built
 * config, clock, timers and executable. The constructor also registers a metrics collection that
 * reads queue and connection counts at scrape time.
 */
#include "model/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "model/manager.hpp"
#include "platform/files.hpp"
#include "platform/strings.hpp"

namespace klv::model {

namespace {
// Used when a runtime is built without a registry; as a function-local static it outlives every
// Runtime that refers to it.
const manager::Registry& emptyRegistry() {
  static const manager::Registry registry{{}};
  return registry;
}
// A third for each lane of the field pool: six per processor unless the setting says otherwise.
size_t fieldThreads(const config::Config& c) {
  // A FieldThreads of 0 means the default; hardware_concurrency may report 0, hence the floor of
  // one processor, so 4 processors give 24 threads in all.
  size_t total =
      c.FieldThreads ? c.FieldThreads : 6 * std::max(1u, std::thread::hardware_concurrency());
  // Integer division with a floor of one, so a setting below kLanes still gives each lane a
  // thread.
  return std::max<size_t>(1, total / BlockingPool::kLanes);
}

HttpLimits httpLimits(const config::Config& c) {
  HttpLimits limits;
  // Each zero setting leaves the HttpLimits default in place for that limit.
  if (c.HttpTimeout) limits.total = std::chrono::seconds(c.HttpTimeout);
  if (c.HttpLowSpeedLimit) limits.lowSpeedBytes = static_cast<int64_t>(c.HttpLowSpeedLimit);
  if (c.HttpLowSpeedTime) limits.lowSpeedTime = std::chrono::seconds(c.HttpLowSpeedTime);
  return limits;
}

std::string runningExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link can't be read, the link path itself is returned.
  return ec ? std::string("/proc/self/exe") : path.string();
}

}  // namespace

// The initializers read `config`, `executable` and `exitNow` from the members, not from `options`,
// because those option fields have already been moved from; ownClock_ is declared before clock, so
// the reference binds to a clock that exists.
Runtime::Runtime(Options options)
    : config(std::move(options.config)),
      hash(std::move(options.hash)),
      ownClock_(options.clock ? nullptr : std::make_unique<SystemClock>()),
      clock(options.clock ? *options.clock : *ownClock_),
      log(options.logCore ? options.logCore : std::make_shared<LogCore>()),
      executor(options.executor),
      timers(clock, executor),
      trimmer(timers),
      fieldIo(fieldThreads(config)),
      http(httpLimits(config)),
      bus(executor, log.with("subsystem", "provider"), config.Threads, options.busCapacity,
          options.busShards),
      responses(executor, timers, clock, log),
      mqtt(executor, timers, log.with("subsystem", "mqtt")),
      registry(options.registry ? *options.registry : emptyRegistry()),
      machineId(options.machineId ? std::move(options.machineId) : readMachineId),
      executable(options.executable.empty() ? runningExecutable() : std::move(options.executable)),
      exitNow(options.exitNow ? std::move(options.exitNow) : [](int code) { std::_Exit(code); }),
      memoryFiles(std::move(options.memoryFiles)),
      selfUpdate(timers, log, executable, exitNow, config.UpdateUrl) {
  // The lambda captures this and runs at each scrape; ownMetrics_ is declared last, so it is
  // destroyed first and no scrape reads a member already gone.
  ownMetrics_ = metrics.collect([this](metrics::Sink& sink) {
    sink.gauge("klv_value_queue_depth", "Values waiting on the value queue.", {},
               static_cast<double>(bus.queueDepth()));
    sink.gauge("klv_bus_deliveries_pending", "Deliveries of values not yet handed to subscribers.",
               {}, static_cast<double>(bus.deliveriesPending()));
    sink.counter("klv_bus_values_delivered_total", "Values the bus delivered to subscribers.", {},
                 static_cast<double>(bus.delivered()));
    sink.gauge("klv_response_queue_depth", "Replies of peers waiting on the response queue.", {},
               static_cast<double>(responses.depth()));
    for (const auto& b : mqtt.brokers()) {
      sink.gauge("klv_mqtt_connections_up", "MQTT connections up, per broker.",
                 {{"broker", b.broker}}, static_cast<double>(b.up));
      sink.counter("klv_mqtt_reconnects_total", "MQTT connections made again, per broker.",
                   {{"broker", b.broker}}, static_cast<double>(b.reconnects));
    }
    metrics::processSamples(sink);
  });
}

Runtime::~Runtime() = default;

void Runtime::mirrorSave(const std::string& path, std::string data, const Logger& log,
                         std::string failure) const {
  // Without a mirror, or outside remote mode, the write is dropped without a log entry.
  if (mirror && !config.Remote.empty())
    mirror->Save(path, std::move(data), log, std::move(failure));
}

void Runtime::mirrorDelete(const std::string& path, const Logger& log, std::string failure) const {
  if (mirror && !config.Remote.empty()) mirror->Delete(path, log, std::move(failure));
}

Result<std::string> readMachineId() {
  std::string lastError;
  // The paths are tried in order and the first with non-empty trimmed content wins; the error
  // reports only the last failure.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = files::read(path);
    if (!text) {
      lastError = text.message();
      continue;
    }
    std::string id(strings::trim(*text));
    if (!id.empty()) return id;
    lastError = std::string(path) + ": empty";
  }
  return Error("machine id: " + lastError);
}

}  // namespace klv::model
