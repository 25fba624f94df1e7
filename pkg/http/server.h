#pragma once

// The HTTP/1.1 server: keep-alive, an event loop per usable core, handlers on a pool where
// blocking on an outside service or MongoDB delays no other request.

#include <string>

#include "pkg/http/http.h"

namespace fv::http {

// CorsHandler wraps next in the CORS layer: every OPTIONS request answered here (pre-flight
// with an Origin, an empty 200 without), CORS headers added to every answer with an Origin.
Handler CorsHandler(Handler next);

// ListenAndServe listens on addr (":3000" means every interface) and serves until a failure,
// which it returns ("listen tcp :3000: bind: address already in use").
Status ListenAndServe(const std::string& addr, Handler handler);

}  // namespace fv::http
