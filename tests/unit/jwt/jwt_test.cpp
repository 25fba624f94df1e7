/*
 * Checks the token primitives against fixed values: base64url text in both directions, HMAC
 * digests under three hashes, the step from an algorithm name to a hash, and the comparison of two
 * MACs. The tests call the functions directly and share no state; hex turns binary digests into
 * text that can be compared and printed. A refusal arrives as an empty result, so those tests look
 * at has_value.
 */
#include "pkg/jwt/jwt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/support/huge_view.h"

namespace fv::jwt {
namespace {

std::string hex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because plain char may be signed: 0xfb would be negative and
  // index before the table. Unsigned, it gives 15 and 11, so "fb".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

TEST(Base64URL, KnownEncodingsBothWays) {
  struct Case {
    std::string raw, encoded;
  };
  // Bytes fb ff split into six-bit groups 62, 63 and 60, which are -, _ and 8, so this row reaches
  // both characters that differ from plain base64.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
      {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.encoded) << c.encoded;
    EXPECT_EQ(Base64URLDecode(c.encoded), c.raw) << c.encoded;
  }
}

TEST(Base64URL, DecodeRefusesWhatIsNotUnpaddedBase64URL) {
  for (const char* bad : {"Zg==", "Zg=", "Zm9v+w", "Zm9v/w", "Zm 9", "Z", "Zm9vY", "Zm9v\n"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

TEST(HMAC, KnownMACs) {
  // The second test case of RFC 4231, and the empty key over the empty text.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  EXPECT_EQ(hex(HMAC(Hash::kSHA256, key, data).value()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(HMAC(Hash::kSHA384, key, data).value()),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(hex(HMAC(Hash::kSHA512, key, data).value()),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdca"
            "eab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(hex(HMAC(Hash::kSHA256, "", "").value()),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HMAC, KeyLongerThanTheLibraryTakesIsRefused) {
  // The library takes the key length as int: 2^32 + 3 bytes cast down are 3, and the token
  // would be signed with "abc" alone, a key anyone could guess.
  fv::testing::HugeView key((size_t{1} << 32) + 3);
  std::memcpy(key.data(), "abc", 3);
  EXPECT_FALSE(HMAC(Hash::kSHA256, key.view(), "data").has_value());
  // The same three bytes under a short length are accepted, so the refusal above comes from the
  // length alone.
  EXPECT_TRUE(HMAC(Hash::kSHA256, key.view().substr(0, 3), "data").has_value());
}

TEST(HashFor, OnlyTheThreeHMACNamesExactly) {
  EXPECT_EQ(HashFor("HS256"), Hash::kSHA256);
  EXPECT_EQ(HashFor("HS384"), Hash::kSHA384);
  EXPECT_EQ(HashFor("HS512"), Hash::kSHA512);
  for (const char* other : {"hs256", "HS256 ", "RS256", "ES256", "PS256", "EdDSA", "none", ""}) {
    EXPECT_FALSE(HashFor(other).has_value()) << other;
  }
}

TEST(SameMAC, EqualBytesAndLengthOnly) {
  EXPECT_TRUE(SameMAC("", ""));
  // The explicit length 3 keeps the bytes after the NUL. Built from the bare literal, both strings
  // would end at "a" and the next pair would wrongly look equal.
  EXPECT_TRUE(SameMAC(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(SameMAC(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(SameMAC("abc", "ab"));
  EXPECT_FALSE(SameMAC("", "a"));
}

}  // namespace
}  // namespace fv::jwt
