#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "bus/value.hpp"
#include "device/control_channel.hpp"
#include "device/handlers.hpp"
#include "device/params.hpp"
#include "model/equipment.hpp"
#include "model/file_router.hpp"
#include "model/runtime.hpp"
#include "platform/files.hpp"
#include "platform/task_group.hpp"
#include "rpc/messages.hpp"

namespace klv::device {

// One site identity and its directory: lifecycle, equipment, files and the control channel.
// Its RPC handlers live by theme elsewhere and reach it as a HandlerContext.
class Device final : public equipment::Owner,
                     public ChannelOwner,
                     public HandlerContext,
                     public std::enable_shared_from_this<Device> {
 public:
  using EquipmentMap = HandlerContext::EquipmentMap;

  // Computes the device key; nothing else.
  static std::shared_ptr<Device> New(model::Runtime& runtime, std::string globalId,
                                     std::string directory);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Loads and starts the device. Fails only when the directory cannot be read.
  Status Init();
  void Start();
  void Stop();
  void Destroy();

  EquipmentMap Equipments() const override;
  equipment::EquipmentPtr EquipmentById(uint64_t index) const override;
  std::optional<types::Value> FindParamValue(uint64_t index, const std::string& name,
                                             int64_t channel) const override;
  // Enters an equipment created at run time under its index.
  void AddEquipment(equipment::EquipmentPtr e) override;

  void LoadProvider();
  Status registerProvider(std::shared_ptr<ControlChannel> channel);
  void DeleteProvider();
  std::shared_ptr<providerInt> Channel() const override;

  bool SaveEquipment(equipment::Equipment& e) override;
  void DeleteEquipments(uint64_t index) override;
  void Send(equipment::Equipment& e, bool force) override;

  mqtt::Subscription Subscribe(const std::string& topic, MessageHandler handler) override;
  Status Unsubscribe(const std::string& topic, uint64_t id) override;
  Status Publish(const std::string& topic, const std::string& payload, bool retained) override;

  // The RPC dispatcher: deciphers, checks the expiry, runs the method.
  void Processing(request::Model& request, response::Model& reply) override;
  static Status checkExp(const Json& params, int64_t nowMs, const Logger& log);

  void LoadConfigOnLink(const std::string& url) override;
  void RequestLink(const std::string& url, std::chrono::milliseconds delay) override;
  void DropChannel() override;
  void ScheduleReboot(std::chrono::milliseconds delay, bool hardReset) override;

  const std::string& GlobalId() const override { return globalId_; }
  const Logger& Log() const override { return log_; }
  std::string ProjectID() const override;
  std::string Location() const override;
  fileRouter::FileRouter& Files() override { return *files_; }
  model::Runtime& Runtime() const override { return runtime_; }
  const std::string& Directory() const override { return directory_; }
  equipment::Owner& EquipmentOwner() override { return *this; }
  std::shared_mutex& ConfigLock() const override { return configMu_; }
  TaskGroup& Tasks() override { return *tasks_; }
  BoundedLane& Transfers() override { return *transfers_; }
  const std::string& Key() const { return key_; }
  bool Emergency() const { return runtime_.config.Emergency; }

 private:
  Device(model::Runtime& runtime, std::string globalId, std::string directory);
  void loadEquipments(const files::Dir& dir, const std::vector<files::Entry>& entries);
  void startLinkWatch();
  std::string readLink() const;
  // Runs `url` as a link in a task unless one runs, whose next link it then becomes.
  void startLink(const std::string& url);
  // Runs links until none is waiting; the caller has claimed linkRunning_.
  void runLinks(std::string url);
  void linkOnce(const std::string& url);
  // After a link: once the new channel is connected, restarts the equipment and answers the
  // producer.
  void announceLink(std::shared_ptr<providerInt> channel, std::string url, std::string src,
                    std::string projectId);
  // Cancels the device's timers (reboot, link delay and announcement, link watch).
  void cancelTimers();
  // Says when RequireEnciphered is on but the channel's key protects nothing.
  void warnWithoutKey(const ControlChannel& channel) const;
  void replaceChannel(std::shared_ptr<ControlChannel> channel);
  // Publishes the changed (or, forced, all) values of an equipment now.
  void publish(equipment::Equipment& e, bool force);
  void publishRounds(equipment::Equipment& e, equipment::EquipmentPtr held);
  // The device's state, its equipment, alarms and request queue, read at scrape time.
  void collectMetrics(metrics::Sink& sink) const;

  model::Runtime& runtime_;
  const std::string globalId_;
  const std::string directory_;
  std::string key_;
  Logger log_;
  std::unique_ptr<fileRouter::FileRouter> files_;
  std::unique_ptr<TaskGroup> tasks_;
  std::unique_ptr<BoundedLane> transfers_;
  Timer linkWatch_;
  TimerSlot reboot_;
  TimerSlot linkDelay_;
  TimerSlot linkAnnounce_;
  // One link at a time: the one running, and the latest asked for meanwhile. Held for these
  // fields only, never across a link.
  std::mutex linkMu_;
  bool linkRunning_ = false;
  std::optional<std::string> nextLink_;
  std::string lastLink_;

  mutable std::shared_mutex mu_;
  EquipmentMap equipments_;

  mutable std::mutex channelMu_;
  std::shared_ptr<providerInt> channel_;
  // Configuration changes of this device are applied one after the other (exclusive); readers
  // of what they change without a lock of its own (the parameter's source) share it.
  mutable std::shared_mutex configMu_;

  enum class State { loaded, started, stopped };
  std::atomic<State> state_{State::loaded};
  metrics::Counter* valuesPublished_ = nullptr;
  // Last, so that it goes first: a scrape that reads this device is waited for.
  metrics::Registry::Collection metrics_;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace klv::device
