#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fv::config {
namespace {

const char* kAll[] = {
    "MONGO_URI",           "MONGODB_URI",  "DATABASE_URL",    "MONGO_URL",   "MONGO_DB_NAME",    "TMDB_ACCESS_TOKEN",
    "JWT_SECRET",          "PORT",         "BASE_URL",        "NODE_ENV",    "GMAIL_USER",       "GMAIL_APP_PASSWORD",
    "LUMEX_URL",           "ALLOHA_TOKEN", "REDAPI_BASE_URL", "REDAPI_KEY",  "GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET",
    "GOOGLE_REDIRECT_URL", "FRONTEND_URL", "VIBIX_HOST",      "VIBIX_TOKEN", "DOTENV_A",         "DOTENV_B"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* k : kAll) unsetenv(k);
  }
  void TearDown() override {
    for (auto* k : kAll) unsetenv(k);
  }
};

TEST_F(ConfigTest, DefaultsAndRequiredSecret) {
  EXPECT_FALSE(New().has_value()) << "no JWT_SECRET must stop start-up";
  setenv("JWT_SECRET", "", 1);
  EXPECT_FALSE(New().has_value()) << "an empty JWT_SECRET counts as unset";
  setenv("JWT_SECRET", "s3cret", 1);
  setenv("PORT", "", 1);
  auto c = New();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->JWTSecret, "s3cret");
  EXPECT_EQ(c->Port, "3000");
  EXPECT_EQ(c->MongoDBName, "database");
  EXPECT_EQ(c->NodeEnv, "development");
  EXPECT_EQ(c->BaseURL, "http://localhost:3000");
  EXPECT_EQ(c->MongoURI, "");
  EXPECT_TRUE(c->RedAPIBaseURL.starts_with("http://"));
  EXPECT_TRUE(c->VibixHost.starts_with("https://"));
  EXPECT_EQ(c->VibixHost.back() == '/', false);
}

TEST_F(ConfigTest, ValuesUsedUnchanged) {
  setenv("JWT_SECRET", "x", 1);
  setenv("PORT", " 8080 ", 1);
  setenv("NODE_ENV", "Development", 1);
  auto c = New();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Port, " 8080 ");
  EXPECT_EQ(c->NodeEnv, "Development");
}

TEST_F(ConfigTest, MongoURIFirstNonEmptyInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"MONGO_URI", ""}, {"MONGODB_URI", "mongodb://b"}}, "mongodb://b"},
      {{{"MONGO_URI", "mongodb://a"}, {"DATABASE_URL", "mongodb://c"}}, "mongodb://a"},
      {{{"MONGO_URL", "mongodb://d"}}, "mongodb://d"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    for (auto* k : {"MONGO_URI", "MONGODB_URI", "DATABASE_URL", "MONGO_URL"}) unsetenv(k);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(getMongoURI(), c.want);
  }
}

class DotEnvTest : public ConfigTest {
 protected:
  std::string write(const std::string& text) {
    auto p = std::filesystem::temp_directory_path() / ("fv-dotenv-" + std::to_string(getpid()));
    std::ofstream(p) << text;
    path_ = p.string();
    return path_;
  }
  void TearDown() override {
    ConfigTest::TearDown();
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  std::string path_;
};

TEST_F(DotEnvTest, LoadsWithoutReplacingSetVariables) {
  setenv("DOTENV_B", "", 1);  // set, even though empty
  LoadDotEnv(write("# comment\nDOTENV_A=one\nDOTENV_B=two\n\nexport PORT=\"4000\"\n"));
  EXPECT_STREQ(std::getenv("DOTENV_A"), "one");
  EXPECT_STREQ(std::getenv("DOTENV_B"), "");
  EXPECT_STREQ(std::getenv("PORT"), "4000");
}

TEST_F(DotEnvTest, MalformedFileSetsNothing) {
  LoadDotEnv(write("DOTENV_A=one\nthis line is not an assignment\n"));
  EXPECT_EQ(std::getenv("DOTENV_A"), nullptr);
  LoadDotEnv(write("DOTENV_A=\"open quote\n"));
  EXPECT_EQ(std::getenv("DOTENV_A"), nullptr);
}

TEST_F(DotEnvTest, QuotesAndComments) {
  LoadDotEnv(write("DOTENV_A='a b # not a comment'\nDOTENV_B=bare value # comment\n"));
  EXPECT_STREQ(std::getenv("DOTENV_A"), "a b # not a comment");
  EXPECT_STREQ(std::getenv("DOTENV_B"), "bare value");
}

TEST_F(DotEnvTest, MissingFileIgnored) {
  LoadDotEnv("no-such-dir/.env");
  EXPECT_EQ(std::getenv("DOTENV_A"), nullptr);
}

}  // namespace
}  // namespace fv::config
