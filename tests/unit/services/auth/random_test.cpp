/*
 * Draws many values from the random helpers, checks the form or range of each one, and uses sets
 * to see that a batch varies.
 */
#include "pkg/services/auth/random.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "pkg/services/auth/auth.h"

namespace fv::services {
namespace {

bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes at these places split the 36 characters into groups of 8, 4, 4, 4 and 12; a dash
    // anywhere else is refused too.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Character 14 is the version, and the top two bits of character 19 are the variant, 10 in
  // binary, which leaves 8, 9, a or b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

TEST(Random, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto u = NewUUID();
    ASSERT_TRUE(u.has_value());
    ASSERT_TRUE(isUUIDv4(*u)) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 2000u);
  auto rt = AuthService::generateRefreshToken();
  ASSERT_TRUE(rt.has_value());
  EXPECT_TRUE(isUUIDv4(*rt)) << *rt;
}

TEST(Random, VerificationCodesAreSixDigitsInRange) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto code = AuthService::generateVerificationCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u) << *code;
    for (char c : *code) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << *code;
    int v = std::stoi(*code);
    ASSERT_GE(v, 100000);
    ASSERT_LE(v, 999999);
    // Some repeats are expected: 2000 draws make about 2 million pairs, so about two are equal by
    // chance. The limit below allows 19.
    seen.insert(*code);
  }
  // 2000 draws from 900000 values: a repeating or stuck source would show here
  EXPECT_GT(seen.size(), 1980u);
}

TEST(Random, BelowStaysInRange) {
  // A bound of 1 leaves only 0 as an answer, and 0x80000001 doesn't fit a signed 32-bit number.
  for (uint32_t n : {1u, 2u, 3u, 7u, 900000u, 0x80000001u}) {
    for (int i = 0; i < 200; ++i) {
      auto v = RandomBelow(n);
      ASSERT_TRUE(v.has_value());
      ASSERT_LT(*v, n);
    }
  }
  // both values of a coin come up
  std::set<uint32_t> coin;
  for (int i = 0; i < 200; ++i) coin.insert(RandomBelow(2).value());
  EXPECT_EQ(coin.size(), 2u);
}

}  // namespace
}  // namespace fv::services
