// A Modbus TCP answer frame from a field server, checked against its request and its payload
// turned into value texts of every kind and byte order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/modbus.hpp"
#include "providers/modbus_tcp/modbus_tcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace klv;
  if (size < 2) return 0;
  uint8_t unit = data[0], function = data[1];
  std::string frame(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto checked = modbus::checkAnswer(unit, function, frame);
  if (!checked) return 0;
  auto payload = modbus::extractPayload(*checked);
  if (!payload) return 0;
  using modbusTCP::ByteOrder;
  using modbusTCP::Kind;
  for (Kind kind : {Kind::text, Kind::int16, Kind::uint16, Kind::int32, Kind::uint32,
                    Kind::float32, Kind::int64, Kind::uint64, Kind::bit}) {
    modbusTCP::Register r;
    r.kind = kind;
    size_t width = 2u * r.width();
    if (kind == Kind::bit) width = 1;
    if (payload->size() < width) continue;
    for (ByteOrder order : {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC, ByteOrder::DCBA})
      (void)modbusTCP::ValueText(std::string_view(*payload).substr(0, width), kind, order);
  }
  return 0;
}
