/*
 * Turns requests on the account routes into AuthService calls and their results into replies.
 * Handlers that take a body answer 400 before the service is reached when it cannot be decoded,
 * and those for a signed-in user settle who that is before anything else. Each service failure is
 * mapped to a status chosen in the handler. GoogleLogin and GoogleCallback are joined by a cookie:
 * the first sets the state that the second compares. The service pointer is the only member, so
 * the handler object itself carries nothing from one request to the next.
 */
#include "pkg/handlers/auth/auth.h"

#include <chrono>
#include <map>
#include <string>

#include "pkg/handlers/auth_helpers/auth_helpers.h"
#include "pkg/handlers/response/response.h"
#include "pkg/json/json.h"
#include "pkg/models/response.h"
#include "pkg/models/user.h"

namespace fv::handlers {

namespace {

constexpr const char* kInvalidBody = "Invalid request body";

// readBody decodes the first JSON value of the body into out; members it does not name are
// ignored.
template <class T>
bool readBody(http::Request& r, T& out) {
  auto body = r.Body();
  if (!body) return false;
  // Only success or failure leaves this function; the decoder's own error is dropped and callers
  // answer with the fixed kInvalidBody.
  return static_cast<bool>(json::DecodeFirst(*body, out));
}

// The JSON form of a failure, used by GoogleCallback for callers that asked for JSON; the other
// failures go out through http::Error.
void writeFailure(http::ResponseWriter& w, const std::string& message, int status) {
  models::APIResponse resp;
  resp.Success = false;
  resp.Message = message;
  WriteJSON(w, resp, status);
}

}  // namespace

// The service is borrowed, not owned: it must outlive this handler and every coroutine still
// suspended in one of its calls.
AuthHandler::AuthHandler(services::AuthService* authService) : authService(authService) {}

async::Task<void> AuthHandler::Register(http::ResponseWriter& w, http::Request& r) {
  models::RegisterRequest req;
  // http::Error gives no value, so this co_return writes the answer and ends the coroutine in one
  // statement; the handlers below use the same form.
  if (!readBody(r, req)) co_return http::Error(w, kInvalidBody, 400);
  auto res = co_await authService->Register(req);
  if (!res) co_return http::Error(w, res.error().message(), 409);
  WriteData(w, *res, "User registered successfully", 201);
}

async::Task<void> AuthHandler::Login(http::ResponseWriter& w, http::Request& r) {
  models::LoginRequest req;
  if (!readBody(r, req)) co_return http::Error(w, kInvalidBody, 400);
  // Both texts are locals of the coroutine frame, so they stay valid while the service call is
  // suspended.
  const std::string userAgent = r.header.Get("User-Agent"), address = clientAddress(r);
  auto res = co_await authService->LoginWithTokens(req, userAgent, address);
  // Only the error kind kNotActivated gives 403, which lets a client tell an unverified account
  // from any other failed login, answered with 400.
  if (!res) co_return http::Error(w, res.error().message(), res.error().Is(Error::Kind::kNotActivated) ? 403 : 400);
  WriteData(w, *res, "Login successful");
}

async::Task<void> AuthHandler::VerifyEmail(http::ResponseWriter& w, http::Request& r) {
  models::VerifyEmailRequest req;
  if (!readBody(r, req)) co_return http::Error(w, kInvalidBody, 400);
  auto res = co_await authService->VerifyEmail(req);
  if (!res) co_return http::Error(w, res.error().message(), 400);
  WriteJSON(w, *res);
}

async::Task<void> AuthHandler::ResendVerificationCode(http::ResponseWriter& w, http::Request& r) {
  models::ResendCodeRequest req;
  if (!readBody(r, req)) co_return http::Error(w, kInvalidBody, 400);
  auto res = co_await authService->ResendVerificationCode(req);
  if (!res) co_return http::Error(w, res.error().message(), 400);
  WriteJSON(w, *res);
}

// Starts the Google sign-in: one fresh state goes both into the browser's cookie and into the
// login URL, so the callback can demand that the two agree.
async::Task<void> AuthHandler::GoogleLogin(http::ResponseWriter& w, http::Request& r) {
  auto state = generateState();
  if (!state) co_return http::Error(w, "failed to generate oauth state", 500);
  // The cookie goes out before the configuration is looked at, on the error answer too.
  w.Header().Add("Set-Cookie", stateCookie(*state, std::chrono::system_clock::now()));
  auto url = authService->GetGoogleLoginURL(*state);
  if (!url) co_return http::Error(w, url.error().message(), 400);
  redirect(w, r, *url);
}

// Finishes the Google sign-in. Each outcome has up to three forms, tried in order: JSON when the
// caller prefers it, a redirect to the frontend when BuildFrontendRedirect reports ok, and
// otherwise a direct answer.
async::Task<void> AuthHandler::GoogleCallback(http::ResponseWriter& w, http::Request& r) {
  const std::string state = r.Query("state");
  const std::string code = r.Query("code");
  const bool wantsJSON = preferJSON(r);

  // This check comes before the code is used, so a callback whose state does not match the cookie
  // never reaches HandleGoogleCallback.
  if (!stateMatches(r.Cookie(kStateCookie), state) || code.empty()) {
    if (wantsJSON) co_return writeFailure(w, "invalid oauth state", 400);
    // The first argument is the token and the second an error word; exactly one of them is filled
    // in each call here.
    if (auto [url, ok] = authService->BuildFrontendRedirect("", "invalid_state"); ok) co_return redirect(w, r, url);
    co_return http::Error(w, "invalid oauth state", 400);
  }

  auto res = co_await authService->HandleGoogleCallback(code);
  if (!res) {
    if (wantsJSON) co_return writeFailure(w, res.error().message(), 400);
    if (auto [url, ok] = authService->BuildFrontendRedirect("", "auth_failed"); ok) co_return redirect(w, r, url);
    co_return http::Error(w, res.error().message(), 400);
  }
  // On success the redirect carries only res->Token; the JSON answer below carries the whole
  // result, and also serves browsers when no frontend redirect can be built.
  if (!wantsJSON) {
    if (auto [url, ok] = authService->BuildFrontendRedirect(res->Token, ""); ok) co_return redirect(w, r, url);
  }
  WriteData(w, *res, "Login successful");
}

async::Task<void> AuthHandler::RefreshToken(http::ResponseWriter& w, http::Request& r) {
  models::RefreshTokenRequest req;
  if (!readBody(r, req)) co_return http::Error(w, kInvalidBody, 400);
  const std::string userAgent = r.header.Get("User-Agent"), address = clientAddress(r);
  auto res = co_await authService->RefreshAccessToken(req.RefreshToken, userAgent, address);
  if (!res) co_return http::Error(w, res.error().message(), 401);
  WriteData(w, *res, "Token refreshed successfully");
}

async::Task<void> AuthHandler::GetProfile(http::ResponseWriter& w, http::Request& r) {
  auto userID = SignedInUser(w, r, 500);
  // Nothing is written here, so the handler relies on SignedInUser, which was given w and the
  // status, having answered already.
  if (!userID) co_return;
  auto user = co_await authService->GetUserByID(*userID);
  if (!user) co_return http::Error(w, "User not found", 404);
  WriteData(w, *user);
}

// Works on the parsed tree instead of a request struct, so a member that is absent (left alone)
// can be told from one that is null (cleared). For example {"name":"Ann","avatar":null,"x":1}
// gives the updates name="Ann" and avatar="".
async::Task<void> AuthHandler::UpdateProfile(http::ResponseWriter& w, http::Request& r) {
  auto userID = SignedInUser(w, r, 500);
  if (!userID) co_return;
  auto body = r.Body();
  if (!body) co_return http::Error(w, kInvalidBody, 400);
  auto node = json::ParseFirst(*body);
  // null reads as an object without members; anything else that is no object is refused.
  if (!node || (node->kind != json::Node::Kind::Object && node->kind != json::Node::Kind::Null)) {
    co_return http::Error(w, kInvalidBody, 400);
  }
  std::map<std::string, std::string> updates;
  for (const auto& [key, value] : node->members) {
    // Only these two keys can reach UpdateUser; others are skipped whatever their type.
    if (key != "name" && key != "avatar") continue;
    // Both stored fields are texts: a value of another type would leave an account that can
    // no longer be read, so it is refused; null clears the field.
    if (value.kind == json::Node::Kind::String) {
      updates[key] = value.s;
    } else if (value.kind == json::Node::Kind::Null) {
      updates[key] = "";
    } else {
      // One wrong type refuses the whole request; as UpdateUser runs after the loop, no part of it
      // has been stored.
      co_return http::Error(w, kInvalidBody, 400);
    }
  }
  auto user = co_await authService->UpdateUser(*userID, updates);
  if (!user) co_return http::Error(w, "Failed to update user", 500);
  WriteData(w, *user, "Profile updated successfully");
}

async::Task<void> AuthHandler::DeleteAccount(http::ResponseWriter& w, http::Request& r) {
  auto userID = SignedInUser(w, r, 500);
  if (!userID) co_return;
  auto st = co_await authService->DeleteAccount(*userID);
  if (!st) co_return http::Error(w, st.error().message(), 500);
  WriteMessage(w, "Account deleted successfully");
}

async::Task<void> AuthHandler::RevokeRefreshToken(http::ResponseWriter& w, http::Request& r) {
  auto userID = SignedInUser(w, r, 500);
  if (!userID) co_return;
  models::RefreshTokenRequest req;
  if (!readBody(r, req)) co_return http::Error(w, kInvalidBody, 400);
  // The user's ID goes along with the token, so the service knows on whose behalf the token is
  // revoked.
  auto st = co_await authService->RevokeRefreshToken(*userID, req.RefreshToken);
  if (!st) co_return http::Error(w, st.error().message(), 500);
  WriteMessage(w, "Refresh token revoked successfully");
}

async::Task<void> AuthHandler::RevokeAllRefreshTokens(http::ResponseWriter& w, http::Request& r) {
  auto userID = SignedInUser(w, r, 500);
  if (!userID) co_return;
  auto st = co_await authService->RevokeAllRefreshTokens(*userID);
  if (!st) co_return http::Error(w, st.error().message(), 500);
  WriteMessage(w, "All refresh tokens revoked successfully");
}

}  // namespace fv::handlers
