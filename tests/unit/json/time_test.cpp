#include "pkg/json/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace fv::json {
namespace {

using namespace std::chrono;

// 2025-01-31T09:05:07Z, the second the written forms below are based on.
const Time kBase(sys_days(year(2025) / January / 31) + hours(9) + minutes(5) + seconds(7));

Time baseplus(int64_t nanos) { return kBase.Add(nanoseconds(nanos)); }

// Every form the writer gives reads back to the instant it was written from.
TEST(ParseRFC3339, ReadsWhatTheWriterWrites) {
  struct Case {
    const char* text;
    int64_t nanos;  // after kBase
  };
  const Case cases[] = {
      {"2025-01-31T09:05:07Z", 0},
      {"2025-01-31T09:05:07.000000001Z", 1},
      {"2025-01-31T09:05:07.00000001Z", 10},
      {"2025-01-31T09:05:07.0001Z", 100000},
      {"2025-01-31T09:05:07.123Z", 123000000},
      {"2025-01-31T09:05:07.123456789Z", 123456789},
      {"2025-01-31T09:05:07.999999999Z", 999999999},
      {"2025-01-31T09:05:07.5Z", 500000000},
      {"2025-01-31T09:05:07.12Z", 120000000},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, baseplus(c.nanos)) << c.text;
    EXPECT_EQ(t->RFC3339(), c.text);
  }
  // A date stored with millisecond precision keeps what it had.
  auto stored = ParseRFC3339("2025-01-31T09:05:07.12Z");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->TruncateMillis(), *stored);
  EXPECT_EQ(stored->UnixMillis(), kBase.UnixMillis() + 120);
}

// The forms that are RFC 3339 but not what the writer writes: offsets, zeros the writer
// drops, fractions past nanoseconds, the edges of every field's range.
TEST(ParseRFC3339, ReadsOffsetsAndEveryFieldToItsBounds) {
  struct Case {
    const char* text;
    const char* utc;  // the instant, as the writer writes it
  };
  const Case cases[] = {
      {"2025-01-31T10:05:07+01:00", "2025-01-31T09:05:07Z"},
      {"2025-01-31T04:35:07-04:30", "2025-01-31T09:05:07Z"},
      {"2025-01-31T09:05:07-00:00", "2025-01-31T09:05:07Z"},
      {"2025-01-31T09:05:07.500+00:00", "2025-01-31T09:05:07.5Z"},
      {"2025-01-31T09:05:07.1234567891Z", "2025-01-31T09:05:07.123456789Z"},  // the tenth digit dropped
      {"2025-01-31T23:59:59+23:59", "2025-01-31T00:00:59Z"},
      {"2025-01-31T00:00:00-23:59", "2025-01-31T23:59:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2025-12-31T23:59:59Z", "2025-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->RFC3339(), c.utc) << c.text;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Year 0 reads too, a year before the zero time; it has no text of its own.
  auto year0 = ParseRFC3339("0000-06-01T00:00:00Z");
  ASSERT_TRUE(year0.has_value());
  EXPECT_TRUE(*year0 < Time());
  EXPECT_FALSE(year0->HasText());
}

TEST(ParseRFC3339, RefusesEverythingElse) {
  const char* const refused[] = {
      "",
      "2025-01-31",
      "2025-01-31T09:05:07",         // no zone
      "2025-01-31t09:05:07Z",        // lower-case t
      "2025-01-31T09:05:07z",        // lower-case z
      "2025-01-31 09:05:07Z",        // a blank for T
      "2025-01-31T09:05:07Z ",       // anything after the zone
      " 2025-01-31T09:05:07Z",       // or before the year
      "+2025-01-31T09:05:07Z",       // a signed year
      "20250-01-31T09:05:07Z",       // five digits of year
      "2025-1-31T09:05:07Z",         // one-digit month
      "2025-01-31T9:05:07Z",         // one-digit hour
      "2025-01-31T09:05:07.Z",       // a point without digits
      "2025-01-31T09:05:07,5Z",      // a comma for the point
      "2025-01-31T09:05Z",           // no seconds
      "2025-00-31T09:05:07Z",        // month 0
      "2025-13-01T09:05:07Z",        // month 13
      "2025-01-00T09:05:07Z",        // day 0
      "2025-01-32T09:05:07Z",        // day 32
      "2025-04-31T09:05:07Z",        // a 30-day month
      "2025-02-29T00:00:00Z",        // not a leap year
      "1900-02-29T00:00:00Z",        // a century that is not one
      "2025-01-31T24:00:00Z",        // hour 24
      "2025-01-31T09:60:07Z",        // minute 60
      "2025-01-31T23:59:60Z",        // a leap second
      "2025-01-31T09:05:07+24:00",   // offset hours past 23
      "2025-01-31T09:05:07+01:60",   // offset minutes past 59
      "2025-01-31T09:05:07+0100",    // an offset without its colon
      "2025-01-31T09:05:07+01",      // an offset cut short
      "2025-01-31T09:05:07+01:00Z",  // two zones
  };
  for (const char* text : refused) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(ParseTimeInto, FailsWithTheDecoderTextAndLeavesTheTarget) {
  Time t = kBase;
  auto st = ParseTimeInto("2025-01-31t09:05:07Z", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "parsing time \"2025-01-31t09:05:07Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  EXPECT_EQ(t, kBase);
  ASSERT_TRUE(ParseTimeInto("2025-01-31T10:05:07.5+01:00", t));
  EXPECT_EQ(t, baseplus(500000000));
}

}  // namespace
}  // namespace fv::json
