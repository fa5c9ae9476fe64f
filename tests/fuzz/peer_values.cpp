// A value topic of another device: a JSON array of value records. Every record that decodes
// must encode to a record that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bus/value.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->is_array()) return 0;
  for (const auto& item : *doc) {
    auto v = types::Value::fromJson(item);
    if (!v) continue;
    auto again = types::Value::fromJson(v->toJson());
    if (!again || again->value != v->value || again->name != v->name ||
        again->channel != v->channel || again->deposit != v->deposit)
      std::abort();
  }
  return 0;
}
