#include "device/param_lookup.hpp"

#include <fmt/format.h>

namespace klv::device::lookup {

// {exp, result}: the reply of methods that answer `Respond`.
Json respond(int64_t nowMs, Json result) {
  Json j = Json::object();
  j["exp"] = nowMs + 60'000;
  j["result"] = std::move(result);
  return j;
}

// An object with the given member first, then exp.
Json member(const char* name, Json value, int64_t nowMs) {
  Json j = Json::object();
  j[name] = std::move(value);
  j["exp"] = nowMs + 60'000;
  return j;
}

std::string notFound(const ParAddress& a) {
  return fmt::format("parameter not found ({};{};{})", a.code, a.name,
                     a.channel ? std::to_string(*a.channel) : std::string());
}

std::optional<Found> findParameter(const HandlerContext& dev, const ParAddress& a,
                                   bool firstEquipmentOnly) {
  for (const auto& [index, e] : dev.Equipments()) {
    if (e->Code() != a.code) continue;
    for (const auto& p : e->Parameters()) {
      if (p->Name() == a.name && a.channel && p->Channel() == *a.channel) return Found{e, p};
    }
    if (firstEquipmentOnly) return Found{e, nullptr};
  }
  return std::nullopt;
}

// The required members of a parameter method; false when the reply says which is missing.
bool addressed(const HandlerContext& dev, const ParAddress& a, response::Model& reply) {
  const char* missing = a.code.empty()   ? "the 'code' field is empty"
                        : a.name.empty() ? "the 'name' field is empty"
                        : !a.channel     ? "the 'channel' field is empty"
                                         : nullptr;
  if (!missing) return true;
  dev.Log().debug(missing);
  reply.setError(rpc::kBadRequest, missing);
  return false;
}

// The parameter a get method names; otherwise logs `logText` and answers "parameter not found".
std::optional<Found> readable(const HandlerContext& dev, const ParAddress& a,
                              response::Model& reply, const std::string& logText) {
  auto f = findParameter(dev, a);
  if (f && f->parameter) return f;
  dev.Log().debug(logText);
  reply.setError(rpc::kBadRequest, "parameter not found");
  return std::nullopt;
}

// The parameter a set method may change: found, its file not changed from outside (when
// `guardChange`), not virtual; otherwise the reply says why.
std::optional<Found> changeable(const HandlerContext& dev, const ParAddress& a,
                                response::Model& reply, bool guardChange) {
  auto f = findParameter(dev, a);
  if (!f || !f->parameter) {
    reply.setError(rpc::kBadRequest, notFound(a));
  } else if (guardChange && f->equipment->Change()) {
    reply.setError(rpc::kBadRequest, kChanged);
  } else if (f->parameter->ChangesUnauthorized()) {
    reply.setError(rpc::kBadRequest, kVirtual);
  } else {
    return f;
  }
  return std::nullopt;
}

// Decodes code, name and channel of a parameter method.
void address(params::Decoder& d, ParAddress& a) {
  d.text("code", a.code).text("name", a.name).integer("channel", a.channel);
}

bool required(bool present, const char* message, const Logger& log, response::Model& reply) {
  if (present) return true;
  log.debug(message);
  reply.setError(rpc::kBadRequest, message);
  return false;
}

}  // namespace klv::device::lookup
