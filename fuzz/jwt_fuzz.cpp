// Access-token checks. Input: the secret on the first line, an "Authorization" header value
// on the second, a claims text on the third and a method name (HS256, HS384, HS512) on the
// fourth; the last two are signed here into a token of our own.
//
// What must hold: a token that passes with one secret fails with another; a token signed
// here passes or fails exactly as its claims say; the middleware either answers 401 with
// one of its four messages or calls the next handler with the user id in the context.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "pkg/async/run.h"
#include "pkg/json/json.h"
#include "pkg/jwt/jwt.h"
#include "pkg/middleware/auth.h"

namespace {

using namespace fv;
using fv::fuzz::Check;
using middleware::TokenCheck;

constexpr double kNow = 1700000000.5;

std::string base64URL(std::string_view in) { return jwt::Base64URLEncode(in); }

std::string sign(std::string_view alg, std::string_view claims, std::string_view secret) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  std::string input = base64URL("{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}") + "." + base64URL(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  HMAC(md, key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  return input + "." + base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

const json::Node* last(const json::Node& obj, std::string_view key) {
  const json::Node* found = nullptr;
  for (const auto& m : obj.members) {
    if (m.first == key) found = &m.second;
  }
  return found;
}

std::optional<double> number(const json::Node& n) {
  using K = json::Node::Kind;
  if (n.kind == K::Int) return static_cast<double>(n.i);
  if (n.kind == K::Uint) return static_cast<double>(n.u);
  if (n.kind == K::Double) return n.d;
  return std::nullopt;
}

// expected gives what a correctly signed token with these claims must check as.
TokenCheck expected(std::string_view claimsText, std::string& userID) {
  auto claims = json::Parse(claimsText);
  if (!claims || claims->kind != json::Node::Kind::Object) return TokenCheck::kInvalidToken;
  if (const auto* exp = last(*claims, "exp")) {
    auto v = number(*exp);
    if (!v || (*v != 0 && !(kNow < *v))) return TokenCheck::kInvalidToken;
  }
  if (const auto* nbf = last(*claims, "nbf")) {
    auto v = number(*nbf);
    if (!v || (*v != 0 && kNow < *v)) return TokenCheck::kInvalidToken;
  }
  const auto* uid = last(*claims, "user_id");
  if (uid == nullptr || uid->kind != json::Node::Kind::String) return TokenCheck::kInvalidUserID;
  userID = uid->s;
  return TokenCheck::kValid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = fv::fuzz::Lines(text);
  std::string_view secret = fv::fuzz::Line(lines, 0);
  std::string_view header = fv::fuzz::Line(lines, 1);
  std::string_view claims = fv::fuzz::Line(lines, 2);
  std::string_view alg = fv::fuzz::Line(lines, 3);
  std::string other = std::string(secret) + "x";

  // Any bytes as a token.
  std::string_view token = header;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  std::string uid;
  if (middleware::VerifyToken(token, secret, kNow, uid) == TokenCheck::kValid) {
    std::string ignored;
    Check(middleware::VerifyToken(token, other, kNow, ignored) != TokenCheck::kValid,
          "a token that passes with one secret fails with another");
  }

  // A token signed here.
  if (alg != "HS384" && alg != "HS512") alg = "HS256";
  std::string signedToken = sign(alg, claims, secret);
  std::string want, got;
  TokenCheck outcome = middleware::VerifyToken(signedToken, secret, kNow, got);
  Check(outcome == expected(claims, want), "a correctly signed token checks as its claims say");
  if (outcome == TokenCheck::kValid) Check(got == want, "the user id is the user_id claim");
  std::string ignored;
  Check(middleware::VerifyToken(signedToken, other, kNow, ignored) == TokenCheck::kInvalidToken,
        "a token signed with another secret is refused");

  // The middleware around a handler.
  bool called = false;
  std::string seen;
  http::Handler next = [&](http::ResponseWriter&, http::Request& r) -> async::Task<void> {
    called = true;
    auto [id, ok] = middleware::GetUserIDFromContext(r.context);
    Check(ok, "the next handler finds the user id");
    seen = id;
    co_return;
  };
  auto guarded = middleware::JWTAuth(std::string(secret))(next);
  for (const std::string& value : {std::string(header), "Bearer " + signedToken}) {
    called = false;
    http::Request r;
    r.method = "GET";
    if (!value.empty()) r.header.Add("Authorization", value);
    fv::fuzz::Recorder w;
    async::RunSync(guarded(w, r));
    if (called) {
      Check(w.status == 200, "a passed request answers what the handler wrote");
      continue;
    }
    Check(w.status == 401, "a refused request answers 401");
    Check(w.body == "Authorization header required\n" || w.body == "Bearer token required\n" ||
              w.body == "Invalid token\n" || w.body == "Invalid user ID in token\n",
          "a refusal carries one of the four messages");
  }
  return 0;
}
