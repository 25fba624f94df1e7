#include "pkg/monitor/monitor.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace fv::monitor {

std::string_view getStatusColor(int status) {
  if (status >= 500) return "\x1b[35m";
  if (status >= 400) return "\x1b[31m";
  if (status >= 300) return "\x1b[33m";
  if (status >= 200) return "\x1b[32m";
  return "\x1b[37m";
}

std::string_view getMethodColor(std::string_view method) {
  std::string up(method);
  for (auto& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (up == "GET") return "\x1b[34m";
  if (up == "POST") return "\x1b[32m";
  if (up == "PUT") return "\x1b[33m";
  if (up == "DELETE") return "\x1b[31m";
  if (up == "PATCH") return "\x1b[36m";
  return "\x1b[37m";
}

std::string formatLine(std::string_view method, int status, std::string_view path, std::string_view rawQuery,
                       double millis) {
  std::string address(path);
  if (!rawQuery.empty()) {
    address += "?";
    address += rawQuery;
  }
  // the cut counts bytes, so it may split a multi-byte character
  if (address.size() > 60) address = address.substr(0, 57) + "...";
  std::string m(method);
  std::string mc(getMethodColor(method)), sc(getStatusColor(status));
  // %-6s, %-3d and %-60s pad by bytes, as the line's columns are counted
  int need = std::snprintf(nullptr, 0, "\x1b[2K\r%s%-6s\x1b[0m %s%-3d\x1b[0m │ %-60s │ %6.2fms\n", mc.c_str(),
                           m.c_str(), sc.c_str(), status, address.c_str(), millis);
  std::string out(static_cast<size_t>(need), '\0');
  std::snprintf(out.data(), out.size() + 1, "\x1b[2K\r%s%-6s\x1b[0m %s%-3d\x1b[0m │ %-60s │ %6.2fms\n", mc.c_str(),
                m.c_str(), sc.c_str(), status, address.c_str(), millis);
  return out;
}

http::Middleware RequestMonitor() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto start = std::chrono::steady_clock::now();
      responseWriter rw(w);
      next(rw, r);
      auto elapsed = std::chrono::steady_clock::now() - start;
      double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6;
      std::string line = formatLine(r.method, rw.statusCode, r.path, r.rawQuery, ms);
      // one write per line: lines of concurrent requests never interleave mid-line
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  };
}

}  // namespace fv::monitor
