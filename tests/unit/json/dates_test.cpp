// Stored dates through the whole road of an answer: a BSON date read into a record, written
// back to BSON and written to JSON.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pkg/json/json.h"
#include "pkg/mongo/records.h"

namespace fv {
namespace {

struct Stamped {
  json::Time CreatedAt;
  static constexpr auto Fields() { return std::tuple{json::F("createdAt", &Stamped::CreatedAt)}; }
};

std::string dateDoc(int64_t ms) {
  return R"({ "createdAt" : { "$date" : { "$numberLong" : ")" + std::to_string(ms) + R"(" } } })";
}

TEST(StoredDates, EveryYearFrom1To9999KeepsItsValue) {
  struct Case {
    int64_t ms;
    const char* json;  // nullptr: the date has no JSON form and fails the encoding
  };
  const Case cases[] = {
      {-62135596800000, "\"0001-01-01T00:00:00Z\""},  // the zero time
      {-62135596799999, "\"0001-01-01T00:00:00.001Z\""},
      {-11661708554877, "\"1600-06-15T12:30:45.123Z\""},
      {-9223372036855, "\"1677-09-21T00:12:43.145Z\""},  // just before a nanosecond clock begins
      {-1, "\"1969-12-31T23:59:59.999Z\""},
      {0, "\"1970-01-01T00:00:00Z\""},
      {1704164645678, "\"2024-01-02T03:04:05.678Z\""},
      {9223372036855, "\"2262-04-11T23:47:16.855Z\""},  // just after it ends
      {16725225600000, "\"2500-01-01T00:00:00Z\""},
      {253402300799999, "\"9999-12-31T23:59:59.999Z\""},
      {-62135596800001, nullptr},  // the last moment of year 0
      {253402300800000, nullptr},  // the first of year 10000
      {INT64_MIN, nullptr},
      {INT64_MAX, nullptr},
  };
  for (const auto& c : cases) {
    auto doc = mongo::Doc::FromJSON(dateDoc(c.ms));
    ASSERT_TRUE(doc) << c.ms;
    Stamped s;
    ASSERT_TRUE(mongo::FromDoc(*doc, s)) << c.ms;
    EXPECT_EQ(s.CreatedAt.UnixMillis(), c.ms);
    // stored again as the same date, whatever its year
    EXPECT_EQ(mongo::ToDoc(s).ToJSON(), dateDoc(c.ms));
    std::string out;
    const bool encoded = json::EncodeChecked(out, s);
    if (c.json == nullptr) {
      EXPECT_FALSE(encoded) << c.ms << " gave " << out;
    } else {
      EXPECT_TRUE(encoded) << c.ms;
      EXPECT_EQ(out, std::string("{\"createdAt\":") + c.json + "}");
    }
  }
}

TEST(StoredDates, AFailedTimeDoesNotFailTheNextEncoding) {
  Stamped bad;
  bad.CreatedAt = json::Time::FromUnixMillis(253402300800000);
  std::string out;
  EXPECT_FALSE(json::EncodeChecked(out, bad));
  Stamped good;
  good.CreatedAt = json::Time::FromUnixMillis(0);
  out.clear();
  EXPECT_TRUE(json::EncodeChecked(out, good));
  EXPECT_EQ(out, R"({"createdAt":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace fv
