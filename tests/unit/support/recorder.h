#pragma once

// ResponseRecorder: a ResponseWriter that keeps what a handler wrote, for tests that call
// handlers, middleware or the router without a socket. Like the server's writer it keeps the
// header as it stood at WriteHeader (`sent`), so a test sees what a client would see.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/async/run.h"
#include "pkg/http/http.h"

namespace fv::testing {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    if (wroteHeader) return;
    wroteHeader = true;
    status = s;
    sent = header;
  }
  bool Write(std::string_view data) override {
    if (aborted) return false;
    if (!wroteHeader) WriteHeader(200);
    body.append(data);
    return true;
  }
  void Flush() override { ++flushes; }
  void Abort() override { aborted = true; }

  http::HeaderMap header;  // the live map the handler changes
  http::HeaderMap sent;    // the header as sent with the status
  int status = 200;        // what the server sends when a handler writes nothing
  bool wroteHeader = false;
  std::string body;
  int flushes = 0;
  bool aborted = false;  // the answer was ended as broken
};

// Drive runs a handler's (or any) coroutine to its end on a loop of its own.
inline void Drive(async::Task<void> task) { async::RunSync(std::move(task)); }

// Sync makes a Handler of a function that answers without waiting.
inline http::Handler Sync(std::function<void(http::ResponseWriter&, http::Request&)> f) {
  return [f = std::move(f)](http::ResponseWriter& w, http::Request& r) -> async::Task<void> {
    f(w, r);
    co_return;
  };
}

// MakeRequest builds a request for method and target ("/path?query"), path and query kept
// as given.
inline http::Request MakeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.rawPath = r.path;
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

}  // namespace fv::testing
