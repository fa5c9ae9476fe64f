// Provider service methods: raw Modbus register access and on-demand reads through the bus.
#include <fmt/format.h>

#include <set>

#include "bus/subscriber.hpp"
#include "device/handlers.hpp"
#include "platform/crypto.hpp"

namespace klv::device::providerMethods {

namespace {

// Sets the expiry to one minute (60'000 ms) after nowMs.
Json withExp(Json j, int64_t nowMs) {
  j["exp"] = nowMs + 60'000;
  return j;
}

// The raw register access of the equipment with this code (kept alive by `holder`).
equipment::RegisterAccess* registerAccess(const HandlerContext& dev, const std::string& code,
                                          equipment::EquipmentPtr& holder) {
  // An empty code matches nothing, so the caller answers "equipment not found".
  if (code.empty()) return nullptr;
  for (const auto& [index, e] : dev.Equipments()) {
    if (e->Code() != code) continue;
    // The first equipment with the code whose action offers register access wins; an equipment
    // with the code but another action is skipped, and the search goes on.
    if (auto* access = dynamic_cast<equipment::RegisterAccess*>(e->Action())) {
      // The shared pointer goes into the caller's holder, so the returned raw pointer stays valid
      // while the request uses it.
      holder = e;
      return access;
    }
  }
  return nullptr;
}

// The equipment index a state or cancel request names: `index` wins over `code`.
std::optional<int64_t> providerIndex(const HandlerContext& dev, const Json& params,
                                     response::Model& reply, std::string& code) {
  std::optional<int64_t> index;
  params::Decoder d(params);
  d.text("code", code).integer("index", index);
  if (!decoded(dev, d, reply, false)) return std::nullopt;
  // A given index is returned as it is, even one that no equipment has; the code is resolved only
  // when index is absent.
  if (index) return index;
  if (code.empty()) {
    reply.setError(rpc::kBadRequest, "the 'code' and 'index' field is empty");
    return std::nullopt;
  }
  for (const auto& [i, e] : dev.Equipments()) {
    if (e->Code() == code) return e->Index();
  }
  reply.setError(rpc::kBadRequest, fmt::format("equpiment {} not found", code));
  return std::nullopt;
}

}  // namespace

void serviceModbusRead(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  uint64_t bus = 0, addr = 0, len = 0;
  std::string type, code;
  params::Decoder d(params);
  // bounded refuses a bus above 255 and an addr or len above 65535, so the narrowing casts below
  // never truncate.
  d.bounded("bus", bus, 0xff, "uint8").bounded("addr", addr, 0xffff, "uint16").text("type", type);
  d.bounded("len", len, 0xffff, "uint16").text("equipment_code", code);
  if (!decoded(dev, d, reply, false)) return;
  equipment::EquipmentPtr holder;
  auto* access = registerAccess(dev, code, holder);
  if (!access) return reply.setError(rpc::kBadRequest, "equipment not found");
  auto bytes = access->ReadRegisters(dev.Tasks().token(), type, static_cast<uint8_t>(bus),
                                     static_cast<uint16_t>(addr), static_cast<uint16_t>(len));
  // A failed read is answered as a bad request with the read's own message.
  if (!bytes) return reply.setError(rpc::kBadRequest, bytes.message());
  Json result = Json::object();
  result["addr"] = addr;
  result["type"] = type;
  // The register bytes travel base64-encoded, and addr and type repeat what the request gave.
  result["data"] = crypto::base64Encode(*bytes);
  reply.Result = withExp(std::move(result), dev.Runtime().clock.nowMs());
  // The dump is built only when debug logging is on.
  if (dev.Log().enabled(LogLevel::debug))
    dev.Log().debug(fmt::format("ModbusResult: {}", json::dump(reply.Result)));
}

void serviceModbusWrite(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  uint64_t bus = 0, addr = 0;
  std::string type, code, data;
  params::Decoder d(params);
  d.bounded("bus", bus, 0xff, "uint8").bounded("addr", addr, 0xffff, "uint16").text("type", type);
  d.text("data", data).text("equipment_code", code);
  if (!decoded(dev, d, reply, false)) return;
  size_t badByte = 0;
  // badByte receives the offset of the first invalid input byte, which the error reports.
  auto bytes = crypto::base64Decode(data, &badByte);
  if (!bytes) {
    std::string error = fmt::format("illegal base64 data at input byte {}", badByte);
    dev.Log().debug("Failed to decode param", {{"error", error}});
    return reply.setError(rpc::kBadRequest, error);
  }
  if (dev.Log().enabled(LogLevel::debug)) {
    std::string list;
    // The bytes are logged as space-separated decimals, e.g. [1 2 255].
    for (unsigned char c : *bytes) list += (list.empty() ? "" : " ") + std::to_string(c);
    dev.Log().debug(fmt::format("Modbus WRITE: [{}]", list));
  }
  equipment::EquipmentPtr holder;
  auto* access = registerAccess(dev, code, holder);
  // The equipment is looked up only after the data decodes, so bad base64 is reported even for an
  // unknown code.
  if (!access) return reply.setError(rpc::kBadRequest, "equipment not found");
  auto written = access->WriteRegisters(dev.Tasks().token(), type, static_cast<uint8_t>(bus),
                                        static_cast<uint16_t>(addr), *bytes);
  if (!written) return reply.setError(rpc::kBadRequest, written.message());
  Json result = Json::object();
  result["addr"] = addr;
  result["type"] = type;
  // The answer carries the bytes that WriteRegisters returned, not the bytes that were sent.
  result["data"] = crypto::base64Encode(*written);
  reply.Result = withExp(std::move(result), dev.Runtime().clock.nowMs());
}

void providerRequest(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::string code;
  Json list;
  params::Decoder d(params);
  d.text("code", code).raw("params", list);
  if (!decoded(dev, d, reply, false)) return;
  if (code.empty()) return reply.setError(rpc::kBadRequest, "the 'code' field is empty");
  // An explicit null counts as missing, because raw() returns null for both null and absence.
  if (list.is_null()) return reply.setError(rpc::kBadRequest, "the 'params' field is empty");
  std::set<std::string> keys;
  // A non-array params passes the null check but yields no keys, so the request ends in
  // "parameters not found in equipment".
  if (list.is_array()) {
    for (const auto& item : list) {
      std::string name;
      int64_t channel = 0;
      params::Decoder id(item);
      // An item without channel is matched as channel 0, and an item that fails to decode is
      // skipped; {name:"t", channel:2} becomes the key "t#2".
      id.text("name", name).integer("channel", channel);
      if (id.status()) keys.insert(fmt::format("{}#{}", name, channel));
    }
  }
  equipment::EquipmentPtr target;
  for (const auto& [index, e] : dev.Equipments()) {
    if (e->Code() == code) {
      target = e;
      break;
    }
  }
  if (!target) return reply.setError(rpc::kBadRequest, fmt::format("equpiment {} not found", code));
  std::vector<uint64_t> hashes;
  {
    // The parameters are scanned under a shared hold of the configuration lock, so the list stays
    // stable during the scan.
    std::shared_lock config(dev.ConfigLock());
    for (const auto& p : target->Parameters()) {
      // Only matched parameters that have a source contribute, each with the hash of its source.
      if (keys.count(fmt::format("{}#{}", p->Name(), p->Channel())) && p->Source())
        hashes.push_back(source::HashOf(*p->Source()));
    }
  }
  if (hashes.empty()) return reply.setError(rpc::kBadRequest, "parameters not found in equipment");
  Json result = Json::object();
  // The reply is set before the bus request runs, so it reports that the request was accepted, not
  // that a read happened.
  result["exp"] = dev.Runtime().clock.nowMs() + 60'000;
  result["result"] = true;
  reply.Result = std::move(result);
  // The device's tasks refuse work only once it is destroyed.
  (void)dev.Tasks().spawn([&dev, hashes](std::stop_token) {
    // hashes is captured by value because the local vector ends when this method returns.
    dev.Runtime().bus.Brokers().Request(dev.GlobalId(), hashes);
  });
}

void providerRequestState(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  std::string code;
  // Checked up front to choose the error text: a request that names an index is told the index,
  // otherwise the code.
  const bool byIndex = params.is_object() && json::member(params, "index") &&
                       !json::member(params, "index")->is_null();
  auto index = providerIndex(dev, params, reply, code);
  if (!index) return;
  auto [read, write] = dev.Runtime().bus.Brokers().RequestState(dev.GlobalId(), *index);
  // A read count of -1 is the broker's answer when no provider is known at that index.
  if (read == -1) {
    return reply.setError(rpc::kBadRequest, byIndex
                                                ? fmt::format("provider index:{} not found", *index)
                                                : fmt::format("provider {} not found", code));
  }
  Json result = Json::object();
  result["exp"] = dev.Runtime().clock.nowMs() + 60'000;
  result["queue_read"] = read;
  result["queue_write"] = write;
  reply.Result = std::move(result);
}

void providerRequestCancel(HandlerContext& dev, const Json& params, response::Model& reply, bool) {
  // The expiry is taken before the cancel runs.
  int64_t exp = dev.Runtime().clock.nowMs() + 60'000;
  std::string code;
  auto index = providerIndex(dev, params, reply, code);
  if (!index) return;
  dev.Runtime().bus.Brokers().RequestCancel(dev.GlobalId(), *index);
  Json result = Json::object();
  result["exp"] = exp;
  reply.Result = std::move(result);
}

}  // namespace klv::device::providerMethods
