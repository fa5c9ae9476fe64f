#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "bus/provider_bus.hpp"
#include "model/self_update.hpp"
#include "model/service_config.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/cgroup.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/executor.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/metrics.hpp"
#include "platform/mqtt.hpp"
#include "platform/result.hpp"
#include "platform/timer_service.hpp"
#include "rpc/response_queue.hpp"

namespace klv::manager {
class Registry;
}

namespace klv::model {

// Mirrors writes under the configuration directory to the remote store. Both calls return at
// once; the work happens in the background and failures are only logged.
class ConfigMirror {
 public:
  virtual ~ConfigMirror() = default;
  // A failure is logged on `log` as `failure` with the field `error`.
  virtual void Save(const std::string& path, std::string data, Logger log, std::string failure) = 0;
  virtual void Delete(const std::string& path, Logger log, std::string failure) = 0;
};

// Everything that is process-wide lives here, built once by main (tests build their own) and
// passed down by reference.
class Runtime {
 public:
  struct Options {
    config::Config config;
    std::string hash;
    // Defaults to the system clock.
    Clock* clock = nullptr;
    // Defaults to a fresh core logging to standard error.
    std::shared_ptr<LogCore> logCore;
    Executor::Options executor;
    // The stable identity of this machine; defaults to /etc/machine-id, then
    // /var/lib/dbus/machine-id.
    std::function<Result<std::string>()> machineId;
    const manager::Registry* registry = nullptr;
    // Shards of the bus's subscription table; tests force one to make every stream meet.
    size_t busShards = bus::ClientsType::kDefaultShards;
    // Room on the value queue; tests make it small to meet a full queue.
    size_t busCapacity = bus::ProviderBus::kQueueCapacity;
    // The running executable, which a self-update replaces; defaults to /proc/self/exe resolved.
    std::string executable;
    // Ends the process at once, without the shutdown procedure; defaults to std::_Exit.
    std::function<void(int)> exitNow;
    // The control group's memory files that long queries watch.
    cgroup::Files memoryFiles;
  };

  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Read by every component; changed only before devices exist (flags, and Directory in remote
  // mode).
  config::Config config;
  const std::string hash;

 private:
  std::unique_ptr<Clock> ownClock_;

 public:
  Clock& clock;
  Logger log;
  // The process's metrics; owners register what they count and collect, and unregister in their
  // Stop or Destroy.
  metrics::Registry metrics;
  Executor executor;
  TimerService timers;
  // Returns what bursts of large requests freed.
  MemoryTrimmer trimmer;
  // Blocking field I/O (Modbus exchanges), on a bounded set of threads of its own.
  BlockingPool fieldIo;
  HttpClient http;
  bus::ProviderBus bus;
  // Replies to the requests devices send to peers.
  respQuery::Queue responses;
  // Ids of the requests devices send to peers; the first is 1.
  std::atomic<int64_t> peerRequestIds{0};
  // The network thread of every MQTT connection.
  mqtt::Loop mqtt;
  // Globalids of devices to rebuild.
  Rendezvous<std::string> reboot;
  const manager::Registry& registry;
  std::function<Result<std::string>()> machineId;
  // Set in remote mode.
  ConfigMirror* mirror = nullptr;
  // Switches debug logging (and the diagnostics listener); set by the log service.
  std::function<void(bool)> debugSwitch;
  const std::string executable;
  // Ends the process at once with the given exit code (after a self-update).
  const std::function<void(int)> exitNow;
  const cgroup::Files memoryFiles;
  // The replacement of the executable by a release of the update server, one per process.
  SelfUpdate selfUpdate;
  // Ends the process through the shutdown procedure with the given exit code.
  std::function<void(int)> requestExit;

  // Mirrors a write when remote mode is on.
  void mirrorSave(const std::string& path, std::string data, const Logger& log,
                  std::string failure) const;
  void mirrorDelete(const std::string& path, const Logger& log, std::string failure) const;

 private:
  // Queues, connections and the process itself, read at scrape time; goes first at destruction.
  metrics::Registry::Collection ownMetrics_;
};

Result<std::string> readMachineId();

}  // namespace klv::model
