// The request text of a hook row with its placeholders, evaluated for a value; and bare
// expressions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "model/hooks.hpp"
#include "platform/expr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  if (size < 8) return 0;
  int64_t z;
  std::memcpy(&z, data, sizeof z);
  std::string text(reinterpret_cast<const char*>(data) + 8, size - 8);
  (void)hooks::Hooks::buildRequest(text, z, Logger());
  expr::Variables vars{{"z", expr::Value{static_cast<double>(z)}}};
  (void)expr::evaluate(text, vars);
  return 0;
}
