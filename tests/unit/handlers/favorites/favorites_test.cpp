#include "pkg/handlers/favorites/favorites.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/middleware/auth.h"
#include "tests/unit/support/fake_http_server.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

using fv::testing::FakeServer;
using fv::testing::MakeRequest;
using fv::testing::ResponseRecorder;

constexpr const char* kUser = "0123456789abcdef01234567";
constexpr const char* kKey = "k&ey secret";  // needs escaping, must never show

using Op = void (FavoritesHandler::*)(http::ResponseWriter&, http::Request&);

class FavoritesHandlerTest : public ::testing::Test {
 protected:
  // The handler reads the TMDB address when it is built; the service has no database, so
  // every database step fails with "client is disconnected".
  std::unique_ptr<FavoritesHandler> makeHandler(const std::string& tmdbURL) {
    ::setenv("TMDB_API_BASE_URL", tmdbURL.c_str(), 1);
    config::Config cfg;
    cfg.TMDBAccessToken = kKey;
    auto h = NewFavoritesHandler(&service, cfg);
    ::unsetenv("TMDB_API_BASE_URL");
    return h;
  }

  static http::Request request(const std::string& method, const std::string& target, const std::string& id,
                               bool signedIn = true) {
    auto r = MakeRequest(method, target);
    if (!id.empty()) r.vars["id"] = id;
    if (signedIn) r.context[middleware::UserIDKey()] = std::string(kUser);
    return r;
  }

  services::FavoritesService service{mongo::Database{}};
  FakeServer tmdb;
};

