#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/config/outside.h"
#include "pkg/result/result.h"

namespace fv::config {

// Config holds every setting, read once from the environment; read-only afterwards.
struct Config {
  std::string MongoURI;
  std::string MongoDBName;
  std::string TMDBAccessToken;
  std::string JWTSecret;
  std::string Port;
  std::string BaseURL;
  std::string NodeEnv;
  std::string GmailUser;
  std::string GmailPassword;
  std::string LumexURL;
  std::string AllohaToken;
  std::string RedAPIBaseURL;
  std::string RedAPIKey;
  std::string GoogleClientID;
  std::string GoogleClientSecret;
  std::string GoogleRedirectURL;
  std::string FrontendURL;
  std::string VibixHost;
  std::string VibixToken;
  // The outside services' addresses: built in, replaced only for tests.
  OutsideAddresses Outside;
};

// New reads the configuration, the outside addresses included. It fails only when
// JWT_SECRET is unset or empty.
Result<Config> New();

// getMongoURI gives the first non-empty of MONGO_URI, MONGODB_URI, DATABASE_URL, MONGO_URL
// and logs which variable it used (its name, never its value).
std::string getMongoURI();

// getEnv gives the variable's value, or def when it is unset or empty.
std::string getEnv(const char* name, const std::string& def);

// ParseDotEnv reads KEY=VALUE lines (blank lines and # comments skipped, an optional
// "export ", values bare or in quotes), in file order, a key as often as it appears; nullopt
// when any line is malformed or the text holds a NUL byte.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// LoadDotEnv loads KEY=VALUE lines of path into the environment without replacing variables
// already set; of two lines for one key the later wins. A missing, malformed or unloadable
// file sets nothing.
void LoadDotEnv(const std::string& path);

}  // namespace fv::config
