/*
 * Checks the CORS layer with a next handler that notes whether it was reached and answers 404.
 * OPTIONS requests must be answered by the layer itself, other methods must pass through and gain
 * headers when they carry an Origin. The first three tests drive the coroutine handler alone. The
 * last one runs a Service, whose quick path must give the same answer as its handler or decline
 * without writing one.
 */
#include "pkg/http/server.h"

#include <gtest/gtest.h>

#include "tests/unit/http/recorder.h"

namespace fv::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// Keeps the recorded answer together with whether the next handler ran, since a status alone would
// not prove who answered.
struct Outcome {
  Recorder w;
  bool reachedNext = false;
};

// The layer around a handler that answers with the plain-text 404, as the router does.
Outcome serve(const std::string& method, const std::vector<std::pair<std::string, std::string>>& headers) {
  Outcome out;
  // The lambda holds a reference to the local out, which is sound because the call is driven to
  // its end before serve returns.
  Handler cors = CorsHandler(testing::Sync([&out](ResponseWriter& w, Request&) {
    out.reachedNext = true;
    Error(w, "404 page not found", 404);
  }));
  auto r = MakeRequest(method, "/api/v1/nothing");
  // Add stores a header even when its value is empty, so a table can tell an empty header from an
  // absent one.
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  testing::Drive(cors(out.w, r));
  return out;
}

// Looks for the prefix at position 0 of each stored name; the stored names are in canonical case,
// so an exact comparison is enough.
bool hasCorsHeader(const HeaderMap& h) {
  for (const auto& [k, v] : h.All()) {
    if (k.rfind("Access-Control-", 0) == 0) return true;
  }
  return false;
}

// The reply tells the cause of a refusal: 400 when no method is named, 405 when the method is not
// allowed, 403 when a header is not. An empty method header counts as named and gives 405.
TEST(Cors, PreflightAnswers) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allowHeaders;  // "" = absent
    std::string allowMethods;  // "" = absent
  };
  const std::string o = "https://site.example";
  // Allowed header names come back in canonical case, in the order asked, joined by commas without
  // blanks. Accept, Origin, Accept-Language and Content-Language are accepted but not listed. GET,
  // HEAD and POST are accepted without an Allow-Methods header, while PUT, DELETE, PATCH and
  // OPTIONS are named in it.
  const Case cases[] = {
      {"no request method", {{"Origin", o}}, 400, "", ""},
      {"method not allowed", {{"Origin", o}, {"Access-Control-Request-Method", "TRACE"}}, 405, "", ""},
      {"methods compare exactly", {{"Origin", o}, {"Access-Control-Request-Method", "put"}}, 405, "", ""},
      {"empty method", {{"Origin", o}, {"Access-Control-Request-Method", ""}}, 405, "", ""},
      {"header not allowed",
       {{"Origin", o},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type, x-custom"}},
       403,
       "",
       ""},
      {"put with two headers",
       {{"Origin", o},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "Authorization, Content-Type"}},
       200,
       "Authorization,Content-Type",
       "PUT"},
      {"names canonicalised, order kept",
       {{"Origin", o},
        {"Access-Control-Request-Method", "DELETE"},
        {"Access-Control-Request-Headers", "x-csrf-token,AUTHORIZATION , x-requested-with"}},
       200,
       "X-Csrf-Token,Authorization,X-Requested-With",
       "DELETE"},
      {"simple headers and empty items skipped",
       {{"Origin", o},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", " accept, ,Origin,accept-language,content-language,, content-type "}},
       200,
       "Content-Type",
       ""},
      {"only simple headers",
       {{"Origin", o}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "Accept"}},
       200,
       "",
       ""},
      {"head needs no allow-methods", {{"Origin", o}, {"Access-Control-Request-Method", "HEAD"}}, 200, "", ""},
      {"patch", {{"Origin", o}, {"Access-Control-Request-Method", "PATCH"}}, 200, "", "PATCH"},
      {"options", {{"Origin", o}, {"Access-Control-Request-Method", "OPTIONS"}}, 200, "", "OPTIONS"},
      {"cors headers themselves allowed",
       {{"Origin", o},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers",
         "access-control-allow-origin,access-control-allow-headers,access-control-allow-methods,"
         "access-control-allow-credentials"}},
       200,
       "Access-Control-Allow-Origin,Access-Control-Allow-Headers,Access-Control-Allow-Methods,"
       "Access-Control-Allow-Credentials",
       ""},
  };
  for (const auto& c : cases) {
    auto out = serve("OPTIONS", c.headers);
    const auto& h = out.w.sent;
    // Even a refused preflight ends in the layer, with an empty body in place of the next
    // handler's text.
    EXPECT_FALSE(out.reachedNext) << c.name;
    EXPECT_TRUE(out.w.wroteHeader) << c.name;
    EXPECT_EQ(out.w.status, c.status) << c.name;
    EXPECT_EQ(out.w.body, "") << c.name;
    EXPECT_FALSE(h.Has("Vary")) << c.name;
    EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials")) << c.name;
    // A refusal must carry no CORS header at all, so the checks on allowed values below do not
    // apply to it.
    if (c.status != 200) {
      EXPECT_FALSE(hasCorsHeader(h)) << c.name;
      continue;
    }
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*") << c.name;
    EXPECT_EQ(h.Get("Access-Control-Max-Age"), "600") << c.name;
    // Get gives an empty string for an absent header as well as an empty one, so presence is
    // checked on its own.
    EXPECT_EQ(h.Has("Access-Control-Allow-Headers"), !c.allowHeaders.empty()) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), c.allowHeaders) << c.name;
    EXPECT_EQ(h.Has("Access-Control-Allow-Methods"), !c.allowMethods.empty()) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), c.allowMethods) << c.name;
    EXPECT_FALSE(h.Has("Access-Control-Expose-Headers")) << c.name;
  }
}

