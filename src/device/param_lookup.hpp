#pragma once

#include <optional>
#include <string>

#include "device/handlers.hpp"
#include "device/params.hpp"

// How the parameter methods find the parameter a request names, and the replies they share.
namespace klv::device::lookup {

inline constexpr const char* kChanged = "change file detected. aborting.";
inline constexpr const char* kVirtual = "changes not allowed. aborting.";

// {exp, result}: the reply of methods that answer `Respond`.
Json respond(int64_t nowMs, Json result);
// An object with the given member first, then exp.
Json member(const char* name, Json value, int64_t nowMs);

// Where a parameter method points: equipment code, parameter name and channel.
struct ParAddress {
  std::string code;
  std::string name;
  std::optional<int64_t> channel;
};

struct Found {
  equipment::EquipmentPtr equipment;
  parameter::ParameterPtr parameter;
};

// "parameter not found (code;name;channel)".
std::string notFound(const ParAddress& a);
// The first equipment with the code that holds the parameter; with `firstEquipmentOnly` the first
// equipment with the code, with or without it.
std::optional<Found> findParameter(const HandlerContext& dev, const ParAddress& a,
                                   bool firstEquipmentOnly = false);
// The required members of a parameter method; false when the reply says which is missing.
bool addressed(const HandlerContext& dev, const ParAddress& a, response::Model& reply);
// The parameter a get method names; otherwise logs `logText` and answers "parameter not found".
std::optional<Found> readable(const HandlerContext& dev, const ParAddress& a,
                              response::Model& reply, const std::string& logText);
// The parameter a set method may change: found, its file not changed from outside (when
// `guardChange`), not virtual; otherwise the reply says why.
std::optional<Found> changeable(const HandlerContext& dev, const ParAddress& a,
                                response::Model& reply, bool guardChange);
// Decodes code, name and channel of a parameter method.
void address(params::Decoder& d, ParAddress& a);
// False, with the message logged and answered, when `present` is false.
bool required(bool present, const char* message, const Logger& log, response::Model& reply);

}  // namespace klv::device::lookup
