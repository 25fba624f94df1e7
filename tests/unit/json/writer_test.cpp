/*
 * Compares the JSON writer's output, character for character, with expected literals for doubles,
 * strings, times, records, maps and object IDs. The number and string tests call WriteDouble and
 * WriteString, which append to a string the test owns; the others mostly go through Marshal, which
 * returns the text. The time test also parses text with ParseTimeInto and prints it back, to check
 * the limits of the date range. The tests share no state and can run in any order.
 */
#include "pkg/json/writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/json/sample_records.h"

namespace fv::json {
namespace {

using samples::Genre;
using samples::Sample;

uint64_t bitsOf(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

TEST(Writer, FloatsShortestRoundTrip) {
  // The input is given as IEEE 754 bits, so no decimal parsing can blur which double is meant. For
  // example, 401e000000000000 has exponent 2 and significand 1.875, which makes 7.5. The two
  // 3eb0c6f7a0b5ed8 rows are neighbouring doubles on either side of the switch to exponent form.
  struct Case {
    const char* bits;
    const char* json;
  };
  // reference outputs
  const Case cases[] = {
      {"0", "0"},
      {"3ff0000000000000", "1"},
      {"bff0000000000000", "-1"},
      {"401e000000000000", "7.5"},
      {"3fb999999999999a", "0.1"},
      {"3fd5555555555555", "0.3333333333333333"},
      {"412e848000000000", "1000000"},
      {"4415af1d78b58c40", "100000000000000000000"},
      {"444b1ae4d6e2ef50", "1e+21"},
      {"419d6f3454800000", "123456789.125"},
      {"3eb0c6f7a0b5ed8d", "0.000001"},
      {"3eb0c6f7a0b5ed8c", "9.999999999999997e-7"},
      {"8000000000000000", "-0"},
  };
  for (const auto& c : cases) {
    uint64_t b = bitsOf(c.bits);
    double d;
    // Copying the bytes keeps the exact pattern, including the sign of -0; a numeric conversion
    // would turn the integer into a different double.
    std::memcpy(&d, &b, sizeof d);
    std::string out;
    WriteDouble(out, d);
    EXPECT_EQ(out, c.json) << c.bits;
  }
}

TEST(Writer, StringsEscapedHtmlSafeAndInvalidUtf8Replaced) {
  struct Case {
    std::string in;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2(\xa1", R"("\ufffd(\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteString(out, c.in);
    EXPECT_EQ(out, c.json);
  }
}

// Plain bytes are passed over several at a time; a byte that needs work must be caught at
// every offset of such a block, after ASCII and after two-byte letters alike.
TEST(Writer, SpecialSequenceAtEveryOffsetOfABlock) {
  struct Special {
    std::string in, out;
  };
  const Special specials[] = {
      {"\"", "\\\""},          {"\\", "\\\\"},           {"<", "\\u003c"},
      {">", "\\u003e"},        {"&", "\\u0026"},         {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},                 {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},        {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\xa9", "\\u2029"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // a three-byte sign passed on
      {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},
      {"\xff", "\\ufffd"},     {"\xd0", "\\ufffd"},      {"\x80", "\\ufffd"},
      {"\xe2\x80", "\\ufffd\\ufffd"},
  };
  // Neither filler starts with a continuation byte, so the text that follows cannot complete a
  // cut-off special such as \xd0 or \xe2\x80.
  const std::string fillers[] = {"a", "\xd0\xb4"};  // ASCII, and a two-byte letter
  for (const auto& sp : specials) {
    for (const auto& fill : fillers) {
      // The ASCII filler puts the special at byte offsets 0 to 17; the two-byte one reaches only
      // even offsets, 0 to 34.
      for (size_t before = 0; before <= 17; ++before) {
        for (size_t after : {0, 1, 7, 8, 9}) {
          std::string head, tail;
          for (size_t k = 0; k < before; ++k) head += fill;
          for (size_t k = 0; k < after; ++k) tail += fill;
          // Starting from "x" shows that WriteString appends and keeps what the string already
          // held.
          std::string out = "x";
          WriteString(out, head + sp.in + tail);
          EXPECT_EQ(out, "x\"" + head + sp.out + tail + "\"")
              << "special " << sp.out << " after " << before << " fillers of " << fill.size() << " bytes";
        }
      }
    }
  }
}

TEST(Writer, TimesAndSpans) {
  using namespace std::chrono;
  auto base = sys_days(year(2025) / January / 31) + hours(9) + minutes(5) + seconds(7);
  struct Case {
    int64_t nanos;
    const char* json;
  };
  // Trailing zeros of the fraction are dropped: 100000 ns is .000100000 and is written .0001.
  const Case cases[] = {{0, "\"2025-01-31T09:05:07Z\""},
                        {1, "\"2025-01-31T09:05:07.000000001Z\""},
                        {100000, "\"2025-01-31T09:05:07.0001Z\""},
                        {123456789, "\"2025-01-31T09:05:07.123456789Z\""},
                        {500000000, "\"2025-01-31T09:05:07.5Z\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Time(time_point_cast<nanoseconds>(base) + nanoseconds(c.nanos))), c.json);
  }
  // A Duration is written as a bare integer, without quotes or a unit.
  EXPECT_EQ(Marshal(Duration(1500000)), "1500000");
  EXPECT_EQ(Marshal(Time()), "\"0001-01-01T00:00:00Z\"");
  // the zero time reads back as zero, whatever the offset it is written with; every year
  // RFC 3339 can write reads, not only those of a nanosecond clock
  Time z = Time::Now();
  ASSERT_TRUE(ParseTimeInto("0001-01-01T00:00:00Z", z));
  EXPECT_TRUE(z.IsZero());
  // Set away from zero again, or the result of the previous parse would satisfy the check by
  // itself.
  z = Time::Now();
  ASSERT_TRUE(ParseTimeInto("0001-01-01T01:00:00+01:00", z));
  EXPECT_TRUE(z.IsZero());
  struct Text {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Signed 64-bit nanoseconds since 1970 end at 2262-04-11T23:47:16Z. The 2262 row's local reading
  // lies past that, though its instant, an hour earlier, does not. 1600 is a leap year because 400
  // divides it; 1900 is not.
  const Text texts[] = {
      {"0500-01-01T00:00:00Z", "0500-01-01T00:00:00Z"},
      {"1600-02-29T12:00:00.5Z", "1600-02-29T12:00:00.5Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"2262-04-12T00:00:00+01:00", "2262-04-11T23:00:00Z"},
      {"2025-02-30T00:00:00Z", nullptr},
      {"1900-02-29T00:00:00Z", nullptr},
      {"2025-01-31 09:05:07Z", nullptr},
  };
  for (const auto& c : texts) {
    Time t;
    auto st = ParseTimeInto(c.in, t);
    if (c.out == nullptr) {
      EXPECT_FALSE(st) << c.in;
    } else {
      ASSERT_TRUE(st) << c.in;
      EXPECT_EQ(t.RFC3339(), c.out) << c.in;
    }
  }
  // Times before 1970 round down to the second: -1 ms is second -1 plus 999 ms, not second 0 with
  // a negative fraction.
  EXPECT_EQ(Time::FromUnixMillis(-1).RFC3339(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::FromUnixMillis(1000).Add(nanoseconds(-1)).RFC3339(), "1970-01-01T00:00:00.999999999Z");
  auto t = Time(time_point_cast<nanoseconds>(base) + nanoseconds(123456789)).TruncateMillis();
  EXPECT_EQ(Marshal(t), "\"2025-01-31T09:05:07.123Z\"");
}

TEST(Writer, RecordOrderOmitAndNullLists) {
  Sample s;
  s.ID = 5;
  // Assigning an empty vector makes this list [], while Genres, left untouched, is written as
  // null.
  s.GenreIDs = std::vector<int64_t>{};
  s.Vote = 7.0;
  s.Secret = "hidden";
  EXPECT_EQ(Marshal(s), R"({"id":5,"poster_path":"","genre_ids":[],"genres":null,"vote_average":7,)"
                        R"("when":"0001-01-01T00:00:00Z"})");
  // Once set, the omitted members appear at their places in Fields(), before "when". Secret stays
  // out both times although it holds a value.
  s.Runtime = 120;
  s.Collection = Genre{1, "x"};
  s.Tags = std::vector<std::string>{"a"};
  EXPECT_EQ(Marshal(s), R"({"id":5,"poster_path":"","genre_ids":[],"genres":null,"vote_average":7,"runtime":120,)"
                        R"("belongs_to_collection":{"id":1,"name":"x"},"tags":["a"],"when":"0001-01-01T00:00:00Z"})");
}

TEST(Writer, MapsAndValuesSortKeys) {
  // The keys are given out of order on purpose, so the sorted output cannot come from insertion
  // order.
  Object o{{"version", "2.0.0"}, {"service", "fenvale-api"}, {"b", Value(Array{1, nullptr, true})}};
  EXPECT_EQ(Marshal(Value(o)), R"({"b":[1,null,true],"service":"fenvale-api","version":"2.0.0"})");
  // An empty vector inside a map is written as [], not null.
  std::map<std::string, std::vector<int64_t>> m{{"z", {1}}, {"a", {}}};
  EXPECT_EQ(Marshal(m), R"({"a":[],"z":[1]})");
  EXPECT_EQ(Marshal(Value::From(Genre{3, "<x>"})), R"({"id":3,"name":"\u003cx\u003e"})");
  EXPECT_EQ(Marshal(Value()), "null");
}

TEST(Writer, ObjectIDHex) {
  // Upper-case hex digits are accepted, but the ID is written in lower case.
  auto id = ObjectID::FromHex("65A1b2c3d4e5f60718293a4b");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Marshal(*id), "\"65a1b2c3d4e5f60718293a4b\"");
  // One digit short at 23; the next has the full 24 but ends in g, which is not hex.
  EXPECT_FALSE(ObjectID::FromHex("65a1b2c3d4e5f60718293a4").has_value());
  EXPECT_FALSE(ObjectID::FromHex("65a1b2c3d4e5f60718293a4g").has_value());
  EXPECT_TRUE(ObjectID{}.IsZero());
}

}  // namespace
}  // namespace fv::json
