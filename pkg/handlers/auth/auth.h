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
  async::Task<void> Register(http::ResponseWriter& w, http::Request& r);                // POST /auth/register
  async::Task<void> Login(http::ResponseWriter& w, http::Request& r);                   // POST /auth/login
  async::Task<void> VerifyEmail(http::ResponseWriter& w, http::Request& r);             // POST /auth/verify
  async::Task<void> ResendVerificationCode(http::ResponseWriter& w, http::Request& r);  // POST /auth/resend-code
  async::Task<void> GoogleLogin(http::ResponseWriter& w, http::Request& r);             // GET /auth/google/login
  async::Task<void> GoogleCallback(http::ResponseWriter& w, http::Request& r);          // GET /auth/google/callback
  async::Task<void> RefreshToken(http::ResponseWriter& w, http::Request& r);            // POST /auth/refresh

  // Protected routes (behind JWTAuth).
  async::Task<void> GetProfile(http::ResponseWriter& w, http::Request& r);              // GET /auth/profile
  async::Task<void> UpdateProfile(http::ResponseWriter& w, http::Request& r);           // PUT /auth/profile
  async::Task<void> DeleteAccount(http::ResponseWriter& w, http::Request& r);           // DELETE /auth/profile
  async::Task<void> RevokeRefreshToken(http::ResponseWriter& w, http::Request& r);      // POST /auth/revoke-token
  async::Task<void> RevokeAllRefreshTokens(http::ResponseWriter& w, http::Request& r);  // POST /auth/revoke-all-tokens

 private:
  services::AuthService* authService;
};

}  // namespace fv::handlers
