/*
 * Checks access tokens, token pairs and object ids without a database. Tokens come from the
 * service and are then either taken apart by hand for their layout or given to the middleware, so
 * that signing and checking are tested against each other. Calls that would go on to the store get
 * malformed user ids, because those end in an error first.
 */
#include "pkg/services/auth/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/async/run.h"
#include "pkg/json/json.h"
#include "pkg/jwt/jwt.h"
#include "pkg/middleware/auth.h"

namespace fv::services {
namespace {

const std::string kUser = "64b7f0c2a1b2c3d4e5f60718";

AuthService service(const std::string& secret) {
  // No database: these operations fail or finish before any database step.
  return AuthService(mongo::Database{}, secret, nullptr, "http://localhost:3000", "", "", "", "",
                     config::OutsideAddresses{}, nullptr);
}

// EXPECT is used because ASSERT needs a function that returns void. On failure the empty string
// lets the caller go on to its own comparison.
std::string b64urlDecode(std::string_view s) {
  auto out = jwt::Base64URLDecode(s);
  EXPECT_TRUE(out.has_value()) << "not unpadded base64url: " << s;
  return out.value_or("");
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(AccessToken, LayoutOfHeaderAndClaims) {
  auto svc = service("test-secret");
  // The clock is read on both sides of the call, so iat can be checked against exact limits
  // without a tolerance.
  const int64_t before = nowUnix();
  auto token = svc.generateJWT(kUser);
  const int64_t after = nowUnix();
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->find('='), std::string::npos);

  auto d1 = token->find('.');
  auto d2 = token->find('.', d1 + 1);
  // With no dot at all, d1 is npos, d1 + 1 wraps to 0 and d2 is npos as well, so this one check
  // covers a missing first dot too.
  ASSERT_NE(d2, std::string::npos);
  EXPECT_EQ(token->find('.', d2 + 1), std::string::npos);
  EXPECT_EQ(b64urlDecode(token->substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  // An HMAC-SHA256 signature is 32 bytes long.
  EXPECT_EQ(b64urlDecode(token->substr(d2 + 1)).size(), 32u);

  const std::string claims = b64urlDecode(token->substr(d1 + 1, d2 - d1 - 1));
  auto node = json::Parse(claims);
  ASSERT_TRUE(node.has_value()) << claims;
  ASSERT_EQ(node->members.size(), 4u) << claims;
  // The members are kept in the order of the text, so the indexes check the order of the claims as
  // well as their names.
  EXPECT_EQ(node->members[0].first, "exp");
  EXPECT_EQ(node->members[1].first, "iat");
  EXPECT_EQ(node->members[2].first, "jti");
  EXPECT_EQ(node->members[3].first, "user_id");
  const auto& exp = node->members[0].second;
  const auto& iat = node->members[1].second;
  ASSERT_EQ(exp.kind, json::Node::Kind::Int) << claims;
  ASSERT_EQ(iat.kind, json::Node::Kind::Int) << claims;
  EXPECT_GE(iat.i, before);
  EXPECT_LE(iat.i, after);
  // exp is read before iat, so iat may be one second later than the clock behind exp
  EXPECT_TRUE(exp.i - iat.i == 3600 || exp.i - iat.i == 3599) << claims;
  EXPECT_EQ(node->members[2].second.s.size(), 36u);
  EXPECT_EQ(node->members[3].second.s, kUser);

  auto again = svc.generateJWT(kUser);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*token, *again);  // a new jti every time
}

TEST(AccessToken, AcceptedByTheMiddlewareWithTheSameSecretOnly) {
  auto token = service("shared-secret").generateJWT(kUser);
  ASSERT_TRUE(token.has_value());
  // The token was issued before this reading, so its exp is at most now + 3600, and now + 3601 is
  // past it.
  const double now = static_cast<double>(nowUnix());
  std::string id;
  EXPECT_EQ(middleware::VerifyToken(*token, "shared-secret", now, id), middleware::TokenCheck::kValid);
  EXPECT_EQ(id, kUser);
  EXPECT_EQ(middleware::VerifyToken(*token, "changed-secret", now, id), middleware::TokenCheck::kInvalidToken);
  // and it lapses an hour after issue
  EXPECT_EQ(middleware::VerifyToken(*token, "shared-secret", now + 3601, id), middleware::TokenCheck::kInvalidToken);
}

TEST(TokenPair, MalformedUserIDFailsBeforeAnyStore) {
  auto svc = service("s");
  // In turn: nothing, far too short, 23 digits, 24 characters with a g that isn't hexadecimal, and
  // a query operator, which must be refused as text and never reach a query.
  for (const std::string bad : {"", "123", "64b7f0c2a1b2c3d4e5f6071", "64b7f0c2a1b2c3d4e5f6071g", "{\"$ne\":1}"}) {
    auto pair = async::RunSync(svc.generateTokenPair(bad, "ua", "1.2.3.4:5"));
    ASSERT_FALSE(pair.has_value()) << bad;
    EXPECT_EQ(pair.error().message(), "the provided hex string is not a valid ObjectID") << bad;
  }
  EXPECT_EQ(async::RunSync(svc.RevokeAllRefreshTokens("nope")).error().message(),
            "the provided hex string is not a valid ObjectID");
  // DeleteAccount puts its own words before the same parse error.
  EXPECT_EQ(async::RunSync(svc.DeleteAccount("nope")).error().message(),
            "invalid user ID format: the provided hex string is not a valid ObjectID");
}

TEST(ObjectIDs, NewIDsAreDistinctAndCarryTheTime) {
  auto a = NewObjectID();
  auto b = NewObjectID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Hex(), b->Hex());
  EXPECT_FALSE(a->IsZero());
  const auto& by = a->bytes;
  // An ObjectID begins with the seconds since 1970 in four bytes, highest first. The upper bytes
  // are widened before the shift, since a first byte of 0x80 or more would overflow an int.
  int64_t secs = (int64_t{by[0]} << 24) | (int64_t{by[1]} << 16) | (int64_t{by[2]} << 8) | by[3];
  // The five seconds leave room for a slow run between making the id and reading the clock.
  EXPECT_LE(std::llabs(secs - nowUnix()), 5);
}

}  // namespace
}  // namespace fv::services