// An empty Origin counts as none. Such a request gets a 200 with no headers, even when it names a
// method as a preflight would.
TEST(Cors, OptionsWithoutOriginIsAnsweredEmpty) {
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Origin", ""}}, {{"Access-Control-Request-Method", "PUT"}}}) {
    auto out = serve("OPTIONS", headers);
    EXPECT_FALSE(out.reachedNext);
    EXPECT_TRUE(out.w.wroteHeader);
    EXPECT_EQ(out.w.status, 200);
    EXPECT_EQ(out.w.body, "");
    EXPECT_TRUE(out.w.sent.All().empty());
  }
}

// The next handler answers through Error, which resets some headers, so this also proves that the
// CORS ones survive an error reply. Max-Age belongs to preflight answers and must be absent here.
TEST(Cors, OtherRequestsWithOriginKeepHeadersOnEveryAnswer) {
  for (std::string method : {"GET", "POST", "DELETE", "HEAD", "get"}) {
    auto out = serve(method, {{"Origin", "http://localhost:5173"}});
    EXPECT_TRUE(out.reachedNext) << method;
    EXPECT_EQ(out.w.status, 404) << method;
    EXPECT_EQ(out.w.sent.Get("Access-Control-Allow-Origin"), "*") << method;
    EXPECT_EQ(out.w.sent.Get("Access-Control-Expose-Headers"), "Authorization,Content-Type,X-Total-Count") << method;
    EXPECT_FALSE(out.w.sent.Has("Access-Control-Max-Age")) << method;
    EXPECT_FALSE(out.w.sent.Has("Vary")) << method;
  }
  // Without an Origin, or with an empty one, the request still reaches the next handler but gains
  // no CORS headers.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {{"Origin", ""}}}) {
    auto out = serve("GET", headers);
    EXPECT_TRUE(out.reachedNext);
    EXPECT_FALSE(hasCorsHeader(out.w.sent));
  }
}

// Through a Service, the quick path answers what the layer answers itself and what the next
// quick path does, with the same bytes as the coroutine path; the rest goes on untouched.
TEST(Cors, QuickPathAnswersAsTheHandlerDoes) {
  auto notFound = [](ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); };
  // nextIsQuick says whether the wrapped service has a quick path of its own; quick is whether the
  // whole is expected to answer on it.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool nextIsQuick;
    bool quick;
  };
  const std::string o = "https://site.example";
  const Case cases[] = {
      {"OPTIONS", {{"Origin", o}, {"Access-Control-Request-Method", "PUT"}}, false, true},
      {"OPTIONS", {}, false, true},
      {"GET", {{"Origin", o}}, true, true},
      {"GET", {{"Origin", o}}, false, false},
      {"GET", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " with headers") + (c.nextIsQuick ? " quick next" : ""));
    // Left unset, next stands for a service without a quick path. The layer must then decline a
    // GET, though it can still answer OPTIONS alone.
    QuickHandler next;
    // The comma runs the answer first and then returns true, which reports that the request was
    // dealt with.
    if (c.nextIsQuick) next = [&](ResponseWriter& w, Request& r) { return notFound(w, r), true; };
    Service app = CorsHandler(Service(testing::Sync(notFound), next));
    Recorder quick, full;
    // Each path gets its own request and recorder, so the two answers can be compared without one
    // affecting the other.
    auto r1 = MakeRequest(c.method, "/x");
    auto r2 = MakeRequest(c.method, "/x");
    for (const auto& [k, v] : c.headers) {
      r1.header.Add(k, v);
      r2.header.Add(k, v);
    }
    bool answered = app.quick(quick, r1);
    EXPECT_EQ(answered, c.quick);
    testing::Drive(app.handler(full, r2));
    if (answered) {
      EXPECT_EQ(quick.status, full.status);
      EXPECT_EQ(quick.body, full.body);
      EXPECT_EQ(quick.sent.All(), full.sent.All());
    } else {
      // What the quick path set, the handler sets again to the same values.
      EXPECT_FALSE(quick.wroteHeader);
      // The declined request goes on with the same recorder, as it would in use. Equal header
      // lists prove that setting the CORS headers twice leaves no duplicates.
      testing::Drive(app.handler(quick, r1));
      EXPECT_EQ(quick.sent.All(), full.sent.All());
    }
  }
}

}  // namespace
}  // namespace fv::http
