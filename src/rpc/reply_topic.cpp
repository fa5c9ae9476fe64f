/*
 * Builds the topic a reply is published on, and remembers refused srcs so each is logged once.
 * ReplyTopic::For walks src one character at a time: a "/" closes a level, which is then checked,
 * and any other byte starts a UTF-8 code point that is decoded and checked. It returns at the
 * first broken rule and joins "/" + src + "/" + leaf only when all pass. RefusedSources keeps
 * hashes in a set for lookup and in a deque for age, both under one mutex.
 */
#include "rpc/reply_topic.hpp"

#include <functional>
#include <optional>

namespace klv::rpc {

namespace {

// The code point that starts at `at` (advancing it), or none when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::optional<uint32_t> nextCodePoint(std::string_view s, size_t& at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  size_t length;
  uint32_t cp;
  if (b < 0x80) {
    ++at;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    length = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
    cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the string is refused.
  if (at + length > s.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length: "C0 80" decodes to 0 with length 2, which is below 0x80, so it is refused
  // as overlong.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  at += length;
  return cp;
}

bool control(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool nonCharacter(uint32_t cp) {
  // The mask catches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

Result<ReplyTopic> ReplyTopic::For(std::string_view src, std::string_view leaf) {
  if (src.empty()) return Error("the reply address is empty");
  if (src.size() > kMaxSource)
    return Error("the reply address is longer than " + std::to_string(kMaxSource) + " bytes");
  size_t levelStart = 0;
  // Runs to at == size so the last level is checked too: "a/b/" ends with an empty level and is
  // refused.
  for (size_t at = 0; at <= src.size();) {
    if (at == src.size() || src[at] == '/') {
      std::string_view level = src.substr(levelStart, at - levelStart);
      if (level.empty()) return Error("the reply address has an empty level");
      if (level == "." || level == "..") return Error("the reply address has a relative level");
      levelStart = ++at;
      continue;
    }
    if (src[at] == '+' || src[at] == '#') return Error("the reply address holds a wildcard");
    auto cp = nextCodePoint(src, at);
    if (!cp) return Error("the reply address is not valid UTF-8");
    if (control(*cp)) return Error("the reply address holds a control character");
    if (nonCharacter(*cp)) return Error("the reply address holds a non-character");
  }
  std::string topic;
  topic.reserve(src.size() + leaf.size() + 2);
  topic.append("/").append(src).append("/").append(leaf);
  return ReplyTopic(std::move(topic));
}

bool RefusedSources::first(std::string_view src) {
  // Only the hash is kept, so srcs whose hashes collide count as one.
  uint64_t h = std::hash<std::string_view>()(src);
  std::lock_guard lock(mu_);
  if (!seen_.insert(h).second) return false;
  order_.push_back(h);
  // Past kCapacity the oldest hash is dropped, and that src counts as new again.
  if (order_.size() > kCapacity) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace klv::rpc
