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

// The texts of 5001 replies: one per form, the same whatever was deciphered. None holds a byte
// or a position of the deciphered text: CFB is malleable, so a client who flips bits of a
// sniffed request and reads such a text back would learn the request's plain text.
inline constexpr std::string_view kParamsNotDeciphered =
    "error decrypt params: not an enciphered JSON object";
inline constexpr std::string_view kParamsNotEnciphered =
    "error decrypt params: the parameters must be enciphered";
// "error decrypt equipment_code(<code as sent>): " followed by one of these.
inline constexpr std::string_view kNotApply = "command not KLV.Apply.*";
inline constexpr std::string_view kNoData = "no data field";
inline constexpr std::string_view kDataNotDeciphered = "data is not an enciphered JSON object";
std::string equipmentCodeError(const std::string& codeAsSent, std::string_view what);

struct DecryptOptions {
  // When the request has a key, parameters that were not enciphered are refused: plain ones,
  // none at all, and plain members beside an equipment's enciphered `data`.
  bool requireEnciphered = false;
  // Receives why deciphering failed, for the debug log; it names no deciphered byte either.
  std::string* detail = nullptr;
};

// Fills Params from ParamsRaw, deciphering what is enciphered. The error is one of the texts
// above.
Status Decrypt(Model& request, const EquipmentKeys& equipments, const DecryptOptions& options = {});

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
