/*
 * Covers the basic HTTP types: header names and the header map, a request's query, route
 * variables, cookies and body, and the plain-text error reply. It also defines the MakeRequest
 * helper of this namespace, which completes a request built by the general test helper.
 */
#include "pkg/http/http.h"

#include <gtest/gtest.h>

#include "pkg/url/url.h"
#include "tests/unit/http/recorder.h"

namespace fv::http {

namespace testing {

Request MakeRequest(std::string method, std::string target) {
  // The full name is needed: inside this namespace a plain MakeRequest would call this function
  // itself.
  Request r = fv::testing::MakeRequest(std::move(method), std::move(target));
  // A path with a broken escape cannot be decoded, so the raw form is kept in its place.
  r.path = url::PathUnescape(r.rawPath).value_or(r.rawPath);
  r.host = "example.test";
  return r;
}

}  // namespace testing

namespace {

using testing::MakeRequest;
using testing::Recorder;

// Letters after a hyphen become capitals and the others small. An underscore is a valid name
// character but starts no new word, so x_custom gives X_custom.
TEST(CanonicalHeaderKey, MatchesReference) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-csrf-token", "X-Csrf-Token"},
      {"X-CSRF-TOKEN", "X-Csrf-Token"},
      {"content-type", "Content-Type"},
      {"AUTHORIZATION", "Authorization"},
      {"x-requested-with", "X-Requested-With"},
      {"access-control-allow-origin", "Access-Control-Allow-Origin"},
      {"x_custom", "X_custom"},
      {"a-b-c", "A-B-C"},
      {"", ""},
      // Not a token: returned as it is.
      {"x custom", "x custom"},
      {"bad:name", "bad:name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Fields are kept in the order added, repeats included, so the two cookies sit at positions 0 and
// 2 with Content-Type between them. Get gives the first value and Values gives both.
TEST(HeaderMap, LookupsIgnoreCaseAndKeysAreStoredCanonical) {
  HeaderMap h;
  h.Add("set-cookie", "a=1");
  h.Add("Content-Type", "text/html");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("content-TYPE"));
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_EQ(h.All()[0].first, "Set-Cookie");
  EXPECT_EQ(h.All()[2].first, "Set-Cookie");

  // Set replaces every value, keeping the field's first position.
  h.Set("Set-Cookie", "c=3");
  ASSERT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All()[0], (std::pair<std::string, std::string>{"Set-Cookie", "c=3"}));
  h.Set("x-new", "1");
  EXPECT_EQ(h.All().back().first, "X-New");

  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  // Content-Type and X-New remain.
  EXPECT_EQ(h.All().size(), 2u);
}

// A plus sign decodes to a blank. A pair with a broken escape or a semicolon is dropped whole, so
// HasQuery denies it, while e= is present with an empty value.
TEST(Request, QueryGivesFirstDecodedValue) {
  auto r = MakeRequest("GET", "/x?page=1&page=7&q=star+wars&e=&bad=%zz&semi=1;2&m=%D0%BC");
  EXPECT_EQ(r.Query("page"), "1");
  EXPECT_EQ(r.QueryValues("page"), (std::vector<std::string>{"1", "7"}));
  EXPECT_EQ(r.Query("q"), "star wars");
  EXPECT_EQ(r.Query("m"), "м");
  EXPECT_TRUE(r.HasQuery("e"));
  EXPECT_EQ(r.Query("e"), "");
  EXPECT_FALSE(r.HasQuery("missing"));
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_FALSE(r.HasQuery("bad"));
  EXPECT_FALSE(r.HasQuery("semi"));
  EXPECT_TRUE(r.QueryValues("none").empty());
}

TEST(Request, VarGivesRouteVariableOrEmpty) {
  auto r = MakeRequest("GET", "/");
  r.vars["id"] = "42";
  EXPECT_EQ(r.Var("id"), "42");
  EXPECT_EQ(r.Var("other"), "");
}

// Both Cookie headers are searched, and blanks around the pairs are ignored. An empty cookie gives
// an empty string, while a missing or malformed one gives no value, so callers can tell them
// apart.
TEST(Request, CookieReadsNamedCookieFromAllHeaders) {
  auto r = MakeRequest("GET", "/");
  r.header.Add("Cookie", " theme=dark;  oauth_state=\"abc123\" ; bad name=x");
  r.header.Add("Cookie", "session=s1; quoted=\"a\\b\"; empty=");
  EXPECT_EQ(r.Cookie("theme"), "dark");
  EXPECT_EQ(r.Cookie("oauth_state"), "abc123");  // surrounding quotes dropped
  EXPECT_EQ(r.Cookie("session"), "s1");
  EXPECT_EQ(r.Cookie("empty"), "");
  EXPECT_FALSE(r.Cookie("quoted").has_value());  // a backslash is not a cookie byte
  EXPECT_FALSE(r.Cookie("bad name").has_value());
  EXPECT_FALSE(r.Cookie("missing").has_value());
  EXPECT_FALSE(MakeRequest("GET", "/").Cookie("theme").has_value());
}

// The reader runs at the first call of Body and its result is kept: the second call returns the
// same text while the count stays at 1.
TEST(Request, BodyIsReadOnceOnDemand) {
  auto r = MakeRequest("POST", "/");
  int reads = 0;
  r.bodyReader = [&reads]() -> Result<std::string> {
    ++reads;
    return std::string("payload");
  };
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(r.Body().value(), "payload");
  EXPECT_EQ(r.Body().value(), "payload");
  EXPECT_EQ(reads, 1);

  auto failing = MakeRequest("POST", "/");
  // A read failure is handed to the caller as an error with its message unchanged.
  failing.bodyReader = []() -> Result<std::string> { return fv::Error("unexpected EOF"); };
  auto got = failing.Body();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unexpected EOF");

  // Without a reader the body is an empty string, not an error.
  auto none = MakeRequest("GET", "/");
  EXPECT_EQ(none.Body().value(), "");
}

// The headers set beforehand belong to an answer that is no longer sent. The old length would not
// fit the new body, so it is removed, and the type is replaced, not added a second time. Unrelated
// headers stay.
TEST(Error, WritesPlainTextReply) {
  Recorder w;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  Error(w, "invalid movie ID", 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "invalid movie ID\n");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.Values("Content-Type").size(), 1u);
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent.Has("Content-Length"));
  EXPECT_EQ(w.sent.Get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace fv::http
