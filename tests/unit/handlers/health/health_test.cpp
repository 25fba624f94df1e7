/*
 * Calls the health check directly and checks its JSON answer twice: as raw text, for key order and
 * compactness, and parsed into local structs, for the values. The helper makes the request and
 * parses the body, while the caller keeps the recorder for the raw checks. A second test compares
 * the uptime of two calls.
 */
#include "pkg/handlers/health/health.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/json/json.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

struct HealthData {
  std::string service, status, timestamp, version;
  int64_t uptime = 0;
  static constexpr std::string_view kName = "HealthData";
  // The JSON reader finds its keys through this tuple, so a new member is filled only once it is
  // listed here too.
  static constexpr auto Fields() {
    return std::tuple{json::F("service", &HealthData::service), json::F("status", &HealthData::status),
                      json::F("timestamp", &HealthData::timestamp), json::F("uptime", &HealthData::uptime),
                      json::F("version", &HealthData::version)};
  }
};
struct HealthBody {
  bool success = false;
  HealthData data;
  std::string message;
  static constexpr std::string_view kName = "HealthBody";
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &HealthBody::success), json::F("data", &HealthBody::data),
                      json::F("message", &HealthBody::message)};
  }
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed parse the caller still gets a body, perhaps with
// defaults.
HealthBody call(testing::ResponseRecorder& rec) {
  auto req = testing::MakeRequest("GET", "/api/v1/health");
  HealthCheck(rec, req);
  HealthBody b;
  EXPECT_TRUE(json::Unmarshal(rec.body, b)) << rec.body;
  return b;
}

TEST(HealthCheck, AnswersEnvelopeWithSortedKeys) {
  testing::ResponseRecorder rec;
  HealthBody b = call(rec);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.header.Get("Content-Type"), "application/json");
  ASSERT_FALSE(rec.body.empty());
  EXPECT_EQ(rec.body.back(), '\n');
  // These two searches work only while no value in the answer contains a colon or comma followed
  // by a blank.
  EXPECT_EQ(rec.body.find(": "), std::string::npos) << "compact output";
  EXPECT_EQ(rec.body.find(", "), std::string::npos) << "compact output";
  // The timestamp and uptime change from call to call, so the text is matched in three fixed
  // pieces around them.
  EXPECT_TRUE(rec.body.starts_with(R"({"success":true,"data":{"service":"fenvale-api","status":"OK","timestamp":")"))
      << rec.body;
  auto up = rec.body.find(R"(","uptime":)");
  auto ver = rec.body.find(R"(,"version":"2.0.0"},"message":"API is running"})");
  EXPECT_NE(up, std::string::npos);
  EXPECT_NE(ver, std::string::npos);
  EXPECT_LT(up, ver);
  EXPECT_TRUE(b.success);
  json::Time t;
  EXPECT_TRUE(json::ParseTimeInto(b.data.timestamp, t)) << b.data.timestamp;
  EXPECT_TRUE(b.data.timestamp.ends_with("Z"));
}

TEST(HealthCheck, UptimeGrows) {
  testing::ResponseRecorder a, b;
  auto first = call(a).data.uptime;
  // The growth is checked strictly, so the uptime needs a unit fine enough to move within 2 ms;
  // whole seconds would usually give two equal values.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = call(b).data.uptime;
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);
}

}  // namespace
}  // namespace fv::handlers
