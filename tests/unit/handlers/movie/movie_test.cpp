/*
 * Checks with a table of texts that parseID takes a whole signed decimal number that fits 64 bits
 * and refuses everything else in the table, blanks around the digits included.
 */
#include "pkg/handlers/movie/movie.h"

#include <gtest/gtest.h>

#include <string>

namespace fv::handlers {
namespace {

TEST(ParseID, DecimalIntegersOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"550", true, 550},
      {"-5", true, -5},
      {"+4", true, 4},
      {"007", true, 7},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},  // beyond 64 bits
      {"", false, 0},
      {"abc", false, 0},
      {"1.5", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 12345, so a call that reports success without writing its result is caught.
    // After a refusal the value is left unchecked.
    int64_t got = 12345;
    EXPECT_EQ(parseID(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace fv::handlers
