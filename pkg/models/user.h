#pragma once

// Account records: the stored user with its refresh tokens, and the bodies of the account
// routes. A User is stored under other names than it is shown in JSON (_id/id,
// createdAt/created_at), and its secrets (password hash, verification code with its expiry
// and tries, refresh tokens) are stored but never written to or read from JSON.

#include <string>
#include <vector>

#include "pkg/json/json.h"

namespace fv::models {

// RefreshToken is one refresh token, kept only inside its User.
struct RefreshToken {
  std::string Token;
  json::Time ExpiresAt;
  json::Time CreatedAt;
  std::string UserAgent;
  std::string IPAddress;

  static constexpr std::string_view kName = "RefreshToken";
  static constexpr auto Fields() {
    using namespace json;
    return std::tuple{F("token", &RefreshToken::Token), F("expiresAt", &RefreshToken::ExpiresAt),
                      F("createdAt", &RefreshToken::CreatedAt),
                      F("userAgent", &RefreshToken::UserAgent, kOmitEmpty | kBsonOmitEmpty),
                      F("ipAddress", &RefreshToken::IPAddress, kOmitEmpty | kBsonOmitEmpty)};
  }
};

// User is one account, a document of the collection "users".
struct User {
  json::ObjectID ID;
  std::string Email;
  std::string Password;  // the bcrypt hash
  std::string Name;
  std::string Avatar;
  json::List<std::string> Favorites;
  bool Verified = false;
  std::string VerificationCode;
  json::Time VerificationExpires;
  int64_t VerificationAttempts = 0;  // wrong tries of the current code
  bool IsAdmin = false;
  bool AdminVerified = false;
  json::Time CreatedAt;
  json::Time UpdatedAt;
  std::string Provider;
  std::string GoogleID;
  std::vector<RefreshToken> RefreshTokens;

  static constexpr std::string_view kName = "User";
  static constexpr auto Fields() {
    using namespace json;
    return std::tuple{F("id", &User::ID, kBsonOmitEmpty, "_id"),
                      F("email", &User::Email),
                      F("password", &User::Password, kSkip),
                      F("name", &User::Name),
                      F("avatar", &User::Avatar),
                      F("favorites", &User::Favorites),
                      F("verified", &User::Verified),
                      F("verificationCode", &User::VerificationCode, kSkip | kBsonOmitEmpty),
                      F("verificationExpires", &User::VerificationExpires, kSkip | kBsonOmitEmpty),
                      F("verificationAttempts", &User::VerificationAttempts, kSkip | kBsonOmitEmpty),
                      F("isAdmin", &User::IsAdmin),
                      F("adminVerified", &User::AdminVerified),
                      F("created_at", &User::CreatedAt, kNone, "createdAt"),
                      F("updated_at", &User::UpdatedAt, kNone, "updatedAt"),
                      F("provider", &User::Provider, kOmitEmpty | kBsonOmitEmpty),
                      F("googleId", &User::GoogleID, kOmitEmpty | kBsonOmitEmpty),
                      F("refreshTokens", &User::RefreshTokens, kSkip | kBsonOmitEmpty)};
  }
};

// TokenPair is a newly issued access token with its refresh token.
struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;

  static constexpr std::string_view kName = "TokenPair";
  static constexpr auto Fields() {
    return std::tuple{json::F("accessToken", &TokenPair::AccessToken),
                      json::F("refreshToken", &TokenPair::RefreshToken)};
  }
};

// AuthResponse is the answer of a sign-in.
struct AuthResponse {
  std::string Token;
  std::string RefreshToken;
  models::User User;

  static constexpr std::string_view kName = "AuthResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("token", &AuthResponse::Token), json::F("refreshToken", &AuthResponse::RefreshToken),
                      json::F("user", &AuthResponse::User)};
  }
};

struct RegisterRequest {
  std::string Email;
  std::string Password;
  std::string Name;

  static constexpr std::string_view kName = "RegisterRequest";
  static constexpr auto Fields() {
    return std::tuple{json::F("email", &RegisterRequest::Email), json::F("password", &RegisterRequest::Password),
                      json::F("name", &RegisterRequest::Name)};
  }
};

struct LoginRequest {
  std::string Email;
  std::string Password;

  static constexpr std::string_view kName = "LoginRequest";
  static constexpr auto Fields() {
    return std::tuple{json::F("email", &LoginRequest::Email), json::F("password", &LoginRequest::Password)};
  }
};

struct VerifyEmailRequest {
  std::string Email;
  std::string Code;

  static constexpr std::string_view kName = "VerifyEmailRequest";
  static constexpr auto Fields() {
    return std::tuple{json::F("email", &VerifyEmailRequest::Email), json::F("code", &VerifyEmailRequest::Code)};
  }
};

struct ResendCodeRequest {
  std::string Email;

  static constexpr std::string_view kName = "ResendCodeRequest";
  static constexpr auto Fields() { return std::tuple{json::F("email", &ResendCodeRequest::Email)}; }
};

struct RefreshTokenRequest {
  std::string RefreshToken;

  static constexpr std::string_view kName = "RefreshTokenRequest";
  static constexpr auto Fields() { return std::tuple{json::F("refreshToken", &RefreshTokenRequest::RefreshToken)}; }
};

}  // namespace fv::models
