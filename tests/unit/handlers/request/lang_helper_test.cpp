/*
 * Checks how the language is picked from the query: lang wins over language, an empty lang counts
 * as missing, and Russian is the default.
 */
#include "pkg/handlers/request/lang_helper.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

TEST(GetLanguage, MapsShortCodesAndPassesOthers) {
  struct Case {
    std::string query, want;
  };
  // Only the exact lower-case "en" and "ru" are mapped here; "EN" passes through unchanged.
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
