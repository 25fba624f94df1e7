#pragma once

// The reader over one record type at a time, for the record-family targets: the first byte
// of the input picks the record ("0" to "9", then "a" to "z"), the rest is the JSON text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "pkg/json/json.h"

namespace fv::fuzz {

// RoundTrip reads text as a T. Whatever the reader accepts, the writer must write, the reader
// must read back, and writing that again must give the same text; a stream read of the same
// bytes must not crash either.
template <class T>
void RoundTrip(std::string_view text) {
  T first;
  if (json::Unmarshal(text, first)) {
    std::string out = json::Marshal(first);
    T again;
    Check(static_cast<bool>(json::Unmarshal(out, again)), "what the writer wrote, the reader reads");
    Check(json::Marshal(again) == out, "writing what was read back gives the same text");
  }
  T streamed;
  (void)json::DecodeFirst(text, streamed);
}

// Pick gives the record index the first byte names, modulo count.
inline size_t Pick(uint8_t c, size_t count) {
  size_t i = c;
  if (c >= '0' && c <= '9') {
    i = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    i = 10 + (c - 'a');
  }
  return i % count;
}

}  // namespace fv::fuzz
