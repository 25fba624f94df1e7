#include "pkg/services/torrent/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fv::services {
namespace {

// Reference outputs of per-character upper-casing (simple mapping, no expansion).
TEST(UnicodeCase, UpperCaseMapsOneCharacterToOne) {
  struct Case {
    const char* text;
    const char* upper;
  };
  const std::vector<Case> cases = {
      {"web-dl 2160p", "WEB-DL 2160P"},
      {"4k hdr", "4K HDR"},
      {"ſeason", "SEASON"},
      {"ı", "I"},
      {"ﬀ", "ﬀ"},  // no one-character upper case: unchanged
      {"ß", "ß"},
      {"Сезон 2", "СЕЗОН 2"},
      {"ǆ", "Ǆ"},
      {"\u212a", "\u212a"},  // the Kelvin sign is upper case already
      {"µ", "Μ"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UpperCase(c.text), c.upper) << c.text;
}

TEST(UnicodeCase, LowerCase) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const std::vector<Case> cases = {
      {"SERIES Сезон", "series сезон"},
      {"SERİES", "series"},  // İ lower-cases to a plain i
      {"4\u212a", "4k"},
      {"ǅ", "ǆ"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCase(c.text), c.lower) << c.text;
}

TEST(UnicodeCase, InvalidUTF8BecomesReplacementCharacter) {
  EXPECT_EQ(UpperCase("a\xff"
                      "b"),
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_EQ(LowerCase("\xC3"), "\xEF\xBF\xBD");
}

// Reference outputs of comparison ignoring case under simple folding, plus the cases where
// full folding or plain lower-casing would answer differently.
TEST(UnicodeCase, EqualFoldUsesSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"serial", "SERIAL", true}, {"Сериал", "сериал", true}, {"\u212a", "k", true}, {"ſ", "S", true},
      {"ß", "SS", false},         {"1080P", "1080p", true},   {"ǅ", "ǆ", true},      {"µ", "μ", true},
      {"ẞ", "ß", true},           {"İ", "i", false},          {"ı", "I", false},     {"ᾈ", "ᾀ", true},
      {"4K", "4k", true},         {"4K", "4K ", false},       {"", "", true},        {"a", "", false},
      {"\xff", "\xfe", true},  // both are U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace fv::services
