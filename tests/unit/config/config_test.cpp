/*
 * Checks how settings are read from the environment and how a dotenv file fills it. The tests
 * change the real environment of the process, so the fixture clears the listed variables before
 * and after each one. One group sets variables and inspects what New and getMongoURI return; the
 * other writes a temporary file, passes its path to LoadDotEnv and reads the result back with
 * getenv. The file may add variables but not replace those already set, and a malformed file adds
 * none.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fv::config {
namespace {

// A variable that a test sets, directly or through a dotenv file, must be listed here, or its
// value leaks into later tests.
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
  // An empty PORT counts as unset too, so the default 3000 is expected below.
  setenv("PORT", "", 1);
  auto c = New();
  // ASSERT leaves the test here on failure, since reading through an empty optional is undefined.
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
  // The blanks around 8080 and the capital in NODE_ENV must survive: values are neither trimmed
  // nor lower-cased.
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
  // The first row shows that an empty MONGO_URI is passed over, the second that MONGO_URI goes
  // before DATABASE_URL, and the last that no variable at all gives an empty text.
  const Case cases[] = {
      {{{"MONGO_URI", ""}, {"MONGODB_URI", "mongodb://b"}}, "mongodb://b"},
      {{{"MONGO_URI", "mongodb://a"}, {"DATABASE_URL", "mongodb://c"}}, "mongodb://a"},
      {{{"MONGO_URL", "mongodb://d"}}, "mongodb://d"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Without this, the second row's MONGO_URI would still be set and would hide the MONGO_URL of
    // the third.
    for (auto* k : {"MONGO_URI", "MONGODB_URI", "DATABASE_URL", "MONGO_URL"}) unsetenv(k);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(getMongoURI(), c.want);
  }
}

class DotEnvTest : public ConfigTest {
 protected:
  // Writes text to a file and gives its path. The process id keeps test processes running at once
  // apart; a second call in one test overwrites the first file.
  std::string write(const std::string& text) {
    auto p = std::filesystem::temp_directory_path() / ("fv-dotenv-" + std::to_string(getpid()));
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before LoadDotEnv opens it.
    std::ofstream(p) << text;
    path_ = p.string();
    return path_;
  }
  void TearDown() override {
    // This override replaces the base version, so the variables are cleared only if it is called
    // here.
    ConfigTest::TearDown();
    // path_ stays empty in a test that writes no file.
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
  // The first line is valid by itself, yet it must not be set: one bad line rejects the whole
  // file.
  LoadDotEnv(write("DOTENV_A=one\nthis line is not an assignment\n"));
  EXPECT_EQ(std::getenv("DOTENV_A"), nullptr);
  LoadDotEnv(write("DOTENV_A=\"open quote\n"));
  EXPECT_EQ(std::getenv("DOTENV_A"), nullptr);
}

TEST_F(DotEnvTest, QuotesAndComments) {
  // Inside quotes "#" is part of the value; in a bare value it starts a comment, and the blank
  // before it is dropped.
  LoadDotEnv(write("DOTENV_A='a b # not a comment'\nDOTENV_B=bare value # comment\n"));
  EXPECT_STREQ(std::getenv("DOTENV_A"), "a b # not a comment");
  EXPECT_STREQ(std::getenv("DOTENV_B"), "bare value");
}

// Several lines for one key: the last one wins, and a variable already in the environment
// (even empty) wins over all of them.
TEST_F(DotEnvTest, LaterLineForAKeyWins) {
  struct Case {
    const char* name;
    const char* preset;  // DOTENV_A before loading; nullptr when unset
    std::string file;
    const char* wantA;  // nullptr: left unset
    const char* wantB;
  };
  // The NUL row is joined from pieces because a std::string made from a plain literal would stop
  // at the NUL.
  const Case cases[] = {
      {"two lines", nullptr, "DOTENV_A=first\nDOTENV_A=second\n", "second", nullptr},
      {"three lines, others between", nullptr, "DOTENV_A=1\nDOTENV_B=b\nexport DOTENV_A='2'\nDOTENV_A=\"3\"\n", "3",
       "b"},
      {"later empty value", nullptr, "DOTENV_A=full\nDOTENV_A=\n", "", nullptr},
      {"environment wins over both", "env", "DOTENV_A=first\nDOTENV_A=second\nDOTENV_B=b\n", "env", "b"},
      {"empty environment value wins too", "", "DOTENV_A=first\nDOTENV_A=second\n", "", nullptr},
      {"a malformed later line sets nothing", nullptr, "DOTENV_A=first\nDOTENV_B=b\nDOTENV_A\n", nullptr, nullptr},
      {"a NUL byte sets nothing", nullptr, std::string("DOTENV_B=b\nDOTENV_A=a") + '\0' + "b\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    unsetenv("DOTENV_A");
    unsetenv("DOTENV_B");
    // A null preset leaves the variable unset, while "" sets it to empty, which is enough to keep
    // the file's value out.
    if (c.preset) setenv("DOTENV_A", c.preset, 1);
    LoadDotEnv(write(c.file));
    const char* a = std::getenv("DOTENV_A");
    const char* b = std::getenv("DOTENV_B");
    // The "<unset>" text keeps a missing variable apart from an empty one, and avoids building a
    // std::string from a null pointer.
    EXPECT_EQ(a ? std::string(a) : "<unset>", c.wantA ? c.wantA : "<unset>") << c.name;
    EXPECT_EQ(b ? std::string(b) : "<unset>", c.wantB ? c.wantB : "<unset>") << c.name;
  }
}

TEST_F(DotEnvTest, MissingFileIgnored) {
  // The call must return normally, without an exception, when the file cannot be opened.
  LoadDotEnv("no-such-dir/.env");
  EXPECT_EQ(std::getenv("DOTENV_A"), nullptr);
}

}  // namespace
}  // namespace fv::config
