/*
 * Checks Google sign-in up to the account step: the OAuth settings, the login address, the
 * redirect back to the front end, and the requests for token and profile. Each case changes a
 * plain settings struct and builds a service from it. Where Google has to answer, its endpoints
 * are pointed at a local server. The database handle is an empty one, so the cases are made to end
 * before the account step needs it.
 */
#include "pkg/services/auth/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/async/run.h"
#include "pkg/config/outside.h"
#include "tests/unit/services/auth/cancel.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

// The defaults are just enough for a login address; a test sets only what it varies. The redirect
// and front end addresses start empty, which counts as not set.
struct Settings {
  std::string baseURL = "http://localhost:3000";
  std::string clientID = "cid";
  std::string clientSecret = "csecret";
  std::string redirectURL;
  std::string frontendURL;
  config::OutsideAddresses outside;  // Google's endpoints built in
};

// The database is default-constructed and both pointers are null, so the service is fit only for
// calls that stop before they need them.
AuthService service(const Settings& s) {
  return AuthService(mongo::Database{}, "secret", nullptr, s.baseURL, s.clientID, s.clientSecret, s.redirectURL,
                     s.frontendURL, s.outside, nullptr);
}

class Google : public ::testing::Test {};

TEST_F(Google, ConfigRedirectFallsBackToBaseURL) {
  Settings s;
  auto cfg = service(s).googleOAuthConfig();
  EXPECT_EQ(cfg.RedirectURL, "http://localhost:3000/api/v1/auth/google/callback");
  EXPECT_EQ(cfg.Scopes, (std::vector<std::string>{"openid", "email", "profile"}));
  EXPECT_EQ(cfg.Endpoint.AuthURL, config::kGoogleAuthURL);

  // A redirect address that is set wins over the base URL. With both empty the result is empty
  // too, not a bare callback path.
  s.redirectURL = "https://api.example/cb";
  EXPECT_EQ(service(s).googleOAuthConfig().RedirectURL, "https://api.example/cb");
  s.redirectURL = "";
  s.baseURL = "";
  EXPECT_EQ(service(s).googleOAuthConfig().RedirectURL, "");
}

TEST_F(Google, LoginURLNeedsAllThreeSettings) {
  // Each round takes away one setting and leaves the other two at their defaults, so the error can
  // only come from the one taken away.
  for (int missing = 0; missing < 3; ++missing) {
    Settings s;
    if (missing == 0) s.clientID = "";
    if (missing == 1) s.clientSecret = "";
    if (missing == 2) s.baseURL = "";  // and no redirect address: none at all
    auto url = service(s).GetGoogleLoginURL("st");
    ASSERT_FALSE(url.has_value()) << missing;
    EXPECT_EQ(url.error().message(), "google oauth not configured");
  }
}

TEST_F(Google, LoginURLCarriesTheAuthorizationRequest) {
  Settings s;
  s.outside.GoogleAuthURL = "http://127.0.0.1:9/auth";
  s.clientID = "id with space";
  auto url = service(s).GetGoogleLoginURL("0b7c8a56-4a8e-4c55-9d2e-5f3b1f0e2a11");
  ASSERT_TRUE(url.has_value());
  // The whole address is compared, which pins the order of the parameters (sorted by key) and
  // their encoding: a space becomes a plus, and the colon and slashes of the redirect address
  // become %3A and %2F.
  EXPECT_EQ(*url,
            "http://127.0.0.1:9/auth?access_type=offline&client_id=id+with+space"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fapi%2Fv1%2Fauth%2Fgoogle%2Fcallback"
            "&response_type=code&scope=openid+email+profile&state=0b7c8a56-4a8e-4c55-9d2e-5f3b1f0e2a11");

  // an endpoint that already has a query gets the parameters after "&"
  s.outside.GoogleAuthURL = "http://127.0.0.1:9/auth?hd=example.com";
  url = service(s).GetGoogleLoginURL("x");
  ASSERT_TRUE(url.has_value());
  // Only the start matters here: the existing hd parameter stays first and no second question mark
  // is added.
  EXPECT_EQ(url->rfind("http://127.0.0.1:9/auth?hd=example.com&access_type=offline&", 0), 0u) << *url;
}

