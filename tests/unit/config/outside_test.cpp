#include "pkg/config/outside.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fv::config {
namespace {

TEST(OutsideAddresses, BuiltInUnlessOverridden) {
  struct Case {
    const char* variable;
    std::string (*address)();
    std::string builtIn;
  };
  const std::vector<Case> cases = {
      {"ALLOHA_API_BASE_URL", AllohaAPIBaseURL, "https://api.alloha.tv"},
      {"TMDB_API_BASE_URL", TMDBAPIBaseURL, "https://api.themoviedb.org/3"},
      {"TMDB_IMAGE_BASE_URL", TMDBImageBaseURL, "https://image.tmdb.org/t/p"},
      {"CUB_API_BASE_URL", CubAPIBaseURL, "https://cub.red/api"},
      {"VIDSRC_BASE_URL", VidsrcBaseURL, "https://vidsrc.to"},
      {"VIDLINK_BASE_URL", VidlinkBaseURL, "https://vidlink.pro"},
      {"GOOGLE_AUTH_URL", GoogleAuthURL, "https://accounts.google.com/o/oauth2/auth"},
      {"GOOGLE_TOKEN_URL", GoogleTokenURL, "https://oauth2.googleapis.com/token"},
      {"GOOGLE_USERINFO_URL", GoogleUserInfoURL, "https://www.googleapis.com/oauth2/v3/userinfo"},
  };
  for (const auto& c : cases) {
    ::unsetenv(c.variable);
    EXPECT_EQ(c.address(), c.builtIn) << c.variable;
    ::setenv(c.variable, "http://127.0.0.1:9/api", 1);
    EXPECT_EQ(c.address(), "http://127.0.0.1:9/api") << c.variable << ": read on every call";
    ::setenv(c.variable, "", 1);  // empty counts as unset
    EXPECT_EQ(c.address(), c.builtIn) << c.variable;
    ::unsetenv(c.variable);
  }
  EXPECT_EQ(std::string(kCubAPIBaseURL), "https://cub.red/api");
  EXPECT_EQ(std::string(kVibixBaseURL), "https://vibix.org");
}

}  // namespace
}  // namespace fv::config
