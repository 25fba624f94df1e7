/*
 * Exercises bearer-token authentication at two levels: VerifyToken called directly on hand-built
 * tokens, and the JWTAuth middleware driven through a router with a recorded response. sign is the
 * common source of tokens, so a test can vary the header, the claims, the hash or the secret one
 * at a time. serve sends one request to a guarded route and reports the status, the body and
 * whether the handler ran. The last test covers reading the user id back from the request context.
 */
#include "pkg/middleware/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/http/router.h"
#include "pkg/jwt/jwt.h"
#include "tests/unit/support/recorder.h"

namespace fv::middleware {
namespace {

constexpr const char* kSecret = "test-secret";

std::string b64url(std::string_view in) { return jwt::Base64URLEncode(in); }

// sign makes a compact token from raw header and claims JSON, signed with the HMAC of alg
// (HS256 for any alg it does not know, so a forged header still carries a valid-looking MAC).
std::string sign(const std::string& headerJSON, const std::string& claimsJSON, std::string_view alg = "HS256",
                 std::string_view secret = kSecret) {
  // The MAC covers the encoded header, the dot and the encoded claims, not the raw JSON, so
  // changing either part afterwards breaks the signature.
  std::string input = b64url(headerJSON) + "." + b64url(claimsJSON);
  auto mac = jwt::HMAC(jwt::HashFor(alg).value_or(jwt::Hash::kSHA256), secret, input);
  // gtest's ASSERT macros return void and cannot stand in a function returning a string. The test
  // therefore goes on after a failure here, and value_or below avoids reading an empty result.
  EXPECT_TRUE(mac.has_value());
  return input + "." + b64url(mac.value_or(""));
}

// The name goes into the JSON unescaped, so it must hold no quote or backslash.
std::string header(std::string_view alg) { return R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})"; }

// Whole Unix seconds, the unit of the exp and nbf claims.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The user id is written out here and has to stay equal to kUser, because the valid-token test
// compares the echoed id with that constant.
std::string claimsWithExp(int64_t exp) {
  return R"({"exp":)" + std::to_string(exp) + R"(,"user_id":"64b7f0c2a1b2c3d4e5f60718"})";
}

const std::string kUser = "64b7f0c2a1b2c3d4e5f60718";
// Signed once during static initialization, so it runs out an hour after the test program starts.
const std::string kGood = sign(header("HS256"), claimsWithExp(now() + 3600));

// Served runs one request through a router whose protected group holds a test route that
// echoes the user id it finds in the context.
struct Served {
  int status;
  std::string body;
  // Set only inside the handler; false means the middleware answered by itself.
  bool reached;
};

Served serve(const std::optional<std::string>& authorization) {
  http::Router root;
  auto& group = root.Group("/api/v1");
  group.Use(JWTAuth(kSecret));
  bool reached = false;
  group.Handle("GET", "/whoami", testing::Sync([&reached](http::ResponseWriter& w, http::Request& r) {
    reached = true;
    auto [id, ok] = GetUserIDFromContext(r.context);
    // The prefix tells an empty id that was found ("ok:") from no id at all ("none:"), which would
    // otherwise give the same body.
    w.Write(std::string(ok ? "ok:" : "none:") + id);
  }));
  auto req = testing::MakeRequest("GET", "/api/v1/whoami");
  // nullopt sends no header, while an empty string sends one with an empty value; the tests expect
  // the same answer for both.
  if (authorization) req.header.Set("Authorization", *authorization);
  testing::ResponseRecorder rec;
  testing::Drive(root.ServeHTTP(rec, req));
  return {rec.status, rec.body, reached};
}

TEST(JWTAuth, HeaderChecksAnswer401WithTheirTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::string body;
  };
  // The body shows which check refused the request. "Bearer" lacks the blank and fails the scheme
  // check; "Bearer " passes it and leaves an empty token, which is invalid. With two blanks the
  // second one belongs to the token and spoils it.
  const Case cases[] = {
      {"no header", std::nullopt, "Authorization header required\n"},
      {"empty header", std::string(), "Authorization header required\n"},
      {"lower-case bearer", "bearer " + kGood, "Bearer token required\n"},
      {"other scheme", "Basic dXNlcjpwYXNz", "Bearer token required\n"},
      {"no blank after Bearer", "Bearer", "Bearer token required\n"},
      {"nothing after Bearer", std::string("Bearer "), "Invalid token\n"},
      {"two blanks", "Bearer  " + kGood, "Invalid token\n"},
      {"trailing blank", "Bearer " + kGood + " ", "Invalid token\n"},
  };
  for (const auto& c : cases) {
    auto got = serve(c.authorization);
    EXPECT_EQ(got.status, 401) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_FALSE(got.reached) << c.name;
  }
}

TEST(JWTAuth, ValidTokenReachesHandlerWithUserID) {
  auto got = serve("Bearer " + kGood);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok:" + kUser);
}

