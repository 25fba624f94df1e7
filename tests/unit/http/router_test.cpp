/*
 * Sends hand-built requests through Router::ServeHTTP into a Recorder and checks which handler
 * ran, with what path variables, inside which middleware, and what status, headers and body came
 * out. Handlers and middleware leave their evidence in captured strings, maps and vectors, which
 * have to be cleared between requests so that a stale value cannot pass for a fresh one. Expected
 * results depend on registration order: routes and groups are tried in the order they were
 * created, so inserting a route can change the winner or turn a 405 into a 404. Middleware order
 * across nested routers follows nesting instead, even when it is added after the routes. The last
 * test runs the same requests through ServeNow as well and compares both answers.
 */
#include "pkg/http/router.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/http/recorder.h"

namespace fv::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;
using testing::Drive;
using testing::Sync;

// A miniature of the real route table: root routes, the public group and a nested group
// with an empty prefix and its own middleware, then middleware on the root added last.
class RouterTest : public ::testing::Test {
 protected:
  // Order matters here. "/movies/search" has to precede "/movies/{id}", which would otherwise take
  // "search" as an id, and "/reactions/my" has to stay the last route, because the 405 rows for it
  // depend on no later route sharing its prefix.
  RouterTest() {
    root.Handle("GET", "/", named("docs"));
    root.Handle("GET", "/openapi.json", named("openapi"));
    auto& api = root.Group("/api/v1");
    api.Handle("GET", "/health", named("health"));
    api.Handle("GET", "/reactions/{mediaType}/{mediaId}/counts", named("counts"));
    api.Handle("GET", "/images/{size}/{path:.*}", named("image"));
    api.Handle("GET", "/movies/search", named("movieSearch"));
    api.Handle("GET", "/movies/{id}", named("movie"));
    // The empty prefix keeps these routes directly under "/api/v1" while giving them middleware of
    // their own: "/api/v1/favorites" traces monitor, auth, but "/api/v1/health" traces monitor
    // alone.
    auto& prot = api.Group("");
    prot.Use(tracing("auth"));
    prot.Handle("GET", "/favorites", named("favorites"));
    prot.Handle("POST", "/favorites/{id}", named("addFavorite"));
    prot.Handle("DELETE", "/favorites/{id}", named("removeFavorite"));
    prot.Handle("POST", "/reactions/{mediaType}/{mediaId}", named("setReaction"));
    prot.Handle("GET", "/reactions/my", named("myReactions"));
    // Added after the routes, as start-up does with the request monitor.
    root.Use(tracing("monitor"));
  }

  // Builds a handler that leaves its name in two places, the fixture and the response body, so a
  // test can tell both that it ran and that its output reached the recorder. It copies the
  // variables because the request is gone once serve returns.
  Handler named(std::string name) {
    return Sync([this, name](ResponseWriter& w, Request& r) {
      handled = name;
      vars = r.vars;
      w.Write(name);
    });
  }

  // Records the name before awaiting the next handler, so the trace lists middleware from the
  // outside in. The inner lambda owns copies of name and next because the outer call has returned
  // by the time a request arrives; the closure itself has to outlive the task, since a coroutine
  // lambda reads its captures through it.
  Middleware tracing(std::string name) {
    return [this, name](Handler next) {
      return [this, name, next](ResponseWriter& w, Request& r) -> async::Task<void> {
        trace.push_back(name);
        co_await next(w, r);
      };
    };
  }

  // Clears the evidence first, so after an unmatched request an empty name and trace prove that
  // neither a handler nor middleware ran. The state left behind describes the latest call only.
  Recorder serve(const std::string& method, const std::string& target) {
    handled.clear();
    vars.clear();
    trace.clear();
    Recorder w;
    auto r = MakeRequest(method, target);
    Drive(root.ServeHTTP(w, r));
    return w;
  }

  Router root;
  std::string handled;
  std::map<std::string, std::string> vars;
  // Middleware names in the order entered, outermost first.
  std::vector<std::string> trace;
};

