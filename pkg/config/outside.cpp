#include "pkg/config/outside.h"

#include "pkg/config/config.h"

namespace fv::config {

std::string AllohaAPIBaseURL() { return getEnv("ALLOHA_API_BASE_URL", kAllohaAPIBaseURL); }
std::string TMDBAPIBaseURL() { return getEnv("TMDB_API_BASE_URL", kTMDBAPIBaseURL); }
std::string TMDBImageBaseURL() { return getEnv("TMDB_IMAGE_BASE_URL", kTMDBImageBaseURL); }
std::string CubAPIBaseURL() { return getEnv("CUB_API_BASE_URL", kCubAPIBaseURL); }
std::string VidsrcBaseURL() { return getEnv("VIDSRC_BASE_URL", kVidsrcBaseURL); }
std::string VidlinkBaseURL() { return getEnv("VIDLINK_BASE_URL", kVidlinkBaseURL); }
std::string GoogleAuthURL() { return getEnv("GOOGLE_AUTH_URL", kGoogleAuthURL); }
std::string GoogleTokenURL() { return getEnv("GOOGLE_TOKEN_URL", kGoogleTokenURL); }
std::string GoogleUserInfoURL() { return getEnv("GOOGLE_USERINFO_URL", kGoogleUserInfoURL); }

}  // namespace fv::config
