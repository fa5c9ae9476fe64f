// A JSON object published by a field device: each member converted to the text a parameter
// receives; numbers must read back as the same number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "providers/mqtt_json/mqtt_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->is_object()) return 0;
  for (const auto& [name, value] : doc->items()) {
    auto text = mqttJson::memberText(value);
    if (!text || !*text || !value.is_number_float()) continue;
    if ((*text)->find_first_of("eE") != std::string::npos) std::abort();
    if (std::strtod((*text)->c_str(), nullptr) != value.get<double>()) std::abort();
  }
  return 0;
}
