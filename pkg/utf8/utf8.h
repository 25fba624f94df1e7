#pragma once

// One UTF-8 decoder for the whole server: the JSON writer and reader, the client's quoting of
// addresses and the log's escaping all agree on what a valid sequence is.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fv::utf8 {

// DecodeRune reads one UTF-8 sequence at s[i] (i < s.size()) into rune and gives its length;
// 0 when it is invalid (overlong forms, surrogates, values past U+10FFFF, a cut sequence),
// with rune set to U+FFFD. Inline: the JSON writer calls it for every non-ASCII byte.
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  auto cont = [&](size_t k, uint8_t lo, uint8_t hi) {
    if (i + k >= s.size()) return false;
    auto b = static_cast<uint8_t>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) {
      rune = (b0 & 0x1Fu) << 6 | at(1);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      rune = (b0 & 0x0Fu) << 12 | at(1) << 6 | at(2);
      return 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      rune = (b0 & 0x07u) << 18 | at(1) << 12 | at(2) << 6 | at(3);
      return 4;
    }
  }
  rune = 0xFFFD;
  return 0;
}

}  // namespace fv::utf8
