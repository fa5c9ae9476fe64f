#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "device/control_channel.hpp"
#include "device/params.hpp"
#include "model/equipment.hpp"
#include "model/file_router.hpp"
#include "model/runtime.hpp"
#include "platform/task_group.hpp"
#include "rpc/messages.hpp"

namespace klv::device {

// What an RPC handler reaches of its device: identity and logger, equipment and the
// configuration lock, files and background tasks, and the few link operations of the control
// channel. Handlers live by theme next to the dispatcher (configuration, files, link and
// service, provider service) and are listed in one method table.
class HandlerContext {
 public:
  using EquipmentMap = std::map<uint64_t, equipment::EquipmentPtr>;

  virtual ~HandlerContext() = default;

  virtual const std::string& GlobalId() const = 0;
  virtual const Logger& Log() const = 0;
  virtual model::Runtime& Runtime() const = 0;
  virtual const std::string& Directory() const = 0;

  virtual EquipmentMap Equipments() const = 0;
  virtual equipment::EquipmentPtr EquipmentById(uint64_t index) const = 0;
  virtual bool SaveEquipment(equipment::Equipment& e) = 0;
  // Enters an equipment created at run time (initialised against `EquipmentOwner`).
  virtual void AddEquipment(equipment::EquipmentPtr e) = 0;
  virtual void DeleteEquipments(uint64_t index) = 0;
  virtual equipment::Owner& EquipmentOwner() = 0;
  // Publishes an equipment's values (all of them when forced).
  virtual void Send(equipment::Equipment& e, bool force) = 0;
  // Configuration changes are applied one after the other (exclusive); readers of what they
  // change without a lock of its own (a parameter's source) share it.
  virtual std::shared_mutex& ConfigLock() const = 0;

  virtual fileRouter::FileRouter& Files() = 0;
  // Background work of the device, stopped with it.
  virtual TaskGroup& Tasks() = 0;
  // The device's file transfers: a few at a time, a bounded number waiting (BoundedLane), so
  // however many are asked for, they wait in the device's own queue, not on shared threads.
  virtual BoundedLane& Transfers() = 0;
  // Restarts the device (or, with `hardReset`, the service) once `delay` has passed, in place of
  // a restart still pending; a stop of the device cancels it.
  virtual void ScheduleReboot(std::chrono::milliseconds delay, bool hardReset) = 0;
  virtual std::shared_ptr<providerInt> Channel() const = 0;
  // Publishes on "/" + location + topic through the control channel (nothing without one).
  virtual Status Publish(const std::string& topic, const std::string& payload, bool retained) = 0;
  // Joins the project the producer at `url` names, now, on this thread; while another link runs
  // it only becomes the next one (the latest asked for wins).
  virtual void LoadConfigOnLink(const std::string& url) = 0;
  // The same once `delay` has passed, in place of a link still waiting for its delay.
  virtual void RequestLink(const std::string& url, std::chrono::milliseconds delay) = 0;
  // Stops, destroys and forgets the control channel, and removes provider.json.
  virtual void DropChannel() = 0;
};

// One RPC method: `save` is true for the klv.set. form of methods that have two.
using Handler = void (*)(HandlerContext& dev, const Json& params, response::Model& reply,
                         bool save);
struct Method {
  Handler handler;
  bool save;
};
// Every method the devices answer, by lower-case name.
const std::map<std::string, Method>& methodTable();

// Decoding of a method's parameters; false when the reply says why (get methods log the failure
// at error level, the others at debug level).
bool decoded(const HandlerContext& dev, const params::Decoder& d, response::Model& reply,
             bool getMethod);

namespace serviceMethods {
void ping(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
}  // namespace serviceMethods

namespace linkMethods {
void setLink(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void DeviceReboot(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void detach(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void publishNow(HandlerContext& dev, const Json& params, response::Model& reply, bool save);

// The longest a reboot may be put off: thirty days.
inline constexpr int64_t kMaxRebootDelaySeconds = 30 * 24 * 3600;
// The wait of a reboot asked for with `delay` seconds: at least one second, at most the above.
Result<std::chrono::milliseconds> rebootDelay(int64_t seconds);
}  // namespace linkMethods

namespace configMethods {
void getEquipmentList(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getEquipmentsTypeList(HandlerContext& dev, const Json& params, response::Model& reply,
                           bool save);
void getProviderList(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParameterList(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getVariableList(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParAlarm(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParHooks(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParTransform(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParSource(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParBlock(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setEquipment(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setEqDescription(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setVariables(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void equipmentCreate(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void equipmentDelete(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParEnable(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParAlarm(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParHooks(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParBlock(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParList(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParStopAlarm(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParDescription(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParSource(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParMeasure(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParTransform(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
}  // namespace configMethods

namespace providerMethods {
void serviceModbusRead(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void serviceModbusWrite(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void providerRequest(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void providerRequestState(HandlerContext& dev, const Json& params, response::Model& reply,
                          bool save);
void providerRequestCancel(HandlerContext& dev, const Json& params, response::Model& reply,
                           bool save);
}  // namespace providerMethods

namespace targetMethods {
void getParTarget(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void setParTarget(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParAutomation(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void getParAutomationLogs(HandlerContext& dev, const Json& params, response::Model& reply,
                          bool save);
void getParAutomationMeta(HandlerContext& dev, const Json& params, response::Model& reply,
                          bool save);
void setParAutomation(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
}  // namespace targetMethods

namespace fileMethods {
void diskCatalogue(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void diskUpload(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void diskDownload(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void diskDeleteFile(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
}  // namespace fileMethods

namespace storageMethods {
void storageList(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageRecord(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageRecordGroup(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageShrinkRecord(HandlerContext& dev, const Json& params, response::Model& reply,
                         bool save);
void storageHour(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageHourGroup(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageGetDBBytes(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageGetValue(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageGetAlarms(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
void storageGetDBParamsCount(HandlerContext& dev, const Json& params, response::Model& reply,
                             bool save);
void storageDeleteRecord(HandlerContext& dev, const Json& params, response::Model& reply,
                         bool save);
void storageDeleteRecordValue(HandlerContext& dev, const Json& params, response::Model& reply,
                              bool save);
void storageShrinkValue(HandlerContext& dev, const Json& params, response::Model& reply, bool save);
}  // namespace storageMethods

}  // namespace klv::device
