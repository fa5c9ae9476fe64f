#pragma once

#include <cstddef>

namespace klv::utf8 {

// The length of a valid UTF-8 sequence at `s` (up to `end`), or the length of the ill-formed
// part to replace (at least 1) with `valid` false.
inline size_t sequence(const unsigned char* s, const unsigned char* end, bool* valid) {
  unsigned char c = s[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) {
    *valid = true;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *valid = false;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; i++) {
    if (s + i >= end || s[i] < lo || s[i] > hi) {
      *valid = false;
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  *valid = true;
  return i;
}

}  // namespace klv::utf8
