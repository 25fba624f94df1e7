#pragma once

// Request helpers of the account handlers: the client address and user agent that go with a
// stored refresh token, the JSON wish of the Google callback, the OAuth state text and its
// cookie, and the redirect answer.

#include <chrono>
#include <optional>
#include <string>

#include "pkg/http/http.h"
#include "pkg/result/result.h"

namespace fv::handlers {

// clientAddress gives the first "X-Forwarded-For" value, whole, when it is not empty, else
// the connection's remote address (host:port).
std::string clientAddress(const http::Request& r);

// preferJSON is true when the query value response is exactly "json", or the first "Accept"
// header contains "application/json".
bool preferJSON(const http::Request& r);

// uuidNew gives a new random version-4 UUID text from the secure random source.
Result<std::string> uuidNew();
// generateState gives the OAuth state text (uuidNew).
Result<std::string> generateState();

// kStateCookie is the cookie that carries the OAuth state between login and callback.
inline constexpr const char* kStateCookie = "oauth_state";
// stateMatches is the callback's state check: the cookie is there, not empty, and equal to
// state byte for byte. An empty state never matches, so "oauth_state=" with "state=" fails.
bool stateMatches(const std::optional<std::string>& cookie, const std::string& state);

// stateCookie gives the Set-Cookie value for state: Path "/", HttpOnly, and an Expires date
// ttl after now, nothing else.
std::string stateCookie(const std::string& state, std::chrono::system_clock::time_point now,
                        std::chrono::seconds ttl = std::chrono::seconds(600));


// redirect answers 302 (or status) with "Location" set to url; a GET gets the short HTML
// body that links to it.
void redirect(http::ResponseWriter& w, const http::Request& r, const std::string& url, int status = 302);

}  // namespace fv::handlers
