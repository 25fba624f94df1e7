// Session tokens: the HS256 access token, the stored refresh tokens, refresh and revocation.

#include <map>

#include "pkg/jwt/jwt.h"
#include "pkg/services/auth/auth.h"
#include "pkg/services/auth/random.h"

namespace fv::services {

namespace {

mongo::Doc byID(const json::ObjectID& id) { return mongo::Doc().Append("_id", id); }

// liveToken matches a refreshTokens array holding token unexpired at now.
mongo::Doc liveToken(const std::string& token, const json::Time& now) {
  // $elemMatch demands both conditions of the same array element. As two separate conditions on
  // the array, an expired token would still match whenever the user held some other unexpired one.
  return mongo::Doc().Append("$elemMatch",
                             mongo::Doc().Append("token", token).Append("expiresAt", mongo::Doc().Append("$gt", now)));
}

}  // namespace

Result<std::string> AuthService::generateJWT(const std::string& userID) const {
  const int64_t exp = json::Time::Now().Add(kAccessTokenTTL).Unix();
  const int64_t iat = json::Time::Now().Unix();
  // The random jti keeps two tokens made for one user within the same second from being identical.
  auto jti = NewUUID();
  if (!jti) return jti.error();

  // A map keeps the claims in alphabetical order: exp, iat, jti, user_id.
  std::map<std::string, json::Value> claims{{"exp", json::Value(exp)},
                                            {"iat", json::Value(iat)},
                                            {"jti", json::Value(*jti)},
                                            {"user_id", json::Value(userID)}};
  // The signature covers exactly this encoded text, so the same string is returned in front of it;
  // marshalling the claims a second time could yield other bytes and an invalid token.
  const std::string signingInput =
      jwt::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + jwt::Base64URLEncode(json::Marshal(claims));
  auto sig = jwt::HMAC(jwt::Hash::kSHA256, jwtSecret, signingInput);
  if (!sig) return Error("failed to sign token");
  return signingInput + "." + jwt::Base64URLEncode(*sig);
}

Result<std::string> AuthService::generateRefreshToken() { return NewUUID(); }

// Signing, random draws and parsing the user id come before the first database call, so a failure
// in them leaves the stored tokens untouched. The pair is handed out only once the refresh token's
// update has returned without error.
async::Task<Result<models::TokenPair>> AuthService::generateTokenPair(const std::string& userID,
                                                                      const std::string& userAgent,
                                                                      const std::string& ipAddress) const {
  auto access = generateJWT(userID);
  if (!access) co_return access.error();
  auto refresh = generateRefreshToken();
  if (!refresh) co_return refresh.error();
  auto id = ObjectIDFromHex(userID);
  if (!id) co_return id.error();

  // BSON dates hold whole milliseconds, so the time is cut to what the database can keep.
  const json::Time now = json::Time::Now().TruncateMillis();
  models::RefreshToken rt;
  rt.Token = *refresh;
  rt.ExpiresAt = now.Add(kRefreshTokenTTL);
  rt.CreatedAt = now;
  rt.UserAgent = userAgent;
  rt.IPAddress = ipAddress;

  // Pruning is an update of its own because MongoDB rejects $pull and $push on the same array in
  // one update. A token expiring exactly at now is neither live nor pruned here; a later call
  // removes it.
  mongo::Doc prune;
  prune.Append("$pull",
               mongo::Doc().Append("refreshTokens", mongo::Doc().Append("expiresAt", mongo::Doc().Append("$lt", now))));
  const auto coll = users();
  auto pruned = co_await async::OffLoop([&] { return coll.UpdateOne(byID(*id), prune); });
  if (!pruned) co_return pruned.error();

  mongo::Doc store;
  // Appending leaves the user's other unexpired tokens in place, so several sessions can exist
  // side by side.
  store.Append("$push", mongo::Doc().Append("refreshTokens", mongo::ToDoc(rt)));
  store.Append("$set", mongo::Doc().Append("updatedAt", now));
  auto stored = co_await async::OffLoop([&] { return coll.UpdateOne(byID(*id), store); });
  if (!stored) co_return stored.error();

  co_return models::TokenPair{*access, *refresh};
}

async::Task<Result<models::TokenPair>> AuthService::RefreshAccessToken(const std::string& refreshToken,
                                                                       const std::string& userAgent,
                                                                       const std::string& ipAddress) const {
  const json::Time now = json::Time::Now();
  const auto coll = users();
  auto user = co_await async::OffLoop(
      [&] { return coll.FindOneAs<models::User>(mongo::Doc().Append("refreshTokens", liveToken(refreshToken, now))); });
  if (!user) co_return Error(kErrInvalidRefreshToken);

  // The pull matches only while the token is still there, so of two requests presenting it
  // at the same moment exactly one consumes it.
  mongo::Doc filter = byID(user->ID);
  filter.Append("refreshTokens", liveToken(refreshToken, now));
  mongo::Doc pull;
  pull.Append("$pull", mongo::Doc().Append("refreshTokens", mongo::Doc().Append("token", refreshToken)));
  auto consumed = co_await async::OffLoop([&] { return coll.UpdateOne(filter, pull); });
  if (!consumed) co_return consumed.error();
  // No match means the token left the array after the lookup, through a parallel refresh, a
  // revocation or pruning.
  if (consumed->matched == 0) co_return Error(kErrInvalidRefreshToken);

  const std::string userID = user->ID.Hex();
  // The old token is already gone at this point, so after an error here the caller cannot retry
  // with it.
  co_return co_await generateTokenPair(userID, userAgent, ipAddress);
}

// The update selects by user id alone, so a token the user does not hold still gives success, and
// a token stored under another user is left untouched.
async::Task<Status> AuthService::RevokeRefreshToken(const std::string& userID, const std::string& refreshToken) const {
  auto id = ObjectIDFromHex(userID);
  if (!id) co_return id.error();
  mongo::Doc pull;
  pull.Append("$pull", mongo::Doc().Append("refreshTokens", mongo::Doc().Append("token", refreshToken)));
  const auto coll = users();
  auto res = co_await async::OffLoop([&] { return coll.UpdateOne(byID(*id), pull); });
  if (!res) co_return res.error();
  co_return Status{};
}

// Replacing the array with an empty one drops all the user's refresh tokens in a single update.
// Access tokens already signed are not stored here and keep their own exp claim.
async::Task<Status> AuthService::RevokeAllRefreshTokens(const std::string& userID) const {
  auto id = ObjectIDFromHex(userID);
  if (!id) co_return id.error();
  mongo::Doc set;
  set.Append(
      "$set",
      mongo::Doc().Append("refreshTokens", mongo::Array()).Append("updatedAt", json::Time::Now().TruncateMillis()));
  const auto coll = users();
  auto res = co_await async::OffLoop([&] { return coll.UpdateOne(byID(*id), set); });
  if (!res) co_return res.error();
  co_return Status{};
}

}  // namespace fv::services
