// fenvale-api: start-up and the route table.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/async/run.h"
#include "pkg/config/config.h"
#include "pkg/config/log.h"
#include "pkg/database/connection.h"
#include "pkg/handlers/auth/auth.h"
#include "pkg/handlers/categories/categories.h"
#include "pkg/handlers/docs/docs.h"
#include "pkg/handlers/favorites/favorites.h"
#include "pkg/handlers/health/health.h"
#include "pkg/handlers/images/images.h"
#include "pkg/handlers/movie/movie.h"
#include "pkg/handlers/players/players.h"
#include "pkg/handlers/reactions/reactions.h"
#include "pkg/handlers/search/search.h"
#include "pkg/handlers/torrents/torrents.h"
#include "pkg/handlers/tv/tv.h"
#include "pkg/http/memory.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"
#include "pkg/httpclient/client.h"
#include "pkg/middleware/auth.h"
#include "pkg/mongo/mongo.h"
#include "pkg/monitor/monitor.h"
#include "pkg/services/auth/auth.h"
#include "pkg/services/email/email.h"
#include "pkg/services/favorites/favorites.h"
#include "pkg/services/images/images.h"
#include "pkg/services/movie/movie.h"
#include "pkg/services/players/players.h"
#include "pkg/services/reactions/reactions.h"
#include "pkg/services/tmdb/tmdb.h"
#include "pkg/services/torrent/torrent.h"
#include "pkg/services/tv/tv.h"
#include "pkg/tasks/tasks.h"

using namespace fv;
using handlers::AuthHandler;
using handlers::CategoriesHandler;
using handlers::DocsHandler;
using handlers::FavoritesHandler;
using handlers::ImagesHandler;
using handlers::MovieHandler;
using handlers::PlayersHandler;
using handlers::ReactionsHandler;
using handlers::SearchHandler;
using handlers::TorrentsHandler;
using handlers::TVHandler;

