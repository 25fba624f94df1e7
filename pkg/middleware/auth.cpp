/*
 * Lets a request reach its handler only with a bearer token that verifies, and answers 401
 * otherwise. The handler made by JWTAuth takes the token from the header and passes it with the
 * current time to VerifyToken, then stores the user id in the request context before running the
 * next handler, where GetUserIDFromContext finds it. VerifyToken takes the time as an argument and
 * reads no clock. It looks up no claim until the signature has matched.
 */
#include "pkg/middleware/auth.h"

#include <chrono>
#include <optional>
#include <typeinfo>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/jwt/jwt.h"

namespace fv::middleware {

namespace {

// The space is part of the match, and the comparison is case-sensitive.
constexpr std::string_view kBearer = "Bearer ";

// member gives the last member of an object with exactly this key (a later duplicate wins,
// as it does when a JSON object is read into a map).
const json::Node* member(const json::Node& obj, std::string_view key) {
  // The result points into obj, so it is valid only as long as the parsed tree is.
  const json::Node* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == key) found = &v;
  }
  return found;
}

// Brings the three numeric kinds to double, so 1700000000 and 1.7e9 compare alike; a number
// written as a JSON string gives nullopt.
std::optional<double> number(const json::Node& n) {
  switch (n.kind) {
    case json::Node::Kind::Int:
      return static_cast<double>(n.i);
    case json::Node::Kind::Uint:
      return static_cast<double>(n.u);
    case json::Node::Kind::Double:
      return n.d;
    default:
      return std::nullopt;
  }
}

// The signature is the decoded bytes, not base64url text, because HMAC returns raw bytes. A MAC
// that could not be computed counts as no match.
bool signatureMatches(jwt::Hash hash, std::string_view secret, std::string_view signingInput,
                      const std::string& signature) {
  auto mac = jwt::HMAC(hash, secret, signingInput);
  return mac && jwt::SameMAC(*mac, signature);
}

// Seconds since the Unix epoch with a fraction, the unit of exp and nbf.
double nowUnix() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

}  // namespace

http::ContextKey UserIDKey() { return http::ContextKey{typeid(contextKey), "userID"}; }

// Runs from form to signature to claims and stops at the first failure. userID is written only on
// kValid and otherwise keeps what the caller had in it.
TokenCheck VerifyToken(std::string_view token, std::string_view secret, double now, std::string& userID) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return TokenCheck::kInvalidToken;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required, so a token with two or four parts fails here.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return TokenCheck::kInvalidToken;

  auto headerText = jwt::Base64URLDecode(token.substr(0, first));
  // For "aa.bbb.cc" the dots are at 2 and 6, so the middle part starts at 3 and has 6 - 2 - 1 = 3
  // characters.
  auto claimsText = jwt::Base64URLDecode(token.substr(first + 1, second - first - 1));
  auto signature = jwt::Base64URLDecode(token.substr(second + 1));
  if (!headerText || !claimsText || !signature) return TokenCheck::kInvalidToken;

  auto header = json::Parse(*headerText);
  if (!header || header->kind != json::Node::Kind::Object) return TokenCheck::kInvalidToken;
  auto claims = json::Parse(*claimsText);
  if (!claims || claims->kind != json::Node::Kind::Object) return TokenCheck::kInvalidToken;

  const json::Node* alg = member(*header, "alg");
  if (alg == nullptr || alg->kind != json::Node::Kind::String) return TokenCheck::kInvalidToken;
  // The token names its own algorithm, but only the three HMAC names pass; "none" or "RS256" ends
  // here.
  auto hash = jwt::HashFor(alg->s);
  if (!hash) return TokenCheck::kInvalidToken;
  // The MAC covers the first two parts as received, still encoded, with the dot between them.
  // Writing the parsed JSON out again could change its bytes and break the match.
  if (!signatureMatches(*hash, secret, token.substr(0, second), *signature)) return TokenCheck::kInvalidToken;

  // exp and nbf: absent or 0 means unset; any other non-number fails.
  if (const json::Node* exp = member(*claims, "exp")) {
    auto v = number(*exp);
    if (!v) return TokenCheck::kInvalidToken;
    // With exp at 100, a token passes at 99.9 and fails at 100; with nbf at 100, it passes from
    // 100 on.
    if (*v != 0 && !(now < *v)) return TokenCheck::kInvalidToken;
  }
  if (const json::Node* nbf = member(*claims, "nbf")) {
    auto v = number(*nbf);
    if (!v) return TokenCheck::kInvalidToken;
    if (*v != 0 && now < *v) return TokenCheck::kInvalidToken;
  }

  const json::Node* uid = member(*claims, "user_id");
  // Reached only after the signature and times have passed, so kInvalidUserID means that only this
  // claim is wrong.
  if (uid == nullptr || uid->kind != json::Node::Kind::String) return TokenCheck::kInvalidUserID;
  userID = uid->s;
  return TokenCheck::kValid;
}

http::Middleware JWTAuth(std::string secret) {
  return [secret = std::move(secret)](http::Handler next) -> http::Handler {
    // Each handler holds its own copy of the secret. The coroutine reaches secret and next through
    // this lambda object, which must therefore outlive the tasks it returns.
    return [secret, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> async::Task<void> {
      // A local copy that must last through VerifyToken, which gets a view into it.
      std::string authHeader = r.header.Get("Authorization");
      if (authHeader.empty()) {
        http::Error(w, "Authorization header required", 401);
        co_return;
      }
      if (std::string_view(authHeader).substr(0, kBearer.size()) != kBearer) {
        http::Error(w, "Bearer token required", 401);
        co_return;
      }
      std::string userID;
      switch (VerifyToken(std::string_view(authHeader).substr(kBearer.size()), secret, nowUnix(), userID)) {
        case TokenCheck::kInvalidToken:
          http::Error(w, "Invalid token", 401);
          co_return;
        case TokenCheck::kInvalidUserID:
          http::Error(w, "Invalid user ID in token", 401);
          co_return;
        case TokenCheck::kValid:
          break;
      }
      // Must come before next runs, and must store a std::string, the exact type
      // GetUserIDFromContext asks for.
      r.context[UserIDKey()] = std::move(userID);
      co_await next(w, r);
    };
  };
}

std::pair<std::string, bool> GetUserIDFromContext(const std::map<http::ContextKey, std::any>& ctx) {
  auto it = ctx.find(UserIDKey());
  if (it == ctx.end()) return {"", false};
  // The pointer form of any_cast gives null for another type instead of throwing, so a foreign
  // value reads as no user.
  if (const auto* s = std::any_cast<std::string>(&it->second)) return {*s, true};
  return {"", false};
}

}  // namespace fv::middleware
