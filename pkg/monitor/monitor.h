#pragma once

// RequestMonitor is the development request logger: after each matched request it prints
// one coloured line with method, status, path and query, and the handler's time. Whatever
// the client sent, that is exactly one line.

#include <string>
#include <string_view>

#include "pkg/http/http.h"

namespace fv::monitor {

// responseWriter remembers the status a handler set; everything else is forwarded.
class responseWriter : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& w) : w_(w) {}
  http::HeaderMap& Header() override { return w_.Header(); }
  bool Write(std::string_view data) override { return w_.Write(data); }
  void Flush() override { w_.Flush(); }
  void Abort() override { w_.Abort(); }
  size_t Buffered() const override { return w_.Buffered(); }
  async::Task<bool> Drained(size_t mark) override { return w_.Drained(mark); }
  void WriteHeader(int status) override {
    statusCode = status;
    w_.WriteHeader(status);
  }

  int statusCode = 200;

 private:
  http::ResponseWriter& w_;
};

// RequestMonitor gives the middleware.
http::Middleware RequestMonitor();

// getStatusColor and getMethodColor give the terminal colour sequences.
std::string_view getStatusColor(int status);
std::string_view getMethodColor(std::string_view method);

// formatLine builds the printed line (exposed for tests). The address (path, and "?" and the
// query when there is one) is cut to its first 57 bytes and "..." when longer than 60 bytes,
// then escaped as the logger escapes outside text, then padded with blanks to 60 code points,
// so a UTF-8 path keeps the column.
std::string formatLine(std::string_view method, int status, std::string_view path, std::string_view rawQuery,
                       double millis);

}  // namespace fv::monitor
