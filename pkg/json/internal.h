#pragma once

// Byte-level helpers that the writer, the reader and object ids share; internal to pkg/json.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fv::json::internal {

// hexValue gives the value of one hex digit (either case), or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// decodeRune reads one UTF-8 sequence at s[i]; an invalid one counts as one byte.
inline size_t decodeRune(std::string_view s, size_t i, uint32_t& rune) {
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
  return 0;  // invalid
}

// twoByteRun8 tells whether the eight bytes at p are four two-byte UTF-8 sequences (U+0080 to
// U+07FF), which the writer and the reader both pass on unchanged: Cyrillic text four letters
// at a time.
inline bool twoByteRun8(const char* p) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Lead bytes 110xxxxx at even offsets, continuation bytes 10xxxxxx at odd ones.
    if ((w & 0xC0E0C0E0C0E0C0E0ull) != 0x80C080C080C080C0ull) return false;
    // A lead byte of C0 or C1 would be an overlong form: its bits 1 to 4 must not all be 0.
    uint64_t x = w & 0x001E001E001E001Eull;
    return ((x + 0x00FF00FF00FF00FFull) & 0x0100010001000100ull) == 0x0100010001000100ull;
  }
}

}  // namespace fv::json::internal
