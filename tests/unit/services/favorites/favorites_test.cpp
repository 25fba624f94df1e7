/*
 * Exercises favourites without a live database. The poster address builder and the conversion
 * between record and document are called directly on fixed values. The service cases run each
 * coroutine to its end with async::RunSync over a default-built mongo::Database, whose operations
 * fail, so what they check is which error comes back. Where titles are looked up, a local server
 * stands in and its request log shows how far a call got.
 */
#include "pkg/services/favorites/favorites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/config/outside.h"
#include "pkg/json/json.h"
#include "pkg/models/favorite.h"
#include "pkg/mongo/mongo.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

TEST(PosterURL, OnlyARootedPathBecomesAnImageAddress) {
  struct Case {
    std::string in, want;
  };
  // A leading slash gets the base, "/w500" and the path joined; anything else comes back
  // untouched, so an address that is already complete is not prefixed a second time.
  const std::vector<Case> cases = {
      {"/abc.jpg", "https://image.tmdb.org/t/p/w500/abc.jpg"},
      {"/", "https://image.tmdb.org/t/p/w500/"},
      {"", ""},
      {"abc.jpg", "abc.jpg"},
      {"https://example.org/p.jpg", "https://example.org/p.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(posterURL(config::kTMDBImageBaseURL, c.in), c.want) << c.in;
  // The image server is the one the service was given.
  EXPECT_EQ(posterURL("http://127.0.0.1:9/t/p", "/abc.jpg"), "http://127.0.0.1:9/t/p/w500/abc.jpg");
}

TEST(FavoriteRecord, StoredWithoutIDAndUnderItsDocumentKeys) {
  models::Favorite fav;
  fav.UserID = "0123456789abcdef01234567";
  fav.MediaID = "550";
  fav.MediaType = "movie";
  fav.Title = "Бойцовский клуб";
  fav.PosterPath = "";
  // Milliseconds since the Unix epoch: 1704164645 s and 678 ms, which is 2024-01-02T03:04:05.678Z.
  fav.CreatedAt = json::Time::FromUnixMillis(1704164645678);
  const mongo::Doc d = mongo::ToDoc(fav);
  // The zero id is left out so the database client makes one; an empty poster is kept.
  EXPECT_EQ(d.Keys(), (std::vector<std::string>{"userId", "mediaId", "mediaType", "title", "posterPath", "createdAt"}));
  // The time must go in as a database date, not as plain text or a bare number.
  EXPECT_NE(d.ToJSON().find("\"$date\""), std::string::npos) << d.ToJSON();
}

TEST(FavoriteRecord, ReadBackIsAnsweredWithHexIDAndRFC3339Time) {
  // The id arrives wrapped in "$oid" while userId is a plain string, and the date's milliseconds
  // come as text inside "$numberLong". FromDoc has to unwrap each of these shapes.
  auto d = mongo::Doc::FromJSON(
      R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"userId":"0123456789abcdef01234567","mediaId":"550",)"
      R"("mediaType":"tv","title":"T","posterPath":"https://image.tmdb.org/t/p/w500/x.jpg",)"
      R"("createdAt":{"$date":{"$numberLong":"1704164645678"}}})");
  ASSERT_TRUE(d) << d.error().message();
  models::Favorite fav;
  ASSERT_TRUE(mongo::FromDoc(d.value(), fav));
  // The whole text is compared, so key names and their order count too: "_id" becomes "id", and
  // the milliseconds survive as ".678".
  EXPECT_EQ(json::Marshal(fav),
            R"({"id":"65a1b2c3d4e5f60718293a4b","userId":"0123456789abcdef01234567","mediaId":"550",)"
            R"("mediaType":"tv","title":"T","posterPath":"https://image.tmdb.org/t/p/w500/x.jpg",)"
            R"("createdAt":"2024-01-02T03:04:05.678Z"})");
}

TEST(FavoritesService, DatabaseFailuresAreErrorsNotAnswers) {
  TMDBService tmdb{"", fv::testing::ClosedURL()};
  FavoritesService svc{mongo::Database{}, &tmdb, config::kTMDBImageBaseURL};  // no client: every operation fails
  models::MediaInfo info;
  info.Title = "T";

  // A failed lookup is no reason to give up: the insertion is tried and its error returned.
  auto added = async::RunSync(svc.AddToFavoritesWithInfo("u", "1", "movie", info));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "client is disconnected");

  auto is = async::RunSync(svc.IsFavorite("u", "1", "movie"));
  ASSERT_FALSE(is) << "a failed lookup must not read as 'not a favourite'";
  EXPECT_EQ(is.error().message(), "client is disconnected");

  EXPECT_FALSE(async::RunSync(svc.RemoveFromFavorites("u", "1", "movie")));
  EXPECT_FALSE(async::RunSync(svc.GetFavorites("u")));
  EXPECT_FALSE(async::RunSync(svc.EnsureIndexes()));
}

TEST(FavoritesService, AddingLooksTheTitleUpFirstAndTellsTheStepsApart) {
  fv::testing::FakeServer fake;
  fake.set("/movie/550", 200, R"({"title":"T","poster_path":"/p.jpg"})");
  fake.set("/tv/550", 404, "{}");
  TMDBService tmdb{"key", fake.url()};
  FavoritesService svc{mongo::Database{}, &tmdb, config::kTMDBImageBaseURL};  // no client: storing fails

  // The 404 ends the call before anything is stored. Were the insertion still tried, the message
  // would be the database's instead.
  auto lookupFailed = async::RunSync(svc.AddToFavorites("u", "550", "tv"));
  ASSERT_FALSE(lookupFailed);
  EXPECT_TRUE(lookupFailed.error().Is(kErrMediaInfo));
  EXPECT_EQ(lookupFailed.error().message(), "TMDB API error: status 404");

  // Here the lookup succeeds, so the error comes from storing and must not carry kErrMediaInfo,
  // the mark by which a caller tells the two steps apart.
  auto storeFailed = async::RunSync(svc.AddToFavorites("u", "550", "movie"));
  ASSERT_FALSE(storeFailed);
  EXPECT_FALSE(storeFailed.error().Is(kErrMediaInfo));
  EXPECT_EQ(storeFailed.error().message(), "client is disconnected");

  // One lookup per call, in call order. The second call failed at storing and still shows its
  // request, so the lookup does come first.
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[0].path, "/tv/550");
  EXPECT_EQ(fake.requests()[1].path, "/movie/550");
}

}  // namespace
}  // namespace fv::services
