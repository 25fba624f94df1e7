#pragma once

// The contract between the router, the CORS layer and the server about where a request
// runs; handlers never see it.

#include "pkg/http/http.h"

namespace fv::http::internal {

// LoopDispatcher wraps a handler that honours Request::offload: called on the event loop, it
// does there only work that never waits and hands everything else over through offload.
// The server calls any other handler on a worker thread.
struct LoopDispatcher {
  Handler serve;
  void operator()(ResponseWriter& w, Request& r) const { serve(w, r); }
};

// IsLoopDispatcher tells whether h holds a LoopDispatcher.
inline bool IsLoopDispatcher(const Handler& h) { return h.target<LoopDispatcher>() != nullptr; }

}  // namespace fv::http::internal
