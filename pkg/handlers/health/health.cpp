#include "pkg/handlers/health/health.h"

#include <chrono>

#include "pkg/handlers/response/response.h"
#include "pkg/json/json.h"
#include "pkg/models/response.h"

namespace fv::handlers {

namespace {
// Taken when the module is initialised at process start; monotonic, so the uptime does not
// jump when the wall clock is set.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
}  // namespace

void HealthCheck(http::ResponseWriter& w, http::Request&) {
  auto uptime = std::chrono::duration_cast<json::Duration>(std::chrono::steady_clock::now() - startTime);
  json::Object data{
      {"status", "OK"},
      {"timestamp", json::Time::Now()},
      {"service", "fenvale-api"},
      {"version", "2.0.0"},
      {"uptime", uptime},
  };
  models::APIResponse resp;
  resp.Success = true;
  resp.Data = json::Value(std::move(data));
  resp.Message = "API is running";
  WriteJSON(w, resp, 200);
}

}  // namespace fv::handlers