TEST(JWTAuth, ErrorRepliesArePlainText) {
  http::Router root;
  auto& group = root.Group("");
  group.Use(JWTAuth(kSecret));
  group.Handle("GET", "/x", testing::Sync([](http::ResponseWriter& w, http::Request&) { w.Write("x"); }));
  auto req = testing::MakeRequest("GET", "/x");
  testing::ResponseRecorder rec;
  testing::Drive(root.ServeHTTP(rec, req));
  EXPECT_EQ(rec.status, 401);
  EXPECT_EQ(rec.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(VerifyToken, Methods) {
  // No time claims, so the outcomes below depend only on the method and the signature.
  const std::string claims = R"({"user_id":"u1"})";
  struct Case {
    std::string token;
    TokenCheck want;
  };
  const Case cases[] = {
      {sign(header("HS256"), claims, "HS256"), TokenCheck::kValid},
      {sign(header("HS384"), claims, "HS384"), TokenCheck::kValid},
      {sign(header("HS512"), claims, "HS512"), TokenCheck::kValid},
      // the header names one method, the MAC is of another
      {sign(header("HS512"), claims, "HS256"), TokenCheck::kInvalidToken},
      // asymmetric and unknown methods are refused even with an HMAC that would match
      {sign(header("RS256"), claims), TokenCheck::kInvalidToken},
      {sign(header("ES256"), claims), TokenCheck::kInvalidToken},
      {sign(header("PS256"), claims), TokenCheck::kInvalidToken},
      {sign(header("EdDSA"), claims), TokenCheck::kInvalidToken},
      {sign(header("hs256"), claims), TokenCheck::kInvalidToken},
      {sign(R"({"typ":"JWT"})", claims), TokenCheck::kInvalidToken},
      {sign(R"({"alg":256})", claims), TokenCheck::kInvalidToken},
      // none with an empty signature
      {b64url(header("none")) + "." + b64url(claims) + ".", TokenCheck::kInvalidToken},
      // signed with another secret
      {sign(header("HS256"), claims, "HS256", "other-secret"), TokenCheck::kInvalidToken},
  };
  for (const auto& c : cases) {
    // A fresh output variable per case, so an id from an earlier token cannot carry over.
    std::string id;
    EXPECT_EQ(VerifyToken(c.token, kSecret, static_cast<double>(now()), id), c.want) << c.token;
  }
}

TEST(VerifyToken, MalformedTokens) {
  const std::string good = sign(header("HS256"), R"({"user_id":"u1"})");
  // The base64url alphabet has no dot, so the first and the last dot are the two separators.
  auto dot1 = good.find('.');
  auto dot2 = good.rfind('.');
  // The first piece keeps the header with its dot and the last begins at the second dot, giving a
  // token of old header, new claims and old MAC.
  std::string tamperedClaims = good.substr(0, dot1 + 1) + b64url(R"({"user_id":"u2"})") + good.substr(dot2);
  std::string padded = good + "=";
  // The rows made with sign carry a correct MAC, so they are refused for what they contain, not
  // for their signature.
  const std::string cases[] = {
      "",
      "abc",
      "a.b",
      good + ".x",                                                          // four parts
      tamperedClaims,                                                       // claims changed after signing
      padded,                                                               // padding is not base64url without padding
      good.substr(0, dot2) + ".!!!",                                        // signature outside the alphabet
      sign(header("HS256"), "[1,2]"),                                       // claims not an object
      sign(header("HS256"), "not json"),                                    // claims not JSON
      sign("[]", R"({"user_id":"u1"})"),                                    // header not an object
      b64url(header("HS256")) + "." + b64url(R"({"user_id":"u1"})") + ".",  // HS256 with no signature
  };
  for (const auto& t : cases) {
    std::string id;
    EXPECT_EQ(VerifyToken(t, kSecret, static_cast<double>(now()), id), TokenCheck::kInvalidToken) << t;
  }
}

TEST(VerifyToken, TimeClaims) {
  // A fixed clock makes the limits exact; a double holds this number and its half-second neighbour
  // without rounding.
  const double t = 1'700'000'000;
  auto check = [&](const std::string& claims, double at) {
    std::string id;
    return VerifyToken(sign(header("HS256"), claims), kSecret, at, id);
  };
  struct Case {
    const char* name;
    std::string claims;
    double at;
    TokenCheck want;
  };
  // exp must lie strictly after the given time, while nbf may equal it: at 1700000000 an exp of
  // 1700000000 is refused and 1700000000.5 accepted, but an nbf of 1700000000 is accepted. A zero
  // counts as unset, whereas text, null or a boolean makes the token invalid. The last row shows
  // that the time claims decide before the user id does.
  const Case cases[] = {
      {"no exp", R"({"user_id":"u"})", t, TokenCheck::kValid},
      {"exp one second ahead", R"({"exp":1700000001,"user_id":"u"})", t, TokenCheck::kValid},
      {"exp one second past", R"({"exp":1699999999,"user_id":"u"})", t, TokenCheck::kInvalidToken},
      {"exp exactly now", R"({"exp":1700000000,"user_id":"u"})", t, TokenCheck::kInvalidToken},
      {"exp fraction ahead", R"({"exp":1700000000.5,"user_id":"u"})", t, TokenCheck::kValid},
      {"exp 0 means unset", R"({"exp":0,"user_id":"u"})", t, TokenCheck::kValid},
      {"exp text", R"({"exp":"1800000000","user_id":"u"})", t, TokenCheck::kInvalidToken},
      {"exp null", R"({"exp":null,"user_id":"u"})", t, TokenCheck::kInvalidToken},
      {"nbf passed", R"({"nbf":1699999999,"user_id":"u"})", t, TokenCheck::kValid},
      {"nbf exactly now", R"({"nbf":1700000000,"user_id":"u"})", t, TokenCheck::kValid},
      {"nbf ahead", R"({"nbf":1700000001,"user_id":"u"})", t, TokenCheck::kInvalidToken},
      {"nbf 0 means unset", R"({"nbf":0,"user_id":"u"})", t, TokenCheck::kValid},
      {"nbf bool", R"({"nbf":true,"user_id":"u"})", t, TokenCheck::kInvalidToken},
      {"iat in the future is not checked", R"({"iat":1800000000,"user_id":"u"})", t, TokenCheck::kValid},
      {"expired beats a bad user id", R"({"exp":1,"user_id":5})", t, TokenCheck::kInvalidToken},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.claims, c.at), c.want) << c.name;
}

TEST(VerifyToken, UserIDClaim) {
  struct Case {
    std::string claims;
    TokenCheck want;
    std::string id;
  };
  // A user id that is absent or not text has its own result, apart from kInvalidToken, although
  // the signature is good. Empty text is accepted, and of two equal keys the last one wins.
  const Case cases[] = {
      {R"({"user_id":"abc"})", TokenCheck::kValid, "abc"},
      {R"({"user_id":""})", TokenCheck::kValid, ""},
      {R"({"user_id":12345})", TokenCheck::kInvalidUserID, ""},
      {R"({"user_id":null})", TokenCheck::kInvalidUserID, ""},
      {R"({"user_id":["a"]})", TokenCheck::kInvalidUserID, ""},
      {R"({"sub":"abc"})", TokenCheck::kInvalidUserID, ""},
      {R"({"User_ID":"abc"})", TokenCheck::kInvalidUserID, ""},  // claim names are exact
      {R"({"user_id":"first","user_id":"last"})", TokenCheck::kValid, "last"},
  };
  for (const auto& c : cases) {
    std::string id;
    EXPECT_EQ(VerifyToken(sign(header("HS256"), c.claims), kSecret, static_cast<double>(now()), id), c.want)
        << c.claims;
    // The id is compared only for accepted tokens; its content after a refusal is left open.
    if (c.want == TokenCheck::kValid) {
      EXPECT_EQ(id, c.id) << c.claims;
    }
  }
}

TEST(JWTAuth, UserIDClaimAnswers) {
  // This token is signed correctly and has no expiry, so only the type of its user id can cause
  // the 401, and the body differs from that of an invalid token.
  auto number = serve("Bearer " + sign(header("HS256"), R"({"user_id":12345})"));
  EXPECT_EQ(number.status, 401);
  EXPECT_EQ(number.body, "Invalid user ID in token\n");
  EXPECT_FALSE(number.reached);

  auto empty = serve("Bearer " + sign(header("HS256"), R"({"user_id":""})"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "ok:");

  auto expired = serve("Bearer " + sign(header("HS256"), claimsWithExp(now() - 1)));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "Invalid token\n");
}

TEST(GetUserIDFromContext, OnlyTextUnderOurKey) {
  std::map<http::ContextKey, std::any> ctx;
  EXPECT_EQ(GetUserIDFromContext(ctx), std::make_pair(std::string(), false));

  // the same text under another key type is not ours
  struct otherKey {};
  // A context key is a type together with a name. Both entries here use the name "userID" with
  // foreign types and must not be picked up.
  ctx[http::ContextKey{typeid(otherKey), "userID"}] = std::string("intruder");
  ctx[http::ContextKey{typeid(std::string), "userID"}] = std::string("intruder");
  EXPECT_FALSE(GetUserIDFromContext(ctx).second);

  // The key is right but the value is an int; the lookup has to report false rather than throw a
  // bad cast.
  ctx[UserIDKey()] = 42;  // not a text
  EXPECT_FALSE(GetUserIDFromContext(ctx).second);

  // Empty text counts as found, so callers must look at the flag and not at whether the id is
  // empty.
  ctx[UserIDKey()] = std::string("");
  EXPECT_EQ(GetUserIDFromContext(ctx), std::make_pair(std::string(), true));
  ctx[UserIDKey()] = std::string("64b7f0c2a1b2c3d4e5f60718");
  EXPECT_EQ(GetUserIDFromContext(ctx), std::make_pair(std::string("64b7f0c2a1b2c3d4e5f60718"), true));
}

}  // namespace
}  // namespace fv::middleware
