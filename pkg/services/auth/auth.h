#pragma once

// AuthService: password accounts with a mailed verification code, access and refresh
// tokens, profile reading and editing, account deletion and Google sign-in. It holds all
// access to the collection "users"; one instance is built at start-up and shared by every
// request without locks (its fields are only read after construction). Its operations are
// coroutines on the caller's loop; database calls and password hashing run on the blocking
// pool.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/async/async.h"
#include "pkg/config/outside.h"
#include "pkg/httpclient/client.h"
#include "pkg/json/json.h"
#include "pkg/models/user.h"
#include "pkg/mongo/mongo.h"
#include "pkg/result/result.h"
#include "pkg/services/auth/oauth.h"
#include "pkg/services/email/email.h"
#include "pkg/tasks/tasks.h"

namespace fv::services {

// MessageResult is the answer of Register, VerifyEmail and ResendVerificationCode.
struct MessageResult {
  bool Success = true;
  std::string Message;

  static constexpr std::string_view kName = "MessageResult";
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &MessageResult::Success), json::F("message", &MessageResult::Message)};
  }
};

// Error texts that tests look for; kErrNotActivated comes with the kind kNotActivated.
inline constexpr const char* kErrEmailRegistered = "email already registered";
inline constexpr const char* kErrNotActivated = "Account not activated. Please verify your email.";
inline constexpr const char* kErrInvalidCode = "invalid or expired verification code";
inline constexpr const char* kErrInvalidRefreshToken = "invalid or expired refresh token";
inline constexpr const char* kErrGoogleNotConfigured = "google oauth not configured";
inline constexpr const char* kErrGoogleEmailNotVerified = "google account email is not verified";

// kVerificationCodeTTL is how long a verification code stays valid.
inline constexpr std::chrono::seconds kVerificationCodeTTL{600};
// kMaxVerificationAttempts is how many tries one code allows. Six digits leave five guesses a
// chance of 1 in 180,000; past them the code is void until a new one is sent.
inline constexpr int64_t kMaxVerificationAttempts = 5;
// kAccessTokenTTL and kRefreshTokenTTL are the lives of the two tokens.
inline constexpr std::chrono::seconds kAccessTokenTTL{3600};
inline constexpr std::chrono::seconds kRefreshTokenTTL{30 * 24 * 3600};
// kWithdrawLimit bounds each withdrawal of a deletion, so a slow reactions service holds a
// deletion up for at most this long.
inline constexpr std::chrono::seconds kWithdrawLimit{10};

class AuthService {
 public:
  // outside gives the Google endpoints and the Cub address. runner runs the letters and
  // outlives the service; without one (tests) a letter is sent before the operation returns.
  AuthService(mongo::Database db, std::string jwtSecret, EmailService* emailService, std::string baseURL,
              std::string googleClientID, std::string googleClientSecret, std::string googleRedirectURL,
              std::string frontendURL, const config::OutsideAddresses& outside, tasks::Runner* runner);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;
  ~AuthService();

  // EnsureIndexes creates the unique index on users.email (idempotent), so two
  // registrations of one address racing each other make one account.
  async::Task<Status> EnsureIndexes() const;

  // Register stores a new unconfirmed account and mails its code on a task of the runner. Fails
  // with "email already registered", the password hasher's error, or the database's.
  async::Task<Result<MessageResult>> Register(const models::RegisterRequest& req) const;
  // LoginWithTokens signs in a confirmed account: "User not found", the not-activated text
  // of kind kNotActivated (decided before the password), "Invalid password", or a token error.
  async::Task<Result<models::AuthResponse>> LoginWithTokens(const models::LoginRequest& req,
                                                            const std::string& userAgent,
                                                            const std::string& ipAddress) const;
  // VerifyEmail confirms an account with its code: "user not found", "invalid or expired
  // verification code", or the database's error; an account already confirmed succeeds
  // with "Email already verified". Every try counts against the code's
  // kMaxVerificationAttempts; past them even the right code fails as invalid.
  async::Task<Result<MessageResult>> VerifyEmail(const models::VerifyEmailRequest& req) const;
  // ResendVerificationCode stores and mails a new code, with all its tries: "user not found",
  // "email already verified", or the database's error.
  async::Task<Result<MessageResult>> ResendVerificationCode(const models::ResendCodeRequest& req) const;
  // GetUserByID reads one account; a malformed id, a missing account or a database failure
  // is an error.
  async::Task<Result<models::User>> GetUserByID(const std::string& userID) const;
  // UpdateUser sets the given stored fields (texts) and updatedAt, then reads the account
  // again, so a missing account fails here.
  async::Task<Result<models::User>> UpdateUser(const std::string& userID,
                                               const std::map<std::string, std::string>& updates) const;

