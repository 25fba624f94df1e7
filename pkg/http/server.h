#pragma once

// The HTTP/1.1 server: keep-alive, an event loop per usable core, handlers as coroutines on
// the loops, where a request that waits on an outside service or MongoDB delays no other.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "pkg/http/http.h"

namespace fv::http {

// Limits bounds what one connection may send and hold, and how long each step may take.
// The defaults are the production values; tests pass shorter ones.
struct Limits {
  // The API's JSON bodies are a few hundred bytes; 1 MiB leaves room for any of them and
  // bounds what a request holds before its handler runs. Larger: 413, then close.
  std::uint64_t maxBodyBytes = 1 << 20;
  // Request line and headers together: four times nginx's largest header buffer, ample for
  // long cookies and tokens, and what one unfinished header may cost. Larger: 431.
  std::uint32_t maxHeaderBytes = 64 * 1024;
  // Request line and headers must be whole this long after the request's first byte (for
  // a connection's first request, after it opened); a client that trickles them is dropped.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // A kept-alive connection with no request for this long is closed, as browsers and proxies
  // keep theirs for about a minute or two.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // The whole body within this long after the headers (1 MiB takes 30 s at 35 KB/s): 408.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
  // An answer the client takes no byte of for this long is abandoned. It counts from the
  // last progress, so a slow reader of a large image is never cut off.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // How long a closing connection keeps reading, so the client sees our last answer
  // instead of a reset.
  std::chrono::milliseconds lingerTime = std::chrono::seconds(2);
};

// CorsHandler wraps next in the CORS layer: every OPTIONS request answered here (pre-flight
// with an Origin, an empty 200 without), CORS headers added to every answer with an Origin.
Handler CorsHandler(Handler next);
// CorsHandler of a Service wraps both its paths.
Service CorsHandler(Service next);

// RaiseDescriptorLimit raises the soft limit on open descriptors to the hard one, as the
// default soft limit (often 1024) is far below what a server with many connections needs.
// Fails with the call's error text; the limit is then left as it was.
Status RaiseDescriptorLimit();

// ListenAndServe listens on addr (":3000" means every interface) and serves until a failure,
// which it returns ("listen tcp :3000: bind: address already in use"). It raises the
// descriptor limit first (a failure there is logged, and serving goes on). A stop request
// (tests: the owner of the serving thread ends it) closes the listener and the event loops,
// and ListenAndServe returns once their threads are joined; it expects no handler to be
// running then.
Status ListenAndServe(const std::string& addr, Service service, const Limits& limits = Limits(),
                      std::stop_token stop = {});
inline Status ListenAndServe(const std::string& addr, Handler handler, const Limits& limits = Limits(),
                             std::stop_token stop = {}) {
  return ListenAndServe(addr, Service(std::move(handler)), limits, stop);
}

}  // namespace fv::http
