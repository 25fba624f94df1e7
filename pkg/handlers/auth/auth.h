#pragma once

// AuthHandler offers AuthService as the account routes under /api/v1/auth: registration,
// verification, password and Google sign-in, token refresh and revocation, profile reading,
// editing and deletion. Success answers are JSON replies; failures plain-text error replies.

#include "pkg/http/http.h"
#include "pkg/services/auth/auth.h"

namespace fv::handlers {

class AuthHandler {
 public:
  explicit AuthHandler(services::AuthService* authService);

  // Public routes.
  void Register(http::ResponseWriter& w, http::Request& r);                // POST /auth/register
  void Login(http::ResponseWriter& w, http::Request& r);                   // POST /auth/login
  void VerifyEmail(http::ResponseWriter& w, http::Request& r);             // POST /auth/verify
  void ResendVerificationCode(http::ResponseWriter& w, http::Request& r);  // POST /auth/resend-code
  void GoogleLogin(http::ResponseWriter& w, http::Request& r);             // GET /auth/google/login
  void GoogleCallback(http::ResponseWriter& w, http::Request& r);          // GET /auth/google/callback
  void RefreshToken(http::ResponseWriter& w, http::Request& r);            // POST /auth/refresh

  // Protected routes (behind JWTAuth).
  void GetProfile(http::ResponseWriter& w, http::Request& r);              // GET /auth/profile
  void UpdateProfile(http::ResponseWriter& w, http::Request& r);           // PUT /auth/profile
  void DeleteAccount(http::ResponseWriter& w, http::Request& r);           // DELETE /auth/profile
  void RevokeRefreshToken(http::ResponseWriter& w, http::Request& r);      // POST /auth/revoke-token
  void RevokeAllRefreshTokens(http::ResponseWriter& w, http::Request& r);  // POST /auth/revoke-all-tokens

 private:
  services::AuthService* authService;
};

}  // namespace fv::handlers