TEST_F(RouterTest, MatchedRoutesRunTheirHandlerInsideMiddleware) {
  struct Case {
    std::string method, target, handler;
    std::map<std::string, std::string> vars;
    std::vector<std::string> trace;
  };
  const std::vector<std::string> pub = {"monitor"};
  const std::vector<std::string> prot = {"monitor", "auth"};
  const Case cases[] = {
      {"GET", "/", "docs", {}, pub},
      {"GET", "/openapi.json", "openapi", {}, pub},
      {"GET", "/api/v1/health", "health", {}, pub},
      {"GET", "/api/v1/health?x=1", "health", {}, pub},
      // A literal route registered before a variable one wins.
      {"GET", "/api/v1/movies/search", "movieSearch", {}, pub},
      {"GET", "/api/v1/movies/550", "movie", {{"id", "550"}}, pub},
      {"GET", "/api/v1/movies/a%20b", "movie", {{"id", "a b"}}, pub},
      {"GET", "/api/v1/images/w500/a/b/c.jpg", "image", {{"size", "w500"}, {"path", "a/b/c.jpg"}}, pub},
      {"GET", "/api/v1/images/w500/", "image", {{"size", "w500"}, {"path", ""}}, pub},
      {"GET", "/api/v1/reactions/movie/550/counts", "counts", {{"mediaType", "movie"}, {"mediaId", "550"}}, pub},
      {"GET", "/api/v1/favorites", "favorites", {}, prot},
      {"POST", "/api/v1/favorites/abc", "addFavorite", {{"id", "abc"}}, prot},
      {"DELETE", "/api/v1/favorites/abc", "removeFavorite", {{"id", "abc"}}, prot},
      {"POST", "/api/v1/reactions/tv/1399", "setReaction", {{"mediaType", "tv"}, {"mediaId", "1399"}}, prot},
      {"GET", "/api/v1/reactions/my", "myReactions", {}, prot},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target);
    EXPECT_EQ(handled, c.handler) << c.method << " " << c.target;
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(w.body, c.handler) << c.target;
    // Compares whole maps, so a surplus variable fails as well as a missing or wrong one.
    EXPECT_EQ(vars, c.vars) << c.target;
    EXPECT_EQ(trace, c.trace) << c.target;
  }
}

TEST_F(RouterTest, UnmatchedRequestsAnswer404Or405WithoutMiddleware) {
  struct Case {
    std::string method, target;
    int status;
  };
  // Within a group, passing the prefix is enough to wipe an earlier method mismatch. PUT on
  // "/api/v1/health" mismatches, but later routes share "/api/v1" and wipe the mark, giving 404;
  // "/api/v1/reactions/my" comes last, so its mark survives and gives 405. POST on "/" also stays
  // 405, since "/" never passes the "/api/v1" prefix. Methods compare exactly: "get" is not GET,
  // and HEAD is not served by a GET route.
  const Case cases[] = {
      // Only a mismatch left by the last route that passed its first test gives 405.
      {"POST", "/", 405},
      {"DELETE", "/openapi.json", 405},
      {"POST", "/api/v1/reactions/my", 405},
      {"HEAD", "/api/v1/reactions/my", 405},
      {"PUT", "/api/v1/health", 404},
      {"HEAD", "/api/v1/health", 404},
      {"get", "/api/v1/health", 404},
      {"GET", "/api/v1/favorites/abc", 404},
      {"PUT", "/api/v1/favorites/abc", 404},
      {"get", "/", 405},
      // Paths compare exactly and case-sensitively; a trailing slash counts.
      {"GET", "/api/v1/health/", 404},
      {"GET", "/api/v1/Health", 404},
      {"GET", "/API/v1/health", 404},
      {"GET", "/api/v1/nothing-here", 404},
      {"GET", "/api/v1", 404},
      {"GET", "/api/v1x/health", 404},
      {"GET", "/api/v1/images/w500", 404},
      {"GET", "/api/v1/movies/", 404},
      {"GET", "/api/v1/movies/1/2", 404},
      // The decoded path is what is matched.
      {"GET", "/api/v1/movies/a%2Fb", 404},
      {"GET", "/api/v1/reactions/movie//counts", 301},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(handled, "") << c.target;
    EXPECT_TRUE(trace.empty()) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.target;
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
    }
    // A 405 is a bare status: no body and no headers, so no Allow header either.
    if (c.status == 405) {
      EXPECT_EQ(w.body, "") << c.target;
      EXPECT_TRUE(w.sent.All().empty()) << c.target;
    }
  }
}

// Paths that are not in their clean form, and that form; the router redirects each to it.
const std::pair<std::string, std::string> kUncleanPaths[] = {
    {"//api/v1/health", "/api/v1/health"},
    {"/api/v1/./health", "/api/v1/health"},
    {"/api/v1/x/../health", "/api/v1/health"},
    {"/api/v1//health/", "/api/v1/health/"},
    {"/..", "/"},
    {"/a/b/../../..", "/"},
    {"/a/./", "/a/"},
    {"/./", "/"},
    {"/a//b//", "/a/b/"},
    {"/a/b/..", "/a"},
};

