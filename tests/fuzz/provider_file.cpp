// A device's provider.json, enciphered with the device key or plain, read as the device does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/control_channel.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "rpc/cipher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string plain = rpc::KeyDecrypt("device-key", strings::trim(text));
  if (auto doc = json::parse(plain); doc && doc->is_object()) text = std::move(plain);
  auto channel = std::make_shared<device::ControlChannel>();
  if (channel->UnmarshalJSON(text)) {
    std::string written = channel->MarshalJSON();
    auto again = std::make_shared<device::ControlChannel>();
    if (!again->UnmarshalJSON(written) || again->MarshalJSON() != written) std::abort();
  }
  return 0;
}
