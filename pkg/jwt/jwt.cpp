/*
 * Converts bytes to unpadded base64url text and back, and makes and compares HMACs through
 * OpenSSL. No function keeps changing state between calls, so each result depends on the arguments
 * alone. To check a signature, a caller picks the hash with HashFor, runs HMAC over the signed
 * text and gives the result and the decoded signature to SameMAC. Input that cannot be handled
 * comes back as nullopt.
 */
#include "pkg/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <limits>

namespace fv::jwt {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives a character's index in kAlphabet, or -1 for any other byte; '=' is among those, which is
// how the decoder refuses padding.
int base64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const EVP_MD* digest(Hash hash) {
  switch (hash) {
    case Hash::kSHA384:
      return EVP_sha384();
    case Hash::kSHA512:
      return EVP_sha512();
    case Hash::kSHA256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

std::optional<Hash> HashFor(std::string_view alg) {
  if (alg == "HS256") return Hash::kSHA256;
  if (alg == "HS384") return Hash::kSHA384;
  if (alg == "HS512") return Hash::kSHA512;
  return std::nullopt;
}

std::string Base64URLEncode(std::string_view in) {
  std::string out;
  // Rounds 4n/3 up: 1 byte needs 2 characters, 2 need 3, 3 need 4.
  out.reserve((in.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Left-over bits are filled with zeros on the right: "M" (0x4D) gives 19, then 01 becomes
  // 010000, so the text is "TQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view in) {
  // A single left-over character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits wait here, so one more character completes one byte at most; the encoder can
    // complete two characters and needs a loop.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> HMAC(Hash hash, std::string_view key, std::string_view data) {
  // The library takes the key length as int: a longer key is refused, never keyed with the
  // low bits of its length.
  if (key.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const EVP_MD* md = digest(hash);
  if (md == nullptr) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may have no data pointer; the library wants one all the same.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  const auto* d = data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (::HMAC(md, k, static_cast<int>(key.size()), d, data.size(), mac, &len) == nullptr) return std::nullopt;
  // A MAC shorter than its hash would be a signature nobody can check.
  if (static_cast<int>(len) != EVP_MD_get_size(md)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool SameMAC(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fv::jwt
