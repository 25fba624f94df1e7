#include "pkg/handlers/categories/categories.h"

#include <gtest/gtest.h>

#include "pkg/json/json.h"

namespace fv::handlers {
namespace {

TEST(GenerateSlug, KeepsASCIIAlnumTurnsBlanksIntoDashesDropsTheRest) {
  struct Case {
    const char* name;
    const char* slug;
  };
  const Case cases[] = {
      {"Боевик", ""},                          // one Cyrillic word
      {"Научная фантастика", "-"},             // two Cyrillic words
      {"Science Fiction", "Science-Fiction"},  // case kept, one dash
      {"TV Movie", "TV-Movie"},
      {"Action & Adventure", "Action--Adventure"},  // each blank its own dash
      {"Sci-Fi & Fantasy", "SciFi--Fantasy"},       // a hyphen in the name disappears
      {" War ", "-War-"},                           // no trimming
      {"a  b", "a--b"},                             // no joining
      {"1990s\tretro\n", "1990sretro"},             // other white space dropped
      {"Ёж 2", "-2"},
      {"caf\xC3\xA9 noir", "caf-noir"},  // é is not ASCII
      {"\xC2\xA0nbsp", "nbsp"},          // U+00A0 is not a blank
      {"\xEF\xBC\xA1\xEF\xBC\xA2", ""},  // fullwidth letters
      {"\xFF"
       "A\xE2"
       "B",
       "AB"},  // bytes that are not UTF-8 count as non-letters
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(generateSlug(c.name), c.slug) << c.name;
}

TEST(Category, WritesAllKeysInOrder) {
  Category c{16, "мультфильм", ""};
  EXPECT_EQ(json::Marshal(c), R"({"id":16,"name":"мультфильм","slug":""})");
}

}  // namespace
}  // namespace fv::handlers
