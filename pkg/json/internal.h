#pragma once

// Byte-level helpers that the writer, the reader and object ids share; internal to pkg/json.

#include <bit>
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

}  // namespace fv::json::internal
