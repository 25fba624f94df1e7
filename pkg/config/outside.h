#pragma once

// The addresses of the outside services this server calls. Each function gives its
// environment variable when it is set and not empty (tests point them at local stand-ins),
// else the built-in address; read on every call. No address has a trailing slash.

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
// kVibixBaseURL is the default of Config::VibixHost (VIBIX_HOST).
inline constexpr const char* kVibixBaseURL = "https://vibix.org";

// AllohaAPIBaseURL: ALLOHA_API_BASE_URL, else kAllohaAPIBaseURL.
std::string AllohaAPIBaseURL();
// TMDBAPIBaseURL: TMDB_API_BASE_URL, else kTMDBAPIBaseURL (the API version 3 root).
std::string TMDBAPIBaseURL();
// TMDBImageBaseURL: TMDB_IMAGE_BASE_URL, else kTMDBImageBaseURL.
std::string TMDBImageBaseURL();
// CubAPIBaseURL: CUB_API_BASE_URL, else kCubAPIBaseURL.
std::string CubAPIBaseURL();
// VidsrcBaseURL: VIDSRC_BASE_URL, else kVidsrcBaseURL.
std::string VidsrcBaseURL();
// VidlinkBaseURL: VIDLINK_BASE_URL, else kVidlinkBaseURL.
std::string VidlinkBaseURL();
// GoogleAuthURL, GoogleTokenURL, GoogleUserInfoURL: GOOGLE_AUTH_URL, GOOGLE_TOKEN_URL and
// GOOGLE_USERINFO_URL, else kGoogleAuthURL, kGoogleTokenURL and kGoogleUserInfoURL.
std::string GoogleAuthURL();
std::string GoogleTokenURL();
std::string GoogleUserInfoURL();

}  // namespace fv::config
