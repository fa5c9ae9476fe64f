// The RPC dispatcher of a device and its service methods.
#include <fmt/format.h>

#include "device/device.hpp"
#include "device/handlers.hpp"
#include "device/params.hpp"
#include "platform/strings.hpp"

namespace klv::device {

// One line per method: the handler and whether this name is the klv.set. form.
const std::map<std::string, Method>& methodTable() {
  using namespace configMethods;
  using namespace fileMethods;
  using namespace linkMethods;
  using namespace providerMethods;
  using namespace storageMethods;
  using namespace targetMethods;
  // Built once, on the first call. Processing lowercases the method name before looking it up, so
  // a key here only matches if it is all lowercase. The flag becomes the handler's last argument:
  // a klv.set. name and its klv.apply. twin share one handler and differ only in this flag.
  static const std::map<std::string, Method> table = {
      {"klv.service.ping", {&serviceMethods::ping, false}},
      {"klv.get.equipmentlist", {&getEquipmentList, false}},
      {"klv.get.equipmenttypelist", {&getEquipmentsTypeList, false}},
      {"klv.get.providerlist", {&getProviderList, false}},
      {"klv.get.parameterlist", {&getParameterList, false}},
      {"klv.get.variablelist", {&getVariableList, false}},
      {"klv.get.paralarm", {&getParAlarm, false}},
      {"klv.get.parhooks", {&getParHooks, false}},
      {"klv.get.partransform", {&getParTransform, false}},
      {"klv.get.parsource", {&getParSource, false}},
      {"klv.get.parblock", {&getParBlock, false}},
      {"klv.set.equipment", {&setEquipment, false}},
      {"klv.set.eqdescription", {&setEqDescription, false}},
      {"klv.set.variables", {&setVariables, false}},
      {"klv.equipment.create", {&equipmentCreate, false}},
      {"klv.equipment.delete", {&equipmentDelete, false}},
      {"klv.set.parenable", {&setParEnable, true}},
      {"klv.apply.parenable", {&setParEnable, false}},
      {"klv.set.paralarm", {&setParAlarm, true}},
      {"klv.apply.paralarm", {&setParAlarm, false}},
      {"klv.set.parhooks", {&setParHooks, true}},
      {"klv.apply.parhooks", {&setParHooks, false}},
      {"klv.set.parblock", {&setParBlock, true}},
      {"klv.apply.parblock", {&setParBlock, false}},
      {"klv.set.parlist", {&setParList, true}},
      {"klv.apply.parlist", {&setParList, false}},
      {"klv.set.parstopalarm", {&setParStopAlarm, false}},
      {"klv.set.pardescription", {&setParDescription, false}},
      {"klv.set.parsource", {&setParSource, false}},
      {"klv.set.parmeasure", {&setParMeasure, false}},
      {"klv.set.partransform", {&setParTransform, false}},
      {"klv.get.partarget", {&getParTarget, false}},
      {"klv.set.partarget", {&setParTarget, true}},
      {"klv.apply.partarget", {&setParTarget, false}},
      {"klv.get.partarget.automation", {&getParAutomation, false}},
      {"klv.get.partarget.automation.logs", {&getParAutomationLogs, false}},
      {"klv.get.partarget.automation.meta", {&getParAutomationMeta, false}},
      {"klv.set.partarget.automation", {&setParAutomation, true}},
      {"klv.apply.partarget.automation", {&setParAutomation, false}},
      {"klv.set.link", {&setLink, false}},
      {"klv.service.reboot", {&DeviceReboot, false}},
      {"klv.device.detach", {&detach, false}},
      {"klv.service.publishnow", {&publishNow, false}},
      {"klv.service.modbus.read", {&serviceModbusRead, false}},
      {"klv.service.modbus.write", {&serviceModbusWrite, false}},
      {"klv.service.provider.request", {&providerRequest, false}},
      {"klv.service.provider.request.state", {&providerRequestState, false}},
      {"klv.service.provider.request.cancel", {&providerRequestCancel, false}},
      {"klv.disk.list", {&diskCatalogue, false}},
      {"klv.disk.upload", {&diskUpload, false}},
      {"klv.disk.download", {&diskDownload, false}},
      {"klv.disk.remove", {&diskDeleteFile, false}},
      {"klv.set.storagelist", {&storageList, false}},
      {"klv.db.inf.record", {&storageRecord, false}},
      {"klv.db.inf.record.group", {&storageRecordGroup, false}},
      {"klv.db.inf.record.shrink", {&storageShrinkRecord, false}},
      {"klv.db.inf.hour", {&storageHour, false}},
      {"klv.db.inf.hour.group", {&storageHourGroup, false}},
      {"klv.db.inf.bytes", {&storageGetDBBytes, false}},
      {"klv.db.inf.value", {&storageGetValue, false}},
      {"klv.db.inf.alarms", {&storageGetAlarms, false}},
      {"klv.db.inf.count.params", {&storageGetDBParamsCount, false}},
      {"klv.db.delete.record", {&storageDeleteRecord, false}},
      {"klv.db.delete.record.value", {&storageDeleteRecordValue, false}},
      {"klv.db.delete.shrink", {&storageShrinkValue, false}},
  };
  return table;
}

// Returns true when the decoder met no error. Otherwise it logs the error, puts it into the reply
// as a bad request, and returns false so the caller stops.
bool decoded(const HandlerContext& dev, const params::Decoder& d, response::Model& reply,
             bool getMethod) {
  auto st = d.status();
  if (st) return true;
  // A failed get is logged at error level; any other method's failure goes only to the debug log.
  if (getMethod) {
    dev.Log().error("error decoding param", {{"error", strings::clip(st.message())}});
  } else {
    dev.Log().debug("Failed to decode param", {{"error", strings::clip(st.message())}});
  }
  // The log line above is clipped, but the reply carries the decoder's full message.
  reply.setError(rpc::kBadRequest, st.message());
  return false;
}

// The checks run in order. A malformed exp reports the decoder's error first; an absent, null or
// undecoded exp gives "exp not found". Only then is exp compared with the current time.
Status Device::checkExp(const Json& params, int64_t nowMs, const Logger& log) {
  // Absent and null are told apart from a present value here, because the decoder's optional alone
  // may not show which case it was.
  const Json* exp = params.is_object() ? json::member(params, "exp") : nullptr;
  std::optional<int64_t> value;
  params::Decoder decoder(params);
  decoder.integer("exp", value);
  if (auto st = decoder.status(); !st) return Error(fmt::format("decode param ({})", st.message()));
  if (!exp || exp->is_null() || !value) return Error("exp not found");
  // The comparison is strict. With nowMs 1000, an exp of 1000 still passes and an exp of 999 is
  // expired.
  if (nowMs > *value) {
    log.warn("exp expired");
    return Error("exp expired");
  }
  return {};
}

// Steps run in a fixed order: decipher, debug log, expiry check, method lookup, then the handler.
// Any failing step sets a distinct error code and returns, so a request that fails to decipher is
// never checked for expiry or run.
void Device::Processing(request::Model& request, response::Model& reply) {
  // Each call reads the equipment map again. The code and key pairs are those of the equipment
  // present at that moment.
  auto keys = [this] {
    std::vector<request::EquipmentKey> keys;
    for (const auto& [index, e] : Equipments())
      keys.push_back(request::EquipmentKey{e->Code(), e->Key()});
    return keys;
  };
  std::string why;
  // When RequireEnciphered is on, Decrypt gets that rule from here, and why receives the detailed
  // reason for a failure.
  request::DecryptOptions options{runtime_.config.RequireEnciphered, &why};
  if (auto st = request::Decrypt(request, keys, options); !st) {
    // The reply names only the form that failed; why it failed is for the debug log.
    log_.debug("error decrypt params", {{"error", why}});
    reply.setError(rpc::kDecipher, st.message());
    return;
  }
  // The parameters as they arrived: deciphered values never reach the log.
  if (log_.enabled(LogLevel::debug))
    log_.debug(fmt::format("message method {} params {}", strings::clip(request.Method),
                           strings::clip(json::dump(request.ParamsRaw))));
  // The expiry is read from request.Params, the deciphered form, rather than ParamsRaw.
  if (auto st = checkExp(request.Params, runtime_.clock.nowMs(), log_); !st) {
    reply.setError(rpc::kExpiry, st.message());
    return;
  }
  // Method names are matched without regard to case. For example, "KLV.Service.Ping" finds
  // klv.service.ping, and the unknown-method error echoes the lowercased name.
  std::string method = strings::lower(request.Method);
  auto it = methodTable().find(method);
  if (it == methodTable().end()) {
    reply.setError(rpc::kUnknownMethod, "unknown method " + method);
    return;
  }
  // The handler receives this device as its HandlerContext, the deciphered params, the reply to
  // fill in, and the table's flag.
  it->second.handler(*this, request.Params, reply, it->second.save);
}

}  // namespace klv::device
