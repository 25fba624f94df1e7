/*
 * Drives the auth handlers through the answers they give without a database: bad bodies, missing
 * or malformed user IDs, the start of the Google login and the state check of its callback. A test
 * builds a Fixture from Settings, makes a request, runs the handler's task with Drive and then
 * reads status, headers and body from the recorder. The tests at the end call the free helpers
 * behind those answers directly, with edge cases that are awkward to reach through a handler.
 */
#include "pkg/handlers/auth/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/handlers/auth_helpers/auth_helpers.h"
#include "pkg/middleware/auth.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

// The defaults describe a configured Google client and no front end, so a test changes just the
// member its case depends on.
struct Settings {
  std::string clientID = "cid";
  std::string clientSecret = "csecret";
  std::string frontendURL;
  config::OutsideAddresses outside;
};

// The paths tested here answer before any database or outside call, so the service gets no
// database at all.
struct Fixture {
  explicit Fixture(const Settings& s = {})
      : service(mongo::Database{}, "secret", nullptr, "http://localhost:3000", s.clientID, s.clientSecret, "",
                s.frontendURL, s.outside, nullptr),
        handler(&service) {}
  // Must stay declared before handler: members are built in this order, and handler is given this
  // member's address. Copying a Fixture would leave the copy's handler pointing at the first one's
  // service.
  services::AuthService service;
  AuthHandler handler;
};

// The reader holds its own copy of the body, so the request can outlive the argument. Each call of
// the reader gives the whole text again.
http::Request request(const std::string& method, const std::string& target, const std::string& body = "") {
  auto r = testing::MakeRequest(method, target);
  r.bodyReader = [body] { return Result<std::string>(body); };
  return r;
}

// Stands in for the middleware by storing an ID under its key. The text has 24 hex digits, the
// form of a valid ObjectID.
void signIn(http::Request& r) { r.context[middleware::UserIDKey()] = std::string("64b7f0c2a1b2c3d4e5f60718"); }

