#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "host/consul.hpp"
#include "model/runtime.hpp"
#include "platform/task_group.hpp"

namespace klv::loader {

// The file that marks a temporary directory as a copy of the store this service made; only such
// directories are ever removed by a later start.
inline constexpr std::string_view kCopyMarker = ".klvmanager-copy";

// Turns the configuration directory into running devices, rebuilds a device on request and
// stops them all at the end.
class Loader {
 public:
  // `store` and `mirror` are used in remote mode only.
  Loader(model::Runtime& runtime, const consulAPI::Client* store,
         consulAPI::Mirror* mirror = nullptr);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Serves the restart queue until the loader is destroyed.
  void startRestartTask();
  // Loads and starts every device. A failure has been logged at fatal level: the caller ends the
  // process.
  Status Start();
  // Stops and destroys every device in parallel. In remote mode it then gives the mirror
  // `Consul.ShutdownWait` seconds to send what waits, and removes the temporary directory, unless
  // the store did not take every change: then the copy is kept (and no later start removes it)
  // and its path is logged.
  void Stop();

  // Why the service is not ready, or empty when every device has started and its control channel
  // is connected. Never waits for a device that is being loaded or rebuilt.
  std::string notReady() const;

  std::vector<std::string> globalIds() const;
  device::DevicePtr device(const std::string& globalId) const;
  const std::string& temporaryDirectory() const { return tempDir_; }

 private:
  Status copyRemote(const Logger& log);
  void restart(const std::string& globalId);
  static void stopAll(const std::map<std::string, device::DevicePtr>& devices);
  void removeCopy();

  model::Runtime& runtime_;
  const consulAPI::Client* store_;
  consulAPI::Mirror* mirror_;
  enum class Phase { loading, running, stopping };
  std::atomic<Phase> phase_{Phase::loading};
  mutable std::mutex mu_;
  std::map<std::string, device::DevicePtr> devices_;
  std::string tempDir_;
  TaskGroup restartTask_;
};

}  // namespace klv::loader