  // Session tokens.
  // RefreshAccessToken trades a live refresh token for a new pair; the token is consumed by
  // one atomic update, so it works once even for two requests at the same moment. Fails
  // with "invalid or expired refresh token" or a database or token error.
  async::Task<Result<models::TokenPair>> RefreshAccessToken(const std::string& refreshToken,
                                                            const std::string& userAgent,
                                                            const std::string& ipAddress) const;
  // RevokeRefreshToken removes one refresh token of the user (none stored is no error).
  async::Task<Status> RevokeRefreshToken(const std::string& userID, const std::string& refreshToken) const;
  // RevokeAllRefreshTokens empties the user's refresh tokens.
  async::Task<Status> RevokeAllRefreshTokens(const std::string& userID) const;

  // DeleteAccount withdraws the user's reactions at the reactions service (in parallel,
  // waiting for all, their outcome ignored), then deletes the account, its favourites and
  // its reactions. Errors: "invalid user ID format: %w", "failed to find user reactions:
  // %w", "failed to decode user reactions: %w", "failed to delete user: %w", "failed to
  // delete user favorites: %w", "failed to delete user reactions: %w". The withdrawals go
  // on when the caller is cancelled meanwhile; the database steps after them do not.
  async::Task<Status> DeleteAccount(const std::string& userID) const;

  // Google sign-in.
  // googleOAuthConfig builds the OAuth 2.0 client configuration afresh.
  OAuthConfig googleOAuthConfig() const;
  // GetGoogleLoginURL gives the consent address for state, or "google oauth not configured".
  Result<std::string> GetGoogleLoginURL(const std::string& state) const;
  // HandleGoogleCallback exchanges the code, reads the Google profile, finds, links or
  // creates the account and issues tokens. Reading the profile and issuing the tokens go on
  // when the caller is cancelled meanwhile; the exchange and the account steps do not.
  async::Task<Result<models::AuthResponse>> HandleGoogleCallback(const std::string& code) const;
  // BuildFrontendRedirect gives the front-end address for a sign-in outcome, and whether
  // there is one (none without FRONTEND_URL, or when it cannot be read as an address).
  std::pair<std::string, bool> BuildFrontendRedirect(const std::string& token, const std::string& authErr) const;

  // Helpers, public for tests.
  // generateVerificationCode gives six random decimal digits (100000 to 999999).
  static Result<std::string> generateVerificationCode();
  // generateJWT signs an HS256 access token for userID valid for one hour.
  Result<std::string> generateJWT(const std::string& userID) const;
  // generateRefreshToken gives a new random version-4 UUID.
  static Result<std::string> generateRefreshToken();
  // generateTokenPair issues both tokens and stores the refresh token in the account,
  // first pruning its expired ones.
  async::Task<Result<models::TokenPair>> generateTokenPair(const std::string& userID, const std::string& userAgent,
                                                           const std::string& ipAddress) const;

  // WithdrawnReaction is what a deletion reads of one of the user's reactions.
  struct WithdrawnReaction {
    std::string MediaType;
    std::string MediaID;
    std::string Type;

    static constexpr std::string_view kName = "storedReaction";
    static constexpr auto Fields() {
      return std::tuple{json::F("mediaType", &WithdrawnReaction::MediaType),
                        json::F("mediaId", &WithdrawnReaction::MediaID), json::F("type", &WithdrawnReaction::Type)};
    }
  };
  // withdrawReactions asks the reactions service at cubBaseURL to drop each reaction, all
  // side by side on the caller's loop with one client limited to limit per call, and
  // returns once every call has ended, also when the caller is cancelled meanwhile. Each
  // failure is only printed.
  static async::Task<void> withdrawReactions(std::string cubBaseURL, std::vector<WithdrawnReaction> reactions,
                                             std::chrono::milliseconds limit);

 private:
  mongo::Collection users() const { return db.Coll("users"); }
  async::Task<void> sendVerificationLater(std::string email, std::string code) const;

  mongo::Database db;
  std::string jwtSecret;
  EmailService* emailService;
  std::string baseURL;
  std::string googleClientID;
  std::string googleClientSecret;
  std::string googleRedirectURL;
  std::string frontendURL;
  std::string googleAuthURL;
  std::string googleTokenURL;
  std::string googleUserInfoURL;
  std::string cubBaseURL;
  tasks::Runner* runner;
  std::unique_ptr<httpclient::Client> googleClient;  // no time limit, shared by sign-ins
};

// ObjectIDFromHex reads a 24-digit hexadecimal user id, or fails with "the provided hex
// string is not a valid ObjectID".
Result<json::ObjectID> ObjectIDFromHex(const std::string& hex);

// NewObjectID makes a new MongoDB object identifier.
Result<json::ObjectID> NewObjectID();

}  // namespace fv::services
