#pragma once

// The addresses of the outside services this server calls. Each is built in; tests point
// them at local stand-ins through environment variables, which are read once at start-up
// with every other setting (an empty variable counts as unset). No address has a trailing
// slash.

#include <string>

namespace fv::config {

inline constexpr const char* kAllohaAPIBaseURL = "https://api.alloha.tv";
inline constexpr const char* kTMDBAPIBaseURL = "https://api.themoviedb.org/3";
inline constexpr const char* kTMDBImageBaseURL = "https://image.tmdb.org/t/p";
inline constexpr const char* kCubAPIBaseURL = "https://cub.red/api";
inline constexpr const char* kVidsrcBaseURL = "https://vidsrc.to";
inline constexpr const char* kVidlinkBaseURL = "https://vidlink.pro";
// Google's OAuth 2.0 and OpenID endpoints.
inline constexpr const char* kGoogleAuthURL = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* kGoogleUserInfoURL = "https://www.googleapis.com/oauth2/v3/userinfo";
// kGmailSMTPAddr is the mail server dialled, as host:port: Gmail's submission service.
inline constexpr const char* kGmailSMTPAddr = "smtp.gmail.com:587";
// kVibixBaseURL is the default of Config::VibixHost (VIBIX_HOST).
inline constexpr const char* kVibixBaseURL = "https://vibix.org";

// OutsideAddresses holds the outside services' addresses; a default-made one holds the
// built-in values.
struct OutsideAddresses {
  std::string AllohaAPIBaseURL = kAllohaAPIBaseURL;      // ALLOHA_API_BASE_URL
  std::string TMDBAPIBaseURL = kTMDBAPIBaseURL;          // TMDB_API_BASE_URL (the API v3 root)
  std::string TMDBImageBaseURL = kTMDBImageBaseURL;      // TMDB_IMAGE_BASE_URL
  std::string CubAPIBaseURL = kCubAPIBaseURL;            // CUB_API_BASE_URL
  std::string VidsrcBaseURL = kVidsrcBaseURL;            // VIDSRC_BASE_URL
  std::string VidlinkBaseURL = kVidlinkBaseURL;          // VIDLINK_BASE_URL
  std::string GoogleAuthURL = kGoogleAuthURL;            // GOOGLE_AUTH_URL
  std::string GoogleTokenURL = kGoogleTokenURL;          // GOOGLE_TOKEN_URL
  std::string GoogleUserInfoURL = kGoogleUserInfoURL;    // GOOGLE_USERINFO_URL
  std::string SMTPAddr = kGmailSMTPAddr;                 // SMTP_ADDR, host:port
  std::string SMTPCAFile;  // SMTP_CA_FILE: an extra authority to trust for SMTP; none built in
};

// ReadOutside reads the addresses from the environment: each variable that is set and not
// empty replaces its built-in value.
OutsideAddresses ReadOutside();

}  // namespace fv::config
