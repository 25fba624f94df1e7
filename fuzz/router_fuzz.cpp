// A request line and header block through the CORS layer and a router shaped like the real
// route table. Input: the method on the first line, the request-target on the second, then
// one "Name: value" header a line.
//
// What must hold: the path cleaner is idempotent and its output clean; a matched route's
// template with its variables put back gives the path exactly; a 301 points at a path
// that does not redirect again; canonical header names keep their length and letters.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "pkg/async/run.h"
#include "pkg/http/http.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"
#include "pkg/url/url.h"

namespace {

using namespace fv;
using fv::fuzz::Check;

// Drives one parsed request through the CORS layer and a router, then compares the outcome with
// the registered table. Routes builds that table once, and its handlers write their index, the
// captured variables and the method into the shared object, where the fuzz entry reads them after
// the run. Because the object lives across inputs, reset must come before each run. The entry
// checks path cleaning and header names first, then judges a match by rebuilding the path from its
// template, and an unmatched request by its status.
struct Routes {
  struct Entry {
    std::string method;
    std::string fullTemplate;
  };
  std::vector<Entry> entries;
  // An index into entries, or -1 while no handler has run.
  int matched = -1;
  std::map<std::string, std::string> vars;
  std::string method;
  http::Router root;
  http::Handler app;

  http::Handler named(int index) {
    // The handler keeps this, so the Routes object must stay at one address for as long as the
    // router can call it.
    return [this, index](http::ResponseWriter& w, http::Request& r) -> async::Task<void> {
      matched = index;
      vars = r.vars;
      method = r.method;
      // what handlers read of a request
      (void)r.Query("page");
      (void)r.QueryValues("quality");
      (void)r.HasQuery("lang");
      (void)r.Cookie("oauth_state");
      w.Write("ok");
      co_return;
    };
  }

  // The router gets only the group's own template, while entries keeps the full one, because fill
  // must reproduce the whole request path. The index is taken before the push, so it names the
  // entry being added.
  void add(http::Router& router, const std::string& prefix, const char* m, const char* tpl) {
    int index = static_cast<int>(entries.size());
    entries.push_back({m, prefix + tpl});
    router.Handle(m, tpl, named(index));
  }

  Routes() {
    add(root, "", "GET", "/");
    add(root, "", "GET", "/openapi.json");
    auto& api = root.Group("/api/v1");
    add(api, "/api/v1", "GET", "/health");
    add(api, "/api/v1", "GET", "/categories/{id}/movies");
    add(api, "/api/v1", "GET", "/players/vidsrc/{media_type}/{imdb_id}");
    add(api, "/api/v1", "GET", "/torrents/search/{imdbId}");
    add(api, "/api/v1", "GET", "/torrents/search");
    add(api, "/api/v1", "GET", "/reactions/{mediaType}/{mediaId}/counts");
    add(api, "/api/v1", "GET", "/images/{size}/{path:.*}");
    add(api, "/api/v1", "GET", "/movies/search");
    // "/api/v1/movies/search" fits this template as well as the one above. The rebuilt path is the
    // same for both, so the template check does not tell which of them answered.
    add(api, "/api/v1", "GET", "/movies/{id}");
    add(api, "/api/v1", "GET", "/movies/{id}/similar");
    auto& prot = api.Group("");
    prot.Use([](http::Handler next) {
      return [next](http::ResponseWriter& w, http::Request& r) -> async::Task<void> {
        // Tests only that the header is present. A refusal returns without calling next, so
        // matched stays -1 and the entry function judges the request by its 401.
        if (r.header.Get("Authorization").empty()) {
          http::Error(w, "Authorization header required", 401);
          co_return;
        }
        co_await next(w, r);
      };
    });
    add(prot, "/api/v1", "GET", "/favorites");
    add(prot, "/api/v1", "POST", "/favorites/{id}");
    add(prot, "/api/v1", "DELETE", "/favorites/{id}");
    add(prot, "/api/v1", "DELETE", "/reactions/{mediaType}/{mediaId}");
    add(prot, "/api/v1", "GET", "/reactions/my");
    root.Use([](http::Handler next) { return next; });
    app = http::CorsHandler(root.AsHandler());
  }

