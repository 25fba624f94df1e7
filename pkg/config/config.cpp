#include "pkg/config/config.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "pkg/config/log.h"
#include "pkg/config/outside.h"

namespace fv::config {

namespace {

// The addresses used when the environment names none.
constexpr const char* kDefaultBaseURL = "http://localhost:3000";
constexpr const char* kDefaultRedAPIBaseURL = "http://redapi.cypix.ru";

bool validKey(const std::string& k) {
  if (k.empty()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// parseValue reads the value part of a line: quoted ('...' literal, "..." with \n escapes) or
// bare (a " #" starts a comment). nullopt when a quote is left open.
std::optional<std::string> parseValue(const std::string& raw) {
  std::string v = trim(raw);
  if (v.empty()) return std::string();
  char q = v[0];
  if (q == '\'' || q == '"') {
    size_t end = std::string::npos;
    for (size_t i = 1; i < v.size(); ++i) {
      if (q == '"' && v[i] == '\\') {
        ++i;
        continue;
      }
      if (v[i] == q) {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) return std::nullopt;
    std::string rest = trim(v.substr(end + 1));
    if (!rest.empty() && rest[0] != '#') return std::nullopt;
    std::string inner = v.substr(1, end - 1);
    if (q == '\'') return inner;
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        char n = inner[++i];
        out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
      } else {
        out.push_back(inner[i]);
      }
    }
    return out;
  }
  size_t hash = v.find(" #");
  if (hash != std::string::npos) v = trim(v.substr(0, hash));
  return v;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // A NUL byte cannot reach the environment: the value would be cut short there.
    if (line.find('\0') != std::string::npos) return std::nullopt;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = trim(t.substr(0, eq));
    if (!validKey(key)) return std::nullopt;
    auto value = parseValue(t.substr(eq + 1));
    if (!value) return std::nullopt;
    entries.emplace_back(key, *value);
  }
  return entries;
}

void LoadDotEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return;
  // the whole file is read first: a malformed file sets nothing at all
  auto entries = ParseDotEnv(ss.str());
  if (!entries) return;
  // A later line for a key replaces an earlier one, as in a shell; what the environment
  // already holds is looked at before anything is set, so it wins over every line.
  std::map<std::string, std::string> wanted;
  for (auto& [k, v] : *entries) wanted[k] = std::move(v);
  std::vector<std::string> set;
  for (const auto& [k, v] : wanted) {
    if (std::getenv(k.c_str()) != nullptr) continue;
    if (setenv(k.c_str(), v.c_str(), 0) != 0) {
      // A file that cannot be loaded whole counts as unreadable: nothing of it stays.
      for (const auto& done : set) unsetenv(done.c_str());
      return;
    }
    set.push_back(k);
  }
}

std::string getEnv(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

std::string getMongoURI() {
  for (const char* name : {"MONGO_URI", "MONGODB_URI", "DATABASE_URL", "MONGO_URL"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      LogPrintf("DEBUG: Using %s for MongoDB connection", name);
      return v;
    }
  }
  Log("DEBUG: No MongoDB URI environment variable found");
  return "";
}

Result<Config> New() {
  Config c;
  c.MongoURI = getMongoURI();
  c.MongoDBName = getEnv("MONGO_DB_NAME", "database");
  c.TMDBAccessToken = getEnv("TMDB_ACCESS_TOKEN", "");
  c.JWTSecret = getEnv("JWT_SECRET", "");
  if (c.JWTSecret.empty()) {
    return Error("JWT_SECRET environment variable is required (no built-in signing secret)");
  }
  c.Port = getEnv("PORT", "3000");
  c.BaseURL = getEnv("BASE_URL", kDefaultBaseURL);
  c.NodeEnv = getEnv("NODE_ENV", "development");
  c.GmailUser = getEnv("GMAIL_USER", "");
  c.GmailPassword = getEnv("GMAIL_APP_PASSWORD", "");
  c.LumexURL = getEnv("LUMEX_URL", "");
  c.AllohaToken = getEnv("ALLOHA_TOKEN", "");
  c.RedAPIBaseURL = getEnv("REDAPI_BASE_URL", kDefaultRedAPIBaseURL);
  c.RedAPIKey = getEnv("REDAPI_KEY", "");
  c.GoogleClientID = getEnv("GOOGLE_CLIENT_ID", "");
  c.GoogleClientSecret = getEnv("GOOGLE_CLIENT_SECRET", "");
  c.GoogleRedirectURL = getEnv("GOOGLE_REDIRECT_URL", "");
  c.FrontendURL = getEnv("FRONTEND_URL", "");
  c.VibixHost = getEnv("VIBIX_HOST", kVibixBaseURL);
  c.VibixToken = getEnv("VIBIX_TOKEN", "");
  c.Outside = ReadOutside();
  return c;
}

}  // namespace fv::config