TEST_F(FavoritesHandlerTest, ChecksComeFirstAndInOrder) {
  auto h = makeHandler(tmdb.url());
  struct Case {
    const char* name;
    Op op;
    std::string method, target, id;
    bool signedIn;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"list without user", &FavoritesHandler::GetFavorites, "GET", "/api/v1/favorites", "", false, 401,
       "User ID not found in context\n"},
      {"add without user", &FavoritesHandler::AddToFavorites, "POST", "/api/v1/favorites/1?type=bad", "1", false, 401,
       "User ID not found in context\n"},
      {"remove without user", &FavoritesHandler::RemoveFromFavorites, "DELETE", "/api/v1/favorites/1", "1", false, 401,
       "User ID not found in context\n"},
      {"check without user", &FavoritesHandler::CheckIsFavorite, "GET", "/api/v1/favorites/1/check", "1", false, 401,
       "User ID not found in context\n"},
      {"empty id before type", &FavoritesHandler::AddToFavorites, "POST", "/api/v1/favorites/?type=bad", "", true, 400,
       "Media ID is required\n"},
      {"type in capitals", &FavoritesHandler::AddToFavorites, "POST", "/api/v1/favorites/1?type=TV", "1", true, 400,
       "Media type must be 'movie' or 'tv'\n"},
      {"type Movie", &FavoritesHandler::RemoveFromFavorites, "DELETE", "/api/v1/favorites/1?type=Movie", "1", true, 400,
       "Media type must be 'movie' or 'tv'\n"},
      {"first type counts", &FavoritesHandler::CheckIsFavorite, "GET", "/api/v1/favorites/1/check?type=anime&type=tv",
       "1", true, 400, "Media type must be 'movie' or 'tv'\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto r = request(c.method, c.target, c.id, c.signedIn);
    ((*h).*(c.op))(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_TRUE(tmdb.requests().empty()) << "a rejected request must not reach TMDB";
}

TEST_F(FavoritesHandlerTest, DatabaseFailuresAnswer500WithTheirPrefix) {
  tmdb.set("/movie/550", 200, R"({"title":"T","poster_path":"/p.jpg"})");
  auto h = makeHandler(tmdb.url());
  struct Case {
    const char* name;
    Op op;
    std::string method, target, id, body;
  };
  const std::vector<Case> cases = {
      {"list", &FavoritesHandler::GetFavorites, "GET", "/api/v1/favorites", "",
       "Failed to get favorites: client is disconnected\n"},
      {"add", &FavoritesHandler::AddToFavorites, "POST", "/api/v1/favorites/550", "550",
       "Failed to add to favorites: client is disconnected\n"},
      {"remove", &FavoritesHandler::RemoveFromFavorites, "DELETE", "/api/v1/favorites/550?type=tv", "550",
       "Failed to remove from favorites: client is disconnected\n"},
      {"check", &FavoritesHandler::CheckIsFavorite, "GET", "/api/v1/favorites/550/check?type=", "550",
       "Failed to check favorite status: client is disconnected\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto r = request(c.method, c.target, c.id);
    ((*h).*(c.op))(w, r);
    EXPECT_EQ(w.status, 500) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // Only adding asks TMDB.
  ASSERT_EQ(tmdb.requests().size(), 1u);
  EXPECT_EQ(tmdb.requests()[0].path, "/movie/550");
}

TEST_F(FavoritesHandlerTest, TMDBFailureAnswers500BeforeTheDatabase) {
  tmdb.set("/movie/9", 404, R"({"status_code":34})");
  auto h = makeHandler(tmdb.url());
  ResponseRecorder w;
  auto r = request("POST", "/api/v1/favorites/9", "9");
  h->AddToFavorites(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed to fetch media information: TMDB API error: status 404\n");
}

TEST_F(FavoritesHandlerTest, LookupSendsKeyAndLanguageAndEscapesTheID) {
  tmdb.set("/movie/a%3Fb%23c%2Fd", 200, R"({"title":"x"})");
  tmdb.set("/tv/7", 200, R"({"name":"y"})");
  auto h = makeHandler(tmdb.url());
  ASSERT_TRUE(h->fetchMediaInfoRussian("a?b#c/d", "movie"));
  ASSERT_TRUE(h->fetchMediaInfoRussian("7", "tv"));
  auto reqs = tmdb.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/movie/a%3Fb%23c%2Fd?api_key=k%26ey+secret&language=ru-RU");
  EXPECT_EQ(reqs[1].target, "/tv/7?api_key=k%26ey+secret&language=ru-RU");
  EXPECT_EQ(reqs[0].header("Authorization"), "<absent>");
}

TEST_F(FavoritesHandlerTest, LookupTakesOnlyTextMembers) {
  struct Case {
    const char* name;
    std::string type, body, title, poster;
  };
  const std::vector<Case> cases = {
      {"film", "movie", R"({"title":"Бойцовский клуб","name":"n","poster_path":"/p.jpg"})", "Бойцовский клуб",
       "/p.jpg"},
      {"series uses name", "tv", R"({"title":"t","name":"Во все тяжкие","poster_path":"/s.jpg"})", "Во все тяжкие",
       "/s.jpg"},
      {"null poster", "movie", R"({"title":"t","poster_path":null})", "t", ""},
      {"non-text members", "movie", R"({"title":5,"poster_path":{"a":1}})", "", ""},
      {"missing members", "tv", R"({"id":1})", "", ""},
      {"later of two keys", "movie", R"({"title":"a","title":"b"})", "b", ""},
      {"JSON null", "movie", "null", "", ""},
  };
  for (const auto& c : cases) {
    tmdb.set("/" + c.type + "/1", 200, c.body);
    auto h = makeHandler(tmdb.url());
    auto info = h->fetchMediaInfoRussian("1", c.type);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    EXPECT_EQ(info->ID, "1") << c.name;
    EXPECT_EQ(info->MediaType, c.type) << c.name;
    EXPECT_EQ(info->Title, c.title) << c.name;
    EXPECT_EQ(info->PosterPath, c.poster) << c.name;
  }
}

TEST_F(FavoritesHandlerTest, LookupErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"not found", 404, "{}", "TMDB API error: status 404"},
      {"server error", 500, "oops", "TMDB API error: status 500"},
      {"not JSON", 200, "<html>", "failed to parse TMDB response: "},
      {"empty body", 200, "", "failed to parse TMDB response: "},
      {"array", 200, "[1,2]", "failed to parse TMDB response: json: cannot unmarshal array"},
      {"text", 200, R"("x")", "failed to parse TMDB response: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    tmdb.set("/movie/2", c.status, c.body);
    auto h = makeHandler(tmdb.url());
    auto info = h->fetchMediaInfoRussian("2", "movie");
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().message().rfind(c.want, 0), 0u) << c.name << ": " << info.error().message();
  }
}

TEST_F(FavoritesHandlerTest, NoAnswerNamesTheAddressWithoutTheKey) {
  const std::string base = fv::testing::ClosedURL();
  auto h = makeHandler(base);
  auto info = h->fetchMediaInfoRussian("550", "movie");
  ASSERT_FALSE(info);
  const std::string& msg = info.error().message();
  EXPECT_EQ(msg.rfind("failed to fetch from TMDB: Get \"" + base + "/movie/550?api_key=&language=ru-RU\": ", 0), 0u)
      << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("k%26ey"), std::string::npos) << msg;
}

}  // namespace
}  // namespace fv::handlers