  void reset() {
    matched = -1;
    vars.clear();
    method.clear();
  }
};

Routes& routes() {
  // Built on first use and never deleted, which keeps the address the handlers captured valid
  // between inputs.
  static Routes* r = new Routes();
  return *r;
}

// fill puts the variables back into a template.
std::string fill(const std::string& tpl, const std::map<std::string, std::string>& vars) {
  std::string out;
  size_t i = 0;
  while (i < tpl.size()) {
    if (tpl[i] != '{') {
      out.push_back(tpl[i++]);
      continue;
    }
    auto close = tpl.find('}', i);
    std::string inner = tpl.substr(i + 1, close - i - 1);
    // Drops a pattern after the name: "{path:.*}" looks up "path", and "{id}" has no colon and is
    // taken whole. With id = "7", "/api/v1/movies/{id}" becomes "/api/v1/movies/7".
    std::string name = inner.substr(0, inner.find(':'));
    auto it = vars.find(name);
    Check(it != vars.end(), "a matched route has every variable of its template");
    out += it->second;
    i = close + 1;
  }
  return out;
}

bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  // One trailing slash is allowed, so "/a/" is clean. "/a//" still leaves "a/", whose second
  // segment is empty, and fails.
  if (rest.back() == '/') rest.remove_suffix(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void checkCleanPath(std::string_view p) {
  std::string c = http::CleanPath(p);
  Check(isClean(c), "CleanPath gives a clean path");
  Check(http::CleanPath(c) == c, "CleanPath is idempotent");
  if (isClean(p)) Check(c == p, "a clean path stays as it is");
}

void checkHeaderKey(std::string_view name) {
  std::string k = http::CanonicalHeaderKey(name);
  Check(k.size() == name.size(), "the canonical name keeps its length");
  Check(http::CanonicalHeaderKey(k) == k, "CanonicalHeaderKey is idempotent");
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(k[i]), b = static_cast<unsigned char>(name[i]);
    // 0x20 is the bit that separates ASCII letter cases: 'h' is 0x68 and 'H' is 0x48.
    Check(a == b || (a ^ 0x20) == b, "the canonical name changes letter case only");
  }
}

// parse fills path and query as the server does; false for a target it refuses.
bool parse(http::Request& r, std::string_view target) {
  r.target = std::string(target);
  // The split comes before decoding, so an escaped "%3F" stays part of the path instead of
  // starting a query. The query is kept raw.
  auto q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = url::PathUnescape(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = fv::fuzz::Lines(text);
  std::string_view target = fv::fuzz::Line(lines, 1);

  checkCleanPath(target);
  checkCleanPath(text);

  http::Request r;
  r.method = std::string(fv::fuzz::Line(lines, 0));
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // Runs before the skip below, so a line without a colon is still tested, as one whole name.
    checkHeaderKey(name);
    if (colon == std::string_view::npos || name.empty()) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.header.Add(http::CanonicalHeaderKey(name), std::string(value));
  }
  if (!parse(r, target)) return 0;
  checkCleanPath(r.path);

  Routes& rt = routes();
  rt.reset();
  fv::fuzz::Recorder w;
  async::RunSync(rt.app(w, r));

  // The CORS layer wraps the router and must answer these itself, so no route or status check
  // applies.
  if (r.method == "OPTIONS") {
    Check(rt.matched < 0, "OPTIONS never reaches the router");
    return 0;
  }
  if (rt.matched >= 0) {
    const auto& e = rt.entries[static_cast<size_t>(rt.matched)];
    Check(e.method == rt.method, "a route answers only its own method");
    Check(fill(e.fullTemplate, rt.vars) == r.path, "the template with its variables gives the path");
    for (const auto& [name, value] : rt.vars) {
      // This variable's ".*" pattern may span slashes or match nothing, unlike the plain ones.
      if (name == "path") continue;
      Check(!value.empty() && value.find('/') == std::string::npos, "a one-segment variable holds one segment");
    }
    return 0;
  }
  // Matched requests have already returned, so a 200 here means no handler ran and falls to the
  // failing default.
  switch (w.status) {
    case 301: {
      std::string location = w.header.Get("Location");
      Check(!location.empty() && location.front() == '/', "a 301 names a rooted path");
      http::Request again;
      again.method = r.method;
      // The same method and headers go with the second request, so a protected route sees the same
      // Authorization value.
      again.header = r.header;
      Check(parse(again, location), "the redirect target decodes");
      Check(again.path == http::CleanPath(r.path), "the redirect goes to the cleaned path");
      Check(again.rawQuery == r.rawQuery, "the redirect keeps the query");
      // Clears what the first run recorded before the shared table is used again.
      rt.reset();
      fv::fuzz::Recorder w2;
      async::RunSync(rt.app(w2, again));
      Check(w2.status != 301, "the redirect target does not redirect again");
      break;
    }
    case 401:
    case 404:
    case 405:
      // An unclean path must have been redirected before route lookup or the header check could
      // refuse it.
      Check(isClean(r.path), "only a clean path reaches the route table");
      break;
    default:
      Check(false, "the router answers 200, 301, 401, 404 or 405");
  }
  return 0;
}