TEST_F(RouterTest, UncleanPathsRedirectToCleanForm) {
  // The shared table is copied because the rows added next involve queries and percent-escapes,
  // which the plain CleanPath test does not cover. In the last row %3F has to be escaped again in
  // Location; a bare question mark would turn the rest of the path into a query.
  std::vector<std::pair<std::string, std::string>> cases(std::begin(kUncleanPaths), std::end(kUncleanPaths));
  cases.insert(cases.end(), {
                                {"//api/v1/health?page=2&q=a+b", "/api/v1/health?page=2&q=a+b"},
                                {"//x?", "/x?"},
                                // Decoded first: %2e is a dot, and the clean path is escaped again.
                                {"/api/v1/%2e/health", "/api/v1/health"},
                                {"//a%20b/%3F", "/a%20b/%3F"},
                            });
  for (const auto& [target, location] : cases) {
    auto w = serve("GET", target);
    EXPECT_EQ(w.status, 301) << target;
    EXPECT_EQ(w.sent.Get("Location"), location) << target;
    EXPECT_EQ(w.body, "") << target;
    EXPECT_TRUE(trace.empty()) << target;
  }
  // The redirect comes before method matching.
  EXPECT_EQ(serve("POST", "//").status, 301);

  // An empty path cleans to "/", which differs from what was received, so it is redirected rather
  // than matched against the "/" route.
  Recorder w;
  auto r = MakeRequest("GET", "");
  Drive(root.ServeHTTP(w, r));
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.sent.Get("Location"), "/");
}

// The redirect gives the same URL with only the path cleaned: an absolute-form target keeps
// its scheme and host (port included), an origin-form one stays a bare path.
TEST_F(RouterTest, RedirectKeepsSchemeAndHostOfAbsoluteTarget) {
  struct Case {
    const char* scheme;  // "" for the origin form
    const char* host;
    const char* path;  // as received
    // nullptr means no question mark at all, while "" means a bare one, which the redirect has to
    // keep: "/a/../b?" goes to "/b?".
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"", "example.com", "//api/v1/health", "a=1", "/api/v1/health?a=1"},
      {"http", "example.com", "//api/v1/health", "a=1", "http://example.com/api/v1/health?a=1"},
      {"http", "example.com", "//api/v1/health", nullptr, "http://example.com/api/v1/health"},
      {"http", "example.com", "/a/../b", "", "http://example.com/b?"},
      {"https", "example.com", "/api/v1/./health", nullptr, "https://example.com/api/v1/health"},
      {"http", "example.com:8080", "//x/", "q=a+b", "http://example.com:8080/x/?q=a+b"},
      {"http", "[::1]:3000", "/x//y", nullptr, "http://[::1]:3000/x/y"},
      {"http", "example.com", "", nullptr, "http://example.com/"},
  };
  for (const auto& c : cases) {
    // This string is what tells a bare "?" from no query, because rawQuery below is empty in both
    // cases.
    std::string target = std::string(c.path) + (c.query ? std::string("?") + c.query : "");
    if (*c.scheme) target = std::string(c.scheme) + "://" + c.host + target;
    auto r = MakeRequest("GET", target);
    // Sets the parsed fields by hand, so the test does not depend on how MakeRequest splits an
    // absolute-form target.
    r.scheme = c.scheme;
    r.host = c.host;
    r.rawPath = c.path;
    r.path = c.path;
    r.rawQuery = c.query ? c.query : "";
    Recorder w;
    Drive(root.ServeHTTP(w, r));
    EXPECT_EQ(w.status, 301) << target;
    EXPECT_EQ(w.sent.Get("Location"), c.location) << target;
  }
}

// A group holds its place among its parent's routes. "/a/x" reaches root-x, registered before the
// group; "/a/y" is taken by the group's "/{v}" although root has an exact route for it, because
// that route came later.
TEST(Router, GroupsAreTriedWhereTheyWereCreated) {
  Router root;
  std::string got;
  auto h = [&got](std::string name) { return Sync([&got, name](ResponseWriter&, Request&) { got = name; }); };
  root.Handle("GET", "/a/x", h("root-x"));
  auto& g = root.Group("/a");
  g.Handle("GET", "/{v}", h("group"));
  root.Handle("GET", "/a/y", h("root-y"));
  root.Handle("GET", "/b", h("root-b"));

  for (auto [target, want] : {std::pair{"/a/x", "root-x"}, {"/a/y", "group"}, {"/b", "root-b"}}) {
    got.clear();
    Recorder w;
    auto r = MakeRequest("GET", target);
    Drive(root.ServeHTTP(w, r));
    EXPECT_EQ(got, want) << target;
  }
}

