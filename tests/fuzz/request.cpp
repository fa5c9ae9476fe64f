// An RPC request as it arrives on a device's topic: decoded, its parameters deciphered with the
// device's or an equipment's key, and its reply encoded; replies of peers decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/cipher.hpp"
#include "rpc/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  request::Model req;
  if (size > 0 && data[0] & 1) req.GlobalKey = "device-key";
  if (request::Decode(text, req)) {
    auto keys = [] {
      return std::vector<request::EquipmentKey>{{"boiler", std::string("k-boiler")},
                                                {"pump", std::nullopt}};
    };
    (void)request::Decrypt(req, keys);
    auto reply = response::NewModel(req, "d1", 1'700'000'000'000);
    (void)response::Encode(reply);
  }
  (void)response::Decode(text);
  (void)rpc::KeyDecrypt("device-key", text);
  return 0;
}
