/*
 * Exchanges a code at a local token endpoint that gives a chosen status and body, and compares the
 * outcome with one string for each case. The cases fix which parts of an answer count: a success
 * needs an object with a string access_token, while a refusal is told by its error members or,
 * without a usable one, by the status and the raw body.
 */
#include "pkg/services/auth/oauth.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/async/run.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::FakeServer;

// The token endpoint's JSON answer: the members used are read as the JSON reader reads any
// outside answer, the others only checked for syntax, whatever numbers or escapes they hold.
TEST(OAuthExchange, TokenAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the access token and token type, or the error text
  };
  // Token and type are joined by one space, the same form that the comparison in the loop builds.
  const std::string ok = "ya29.a Bearer";
  // A double ends near 1.8e308, so 1e400 can't be converted; it does no harm in a member that
  // isn't used. The same care holds for refusals. An error member that is the number 1 can't serve
  // as an error code, so that case falls back to the status line and body.
  const Case cases[] = {
      {"ordinary answer", 200,
       R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer","scope":"openid email","id_token":"x"})", ok},
      {"a member out of the float range", 200, R"({"access_token":"ya29.a","x":1e400,"token_type":"Bearer"})", ok},
      {"an exponent past 32 bits", 200, R"({"x":[1e4000000000,-1e-4000000000],"access_token":"ya29.a","token_type":"Bearer"})", ok},
      {"a lone surrogate in an ignored member", 200,
       R"({"access_token":"ya29.a","id_token":"a\ud800b","token_type":"Bearer","y":{"\udc00":1}})", ok},
      {"keys in another case", 200, R"({"Access_Token":"ya29.a","TOKEN_TYPE":"Bearer"})", ok},
      {"an error answer", 400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
       R"(oauth2: "invalid_grant" "Bad Request")"},
      {"an error answer with a member out of range", 401,
       R"({"error":"invalid_client","x":1e400,"error_description":"Unauthorized","error_uri":"https://e.example/x"})",
       R"(oauth2: "invalid_client" "Unauthorized" "https://e.example/x")"},
      {"an error answer that is not JSON", 500, "<html>", "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: <html>"},
      {"an error answer with the error of the wrong type", 400, R"({"error":1})",
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":1}"},
      {"not JSON", 200, "<html>", "oauth2: cannot parse json: the token answer is not a JSON object"},
      {"an array", 200, "[1]", "oauth2: cannot parse json: the token answer is not a JSON object"},
      {"null", 200, "null", "oauth2: cannot parse json: the token answer is not a JSON object"},
      {"an object cut short", 200, R"({"access_token":"ya29.a")", "oauth2: cannot parse json: unexpected end of JSON input"},
      {"a used member of the wrong type", 200, R"({"access_token":5})",
       "oauth2: cannot parse json: json: cannot unmarshal number into Go struct field tokenJSON.access_token of type string"},
      {"no access token", 200, R"({"token_type":"Bearer","access_token":null})", "oauth2: server response missing access_token"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request count at the end of the loop to this case.
    FakeServer fake;
    fake.set("/token", c.status, c.body);
    // The values are given by position, so this line depends on the order of the fields in
    // OAuthConfig: id, secret, redirect address, scopes, endpoints.
    OAuthConfig cfg{"cid", "csecret", "https://app.example/cb", {"openid"}, {fake.url() + "/auth", fake.url() + "/token"}};
    httpclient::Client client;
    auto res = async::RunSync(cfg.Exchange(client, "code-1"));
    // One string covers both outcomes, so a case that succeeds where an error is wanted also fails
    // here.
    EXPECT_EQ(res ? res->AccessToken + " " + res->TokenType : res.error().message(), c.want) << c.name;
    // Exactly one request also means that a refused exchange isn't tried a second time.
    ASSERT_EQ(fake.requestsTo("/token").size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace fv::services
