#pragma once

// Recorder: a ResponseWriter for router and CORS tests. Like the server's writer it keeps the
// header as it stood at WriteHeader (`sent`), so a test sees what a client would see.

#include <string>
#include <string_view>

#include "pkg/http/http.h"

namespace fv::http::testing {

class Recorder : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    if (wrote) return;
    wrote = true;
    status = s;
    sent = header;
  }
  bool Write(std::string_view data) override {
    if (!wrote) WriteHeader(200);
    body.append(data);
    return true;
  }

  HeaderMap header;  // the live map the handler changes
  HeaderMap sent;    // the header as sent with the status
  int status = 0;
  bool wrote = false;
  std::string body;
};

// MakeRequest builds a request for method and target ("/path?query") the way the server
// does: the path percent-decoded, the query kept raw.
Request MakeRequest(std::string method, std::string target);

}  // namespace fv::http::testing