TEST(AuthHandler, BodiesThatAreNotTheirRecordAre400) {
  Fixture f;
  using Op = async::Task<void> (AuthHandler::*)(http::ResponseWriter&, http::Request&);
  struct Case {
    Op op;
    std::string wrongType;  // a member of the record with a value of the wrong JSON type
  };
  const Case cases[] = {{&AuthHandler::Register, R"({"password":5})"},
                        {&AuthHandler::Login, R"({"email":5})"},
                        {&AuthHandler::VerifyEmail, R"({"code":123456})"},
                        {&AuthHandler::ResendVerificationCode, R"({"email":["a"]})"},
                        {&AuthHandler::RefreshToken, R"({"refreshToken":[1]})"}};
  for (const auto& c : cases) {
    // Covers no body, text that is not JSON, JSON that breaks off, and well-formed JSON of the
    // wrong type. Clients get one answer for all four.
    for (const std::string& body : {std::string(), std::string("not json"), std::string("["), c.wrongType}) {
      auto r = request("POST", "/api/v1/auth/x", body);
      testing::ResponseRecorder rec;
      // The parentheses around the member pointer are needed, because a call binds tighter than .*
      // does.
      testing::Drive((f.handler.*c.op)(rec, r));
      EXPECT_EQ(rec.status, 400) << body;
      EXPECT_EQ(rec.body, "Invalid request body\n") << body;
      EXPECT_EQ(rec.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(AuthHandler, ProtectedRoutesNeedAUserIDInTheContext) {
  Fixture f;
  using Op = async::Task<void> (AuthHandler::*)(http::ResponseWriter&, http::Request&);
  const Op ops[] = {&AuthHandler::GetProfile, &AuthHandler::UpdateProfile, &AuthHandler::DeleteAccount,
                    &AuthHandler::RevokeRefreshToken, &AuthHandler::RevokeAllRefreshTokens};
  for (Op op : ops) {
    // The body is a valid JSON object, so the 500 comes from the missing ID and not from parsing.
    auto r = request("POST", "/api/v1/auth/profile", "{}");
    // a text under a plain key of the same name is not the middleware's
    r.context[http::ContextKey{typeid(std::string), "userID"}] = std::string("64b7f0c2a1b2c3d4e5f60718");
    testing::ResponseRecorder rec;
    testing::Drive((f.handler.*op)(rec, r));
    EXPECT_EQ(rec.status, 500);
    EXPECT_EQ(rec.body, "User ID not found in context\n");
  }
}

TEST(AuthHandler, ProfileEditTakesOnlyTextNameAndAvatar) {
  Fixture f;
  // The first four bodies are not JSON objects; the other three are objects whose member is not
  // text.
  for (const std::string body : {"", "[]", "\"name\"", "5", "{\"name\":5}", "{\"avatar\":{}}", "{\"name\":true}"}) {
    auto r = request("PUT", "/api/v1/auth/profile", body);
    // Without an ID the handler would answer 500, as the test above shows, and the body check
    // would not be seen.
    signIn(r);
    testing::ResponseRecorder rec;
    testing::Drive(f.handler.UpdateProfile(rec, r));
    EXPECT_EQ(rec.status, 400) << body;
    EXPECT_EQ(rec.body, "Invalid request body\n") << body;
  }
}

TEST(AuthHandler, MalformedUserIDsAnswerTheirRouteStatus) {
  Fixture f;
  struct Case {
    async::Task<void> (AuthHandler::*op)(http::ResponseWriter&, http::Request&);
    std::string body;
    int status;
    std::string text;
  };
  // One bad ID gives different answers: GetProfile reports a missing user, UpdateProfile a fixed
  // text, and the others pass on the parse error, DeleteAccount with a prefix. The two routes that
  // read a body get a valid one, so that the ID is what fails.
  const Case cases[] = {
      {&AuthHandler::GetProfile, "", 404, "User not found\n"},
      {&AuthHandler::UpdateProfile, "{\"name\":\"n\"}", 500, "Failed to update user\n"},
      {&AuthHandler::DeleteAccount, "", 500,
       "invalid user ID format: the provided hex string is not a valid ObjectID\n"},
      {&AuthHandler::RevokeRefreshToken, "{\"refreshToken\":\"t\"}", 500,
       "the provided hex string is not a valid ObjectID\n"},
      {&AuthHandler::RevokeAllRefreshTokens, "", 500, "the provided hex string is not a valid ObjectID\n"},
  };
  for (const auto& c : cases) {
    auto r = request("POST", "/x", c.body);
    r.context[middleware::UserIDKey()] = std::string("");  // a token with an empty user_id passes the middleware
    testing::ResponseRecorder rec;
    testing::Drive((f.handler.*c.op)(rec, r));
    EXPECT_EQ(rec.status, c.status) << c.text;
    EXPECT_EQ(rec.body, c.text);
  }
}

TEST(GoogleLogin, NotConfiguredStillSetsTheCookie) {
  Settings s;
  // The secret keeps its default, so an empty client ID alone counts as not configured.
  s.clientID = "";
  Fixture f(s);
  auto r = request("GET", "/api/v1/auth/google/login");
  testing::ResponseRecorder rec;
  testing::Drive(f.handler.GoogleLogin(rec, r));
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(rec.body, "google oauth not configured\n");
  const std::string cookie = rec.header.Get("Set-Cookie");
  EXPECT_EQ(cookie.rfind("oauth_state=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
  // The compared ending is 14 characters long, which makes HttpOnly the last attribute, right
  // after the date.
  EXPECT_EQ(cookie.substr(cookie.size() - 14), " GMT; HttpOnly") << cookie;
}

TEST(GoogleLogin, RedirectsWithTheCookiesState) {
  Settings s;
  s.outside.GoogleAuthURL = "http://127.0.0.1:9/o/auth";
  Fixture f(s);
  auto r = request("GET", "/api/v1/auth/google/login");
  testing::ResponseRecorder rec;
  testing::Drive(f.handler.GoogleLogin(rec, r));
  EXPECT_EQ(rec.status, 302);
  const std::string cookie = rec.header.Get("Set-Cookie");
  // "oauth_state=" takes 12 characters and the state after it is a UUID of 36, so this cuts out
  // exactly the value.
  const std::string state = cookie.substr(12, 36);
  EXPECT_EQ(state.size(), 36u);
  const std::string location = rec.header.Get("Location");
  EXPECT_EQ(location.rfind("http://127.0.0.1:9/o/auth?access_type=offline&client_id=cid&", 0), 0u) << location;
  // The callback compares the returned state with the cookie, so both must leave here with the
  // same value.
  EXPECT_NE(location.find("&state=" + state), std::string::npos) << location;
  EXPECT_EQ(location.find("csecret"), std::string::npos) << location;  // the secret never goes to the browser
}

TEST(GoogleCallback, StateCheckInItsThreeModes) {
  struct Case {
    const char* name;
    std::string target;
    std::string cookie;  // Cookie header, empty for none
    std::string accept;
    std::string frontend;
    int status;
    std::string body;
    std::string location;
  };
  const std::string jsonFail = "{\"success\":false,\"message\":\"invalid oauth state\"}\n";
  // Each row fails the check; what varies is the form of the answer. JSON is chosen by
  // response=json or an Accept header naming application/json, then a redirect if a front end is
  // set, then plain text. "JSON" in capitals does not select JSON. A matching cookie without a
  // code gets the same message as a wrong state.
  const Case cases[] = {
      {"no cookie, json", "/cb?state=s&code=c&response=json", "", "", "", 400, jsonFail, ""},
      {"no cookie, accept json", "/cb?state=s&code=c", "", "text/html, application/json;q=0.9", "", 400, jsonFail, ""},
      {"no cookie, front end", "/cb?state=s&code=c", "", "text/html", "https://app.example", 302, "",
       "https://app.example/login?error=invalid_state&oauth=google"},
      {"no cookie, plain", "/cb?state=s&code=c", "", "text/html", "", 400, "invalid oauth state\n", ""},
      {"other state", "/cb?state=s&code=c&response=json", "oauth_state=t", "", "", 400, jsonFail, ""},
      {"matching cookie, no code", "/cb?state=s&response=json", "oauth_state=s", "", "", 400, jsonFail, ""},
      {"matching cookie, empty code, plain", "/cb?state=s&code=", "a=1; oauth_state=s", "", "", 400,
       "invalid oauth state\n", ""},
      {"response other than json", "/cb?state=s&code=c&response=JSON", "", "", "", 400, "invalid oauth state\n", ""},
      {"empty cookie, empty state", "/cb?state=&code=y&response=json", "oauth_state=", "", "", 400, jsonFail, ""},
      {"empty cookie, no state", "/cb?code=y&response=json", "oauth_state=", "", "", 400, jsonFail, ""},
      {"empty cookie, empty state, front end", "/cb?state=&code=y", "oauth_state=", "text/html", "https://app.example",
       302, "", "https://app.example/login?error=invalid_state&oauth=google"},
      {"empty state against a set cookie", "/cb?state=&code=y", "oauth_state=s", "", "", 400, "invalid oauth state\n",
       ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.frontendURL = c.frontend;
    Fixture f(s);
    auto r = request("GET", c.target);
    // An empty column means that the header is absent, which differs from a header with an empty
    // value.
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    if (!c.accept.empty()) r.header.Set("Accept", c.accept);
    testing::ResponseRecorder rec;
    testing::Drive(f.handler.GoogleCallback(rec, r));
    EXPECT_EQ(rec.status, c.status) << c.name;
    // A redirect is judged by its Location alone and the other answers by their body, so the
    // unused column stays empty in the table.
    if (c.status == 302) {
      EXPECT_EQ(rec.header.Get("Location"), c.location) << c.name;
    } else {
      EXPECT_EQ(rec.body, c.body) << c.name;
    }
  }
}

TEST(Helpers, ClientAddress) {
  auto r = testing::MakeRequest("POST", "/x");
  r.remoteAddr = "10.1.2.3:4567";
  EXPECT_EQ(clientAddress(r), "10.1.2.3:4567");
  // A header that is present but empty counts as absent, so the socket address with its port is
  // still used.
  r.header.Set("X-Forwarded-For", "");
  EXPECT_EQ(clientAddress(r), "10.1.2.3:4567");
  r.header.Set("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
  r.header.Add("X-Forwarded-For", "198.51.100.1");
  EXPECT_EQ(clientAddress(r), "203.0.113.7, 10.0.0.1");  // the first header, whole
}

TEST(Helpers, PreferJSON) {
  struct Case {
    std::string target;
    std::vector<std::string> accept;
    bool want;
  };
  // The first response parameter is looked at, so html before json gives false. For Accept it is
  // enough that the first header contains application/json somewhere in its list.
  const Case cases[] = {
      {"/cb?response=json", {}, true},
      {"/cb?response=json&response=html", {}, true},
      {"/cb?response=html&response=json", {}, false},
      {"/cb", {"application/json"}, true},
      {"/cb", {"text/html,application/json"}, true},
      {"/cb", {"text/html", "application/json"}, false},  // only the first header counts
      {"/cb", {"application/xml"}, false},
      {"/cb", {}, false},
  };
  for (const auto& c : cases) {
    auto r = testing::MakeRequest("GET", c.target);
    for (const auto& a : c.accept) r.header.Add("Accept", a);
    EXPECT_EQ(preferJSON(r), c.want) << c.target;
  }
}

TEST(Helpers, StateMatchesOnlyAnEqualNonEmptyCookie) {
  struct Case {
    // nullopt is a request without the cookie, and "" is a cookie with an empty value. Neither may
    // match, even against an empty state.
    std::optional<std::string> cookie;
    std::string state;
    bool want;
  };
  // The comparison is exact in case and length. The last row holds NUL bytes: a C string
  // comparison would stop after "a" and call "a\0b" and "a\0c" equal, so the explicit length 3 is
  // needed to build them whole.
  const Case cases[] = {
      {"3f2c", "3f2c", true},      {std::nullopt, "3f2c", false}, {std::nullopt, "", false}, {"", "", false},
      {"", "3f2c", false},         {"3f2c", "", false},           {"3f2c", "3F2C", false},   {"3f2c", "3f2c ", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stateMatches(c.cookie, c.state), c.want) << (c.cookie ? "\"" + *c.cookie + "\"" : "none") << " vs \""
                                                        << c.state << "\"";
  }
}

TEST(Helpers, StateCookieAndDate) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'136'214'245));  // 2006-01-02 15:04:05 UTC
  // The cookie lives ten minutes: 15:04:05 becomes 15:14:05.
  EXPECT_EQ(stateCookie("abc", t), "oauth_state=abc; Path=/; Expires=Mon, 02 Jan 2006 15:14:05 GMT; HttpOnly");
  auto a = generateState();
  auto b = uuidNew();
  // Both results may be empty, so this has to stop the test before they are dereferenced.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 36u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace fv::handlers
