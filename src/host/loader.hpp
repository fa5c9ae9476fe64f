#pragma once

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

// Turns the configuration directory into running devices, rebuilds a device on request and
// stops them all at the end.
class Loader {
 public:
  // `store` is used in remote mode only.
  Loader(model::Runtime& runtime, const consulAPI::Client* store);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Serves the restart queue until the loader is destroyed.
  void startRestartTask();
  // Loads and starts every device. A failure has been logged at fatal level: the caller ends the
  // process.
  Status Start();
  // Stops and destroys every device in parallel; removes the temporary directory.
  void Stop();

  std::vector<std::string> globalIds() const;
  device::DevicePtr device(const std::string& globalId) const;
  const std::string& temporaryDirectory() const { return tempDir_; }

 private:
  Status copyRemote(const Logger& log);
  void restart(const std::string& globalId);
  static void stopAll(const std::map<std::string, device::DevicePtr>& devices);

  model::Runtime& runtime_;
  const consulAPI::Client* store_;
  mutable std::mutex mu_;
  std::map<std::string, device::DevicePtr> devices_;
  std::string tempDir_;
  TaskGroup restartTask_;
};

}  // namespace klv::loader
