#include "providers/modbus_klv/register_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/strings.hpp"

namespace klv::modbusKlv {

namespace {

// The layouts of whole registers, each its own inverse: CDAB reverses the registers and keeps
// each register's bytes, BADC swaps the bytes of each register, DCBA reverses all bytes.
std::string arrangeRegisters(std::string_view bytes, const std::string& order) {
  std::string out(bytes);
  if (order == "DCBA") {
    std::reverse(out.begin(), out.end());
  } else if (order == "BADC") {
    for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  } else if (order == "CDAB") {
    std::string r;
    for (size_t i = out.size(); i >= 2; i -= 2) r.append(out, i - 2, 2);
    out = std::move(r);
  }
  return out;
}

// Puts the bytes of a number between wire order and most-significant-first order, for reading
// and writing alike. A one-register number has only two layouts: high byte first (ABCD, BADC)
// or low byte first (CDAB, DCBA). Arrays never come here: they keep the register layouts at
// every size, one register included.
std::string arrangeNumber(std::string_view bytes, const std::string& order, int size) {
  if (size != 1) return arrangeRegisters(bytes, order);
  std::string out(bytes);
  if ((order == "CDAB" || order == "DCBA") && out.size() >= 2) std::swap(out[0], out[1]);
  return out;
}

uint64_t bigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

std::string toBytes(uint64_t v, int count) {
  std::string out(count, '\0');
  for (int i = count - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

// A number cut toward zero into 64 bits; NaN and what lies outside give the lowest value.
int64_t truncate(double v) {
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Result<int> registerSize(const std::string& format) {
  if (format.find("array") != std::string::npos) {
    std::string digits = format.size() > 5 ? format.substr(5) : "";
    auto n = strings::parseInt(digits);
    if (!n || *n < 0) return Error("strconv.Atoi: parsing \"" + digits + "\": invalid syntax");
    // An empty array would take no step of an answer; one beyond a read's reach no whole one.
    if (*n == 0 || *n > 2 * static_cast<int64_t>(kMaxRegisters))
      return Error(fmt::format("array length {} is not 1 to {} bytes", *n, 2 * kMaxRegisters));
    return static_cast<int>((*n + 1) / 2);
  }
  if (format.find("32") != std::string::npos || format == "float") return 2;
  if (format.find("64") != std::string::npos) return 4;
  return 1;
}

std::optional<std::string> byteOrder(const std::optional<std::string>& order) {
  if (!order) return "ABCD";
  std::string upper = strings::upper(*order);
  if (upper == "ABCD" || upper == "CDAB" || upper == "BADC" || upper == "DCBA") return upper;
  return std::nullopt;
}

RegisterCodec codecFor(const std::string& format, const std::string& order) {
  RegisterCodec c;
  c.size = *registerSize(format);
  const int size = c.size;
  if (format.find("array") != std::string::npos) {
    c.in = [order](std::string_view b) { return arrangeRegisters(b, order); };
    return c;
  }
  const bool isUnsigned = format.find('u') != std::string::npos;
  // Floats by their IEEE 754 bits: "float" and "float32" in two registers, "float64" in four.
  const bool isFloat = format.find("float") != std::string::npos;
  const int bytes = 2 * size;
  c.in = [order, size, bytes, isUnsigned, isFloat](std::string_view wire) {
    uint64_t raw = bigEndian(arrangeNumber(wire.substr(0, bytes), order, size));
    if (isFloat && size == 2) return strings::formatFixed(std::bit_cast<float>(uint32_t(raw)), 6);
    if (isFloat && size == 4) return strings::formatFixed(std::bit_cast<double>(raw), 6);
    if (isUnsigned) return std::to_string(raw);
    int shift = 64 - 8 * bytes;
    return std::to_string(static_cast<int64_t>(raw << shift) >> shift);
  };
  c.out = [order, size, bytes, isFloat](double v) {
    uint64_t raw;
    if (isFloat && size == 2)
      raw = std::bit_cast<uint32_t>(static_cast<float>(v));
    else if (isFloat && size == 4)
      raw = std::bit_cast<uint64_t>(v);
    else if (size == 4 && v >= 9223372036854775808.0 && v < 18446744073709551616.0)
      raw = static_cast<uint64_t>(truncate(v - 9223372036854775808.0)) | (uint64_t(1) << 63);
    else
      raw = static_cast<uint64_t>(truncate(v));
    return arrangeNumber(toBytes(raw, bytes), order, size);
  };
  return c;
}

AnswerEnd walkAnswer(std::string_view bytes, int64_t addr,
                     const std::function<int(int64_t addr)>& sizeAt,
                     const std::function<void(int64_t addr, std::string_view bytes)>& take) {
  while (!bytes.empty()) {
    const int size = sizeAt(addr);
    if (size < 1) return {AnswerEnd::unknownAddress, addr};
    const size_t need = 2 * static_cast<size_t>(size);
    if (bytes.size() < need) return {AnswerEnd::tooShort, addr, need, bytes.size()};
    take(addr, bytes.substr(0, need));
    bytes.remove_prefix(need);
    // Past the last address nothing can be named: what is left is not ours.
    if (addr > std::numeric_limits<int64_t>::max() - size) {
      if (!bytes.empty()) return {AnswerEnd::unknownAddress, addr};
      break;
    }
    addr += size;
  }
  return {AnswerEnd::complete, addr};
}

std::optional<int64_t> parseIntegerLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Underscores only between digits, or right after a base prefix.
      bool afterDigit = !digits.empty() && i + 1 < s.size() && s[i + 1] != '_';
      bool afterPrefix = prefixed && i == 0 && s.size() > 1;
      if (!afterDigit && !afterPrefix) return std::nullopt;
      continue;
    }
    digits.push_back(s[i]);
  }
  if (digits.empty())
    return prefixed && base == 8 && s.empty() ? std::optional<int64_t>(0) : std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if (v > uint64_t(1) << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace klv::modbusKlv
