/*
 * Stateless helpers for the account handlers. For the Google sign-in, generateState makes the
 * state, stateCookie carries it to the browser and stateMatches compares it on return.
 */
#include "pkg/handlers/auth_helpers/auth_helpers.h"

#include <ctime>

#include "pkg/services/auth/random.h"
#include "pkg/textproto/textproto.h"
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

// The state is inserted unescaped, so it must hold no ";"; a UUID text does not. With the default
// ttl of 600 seconds, a now of 12:00:00 expires at 12:10:00.
std::string stateCookie(const std::string& state, std::chrono::system_clock::time_point now, std::chrono::seconds ttl) {
  return std::string(kStateCookie) + "=" + state +
         "; Path=/; Expires=" + textproto::HTTPDate(std::chrono::system_clock::to_time_t(now + ttl)) + "; HttpOnly";
}

void redirect(http::ResponseWriter& w, const http::Request& r, const std::string& url, int status) {
  w.Header().Set("Location", url);
  // Headers must be complete before WriteHeader. HEAD gets the Content-Type of a GET but no body;
  // other methods get neither.
  const bool withBody = r.method == "GET" || r.method == "HEAD";
  if (withBody) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (withBody && r.method == "GET") {
    // The URL is escaped here because it sits inside an HTML attribute; Location takes it raw.
    w.Write("<a href=\"" + url::HTMLEscape(url) + "\">" + std::string(textproto::StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace fv::handlers
