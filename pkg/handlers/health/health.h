#pragma once

#include "pkg/http/http.h"

namespace fv::handlers {

// healthCheck is the operation behind HealthCheck.
void healthCheck(http::ResponseWriter& w, http::Request& r);

// HealthCheck answers GET /api/v1/health: always 200 with status, time, service, version
// and uptime; it looks at no outside service. It never waits, so it is registered as
// NonBlocking: a health probe is answered on the connection's event loop, whatever the
// worker threads are busy with.
inline constexpr http::NonBlocking HealthCheck{&healthCheck};

}  // namespace fv::handlers
