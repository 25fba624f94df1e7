#pragma once

// JWTAuth guards the protected routes: a request passes only with a valid HMAC-signed access
// token in its "Authorization" header, and the token's user_id claim reaches the handler
// through the request context, read back with GetUserIDFromContext.

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/http/http.h"

namespace fv::middleware {

// contextKey is the type of this module's context keys, so that a key of another module
// with the same text never collides with ours.
struct contextKey {};

// UserIDKey is the context key the signed-in user's id is stored under ("userID").
http::ContextKey UserIDKey();

// JWTAuth makes the middleware from the signing secret. It answers 401 with a plain-text
// reply, without calling the next handler, when the header is missing or empty
// ("Authorization header required"), does not begin with "Bearer " ("Bearer token
// required"), carries a token that fails verification ("Invalid token"), or a token whose
// user_id claim is not a text ("Invalid user ID in token").
http::Middleware JWTAuth(std::string secret);

// GetUserIDFromContext gives the user id stored by JWTAuth; the flag is true only when a
// text stands under UserIDKey().
std::pair<std::string, bool> GetUserIDFromContext(const std::map<http::ContextKey, std::any>& ctx);

// The outcome of checking a token on its own (exposed for tests).
enum class TokenCheck { kValid, kInvalidToken, kInvalidUserID };

// VerifyToken checks a compact JWT: three base64url parts, alg HS256, HS384 or HS512, the
// HMAC keyed with secret compared in constant time, exp (strictly in the future) and nbf
// (passed) when present and not 0. On kValid, userID holds the user_id claim.
TokenCheck VerifyToken(std::string_view token, std::string_view secret, double nowUnix, std::string& userID);

}  // namespace fv::middleware