namespace {

// The text is put together first and written with one call, then flushed, so it shows at once even
// when stdout is a buffered pipe.
void printBanner(const std::string& port) {
  const std::string rule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";
  std::string url = "http://localhost:" + port;
  char header[256];
  // The column widths count bytes. "CODE" is wider than its three and pushes the rest along by
  // one; the whole line takes about 90 bytes, well within the buffer.
  std::snprintf(header, sizeof header, "%-6s %-3s │ %-60s │ %8s\n", "METHOD", "CODE", "ENDPOINT", "TIME");
  std::string out = "\n🚀 Fenvale API Server\n" + rule + "\n📡 Server: " + url + "\n📚 Docs:   " + url + "/\n" + rule +
                    "\n" + header + rule + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// std::exit does not unwind main, so its locals (services, runner, database handle) are not
// destroyed on this path. It is meant for start-up errors and for a server that could not serve.
[[noreturn]] void fail(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace

// Built from the bottom up: libraries, configuration, database, services, handlers, routes, and
// then the serving call. Later objects hold plain pointers to earlier ones, and locals are
// destroyed in reverse order, so moving a declaration can leave a pointer to something already
// gone.
int main() {
  // Before any thread starts: the cap holds only for arenas made after it.
  if (!http::LimitAllocatorArenas()) fail("❌ Failed to limit the allocator's arenas\n");
  // Declared ahead of the services, so it is destroyed after them. The constructor's outcome is
  // asked for through Ready, and a failure ends start-up.
  httpclient::Global curlGlobal;
  if (auto ready = curlGlobal.Ready(); !ready)
    fail("❌ Failed to start the HTTP client: " + ready.error().message() + "\n");
  // Has to exist before the first database call, and outlives db and the services made with it.
  mongo::Global mongoGlobal;

  // Comes before config::New so that the values in the file are in place when the configuration is
  // read.
  config::LoadDotEnv(".env");
  auto cfgResult = config::New();
  if (!cfgResult) fail("❌ " + cfgResult.error().message() + "\n");
  // Lives until main returns and is never changed: emailService and playersService are given its
  // address rather than single values.
  const config::Config cfg = std::move(cfgResult).value();

  // Without a database there is no server, so a failure here ends the process, unlike the failed
  // index creations below, which are only logged.
  auto dbResult = database::Connect(cfg.MongoURI, cfg.MongoDBName);
  if (!dbResult) fail("❌ Failed to connect to database: " + dbResult.error().message() + "\n");
  mongo::Database db = dbResult.value();

  // Services, in start-up order.
  auto tmdbService = services::NewTMDBService(cfg.TMDBAccessToken, cfg.Outside.TMDBAPIBaseURL);
  auto imagesService = services::NewImagesService(cfg.Outside.TMDBImageBaseURL);
  services::EmailService emailService(&cfg);
  // Background work (letters, forwards to Cub, withdrawals); made after what its tasks use,
  // so that it ends before them.
  tasks::Runner runner;
  // Declared after runner, so it is destroyed first. A background task should therefore lean on
  // what was made before runner, such as emailService, and not on this object.
  services::AuthService authService(db, cfg.JWTSecret, &emailService, cfg.BaseURL, cfg.GoogleClientID,
                                    cfg.GoogleClientSecret, cfg.GoogleRedirectURL, cfg.FrontendURL, cfg.Outside,
                                    &runner);
  // No serving loop exists yet, so the coroutine is run to its end here, in the main thread. A
  // failure is logged and start-up goes on.
  if (auto st = async::RunSync(authService.EnsureIndexes()); !st) {
    config::LogPrintf("⚠️ Failed to create the unique index on users.email: %s", st.error().message().c_str());
  }
  // The movie, TV and favorites services, and the search, categories and torrents handlers, all
  // share this one TMDB service by plain pointer; tmdbService keeps the ownership.
  auto movieService = services::NewMovieService(tmdbService.get());
  auto tvService = services::NewTVService(tmdbService.get());
  auto favoritesService = services::NewFavoritesService(db, tmdbService.get(), cfg.Outside.TMDBImageBaseURL);
  auto playersService = services::NewPlayersService(&cfg);
  auto torrentService = services::NewTorrentServiceWithConfig(cfg.RedAPIBaseURL, cfg.RedAPIKey, cfg.AllohaToken,
                                                              cfg.Outside.AllohaAPIBaseURL, cfg.Outside.TMDBAPIBaseURL);
  // Shares runner with authService, so background work of both goes through the same object.
  auto reactionsService = services::NewReactionsService(db, cfg.Outside.CubAPIBaseURL, &runner);
  // The unique indexes only guard against racing first writes; the lists work without them.
  if (auto st = async::RunSync(favoritesService->EnsureIndexes()); !st) {
    config::LogPrintf("⚠️ Failed to create the unique index on favorites: %s", st.error().message().c_str());
  }
  if (auto st = async::RunSync(reactionsService->EnsureIndexes()); !st) {
    config::LogPrintf("⚠️ Failed to create the unique index on reactions: %s", st.error().message().c_str());
  }

  // Handlers.
  auto auth = std::make_unique<AuthHandler>(&authService);
  auto movies = handlers::NewMovieHandler(movieService.get());
  auto tv = handlers::NewTVHandler(tvService.get());
  auto favorites = handlers::NewFavoritesHandler(favoritesService.get());
  auto docs = std::make_unique<DocsHandler>();
  auto images = std::make_unique<ImagesHandler>(imagesService.get());
  auto search = handlers::NewSearchHandler(tmdbService.get());
  auto categories = handlers::NewCategoriesHandler(tmdbService.get());
  auto players = handlers::NewPlayersHandler(playersService.get());
  auto torrents = handlers::NewTorrentsHandler(torrentService.get(), tmdbService.get());
  auto reactions = handlers::NewReactionsHandler(reactionsService.get());

  // Routes, in the order they are matched.
  http::Router root;
  // The documentation page and its specification sit at the top level, outside the /api/v1 prefix.
  root.Handle("GET", "/", docs, &DocsHandler::ServeDocs);
  root.Handle("GET", "/openapi.json", docs, &DocsHandler::GetOpenAPISpec);

  // The reference matters: routes have to be added to the group that root holds, and a copy would
  // collect them apart. "/health" added here answers at /api/v1/health.
  auto& api = root.Group("/api/v1");
  api.Handle("GET", "/health", handlers::HealthCheck);
  api.Handle("POST", "/auth/register", auth, &AuthHandler::Register);
  api.Handle("POST", "/auth/login", auth, &AuthHandler::Login);
  api.Handle("POST", "/auth/verify", auth, &AuthHandler::VerifyEmail);
  api.Handle("POST", "/auth/resend-code", auth, &AuthHandler::ResendVerificationCode);
  api.Handle("GET", "/auth/google/login", auth, &AuthHandler::GoogleLogin);
  api.Handle("GET", "/auth/google/callback", auth, &AuthHandler::GoogleCallback);
  api.Handle("POST", "/auth/refresh", auth, &AuthHandler::RefreshToken);
  api.Handle("GET", "/search/multi", search, &SearchHandler::MultiSearch);
  api.Handle("GET", "/categories", categories, &CategoriesHandler::GetCategories);
  // The name in braces is a path variable: in /categories/12/movies the id is "12".
  api.Handle("GET", "/categories/{id}/movies", categories, &CategoriesHandler::GetMoviesByCategory);
  api.Handle("GET", "/categories/{id}/media", categories, &CategoriesHandler::GetMediaByCategory);
  api.Handle("GET", "/players/alloha/{imdb_id}", players, &PlayersHandler::GetAllohaPlayer);
  api.Handle("GET", "/players/lumex/{imdb_id}", players, &PlayersHandler::GetLumexPlayer);
  api.Handle("GET", "/players/vibix/{imdb_id}", players, &PlayersHandler::GetVibixPlayer);
  api.Handle("GET", "/players/vidsrc/{media_type}/{imdb_id}", players, &PlayersHandler::GetVidsrcPlayer);
  api.Handle("GET", "/players/vidlink/movie/{imdb_id}", players, &PlayersHandler::GetVidlinkMoviePlayer);
  api.Handle("GET", "/players/vidlink/tv/{tmdb_id}", players, &PlayersHandler::GetVidlinkTVPlayer);
  // The IMDb id is part of the path here, while the plain /torrents/search further down has no
  // such segment, so the two don't compete.
  api.Handle("GET", "/torrents/search/{imdbId}", torrents, &TorrentsHandler::SearchTorrents);
  api.Handle("GET", "/torrents/movies", torrents, &TorrentsHandler::SearchMovies);
  api.Handle("GET", "/torrents/series", torrents, &TorrentsHandler::SearchSeries);
  api.Handle("GET", "/torrents/anime", torrents, &TorrentsHandler::SearchAnime);
  api.Handle("GET", "/torrents/seasons", torrents, &TorrentsHandler::GetAvailableSeasons);
  api.Handle("GET", "/torrents/search", torrents, &TorrentsHandler::SearchByQuery);
  api.Handle("GET", "/reactions/{mediaType}/{mediaId}/counts", reactions, &ReactionsHandler::GetReactionCounts);
  // The pattern ".*" lets path take slashes too, so /images/w500/a/b.jpg gives size "w500" and
  // path "a/b.jpg".
  api.Handle("GET", "/images/{size}/{path:.*}", images, &ImagesHandler::GetImage);
  // The fixed names have to stay above /movies/{id}. Routes are tried in order, so below it
  // /movies/popular would reach GetByID with the id "popular".
  api.Handle("GET", "/movies/search", movies, &MovieHandler::Search);
  api.Handle("GET", "/movies/popular", movies, &MovieHandler::Popular);
  api.Handle("GET", "/movies/top-rated", movies, &MovieHandler::TopRated);
  api.Handle("GET", "/movies/upcoming", movies, &MovieHandler::Upcoming);
  api.Handle("GET", "/movies/now-playing", movies, &MovieHandler::NowPlaying);
  api.Handle("GET", "/movies/{id}", movies, &MovieHandler::GetByID);
  api.Handle("GET", "/movies/{id}/recommendations", movies, &MovieHandler::GetRecommendations);
  api.Handle("GET", "/movies/{id}/similar", movies, &MovieHandler::GetSimilar);
  api.Handle("GET", "/movies/{id}/external-ids", movies, &MovieHandler::GetExternalIDs);
  // The same order holds here: a new fixed name under /tv belongs above /tv/{id}.
  api.Handle("GET", "/tv/search", tv, &TVHandler::Search);
  api.Handle("GET", "/tv/popular", tv, &TVHandler::Popular);
  api.Handle("GET", "/tv/top-rated", tv, &TVHandler::TopRated);
  api.Handle("GET", "/tv/on-the-air", tv, &TVHandler::OnTheAir);
  api.Handle("GET", "/tv/airing-today", tv, &TVHandler::AiringToday);
  api.Handle("GET", "/tv/{id}", tv, &TVHandler::GetByID);
  api.Handle("GET", "/tv/{id}/recommendations", tv, &TVHandler::GetRecommendations);
  api.Handle("GET", "/tv/{id}/similar", tv, &TVHandler::GetSimilar);
  api.Handle("GET", "/tv/{id}/external-ids", tv, &TVHandler::GetExternalIDs);

  // The signed-in user's routes: same prefix, behind the JWT check.
  auto& signedIn = api.Group("");
  // The check covers the routes of this group only; one added to api instead is open to callers
  // without a token. The secret is the same one authService was given, and the two must agree or
  // the tokens it signs would be refused.
  signedIn.Use(middleware::JWTAuth(cfg.JWTSecret));
  signedIn.Handle("GET", "/favorites", favorites, &FavoritesHandler::GetFavorites);
  // Adding and removing share one path and differ by method alone, as they do for reactions below.
  signedIn.Handle("POST", "/favorites/{id}", favorites, &FavoritesHandler::AddToFavorites);
  signedIn.Handle("DELETE", "/favorites/{id}", favorites, &FavoritesHandler::RemoveFromFavorites);
  signedIn.Handle("GET", "/favorites/{id}/check", favorites, &FavoritesHandler::CheckIsFavorite);
  signedIn.Handle("GET", "/auth/profile", auth, &AuthHandler::GetProfile);
  signedIn.Handle("PUT", "/auth/profile", auth, &AuthHandler::UpdateProfile);
  signedIn.Handle("DELETE", "/auth/profile", auth, &AuthHandler::DeleteAccount);
  signedIn.Handle("POST", "/auth/revoke-token", auth, &AuthHandler::RevokeRefreshToken);
  signedIn.Handle("POST", "/auth/revoke-all-tokens", auth, &AuthHandler::RevokeAllRefreshTokens);
  signedIn.Handle("GET", "/reactions/{mediaType}/{mediaId}/my-reaction", reactions, &ReactionsHandler::GetMyReaction);
  signedIn.Handle("POST", "/reactions/{mediaType}/{mediaId}", reactions, &ReactionsHandler::SetReaction);
  signedIn.Handle("DELETE", "/reactions/{mediaType}/{mediaId}", reactions, &ReactionsHandler::RemoveReaction);
  // "my" can't be taken for a media type: the other GET routes under /reactions have three
  // segments after it, this one a single segment.
  signedIn.Handle("GET", "/reactions/my", reactions, &ReactionsHandler::GetMyReactions);

  // Only the exact value "development" turns on the request monitor and the banner; anything else,
  // an empty value included, gets the single log line.
  if (cfg.NodeEnv == "development") {
    root.Use(monitor::RequestMonitor());
    printBanner(cfg.Port);
  } else {
    config::Println("✅ Server starting on port " + cfg.Port);
  }
  // CORS wraps the router from outside, so it sees a request before any route is matched. That
  // matters for preflight OPTIONS requests, for which the table has no route.
  http::Service app = http::CorsHandler(root.AsService());

  // Blocks while the server runs, so everything the routes point to stays alive in main meanwhile.
  // Port "3000" gives the address ":3000".
  auto served = http::ListenAndServe(":" + cfg.Port, app);
  if (!served) fail("❌ Server failed to start: " + served.error().message() + "\n");
  (void)database::Disconnect();
  // Returning destroys the locals in reverse order: router, handlers, then services, with runner
  // going before emailService and the TMDB service.
  return 0;
}
