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
#include "device/params.hpp"
#include "model/equipment.hpp"
#include "model/file_router.hpp"
#include "model/runtime.hpp"
#include "platform/files.hpp"
#include "platform/task_group.hpp"
#include "rpc/messages.hpp"

namespace klv::device {

// Where a parameter method points: equipment code, parameter name and channel.
struct ParAddress {
  std::string code;
  std::string name;
  std::optional<int64_t> channel;
};

// One site identity and its directory: control channel, equipment, files.
class Device final : public equipment::Owner,
                     public ChannelOwner,
                     public std::enable_shared_from_this<Device> {
 public:
  using EquipmentMap = std::map<uint64_t, equipment::EquipmentPtr>;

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

  EquipmentMap Equipments() const;
  equipment::EquipmentPtr EquipmentById(uint64_t index) const;
  std::optional<types::Value> FindParamValue(uint64_t index, const std::string& name,
                                             int64_t channel) const;
  // Enters an equipment created at run time under its index.
  void AddEquipment(equipment::EquipmentPtr e);

  void LoadProvider();
  Status registerProvider(std::shared_ptr<ControlChannel> channel);
  void DeleteProvider();
  std::shared_ptr<providerInt> Channel() const;

  bool SaveEquipment(equipment::Equipment& e) override;
  void DeleteEquipments(uint64_t index);
  void Send(equipment::Equipment& e, bool force) override;

  Status Subscribe(const std::string& topic, MessageHandler handler);
  Status Unsubscribe(const std::string& topic);
  Status Publish(const std::string& topic, const std::string& payload, bool retained);

  // The RPC dispatcher: deciphers, checks the expiry, runs the method.
  void Processing(request::Model& request, response::Model& reply) override;
  static Status checkExp(const Json& params, int64_t nowMs, const Logger& log);

  // Joins the project the producer at `url` names.
  void LoadConfigOnLink(const std::string& url);

  const std::string& GlobalId() const override { return globalId_; }
  const Logger& Log() const override { return log_; }
  std::string ProjectID() const override;
  std::string Location() const;
  fileRouter::FileRouter& Files() override { return *files_; }
  model::Runtime& Runtime() const override { return runtime_; }
  const std::string& Directory() const { return directory_; }
  const std::string& Key() const { return key_; }
  bool Emergency() const { return runtime_.config.Emergency; }

 private:
  Device(model::Runtime& runtime, std::string globalId, std::string directory);
  void loadEquipments(const std::vector<files::Entry>& entries);
  void startLinkWatch();
  std::string readLink() const;
  void replaceChannel(std::shared_ptr<ControlChannel> channel);

  // RPC methods. `save` is true for the klv.set. form of methods that have two.
  using Method = void (Device::*)(const Json& params, response::Model& reply, bool save);
  static const std::map<std::string, std::pair<Method, bool>>& methods();
  void ping(const Json& params, response::Model& reply, bool save);
  void setLink(const Json& params, response::Model& reply, bool save);
  void DeviceReboot(const Json& params, response::Model& reply, bool save);
  void detach(const Json& params, response::Model& reply, bool save);
  void publishNow(const Json& params, response::Model& reply, bool save);

  // Equipment and parameter configuration.
  void getEquipmentList(const Json& params, response::Model& reply, bool save);
  void getEquipmentsTypeList(const Json& params, response::Model& reply, bool save);
  void getProviderList(const Json& params, response::Model& reply, bool save);
  void getParameterList(const Json& params, response::Model& reply, bool save);
  void getVariableList(const Json& params, response::Model& reply, bool save);
  void getParAlarm(const Json& params, response::Model& reply, bool save);
  void getParHooks(const Json& params, response::Model& reply, bool save);
  void getParTransform(const Json& params, response::Model& reply, bool save);
  void getParSource(const Json& params, response::Model& reply, bool save);
  void getParBlock(const Json& params, response::Model& reply, bool save);
  void setEquipment(const Json& params, response::Model& reply, bool save);
  void setEqDescription(const Json& params, response::Model& reply, bool save);
  void setVariables(const Json& params, response::Model& reply, bool save);
  void equipmentCreate(const Json& params, response::Model& reply, bool save);
  void equipmentDelete(const Json& params, response::Model& reply, bool save);
  void setParEnable(const Json& params, response::Model& reply, bool save);
  void setParAlarm(const Json& params, response::Model& reply, bool save);
  void setParHooks(const Json& params, response::Model& reply, bool save);
  void setParBlock(const Json& params, response::Model& reply, bool save);
  void setParList(const Json& params, response::Model& reply, bool save);
  void setParStopAlarm(const Json& params, response::Model& reply, bool save);
  void setParDescription(const Json& params, response::Model& reply, bool save);
  void setParSource(const Json& params, response::Model& reply, bool save);
  void setParMeasure(const Json& params, response::Model& reply, bool save);
  void setParTransform(const Json& params, response::Model& reply, bool save);

  // Provider service methods.
  void serviceModbusRead(const Json& params, response::Model& reply, bool save);
  void serviceModbusWrite(const Json& params, response::Model& reply, bool save);
  void providerRequest(const Json& params, response::Model& reply, bool save);
  void providerRequestState(const Json& params, response::Model& reply, bool save);
  void providerRequestCancel(const Json& params, response::Model& reply, bool save);
  // The raw register access of the equipment with this code (kept alive by `holder`).
  equipment::RegisterAccess* registerAccess(const std::string& code,
                                            equipment::EquipmentPtr& holder) const;
  std::optional<int64_t> providerIndex(const Json& params, response::Model& reply,
                                       std::string& code) const;

  // Files.
  void diskCatalogue(const Json& params, response::Model& reply, bool save);
  void diskUpload(const Json& params, response::Model& reply, bool save);
  void diskDownload(const Json& params, response::Model& reply, bool save);
  void diskDeleteFile(const Json& params, response::Model& reply, bool save);
  void publishTransfer(Json result, const char* failure);

  struct Found {
    equipment::EquipmentPtr equipment;
    parameter::ParameterPtr parameter;
  };
  std::optional<Found> findParameter(const ParAddress& a, bool firstEquipmentOnly = false) const;
  // Decoding and required-member checks of a parameter method; false when the reply says why.
  bool decoded(const params::Decoder& d, response::Model& reply, bool getMethod) const;
  bool addressed(const ParAddress& a, response::Model& reply) const;
  // The parameter a get method names; otherwise logs `logText` and answers "parameter not found".
  std::optional<Found> readable(const ParAddress& a, response::Model& reply,
                                const std::string& logText) const;
  // The parameter a set method may change: found, its file not changed from outside (when
  // `guardChange`), not virtual; otherwise the reply says why.
  std::optional<Found> changeable(const ParAddress& a, response::Model& reply,
                                  bool guardChange) const;
  Status transformFromRequest(const Json& body, transform::Record& out) const;

  model::Runtime& runtime_;
  const std::string globalId_;
  const std::string directory_;
  std::string key_;
  Logger log_;
  std::unique_ptr<fileRouter::FileRouter> files_;
  std::unique_ptr<TaskGroup> tasks_;
  Timer linkWatch_;
  std::mutex linkMu_;  // one link at a time
  std::string lastLink_;

  mutable std::shared_mutex mu_;
  EquipmentMap equipments_;

  mutable std::mutex channelMu_;
  std::shared_ptr<providerInt> channel_;
  // Configuration changes of this device are applied one after the other (exclusive); readers
  // of what they change without a lock of its own (the parameter's source) share it.
  mutable std::shared_mutex configMu_;
};

using DevicePtr = std::shared_ptr<Device>;

}  // namespace klv::device
