/*
 * Drives the favorites handler through its four operations and checks status, body text and
 * content type, with a fake TMDB server behind the service and no database. Each test fills a
 * table of requests or sets one up, runs the handler's task to its end on a recorder, then
 * compares what was recorded. The tests together pin the order of work: user, then media ID, then
 * media type, then for adding the TMDB lookup, and the database last. The fake server's request
 * log shows which requests got as far as TMDB.
 */
#include "pkg/handlers/favorites/favorites.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/config/outside.h"
#include "pkg/middleware/auth.h"
#include "tests/unit/support/fake_http_server.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

using fv::testing::FakeServer;
using fv::testing::MakeRequest;
using fv::testing::ResponseRecorder;

// 24 hex digits, the text length of a MongoDB ObjectID.
constexpr const char* kUser = "0123456789abcdef01234567";
constexpr const char* kKey = "k&ey secret";  // needs escaping, must never show

using Op = async::Task<void> (FavoritesHandler::*)(http::ResponseWriter&, http::Request&);

class FavoritesHandlerTest : public ::testing::Test {
 protected:
  // The service asks the TMDB stand-in and has no database, so every database step fails
  // with "client is disconnected".
  std::unique_ptr<FavoritesHandler> makeHandler() { return NewFavoritesHandler(&service); }

  // An empty id leaves the route variable out altogether instead of storing an empty one, and an
  // unsigned request carries no user entry in its context.
  static http::Request request(const std::string& method, const std::string& target, const std::string& id,
                               bool signedIn = true) {
    auto r = MakeRequest(method, target);
    if (!id.empty()) r.vars["id"] = id;
    if (signedIn) r.context[middleware::UserIDKey()] = std::string(kUser);
    return r;
  }

  // The order of these three matters: tmdbService is built from tmdb's address and service points
  // at tmdbService. Members are built from top to bottom and destroyed in reverse, so each one
  // outlives what uses it.
  FakeServer tmdb;
  services::TMDBService tmdbService{kKey, tmdb.url()};
  services::FavoritesService service{mongo::Database{}, &tmdbService, config::kTMDBImageBaseURL};
};

// Some rows break two rules at once, and the message shows which check ran first. The add without
// a user also has type=bad and still answers 401, and the one with an empty id and type=bad
// complains about the id.
TEST_F(FavoritesHandlerTest, ChecksComeFirstAndInOrder) {
  auto h = makeHandler();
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
    // The operation is a pointer to member, and unique_ptr has no ->* operator, hence the
    // dereference followed by .* here.
    testing::Drive(((*h).*(c.op))(w, r));
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // The log gathers requests over the whole loop, so one look after it covers all the rows.
  EXPECT_TRUE(tmdb.requests().empty()) << "a rejected request must not reach TMDB";
}

TEST_F(FavoritesHandlerTest, DatabaseFailuresAnswer500WithTheirPrefix) {
  // Adding looks the title up first. Without a good answer here the add row would stop with a
  // fetch error and not reach the database step it is meant to test.
  tmdb.set("/movie/550", 200, R"({"title":"T","poster_path":"/p.jpg"})");
  auto h = makeHandler();
  struct Case {
    const char* name;
    Op op;
    std::string method, target, id, body;
  };
  // The add row gives no type and the check row an empty one; both get past the type check that
  // answers 400 for a wrong value.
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
    testing::Drive(((*h).*(c.op))(w, r));
    EXPECT_EQ(w.status, 500) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // Only adding asks TMDB.
  ASSERT_EQ(tmdb.requests().size(), 1u);
  // The assertion above ends the test unless there is exactly one request, so index 0 exists. The
  // path also shows that a missing type is looked up as a movie.
  EXPECT_EQ(tmdb.requests()[0].path, "/movie/550");
}

// TMDB's 404 is not passed on as the status: the client gets 500, with the 404 only in the text.
// The absence of "client is disconnected" shows that the database step was not reached.
TEST_F(FavoritesHandlerTest, TMDBFailureAnswers500BeforeTheDatabase) {
  tmdb.set("/movie/9", 404, R"({"status_code":34})");
  auto h = makeHandler();
  ResponseRecorder w;
  auto r = request("POST", "/api/v1/favorites/9", "9");
  testing::Drive(h->AddToFavorites(w, r));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed to fetch media information: TMDB API error: status 404\n");
}

}  // namespace
}  // namespace fv::handlers
