#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace klv::modbusKlv {

// How a register value sits in the bytes a peer reads for it: its size and its two converters.
struct RegisterCodec {
  int size = 1;  // 16-bit registers
  // The value text of 2 × size bytes as they arrived.
  std::function<std::string(std::string_view bytes)> in;
  // The bytes to write for a number; null for formats that cannot be written (arrays).
  std::function<std::string(double value)> out;
};

// The size in registers of a format (lower case); an array whose length is not a number fails
// with the parse error.
Result<int> registerSize(const std::string& format);
// ABCD, CDAB, BADC or DCBA in upper case; absent means ABCD; nullopt for anything else.
std::optional<std::string> byteOrder(const std::optional<std::string>& order);
// The codec of a format (lower case, with a valid size) in a byte order (from byteOrder).
RegisterCodec codecFor(const std::string& format, const std::string& order);

// A Go integer literal: decimal, 0x, 0o, 0b or a leading 0 for octal, with an optional sign and
// underscores between digits.
std::optional<int64_t> parseIntegerLiteral(std::string_view text);

}  // namespace klv::modbusKlv
