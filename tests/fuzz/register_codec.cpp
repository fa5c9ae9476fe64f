// A peer's Modbus answer as the Modbus-over-RPC provider cuts it: the register's format, byte
// order and address come from a parameter, the bytes (and where they start) from the peer.
// Input: format, byte order and address lines, then the answer's bytes.
//
// Properties:
// - every format the configuration can name is refused or spans 1 to kMaxRegisters registers;
// - the walk over an answer ends within answer-length / 2 steps whatever the registers' sizes
//   (a size below one, as a refused format would give, ends it at once) and hands out no more
//   bytes than the answer holds;
// - writing a value read from a 16-bit integer register gives the same bytes back (arrays are
//   text and are not written).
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
  const int64_t addr = modbusKlv::parseIntegerLiteral(line()).value_or(0);
  auto o = modbusKlv::byteOrder(order.empty() ? std::nullopt : std::optional<std::string>(order));
  auto registerSize = modbusKlv::registerSize(format);
  if (registerSize && (*registerSize < 1 || *registerSize > modbusKlv::kMaxRegisters)) std::abort();

  // Four registers of this size follow each other from `addr`; a refused format stands for a
  // register of the size the input's first byte names (zero and negative included).
  const int stepSize =
      registerSize ? *registerSize : (in.empty() ? 0 : static_cast<int8_t>(in.front()));
  size_t steps = 0, taken = 0;
  auto end = modbusKlv::walkAnswer(
      in, addr,
      [&](int64_t at) {
        if (++steps > in.size() / 2 + 1) std::abort();  // a step that takes nothing
        bool ours = at >= addr && (at - addr) % (stepSize == 0 ? 1 : stepSize) == 0 &&
                    (at - addr) / (stepSize == 0 ? 1 : stepSize) < 4;
        return ours ? stepSize : 0;
      },
      [&](int64_t, std::string_view bytes) {
        if (bytes.size() != 2 * static_cast<size_t>(stepSize)) std::abort();
        taken += bytes.size();
      });
  if (taken > in.size()) std::abort();
  if (end.kind == modbusKlv::AnswerEnd::complete && taken != in.size()) std::abort();

  if (!registerSize || !o) return 0;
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
