#include "pkg/monitor/monitor.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "pkg/config/log.h"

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

namespace {

// kAddressWidth is the address column of the banner, in bytes for the cut and in characters
// for the padding.
constexpr size_t kAddressWidth = 60;

// padRight pads text with blanks to width characters (code points, so a Cyrillic path keeps
// the column).
void padRight(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  const size_t n = config::CountCodePoints(text);
  if (n < width) out.append(width - n, ' ');
}

// cutAddress keeps an address of up to kAddressWidth bytes whole; a longer one becomes its
// first 57 bytes followed by "...". The cut counts bytes and may split a letter: the escaper
// then shows the loose bytes as \xNN.
std::string cutAddress(std::string address) {
  if (address.size() <= kAddressWidth) return address;
  address.resize(kAddressWidth - 3);
  return address + "...";
}

}  // namespace

std::string formatLine(std::string_view method, int status, std::string_view path, std::string_view rawQuery,
                       double millis) {
  std::string address(path);
  if (!rawQuery.empty()) {
    address += "?";
    address += rawQuery;
  }
  // The path is percent-decoded, so it may hold any byte: escaped, a line break or a
  // terminal sequence from the client stays visible text inside this one line. The cut comes
  // first, so an escape may widen the address past the column; it is never cut short.
  address = config::EscapeLogText(cutAddress(std::move(address)));

  char tail[64];
  std::snprintf(tail, sizeof tail, " │ %6.2fms\n", millis);
  char code[16];
  std::snprintf(code, sizeof code, "%-3d", status);

  std::string out = "\x1b[2K\r";
  out += getMethodColor(method);
  padRight(out, config::EscapeLogText(method), 6);
  out += "\x1b[0m ";
  out += getStatusColor(status);
  out += code;
  out += "\x1b[0m │ ";
  padRight(out, address, kAddressWidth);
  out += tail;
  return out;
}

http::Middleware RequestMonitor() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> async::Task<void> {
      auto start = std::chrono::steady_clock::now();
      responseWriter rw(w);
      co_await next(rw, r);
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
