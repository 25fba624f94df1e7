/*
 * Turns 12-byte identifiers into hex text and back, high half of each byte first, so FromHex
 * restores what Hex wrote.
 */
#include "pkg/json/objectid.h"

#include "pkg/json/internal.h"

namespace fv::json {

bool ObjectID::IsZero() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string ObjectID::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Byte 0xA7 becomes 'a' here, then '7' below.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::optional<ObjectID> ObjectID::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectID id;
  for (size_t i = 0; i < 12; ++i) {
    int hi = internal::hexValue(hex[2 * i]);
    int lo = internal::hexValue(hex[2 * i + 1]);
    // One bad digit refuses the whole text; the partly filled id is dropped.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace fv::json
