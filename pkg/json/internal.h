#pragma once

// Byte-level helpers that the writer, the reader and object ids share; internal to pkg/json.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pkg/utf8/utf8.h"

namespace fv::json::internal {

// hexValue gives the value of one hex digit (either case), or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using utf8::DecodeRune;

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

// The SWAR helpers below mark, in a word of eight bytes read little-endian, each byte that
// matches with its high bit. Only the lowest mark is exact (a borrow can mark bytes above
// it), which is all a scan for the first such byte needs.
constexpr uint64_t kOnes8 = 0x0101010101010101ull;
constexpr uint64_t kHigh8 = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t markZero8(uint64_t v) { return (v - kOnes8) & ~v & kHigh8; }
inline uint64_t markByte8(uint64_t w, uint8_t c) { return markZero8(w ^ (kOnes8 * c)); }
// markBelow8 marks bytes below n (n at most 0x80).
inline uint64_t markBelow8(uint64_t w, uint8_t n) { return (w - kOnes8 * n) & ~w & kHigh8; }
// firstMarked gives the offset of the lowest marked byte; mark is not 0.
inline size_t firstMarked(uint64_t mark) { return static_cast<size_t>(std::countr_zero(mark)) >> 3; }

// plainInStringRun gives the first offset from i on of a byte that a string's text cannot
// hold as it is ('"', '\\' or a control byte), or the size of s when there is none.
inline size_t plainInStringRun(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      const uint64_t w = load8(p + i);
      const uint64_t mark = markBelow8(w, 0x20) | markByte8(w, '"') | markByte8(w, '\\');
      if (mark != 0) return i + firstMarked(mark);
      i += 8;
    }
  }
  while (i < n && p[i] != '"' && p[i] != '\\' && static_cast<unsigned char>(p[i]) >= 0x20) ++i;
  return i;
}

}  // namespace fv::json::internal