TEST_F(Google, FrontendRedirects) {
  struct Case {
    const char* name;
    std::string frontend;
    std::string token;
    std::string authErr;
    std::string want;  // empty: no address
  };
  // The query is taken apart and written back sorted. For x?z=1&error=old&a=2 the value of a
  // becomes 2/login, the new error replaces old, and the keys come out as a, error, oauth, z. A
  // control character or a broken percent escape makes the address unreadable, and then there is
  // no redirect at all.
  const Case cases[] = {
      {"no front end", "", "t", "", ""},
      {"no front end, error", "", "", "auth_failed", ""},
      {"error", "https://app.example", "", "invalid_state",
       "https://app.example/login?error=invalid_state&oauth=google"},
      {"success", "https://app.example", "tok.en.sig", "",
       "https://app.example/auth/callback?provider=google&token=tok.en.sig"},
      {"trailing slash doubles", "https://app.example/", "", "auth_failed",
       "https://app.example//login?error=auth_failed&oauth=google"},
      {"trailing slash, success", "https://app.example/", "t", "",
       "https://app.example//auth/callback?provider=google&token=t"},
      {"token escaped", "http://localhost:5173", "a+b/c=", "",
       "http://localhost:5173/auth/callback?provider=google&token=a%2Bb%2Fc%3D"},
      {"query kept and sorted, our keys replaced", "https://app.example/x?z=1&error=old&a=2", "", "auth_failed",
       // the path is appended to the whole setting, so it lands in the query's last value
       "https://app.example/x?a=2%2Flogin&error=auth_failed&oauth=google&z=1"},
      {"unreadable address", "https://app.example/\x01", "t", "", ""},
      {"bad escape", "https://app.example/%zz", "t", "", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.frontendURL = c.frontend;
    auto [url, ok] = service(s).BuildFrontendRedirect(c.token, c.authErr);
    // An empty want stands for both halves of a refusal: ok is false and the address is empty.
    EXPECT_EQ(ok, !c.want.empty()) << c.name;
    EXPECT_EQ(url, c.want) << c.name;
  }
}

TEST_F(Google, CallbackFailuresBeforeTheAccountStep) {
  struct Case {
    const char* name;
    int tokenStatus;
    std::string tokenBody;
    int infoStatus;
    std::string infoBody;
    std::string want;
  };
  const std::string token = R"({"access_token":"ya29.t","token_type":"Bearer"})";
  // Each case fails one stage later than the one before: the exchange, the status of the profile
  // answer, its syntax, then its content.
  const Case cases[] = {
      {"exchange refused", 400, R"({"error":"invalid_grant"})", 200, "{}",
       R"(failed to exchange code: oauth2: "invalid_grant")"},
      {"profile refused", 200, token, 401, "{}", "userinfo request failed: status 401"},
      {"profile not JSON", 200, token, 200, "<html>",
       "failed to parse userinfo: invalid character '<' looking for beginning of value"},
      {"no address", 200, token, 200, R"({"sub":"g-1","email":""})", "email not provided by Google"},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with no recorded requests, so the counts below belong to
    // this case alone.
    fv::testing::FakeServer google;
    google.set("/token", c.tokenStatus, c.tokenBody);
    google.set("/userinfo", c.infoStatus, c.infoBody);
    Settings s;
    s.outside.GoogleTokenURL = google.url() + "/token";
    s.outside.GoogleUserInfoURL = google.url() + "/userinfo";
    // The temporary service lives until the end of this full expression, so it outlasts the
    // coroutine that RunSync waits for.
    auto res = async::RunSync(service(s).HandleGoogleCallback("code-1"));
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
    auto info = google.requestsTo("/userinfo");
    // The profile is asked for once, with the access token from the exchange as bearer. After a
    // refused exchange there is no token to send, so the request must not be made.
    if (c.tokenStatus == 200) {
      ASSERT_EQ(info.size(), 1u) << c.name;
      EXPECT_EQ(info[0].header("Authorization"), "Bearer ya29.t") << c.name;
    } else {
      EXPECT_TRUE(info.empty()) << c.name;
    }
  }
}

TEST_F(Google, ACancelledCallbackStillReadsTheProfile) {
  // The client goes away while Google is answering the profile request: that request runs to
  // its end, and the sign-in stops at the account step, which is the request's own.
  fv::testing::FakeServer google;
  fv::testing::Gate gate;
  google.set("/token", 200, R"({"access_token":"ya29.t","token_type":"Bearer"})");
  google.route("/userinfo", [&](const fv::testing::SeenRequest&) {
    gate.Pass();
    return fv::testing::Reply{200, R"({"sub":"g-1","email":"a@example.com","email_verified":true})"};
  });
  Settings s;
  s.outside.GoogleTokenURL = google.url() + "/token";
  s.outside.GoogleUserInfoURL = google.url() + "/userinfo";
  // The service needs a name here because the coroutine holds a reference to it across its
  // suspensions.
  AuthService svc = service(s);
  // The value stays "none" only if the abort leaves the co_await as an exception. A callback that
  // returned an error, such as a failed profile request, would put its text here.
  std::string outcome = "none";
  auto callback = [](const AuthService& svc, std::string& outcome) -> async::Task<void> {
    auto res = co_await svc.HandleGoogleCallback("code-1");
    outcome = res ? "signed in" : res.error().message();
  };
  // The profile request is already held at the gate when the cancel is sent, and it is answered
  // only afterwards.
  const bool aborted = fv::testing::RunCancelled(
      callback(svc, outcome), [&] { gate.WaitFor(1); }, [&] { gate.Open(); });
  EXPECT_TRUE(aborted);
  EXPECT_EQ(outcome, "none") << "the profile request was cut short";
  EXPECT_EQ(gate.Passed(), 1u);
}

}  // namespace
}  // namespace fv::services
