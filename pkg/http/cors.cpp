/*
 * Answers cross-origin checks in front of another handler. Each request passes through front,
 * which ends OPTIONS requests itself and otherwise only adds response headers before the wrapped
 * handler runs. A pre-flight is checked completely before its first header is set, so a refusal
 * carries a bare status. The lists are fixed at compile time and nothing is kept between requests.
 */
#include <algorithm>
#include <array>

#include "pkg/http/server.h"

namespace fv::http {

namespace {

constexpr std::array<std::string_view, 7> kAllowedMethods = {"GET",     "POST",  "PUT", "DELETE",
                                                             "OPTIONS", "PATCH", "HEAD"};
// Simple request headers: always allowed and never echoed back.
constexpr std::array<std::string_view, 4> kAlwaysAllowed = {"Accept", "Accept-Language", "Content-Language", "Origin"};
// Compared byte for byte with canonicalised names, so entries must be spelled in canonical form:
// "X-CSRF-Token" here would never match.
constexpr std::array<std::string_view, 8> kAllowedHeaders = {
    "Authorization",
    "Content-Type",
    "X-Requested-With",
    "X-Csrf-Token",
    "Access-Control-Allow-Origin",
    "Access-Control-Allow-Headers",
    "Access-Control-Allow-Methods",
    "Access-Control-Allow-Credentials",
};
constexpr std::string_view kExposedHeaders = "Authorization,Content-Type,X-Total-Count";
// The layer caps the pre-flight cache time at ten minutes.
constexpr std::string_view kMaxAge = "600";

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void answerEmpty(ResponseWriter& w, int status) { w.WriteHeader(status); }

void preflight(ResponseWriter& w, Request& r) {
  // Has separates a missing header (400) from an empty one, which goes on and fails the method
  // list with 405.
  if (!r.header.Has("Access-Control-Request-Method")) return answerEmpty(w, 400);
  std::string method = r.header.Get("Access-Control-Request-Method");
  if (!contains(kAllowedMethods, method)) return answerEmpty(w, 405);

  std::vector<std::string> kept;
  std::string requested = r.header.Get("Access-Control-Request-Headers");
  std::string_view rest(requested);
  // For "x-csrf-token, accept" the first pass keeps "X-Csrf-Token", the second skips "Accept", and
  // the reply lists only the former. Empty pieces are skipped, so an absent header or a trailing
  // comma passes. One unknown name refuses the whole request.
  while (true) {
    auto comma = rest.find(',');
    std::string name = CanonicalHeaderKey(trimBlanks(rest.substr(0, comma)));
    if (!name.empty() && !contains(kAlwaysAllowed, name)) {
      if (!contains(kAllowedHeaders, name)) return answerEmpty(w, 403);
      kept.push_back(std::move(name));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  auto& h = w.Header();
  if (!kept.empty()) {
    std::string joined;
    for (const auto& k : kept) {
      if (!joined.empty()) joined.push_back(',');
      joined += k;
    }
    h.Set("Access-Control-Allow-Headers", joined);
  }
  h.Set("Access-Control-Max-Age", std::string(kMaxAge));
  // GET, HEAD and POST are accepted without being named in the reply; a DELETE request gets
  // "DELETE" back, not the whole list.
  if (method != "GET" && method != "HEAD" && method != "POST") h.Set("Access-Control-Allow-Methods", method);
  h.Set("Access-Control-Allow-Origin", "*");
  answerEmpty(w, 200);
}

}  // namespace

namespace {

// front answers every OPTIONS request and tells whether it did; any other request with an
// Origin gets the CORS headers of its answer.
bool front(ResponseWriter& w, Request& r) {
  bool hasOrigin = !r.header.Get("Origin").empty();
  if (r.method == "OPTIONS") {
    if (!hasOrigin) {
      answerEmpty(w, 200);
    } else {
      preflight(w, r);
    }
    return true;
  }
  if (hasOrigin) {
    w.Header().Set("Access-Control-Expose-Headers", std::string(kExposedHeaders));
    w.Header().Set("Access-Control-Allow-Origin", "*");
  }
  return false;
}

}  // namespace

Handler CorsHandler(Handler next) {
  // The coroutine reads next through the lambda object, not from its own frame, so the returned
  // Handler must outlive every Task it starts.
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> async::Task<void> {
    if (front(w, r)) co_return;
    co_await next(w, r);
  };
}

Service CorsHandler(Service next) {
  // The headers front sets are set again, to the same values, when a request goes on from
  // the quick path to the handler.
  QuickHandler quick = [now = std::move(next.quick)](ResponseWriter& w, Request& r) {
    if (front(w, r)) return true;
    // An empty std::function throws when called, so without an inner quick handler this gives
    // false and the request goes to the handler.
    return now && now(w, r);
  };
  return Service(CorsHandler(std::move(next.handler)), std::move(quick));
}

}  // namespace fv::http
