// The RPC dispatcher of a device and its service methods.
#include <fmt/format.h>

#include "device/device.hpp"
#include "device/params.hpp"
#include "platform/strings.hpp"

namespace klv::device {

// One line per method: the handler and whether this name is the klv.set. form.
const std::map<std::string, std::pair<Device::Method, bool>>& Device::methods() {
  static const std::map<std::string, std::pair<Method, bool>> table = {
      {"klv.service.ping", {&Device::ping, false}},
      {"klv.get.equipmentlist", {&Device::getEquipmentList, false}},
      {"klv.get.equipmenttypelist", {&Device::getEquipmentsTypeList, false}},
      {"klv.get.providerlist", {&Device::getProviderList, false}},
      {"klv.get.parameterlist", {&Device::getParameterList, false}},
      {"klv.get.variablelist", {&Device::getVariableList, false}},
      {"klv.get.paralarm", {&Device::getParAlarm, false}},
      {"klv.get.parhooks", {&Device::getParHooks, false}},
      {"klv.get.partransform", {&Device::getParTransform, false}},
      {"klv.get.parsource", {&Device::getParSource, false}},
      {"klv.get.parblock", {&Device::getParBlock, false}},
      {"klv.set.equipment", {&Device::setEquipment, false}},
      {"klv.set.eqdescription", {&Device::setEqDescription, false}},
      {"klv.set.variables", {&Device::setVariables, false}},
      {"klv.equipment.create", {&Device::equipmentCreate, false}},
      {"klv.equipment.delete", {&Device::equipmentDelete, false}},
      {"klv.set.parenable", {&Device::setParEnable, true}},
      {"klv.apply.parenable", {&Device::setParEnable, false}},
      {"klv.set.paralarm", {&Device::setParAlarm, true}},
      {"klv.apply.paralarm", {&Device::setParAlarm, false}},
      {"klv.set.parhooks", {&Device::setParHooks, true}},
      {"klv.apply.parhooks", {&Device::setParHooks, false}},
      {"klv.set.parblock", {&Device::setParBlock, true}},
      {"klv.apply.parblock", {&Device::setParBlock, false}},
      {"klv.set.parlist", {&Device::setParList, true}},
      {"klv.apply.parlist", {&Device::setParList, false}},
      {"klv.set.parstopalarm", {&Device::setParStopAlarm, false}},
      {"klv.set.pardescription", {&Device::setParDescription, false}},
      {"klv.set.parsource", {&Device::setParSource, false}},
      {"klv.set.parmeasure", {&Device::setParMeasure, false}},
      {"klv.set.partransform", {&Device::setParTransform, false}},
      {"klv.set.link", {&Device::setLink, false}},
      {"klv.service.reboot", {&Device::DeviceReboot, false}},
      {"klv.device.detach", {&Device::detach, false}},
      {"klv.service.publishnow", {&Device::publishNow, false}},
      {"klv.service.modbus.read", {&Device::serviceModbusRead, false}},
      {"klv.service.modbus.write", {&Device::serviceModbusWrite, false}},
      {"klv.service.provider.request", {&Device::providerRequest, false}},
      {"klv.service.provider.request.state", {&Device::providerRequestState, false}},
      {"klv.service.provider.request.cancel", {&Device::providerRequestCancel, false}},
      {"klv.disk.list", {&Device::diskCatalogue, false}},
      {"klv.disk.upload", {&Device::diskUpload, false}},
      {"klv.disk.download", {&Device::diskDownload, false}},
      {"klv.disk.remove", {&Device::diskDeleteFile, false}},
  };
  return table;
}

Status Device::checkExp(const Json& params, int64_t nowMs, const Logger& log) {
  const Json* exp = params.is_object() ? json::member(params, "exp") : nullptr;
  std::optional<int64_t> value;
  params::Decoder decoder(params);
  decoder.integer("exp", value);
  if (auto st = decoder.status(); !st) return Error(fmt::format("decode param ({})", st.message()));
  if (!exp || exp->is_null() || !value) return Error("exp not found");
  if (nowMs > *value) {
    log.warn("exp expired");
    return Error("exp expired");
  }
  return {};
}

void Device::Processing(request::Model& request, response::Model& reply) {
  auto keys = [this] {
    std::vector<request::EquipmentKey> keys;
    for (const auto& [index, e] : Equipments())
      keys.push_back(request::EquipmentKey{e->Code(), e->Key()});
    return keys;
  };
  if (auto st = request::Decrypt(request, keys); !st) {
    reply.setError(rpc::kDecipher, st.message());
    return;
  }
  // The parameters as they arrived: deciphered values never reach the log.
  if (log_.enabled(LogLevel::debug))
    log_.debug(fmt::format("message method {} params {}", strings::clip(request.Method),
                           strings::clip(json::dump(request.ParamsRaw))));
  if (auto st = checkExp(request.Params, runtime_.clock.nowMs(), log_); !st) {
    reply.setError(rpc::kExpiry, st.message());
    return;
  }
  std::string method = strings::lower(request.Method);
  auto it = methods().find(method);
  if (it == methods().end()) {
    reply.setError(rpc::kUnknownMethod, "unknown method " + method);
    return;
  }
  (this->*(it->second.first))(request.Params, reply, it->second.second);
}

void Device::ping(const Json&, response::Model& reply, bool) {
  Json result = Json::object();
  result["Ping"] = "pong";
  Json storage = Json::array();
  for (const auto& [index, e] : Equipments()) {
    if (e->Algorithm() == "storage") storage.push_back(e->Index());
  }
  if (!storage.empty()) result["storage_indexes"] = std::move(storage);
  result["exp"] = runtime_.clock.nowMs() / 1000 + 10;  // seconds, unlike every other exp
  reply.Result = std::move(result);
}

}  // namespace klv::device
