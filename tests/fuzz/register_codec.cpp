// A peer's Modbus answer as the Modbus-over-RPC provider cuts it: the register's format, byte
// order and address come from a parameter, the bytes from the peer. Writing a value read from a
// 16-bit integer register must give the same bytes back (arrays are text and are not written).
#include "providers/modbus_klv/register_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&]() {
    auto nl = in.find('\n');
    std::string_view out = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return std::string(out);
  };
  std::string format = strings::lower(line());
  std::string order = line();
  (void)modbusKlv::parseIntegerLiteral(line());
  if (!modbusKlv::registerSize(format) || *modbusKlv::registerSize(format) > 4096) return 0;
  auto o = modbusKlv::byteOrder(order.empty() ? std::nullopt : std::optional<std::string>(order));
  if (!o) return 0;
  auto codec = modbusKlv::codecFor(format, *o);
  size_t need = 2 * static_cast<size_t>(codec.size);
  if (in.size() < need) return 0;
  std::string text = codec.in(in.substr(0, need));
  if (codec.size == 1 && codec.out && format.find("float") == std::string::npos) {
    auto n = strings::parseInt(text);
    if (!n || codec.out(static_cast<double>(*n)) != in.substr(0, need)) std::abort();
  }
  return 0;
}
