#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace klv::modbusKlv {

// The most registers one register record may span: what a read's `len` can name.
inline constexpr int kMaxRegisters = 0xffff;

// How a register value sits in the bytes a peer reads for it: its size and its two converters.
struct RegisterCodec {
  int size = 1;  // 16-bit registers, 1 to kMaxRegisters
  // The value text of 2 × size bytes as they arrived.
  std::function<std::string(std::string_view bytes)> in;
  // The bytes to write for a number; null for formats that cannot be written (arrays).
  std::function<std::string(double value)> out;
};

// The size in registers of a format (lower case), 1 to kMaxRegisters. An array whose length is
// not a number, or is 0, or needs more than kMaxRegisters, fails: a register must take at least
// one step of an answer.
Result<int> registerSize(const std::string& format);
// ABCD, CDAB, BADC or DCBA in upper case; absent means ABCD; nullopt for anything else.
std::optional<std::string> byteOrder(const std::optional<std::string>& order);
// The codec of a format (lower case, accepted by registerSize) in a byte order (from byteOrder).
RegisterCodec codecFor(const std::string& format, const std::string& order);

// How the walk over an answer ended.
struct AnswerEnd {
  enum Kind { complete, unknownAddress, tooShort } kind = complete;
  int64_t addr = 0;  // where it ended
  size_t need = 0;   // tooShort: the bytes the register there needs
  size_t left = 0;   // tooShort: the bytes that were left
};
// Cuts a peer's answer into registers, from `addr` on: `sizeAt(addr)` gives the size of the
// register that starts there (0 when none), `take(addr, bytes)` receives its bytes. Each step
// takes at least two bytes, so the walk ends within bytes.size() / 2 steps whatever the peer
// sent; a size below one ends it as an unknown address.
AnswerEnd walkAnswer(std::string_view bytes, int64_t addr,
                     const std::function<int(int64_t addr)>& sizeAt,
                     const std::function<void(int64_t addr, std::string_view bytes)>& take);

// A Go integer literal: decimal, 0x, 0o, 0b or a leading 0 for octal, with an optional sign and
// underscores between digits.
std::optional<int64_t> parseIntegerLiteral(std::string_view text);

}  // namespace klv::modbusKlv
