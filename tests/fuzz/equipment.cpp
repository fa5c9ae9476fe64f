// An equipment file as it is read from a device directory; what the service writes back must
// read and write back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/equipment.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  equipment::Equipment first;
  if (!first.Decode(*doc, Logger())) return 0;
  std::string written = first.Encode();
  auto again = json::parse(written);
  if (!again) std::abort();  // the service wrote what it cannot read
  equipment::Equipment second;
  if (!second.Decode(*again, Logger())) std::abort();
  if (second.Encode() != written) std::abort();
  return 0;
}
