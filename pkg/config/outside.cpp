/*
 * Lays the environment over the addresses that a default-made OutsideAddresses already carries;
 * New stores the result in Config::Outside.
 */
#include "pkg/config/outside.h"

#include "pkg/config/config.h"

namespace fv::config {

OutsideAddresses ReadOutside() {
  OutsideAddresses a;
  // Each field is its own fallback: getEnv hands its present value back when the variable is unset
  // or empty, so the built-in address stays.
  a.AllohaAPIBaseURL = getEnv("ALLOHA_API_BASE_URL", a.AllohaAPIBaseURL);
  a.TMDBAPIBaseURL = getEnv("TMDB_API_BASE_URL", a.TMDBAPIBaseURL);
  a.TMDBImageBaseURL = getEnv("TMDB_IMAGE_BASE_URL", a.TMDBImageBaseURL);
  a.CubAPIBaseURL = getEnv("CUB_API_BASE_URL", a.CubAPIBaseURL);
  a.VidsrcBaseURL = getEnv("VIDSRC_BASE_URL", a.VidsrcBaseURL);
  a.VidlinkBaseURL = getEnv("VIDLINK_BASE_URL", a.VidlinkBaseURL);
  a.GoogleAuthURL = getEnv("GOOGLE_AUTH_URL", a.GoogleAuthURL);
  a.GoogleTokenURL = getEnv("GOOGLE_TOKEN_URL", a.GoogleTokenURL);
  a.GoogleUserInfoURL = getEnv("GOOGLE_USERINFO_URL", a.GoogleUserInfoURL);
  a.SMTPAddr = getEnv("SMTP_ADDR", a.SMTPAddr);
  a.SMTPCAFile = getEnv("SMTP_CA_FILE", a.SMTPCAFile);
  return a;
}

}  // namespace fv::config