TEST(Router, GroupPrefixWipesEarlierMethodMismatch) {
  Router root;
  auto nop = Sync([](ResponseWriter&, Request&) {});
  root.Handle("GET", "/a/b", nop);
  root.Group("/a");  // no routes: passing its prefix alone wipes the mark
  root.Handle("GET", "/z/b", nop);
  auto& g = root.Group("/q");
  g.Handle("GET", "/r", nop);

  struct Case {
    std::string method, target;
    int status;
  };
  // POST "/a/b" mismatches the first route, then the empty "/a" group passes its prefix and wipes
  // the mark: 404. POST "/z/b" mismatches after that group, and "/q" does not fit the path, so the
  // mark stays: 405. "/q/r" is the last route tried and keeps its own mark.
  for (const auto& c : {Case{"POST", "/a/b", 404}, Case{"POST", "/z/b", 405}, Case{"POST", "/q/r", 405}}) {
    Recorder w;
    auto r = MakeRequest(c.method, c.target);
    Drive(root.ServeHTTP(w, r));
    EXPECT_EQ(w.status, c.status) << c.target;
  }
}

TEST(Router, MiddlewareOrderIsRootThenGroupThenHandler) {
  Router root;
  std::vector<std::string> trace;
  auto mw = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) {
      return [&trace, name, next](ResponseWriter& w, Request& r) -> async::Task<void> {
        // Marks both the way in and the way out, so the trace shows nesting as well as order: code
        // after the co_await runs once everything inside has finished.
        trace.push_back(name + ">");
        co_await next(w, r);
        trace.push_back("<" + name);
      };
    };
  };
  auto& g = root.Group("/g");
  g.Handle("GET", "/x", Sync([&trace](ResponseWriter&, Request&) { trace.push_back("handler"); }));
  auto& inner = g.Group("/in");
  inner.Handle("GET", "/y", Sync([&trace](ResponseWriter&, Request&) { trace.push_back("inner"); }));
  // Added after the routes, and with root last, to show that neither timing nor the order between
  // routers matters. Among calls on one router it does: root1 is added before root2 and so wraps
  // it.
  g.Use(mw("group"));
  inner.Use(mw("inner"));
  root.Use(mw("root1"));
  root.Use(mw("root2"));

  Recorder w;
  auto r = MakeRequest("GET", "/g/x");
  Drive(root.ServeHTTP(w, r));
  EXPECT_EQ(trace, (std::vector<std::string>{"root1>", "root2>", "group>", "handler", "<group", "<root2", "<root1"}));

  // The recorder is reused for the second request, which is fine only because the trace is all
  // that gets checked.
  trace.clear();
  auto r2 = MakeRequest("GET", "/g/in/y");
  Drive(root.ServeHTTP(w, r2));
  EXPECT_EQ(trace, (std::vector<std::string>{"root1>", "root2>", "group>", "inner>", "inner", "<inner", "<group",
                                             "<root2", "<root1"}));
}

TEST(Router, VariablesTakeOneSegmentAndAnyVariableSpansSlashes) {
  Router root;
  std::map<std::string, std::string> vars;
  auto h = Sync([&vars](ResponseWriter&, Request& r) { vars = r.vars; });
  root.Handle("GET", "/f/{name}.{ext}", h);
  // For "/p/1/x/y/end", {a} stops at the slash and takes "1", while {rest:.*} may cross slashes
  // and takes "x/y", leaving "/end" for the literal tail.
  root.Handle("GET", "/p/{a}/{rest:.*}/end", h);
  struct Case {
    std::string target;
    std::map<std::string, std::string> vars;
  };
  const Case cases[] = {
      // Leftmost variable takes as much as it can.
      {"/f/a.b.c", {{"name", "a.b"}, {"ext", "c"}}},
      {"/p/1/x/y/end", {{"a", "1"}, {"rest", "x/y"}}},
      {"/p/1//end", {}},  // unclean: redirected, no handler
  };
  for (const auto& c : cases) {
    // Without this, the redirected row, which expects an empty map, would see the variables of the
    // row before it.
    vars.clear();
    Recorder w;
    auto r = MakeRequest("GET", c.target);
    Drive(root.ServeHTTP(w, r));
    EXPECT_EQ(vars, c.vars) << c.target;
  }
}

// A handler record as start-up builds them: operations that answer with the record's name.
struct NamedRecord {
  std::string name;
  // Does not wait for anything; the co_return is what makes it a coroutine, so it has the
  // task-returning shape that the member-pointer form of Handle is given here.
  async::Task<void> First(ResponseWriter& w, Request&) {
    w.Write(name + ".First");
    co_return;
  }
  async::Task<void> Second(ResponseWriter& w, Request& r) {
    w.Write(name + ".Second " + r.Var("id"));
    co_return;
  }
};

