#pragma once

#include "pkg/http/http.h"

namespace fv::handlers {

// HealthCheck answers GET /api/v1/health: always 200 with status, time, service, version
// and uptime; it looks at no outside service and never waits, so it is answered on the
// loop at once.
void HealthCheck(http::ResponseWriter& w, http::Request& r);

}  // namespace fv::handlers
