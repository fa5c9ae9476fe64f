#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace klv::rpc {

// Error codes of replies.
inline constexpr int64_t kUnknownMethod = 400;
inline constexpr int64_t kBadRequest = 4000;
inline constexpr int64_t kDecipher = 5001;
inline constexpr int64_t kExpiry = 5002;

}  // namespace klv::rpc

namespace klv::request {

// One RPC request.
struct Model {
  int64_t Id = 0;
  std::string Method;
  std::string Source;
  std::string Destination;
  // `params` as received (null when absent).
  Json ParamsRaw;
  // The parameters the methods read, filled by Decrypt.
  Json Params = Json::object();
  // The key that deciphers the parameters and enciphers the result; none: plain.
  std::optional<std::string> GlobalKey;
};

// Reads a request: a JSON object (or the literal null, which sets nothing); keys matched exactly.
Status Decode(std::string_view payload, Model& into);
std::string Encode(const Model& request);

// What a request may name to choose the key of its enciphered data.
struct EquipmentKey {
  std::string code;
  std::optional<std::string> key;
};

// The equipment keys of the device, asked for only when the parameters name an equipment.
using EquipmentKeys = std::function<std::vector<EquipmentKey>()>;

// Fills Params from ParamsRaw, deciphering what is enciphered.
Status Decrypt(Model& request, const EquipmentKeys& equipments);

}  // namespace klv::request

namespace klv::response {

struct ErrorInfo {
  int64_t code = 0;
  std::string message;
};

// One RPC reply.
struct Model {
  int64_t Id = 0;
  std::string Info;
  std::string Source;
  std::string Destination;
  Json Result;  // null: none
  std::optional<ErrorInfo> Error;

  void setError(int64_t code, std::string message) { Error = ErrorInfo{code, std::move(message)}; }
};

// The reply to `request` from device `globalId`, with the default result {"exp": now + 60 s}.
Model NewModel(const request::Model& request, const std::string& globalId, int64_t nowMs);
// Always the six keys, in order.
std::string Encode(const Model& reply);
Result<Model> Decode(std::string_view payload);

// {"exp": now + 60 s in milliseconds}.
Json defaultResult(int64_t nowMs);

}  // namespace klv::response