TEST(Router, HandlerRecordOperationsByPointerOrOwner) {
  NamedRecord held{"held"};
  // Both records are declared before the router, so they are destroyed after it and the routes
  // never outlive what they call.
  auto owned = std::make_unique<NamedRecord>(NamedRecord{"owned"});
  Router root;
  root.Handle("GET", "/held/first", &held, &NamedRecord::First);
  root.Handle("GET", "/held/{id}", &held, &NamedRecord::Second);
  // The owner is passed without a move: the test still holds the record and changes it through
  // owned further down.
  root.Handle("POST", "/owned/first", owned, &NamedRecord::First);
  root.Handle("POST", "/owned/{id}", owned, &NamedRecord::Second);
  struct Case {
    std::string method, target, body;
  };
  // "/held/first" also fits "/held/{id}"; it reaches First because that route was registered
  // earlier.
  const Case cases[] = {
      {"GET", "/held/first", "held.First"},
      {"GET", "/held/7", "held.Second 7"},
      {"POST", "/owned/first", "owned.First"},
      {"POST", "/owned/9", "owned.Second 9"},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = MakeRequest(c.method, c.target);
    Drive(root.ServeHTTP(w, r));
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
  // The record is called, not a copy: a later change shows.
  owned->name = "renamed";
  Recorder w;
  auto r = MakeRequest("POST", "/owned/first");
  Drive(root.ServeHTTP(w, r));
  EXPECT_EQ(w.body, "renamed.First");
}

// Runs the table the redirect test uses, so the function and the router are held to the same
// results. The extra rows cover clean paths that stay as they are, an empty path becoming "/", a
// missing leading slash being added, and "..." being an ordinary name rather than a parent step.
TEST(CleanPath, MatchesReference) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/health", "/api/v1/health"}, {"", "/"}, {"a/b", "/a/b"}, {"/", "/"}, {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : kUncleanPaths) EXPECT_EQ(CleanPath(in), want) << in;
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace fv::http

namespace fv::http {
namespace {

// The quick path answers what needs no waiting and leaves the rest, untouched, to the
// coroutine path; both give the same answer.
TEST(Router, ServeNowAnswersOnlyWhatNeedsNoWaiting) {
  Router root;
  // A plain function returning nothing can be answered on the quick path; the near-identical
  // "/later" handler, wrapped in Sync, is left to the coroutine path.
  root.Handle("GET", "/now", [](ResponseWriter& w, Request&) { w.Write("now"); });
  root.Handle("GET", "/later", Sync([](ResponseWriter& w, Request&) { w.Write("later"); }));
  auto& guarded = root.Group("/g");
  // Passes the handler through unchanged, yet its mere presence keeps the route off the quick
  // path.
  guarded.Use([](Handler next) { return next; });
  guarded.Handle("GET", "/now", [](ResponseWriter& w, Request&) { w.Write("guarded"); });
  struct Case {
    std::string method, target;
    bool quick;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/now", true, 200, "now"},
      {"GET", "/later", false, 200, "later"},
      {"GET", "/g/now", false, 200, "guarded"},  // middleware may wait
      {"GET", "/missing", true, 404, "404 page not found\n"},
      {"POST", "/now", true, 405, ""},
      {"GET", "/a/../now", true, 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each path gets its own recorder and request, so nothing the quick attempt does can leak into
    // the full run.
    Recorder quick;
    auto r = MakeRequest(c.method, c.target);
    bool answered = root.ServeNow(quick, r);
    EXPECT_EQ(answered, c.quick);
    // A declined request must leave the response unstarted, because the caller will go on to
    // answer it through ServeHTTP.
    if (!answered) {
      EXPECT_FALSE(quick.wroteHeader);
      EXPECT_EQ(quick.body, "");
    }
    Recorder full;
    auto r2 = MakeRequest(c.method, c.target);
    Drive(root.ServeHTTP(full, r2));
    EXPECT_EQ(full.status, c.status);
    EXPECT_EQ(full.body, c.body);
    // The expected values are checked on the full answer, which every row has; the quick one is
    // then compared with it, Location included, so the redirect row covers the target too.
    if (answered) {
      EXPECT_EQ(quick.status, full.status);
      EXPECT_EQ(quick.body, full.body);
      EXPECT_EQ(quick.sent.Get("Location"), full.sent.Get("Location"));
    }
  }
}

}  // namespace
}  // namespace fv::http
