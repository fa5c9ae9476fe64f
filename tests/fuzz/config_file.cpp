// The service's configuration file (YAML, TOML or JSON, chosen by the first byte) with an
// environment.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/config_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  if (size < 1) return 0;
  static const char* names[] = {"c.yaml", "c.toml", "c.json", "c.conf"};
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  config::Environment env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "KLV_THREADS") return std::string("3");
    return std::nullopt;
  };
  (void)config::LoadText(env, names[data[0] % 4], text);
  return 0;
}
