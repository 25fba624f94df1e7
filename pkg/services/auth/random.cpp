/*
 * Draws from OpenSSL's generator and shapes the bytes into bounded integers and UUID text. Both go
 * through RandomBytes, so a failing source comes back as an error instead of a predictable value.
 */
#include "pkg/services/auth/random.h"

#include <openssl/rand.h>

#include <array>
#include <limits>

namespace fv::services {

Status RandomBytes(void* buf, size_t n) {
  if (n == 0) return {};
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    return Error("secure random source failed");
  }
  return {};
}

Result<uint32_t> RandomBelow(uint32_t n) {
  // Values at or above the largest multiple of n are drawn again, so every result is equally
  // likely.
  const uint64_t range = uint64_t{1} << 32;
  // For n = 10, 2^32 % 10 is 6, so limit is 4294967290 and the six highest draws are repeated.
  // With n = 1 the limit is 2^32 itself, which needs the 64-bit type.
  const uint64_t limit = range - range % n;
  for (;;) {
    uint32_t v = 0;
    auto st = RandomBytes(&v, sizeof v);
    if (!st) return st.error();
    if (v < limit) return v % n;
  }
}

Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  auto st = RandomBytes(b.data(), b.size());
  if (!st) return st.error();
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace fv::services
