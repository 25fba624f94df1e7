#include "pkg/handlers/health/health.h"

#include <chrono>
#include <string_view>

#include "pkg/handlers/response/response.h"
#include "pkg/json/json.h"

namespace fv::handlers {

namespace {
// Taken when the module is initialised at process start; monotonic, so the uptime does not
// jump when the wall clock is set.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

// healthData is the data of the answer, its fields in the byte order of their keys, as an
// object's keys are written.
struct healthData {
  std::string_view Service = "fenvale-api";
  std::string_view Status = "OK";
  json::Time Timestamp;
  json::Duration Uptime{0};
  std::string_view Version = "2.0.0";

  static constexpr std::string_view kName = "healthData";
  static constexpr auto Fields() {
    return std::tuple{json::F("service", &healthData::Service), json::F("status", &healthData::Status),
                      json::F("timestamp", &healthData::Timestamp), json::F("uptime", &healthData::Uptime),
                      json::F("version", &healthData::Version)};
  }
};
}  // namespace

void HealthCheck(http::ResponseWriter& w, http::Request&) {
  healthData data;
  data.Timestamp = json::Time::Now();
  data.Uptime = std::chrono::duration_cast<json::Duration>(std::chrono::steady_clock::now() - startTime);
  WriteData(w, data, "API is running");
}

}  // namespace fv::handlers
