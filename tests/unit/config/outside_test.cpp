/*
 * Checks where the addresses of outside services come from: a built-in default, or an environment
 * variable that is set and not empty. One test walks a table of variables through unset, set and
 * empty, and the other sees the values arrive through New(). Both change the environment of the
 * whole process, so they unset what they set before they end.
 */
#include "pkg/config/outside.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/config/config.h"

namespace fv::config {
namespace {

TEST(OutsideAddresses, BuiltInUnlessOverridden) {
  struct Case {
    const char* variable;
    std::string OutsideAddresses::*address;
    std::string builtIn;
  };
  const std::vector<Case> cases = {
      {"ALLOHA_API_BASE_URL", &OutsideAddresses::AllohaAPIBaseURL, "https://api.alloha.tv"},
      {"TMDB_API_BASE_URL", &OutsideAddresses::TMDBAPIBaseURL, "https://api.themoviedb.org/3"},
      {"TMDB_IMAGE_BASE_URL", &OutsideAddresses::TMDBImageBaseURL, "https://image.tmdb.org/t/p"},
      {"CUB_API_BASE_URL", &OutsideAddresses::CubAPIBaseURL, "https://cub.red/api"},
      {"VIDSRC_BASE_URL", &OutsideAddresses::VidsrcBaseURL, "https://vidsrc.to"},
      {"VIDLINK_BASE_URL", &OutsideAddresses::VidlinkBaseURL, "https://vidlink.pro"},
      {"GOOGLE_AUTH_URL", &OutsideAddresses::GoogleAuthURL, "https://accounts.google.com/o/oauth2/auth"},
      {"GOOGLE_TOKEN_URL", &OutsideAddresses::GoogleTokenURL, "https://oauth2.googleapis.com/token"},
      {"GOOGLE_USERINFO_URL", &OutsideAddresses::GoogleUserInfoURL, "https://www.googleapis.com/oauth2/v3/userinfo"},
      {"SMTP_ADDR", &OutsideAddresses::SMTPAddr, "smtp.gmail.com:587"},
      {"SMTP_CA_FILE", &OutsideAddresses::SMTPCAFile, ""},
  };
  for (const auto& c : cases) {
    ::unsetenv(c.variable);
    EXPECT_EQ(OutsideAddresses{}.*c.address, c.builtIn) << c.variable;
    EXPECT_EQ(ReadOutside().*c.address, c.builtIn) << c.variable;
    ::setenv(c.variable, "http://127.0.0.1:9/api", 1);
    // Held while the variable is emptied below, which tells a stored value from one looked up
    // again at use.
    const OutsideAddresses read = ReadOutside();
    EXPECT_EQ(read.*c.address, "http://127.0.0.1:9/api") << c.variable;
    ::setenv(c.variable, "", 1);  // empty counts as unset
    EXPECT_EQ(ReadOutside().*c.address, c.builtIn) << c.variable;
    EXPECT_EQ(read.*c.address, "http://127.0.0.1:9/api") << c.variable << ": read once, kept";
    ::unsetenv(c.variable);
  }
  EXPECT_EQ(std::string(kCubAPIBaseURL), "https://cub.red/api");
  EXPECT_EQ(std::string(kVibixBaseURL), "https://vibix.org");
}

TEST(OutsideAddresses, ReadWithTheRestOfTheConfiguration) {
  ::setenv("JWT_SECRET", "s", 1);
  ::setenv("CUB_API_BASE_URL", "http://127.0.0.1:9/cub", 1);
  ::setenv("SMTP_CA_FILE", "/ca.pem", 1);
  // The variables are removed before the first ASSERT, since a failing ASSERT leaves the test at
  // once and would leak them into later tests.
  auto c = New();
  ::unsetenv("JWT_SECRET");
  ::unsetenv("CUB_API_BASE_URL");
  ::unsetenv("SMTP_CA_FILE");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Outside.CubAPIBaseURL, "http://127.0.0.1:9/cub");
  EXPECT_EQ(c->Outside.SMTPCAFile, "/ca.pem");
  // TMDB_API_BASE_URL is not set here, so overriding two addresses must leave this one at its
  // default.
  EXPECT_EQ(c->Outside.TMDBAPIBaseURL, kTMDBAPIBaseURL);
}

}  // namespace
}  // namespace fv::config
