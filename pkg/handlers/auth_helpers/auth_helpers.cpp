#include "pkg/handlers/auth_helpers/auth_helpers.h"

#include <ctime>

#include "pkg/services/auth/random.h"
#include "pkg/url/url.h"

namespace fv::handlers {

std::string clientAddress(const http::Request& r) {
  std::string forwarded = r.header.Get("X-Forwarded-For");
  if (!forwarded.empty()) return forwarded;
  return r.remoteAddr;
}

bool preferJSON(const http::Request& r) {
  if (r.Query("response") == "json") return true;
  return r.header.Get("Accept").find("application/json") != std::string::npos;
}

Result<std::string> uuidNew() { return services::NewUUID(); }

Result<std::string> generateState() { return uuidNew(); }

bool stateMatches(const std::optional<std::string>& cookie, const std::string& state) {
  return cookie && !cookie->empty() && *cookie == state;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string stateCookie(const std::string& state, std::chrono::system_clock::time_point now, std::chrono::seconds ttl) {
  return std::string(kStateCookie) + "=" + state + "; Path=/; Expires=" + httpDate(now + ttl) + "; HttpOnly";
}

void redirect(http::ResponseWriter& w, const http::Request& r, const std::string& url, int status) {
  w.Header().Set("Location", url);
  const bool withBody = r.method == "GET" || r.method == "HEAD";
  if (withBody) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (withBody && r.method == "GET") {
    w.Write("<a href=\"" + url::HTMLEscape(url) + "\">" + std::string(textproto::StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace fv::handlers
