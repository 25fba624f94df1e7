/*
 * Checks how a whole number and a language are read from a request's query string: each test walks
 * a table of raw queries and compares the value read with the one expected.
 */
#include "pkg/handlers/lang_helper/lang_helper.h"
#include "pkg/handlers/movie/movie.h"

#include <gtest/gtest.h>

#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

// Digits are judged after percent-decoding, so %2B4 arrives as +4 and gives 4. Both int64 limits
// are accepted, while one past the maximum gives the default 7, not a clamped value.
TEST(GetIntQuery, ReadsWholeSignedNumbersElseDefault) {
  struct Case {
    std::string query;
    int64_t want;
  };
  const Case cases[] = {
      {"page=2", 2},
      {"page=", 7},
      {"", 7},
      {"other=3", 7},
      {"page=abc", 7},
      {"page=2.5", 7},
      {"page=%202", 7},
      {"page=%2B4", 4},
      {"page=+4", 7},  // "+" in a query is a blank
      {"page=%2B", 7},
      {"page=%2B-1", 7},
      {"page=-3", -3},
      {"page=0", 0},
      {"page=9223372036854775807", INT64_MAX},
      {"page=9223372036854775808", 7},
      {"page=-9223372036854775808", INT64_MIN},
      {"page=1&page=7", 1},
      {"page=2x", 7},
      {"page=1%20", 7},
      {"page=008", 8},
      {"page=-0", 0},
      {"page=1_000", 7},
      {"page=0x10", 7},
      {"page=%D9%A1%D9%A2", 7},
      {"page=-", 7},
  };
  for (const auto& c : cases) {
    auto r = testing::MakeRequest("GET", "/x?" + c.query);
    EXPECT_EQ(getIntQuery(r, "page", 7), c.want) << c.query;
  }
}

// A non-empty lang wins over language. Codes match by exact case, so en becomes en-US but EN
// passes unchanged, and with neither parameter the answer is ru-RU.
TEST(GetLanguage, MapsShortCodesAndPassesOthers) {
  struct Case {
    std::string query, want;
  };
  const Case cases[] = {
      {"lang=en", "en-US"},
      {"lang=EN", "EN"},
      {"lang=de", "de"},
      {"lang=&language=en", "en-US"},
      {"lang=ru&language=en", "ru-RU"},
      {"", "ru-RU"},
      {"language=ru", "ru-RU"},
      {"lang=en-GB", "en-GB"},
  };
  for (const auto& c : cases) {
    auto r = testing::MakeRequest("GET", "/x?" + c.query);
    EXPECT_EQ(GetLanguage(r), c.want) << c.query;
  }
}

}  // namespace
}  // namespace fv::handlers
