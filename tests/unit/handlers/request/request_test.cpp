/*
 * Checks the helpers that read a request's values for the handlers. They treat bad input in two
 * ways: an optional query number quietly falls back to its default, while a missing or malformed
 * ID or search text is answered with 400 and gives the caller no value. On success the recorder
 * must stay untouched, since the answer is still the caller's to write.
 */
#include "pkg/handlers/request/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/unit/support/recorder.h"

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
    // A start value that no row expects, so a success that leaves the result unwritten shows up.
    int64_t got = 12345;
    EXPECT_EQ(parseID(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.value) << c.text;
    }
  }
}

TEST(GetIntQuery, ReadsWholeSignedNumbersElseDefault) {
  struct Case {
    std::string query;
    int64_t want;
  };
  // The rules apply to the decoded value: %2B4 is read as "+4" and gives 4, while a plain +4 is
  // read as " 4" and gives the default 7. With a repeated key the first value counts, so
  // page=1&page=7 gives 1.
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
    // The default is 7, so a row that expects 7 means the text was missing or refused.
    EXPECT_EQ(getIntQuery(r, "page", 7), c.want) << c.query;
  }
}

TEST(ReadID, NumberOrPlainText400) {
  struct Case {
    std::string id;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"550", 550},
      {"-5", -5},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = testing::MakeRequest("GET", "/movies/x");
    // An empty id is left out of the variables, so that row tests a missing one.
    if (!c.id.empty()) r.vars["id"] = c.id;
    testing::ResponseRecorder w;
    EXPECT_EQ(readID(w, r, "Invalid movie ID"), c.want) << c.id;
    if (c.want) {
      // Nothing may be written on success: a header sent here would fix the status before the
      // handler has its answer.
      EXPECT_FALSE(w.wroteHeader) << c.id;
      EXPECT_EQ(w.body, "") << c.id;
    } else {
      EXPECT_EQ(w.status, 400) << c.id;
      EXPECT_EQ(w.body, "Invalid movie ID\n") << c.id;
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8") << c.id;
    }
  }
}

// An empty result means the 400 has already been written, so the caller only has to return.
TEST(ReadSearchQuery, EmptyTextAnswers400) {
  auto r = testing::MakeRequest("GET", "/movies/search?query=&page=2");
  testing::ResponseRecorder w;
  EXPECT_EQ(readSearchQuery(w, r), std::nullopt);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "Query parameter is required\n");

  // The "+" arrives as a blank, so callers get the text already decoded.
  auto found = testing::MakeRequest("GET", "/movies/search?query=matrix+reloaded");
  testing::ResponseRecorder quiet;
  EXPECT_EQ(readSearchQuery(quiet, found), std::optional<std::string>("matrix reloaded"));
  EXPECT_FALSE(quiet.wroteHeader);
}

}  // namespace
}  // namespace fv::handlers
