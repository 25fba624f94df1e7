// fenvale-api: start-up and the route table.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/config/config.h"
#include "pkg/config/log.h"
#include "pkg/database/connection.h"
#include "pkg/handlers/health/health.h"
#include "pkg/http/router.h"
#include "pkg/http/server.h"
#include "pkg/httpclient/client.h"
#include "pkg/middleware/auth.h"
#include "pkg/mongo/mongo.h"
#include "pkg/monitor/monitor.h"
// catalogue: includes
#include "pkg/handlers/categories/categories.h"
#include "pkg/handlers/images/images.h"
#include "pkg/handlers/movie/movie.h"
#include "pkg/handlers/search/search.h"
#include "pkg/handlers/tv/tv.h"
#include "pkg/services/images/images.h"
#include "pkg/services/movie/movie.h"
#include "pkg/services/tmdb/tmdb.h"
#include "pkg/services/tv/tv.h"
// players: includes
#include "pkg/handlers/players/players.h"
#include "pkg/services/players/players.h"
// torrents: includes
#include "pkg/handlers/torrents/torrents.h"
#include "pkg/services/torrent/torrent.h"
// accounts: includes
#include "pkg/handlers/auth/auth.h"
#include "pkg/services/auth/auth.h"
#include "pkg/services/email/email.h"
// lists: includes
#include "pkg/handlers/favorites/favorites.h"
#include "pkg/handlers/reactions/reactions.h"
#include "pkg/services/favorites/favorites.h"
#include "pkg/services/reactions/reactions.h"
// docs: includes
#include "pkg/handlers/docs/docs.h"

using namespace fv;

namespace {

void printBanner(const std::string& port) {
  const std::string rule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";
  std::string url = "http://localhost:" + port;
  char header[256];
  std::snprintf(header, sizeof header, "%-6s %-3s │ %-60s │ %8s\n", "METHOD", "CODE", "ENDPOINT", "TIME");
  std::string out = "\n🚀 Fenvale API Server\n" + rule + "\n📡 Server: " + url + "\n📚 Docs:   " + url + "/\n" + rule +
                    "\n" + header + rule + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace

int main() {
  httpclient::Global curlGlobal;
  mongo::Global mongoGlobal;

  config::LoadDotEnv(".env");
  auto cfgResult = config::New();
  if (!cfgResult) fail("❌ " + cfgResult.error().message() + "\n");
  const config::Config cfg = std::move(cfgResult).value();

  auto dbResult = database::Connect(cfg.MongoURI, cfg.MongoDBName);
  if (!dbResult) fail("❌ Failed to connect to database: " + dbResult.error().message() + "\n");
  mongo::Database db = dbResult.value();

  // Services, in start-up order.
  // catalogue: services
  auto tmdbService = services::NewTMDBService(cfg.TMDBAccessToken);
  auto imagesService = services::NewImagesService();
  // accounts: services
  services::EmailService emailService(&cfg);
  services::AuthService authService(db, cfg.JWTSecret, &emailService, cfg.BaseURL, cfg.GoogleClientID,
                                    cfg.GoogleClientSecret, cfg.GoogleRedirectURL, cfg.FrontendURL);
  if (auto st = authService.EnsureIndexes(); !st) {
    config::LogPrintf("⚠️ Failed to create the unique index on users.email: %s", st.error().message().c_str());
  }
  auto movieService = services::NewMovieService(tmdbService.get());
  auto tvService = services::NewTVService(tmdbService.get());
  // lists: services
  auto favoritesService = services::NewFavoritesService(db, tmdbService.get());
  // players: services
  auto playersService = services::NewPlayersService(&cfg);
  // torrents: services
  auto torrentService = services::NewTorrentServiceWithConfig(cfg.RedAPIBaseURL, cfg.RedAPIKey, cfg.AllohaToken);
  auto reactionsService = services::NewReactionsService(db);
  // The unique indexes only guard against racing first writes; the lists work without them.
  if (auto st = favoritesService->EnsureIndexes(); !st) {
    config::LogPrintf("⚠️ Failed to create the unique index on favorites: %s", st.error().message().c_str());
  }
  if (auto st = reactionsService->EnsureIndexes(); !st) {
    config::LogPrintf("⚠️ Failed to create the unique index on reactions: %s", st.error().message().c_str());
  }

  // Handlers.
  // accounts: handlers
  handlers::AuthHandler authHandler(&authService);
  // catalogue: handlers
  auto movieHandler = handlers::NewMovieHandler(movieService.get());
  auto tvHandler = handlers::NewTVHandler(tvService.get());
  handlers::ImagesHandler imagesHandler(imagesService.get());
  auto searchHandler = handlers::NewSearchHandler(tmdbService.get());
  auto categoriesHandler = handlers::NewCategoriesHandler(tmdbService.get());
  // lists: handlers
  auto favoritesHandler = handlers::NewFavoritesHandler(favoritesService.get());
  auto reactionsHandler = handlers::NewReactionsHandler(reactionsService.get());
  // docs: handlers
  handlers::DocsHandler docsHandler;
  // players: handlers
  auto playersHandler = handlers::NewPlayersHandler(playersService.get());
  // torrents: handlers
  auto torrentsHandler = handlers::NewTorrentsHandler(torrentService.get(), tmdbService.get());

  http::Router root;
  // docs: routes
  root.Handle("GET", "/", http::Bind(&docsHandler, &handlers::DocsHandler::ServeDocs));
  root.Handle("GET", "/openapi.json", http::Bind(&docsHandler, &handlers::DocsHandler::GetOpenAPISpec));

  auto& api = root.Group("/api/v1");
  api.Handle("GET", "/health", handlers::HealthCheck);
  // accounts: public routes
  api.Handle("POST", "/auth/register", http::Bind(&authHandler, &handlers::AuthHandler::Register));
  api.Handle("POST", "/auth/login", http::Bind(&authHandler, &handlers::AuthHandler::Login));
  api.Handle("POST", "/auth/verify", http::Bind(&authHandler, &handlers::AuthHandler::VerifyEmail));
  api.Handle("POST", "/auth/resend-code", http::Bind(&authHandler, &handlers::AuthHandler::ResendVerificationCode));
  api.Handle("GET", "/auth/google/login", http::Bind(&authHandler, &handlers::AuthHandler::GoogleLogin));
  api.Handle("GET", "/auth/google/callback", http::Bind(&authHandler, &handlers::AuthHandler::GoogleCallback));
  api.Handle("POST", "/auth/refresh", http::Bind(&authHandler, &handlers::AuthHandler::RefreshToken));
  // catalogue: search and category routes
  api.Handle("GET", "/search/multi", http::Bind(searchHandler.get(), &handlers::SearchHandler::MultiSearch));
  api.Handle("GET", "/categories", http::Bind(categoriesHandler.get(), &handlers::CategoriesHandler::GetCategories));
  api.Handle("GET", "/categories/{id}/movies",
             http::Bind(categoriesHandler.get(), &handlers::CategoriesHandler::GetMoviesByCategory));
  api.Handle("GET", "/categories/{id}/media",
             http::Bind(categoriesHandler.get(), &handlers::CategoriesHandler::GetMediaByCategory));
  // players: routes
  api.Handle("GET", "/players/alloha/{imdb_id}",
             http::Bind(playersHandler.get(), &handlers::PlayersHandler::GetAllohaPlayer));
  api.Handle("GET", "/players/lumex/{imdb_id}",
             http::Bind(playersHandler.get(), &handlers::PlayersHandler::GetLumexPlayer));
  api.Handle("GET", "/players/vibix/{imdb_id}",
             http::Bind(playersHandler.get(), &handlers::PlayersHandler::GetVibixPlayer));
  api.Handle("GET", "/players/vidsrc/{media_type}/{imdb_id}",
             http::Bind(playersHandler.get(), &handlers::PlayersHandler::GetVidsrcPlayer));
  api.Handle("GET", "/players/vidlink/movie/{imdb_id}",
             http::Bind(playersHandler.get(), &handlers::PlayersHandler::GetVidlinkMoviePlayer));
  api.Handle("GET", "/players/vidlink/tv/{tmdb_id}",
             http::Bind(playersHandler.get(), &handlers::PlayersHandler::GetVidlinkTVPlayer));
  // torrents: routes
  api.Handle("GET", "/torrents/search/{imdbId}",
             http::Bind(torrentsHandler.get(), &handlers::TorrentsHandler::SearchTorrents));
  api.Handle("GET", "/torrents/movies", http::Bind(torrentsHandler.get(), &handlers::TorrentsHandler::SearchMovies));
  api.Handle("GET", "/torrents/series", http::Bind(torrentsHandler.get(), &handlers::TorrentsHandler::SearchSeries));
  api.Handle("GET", "/torrents/anime", http::Bind(torrentsHandler.get(), &handlers::TorrentsHandler::SearchAnime));
  api.Handle("GET", "/torrents/seasons",
             http::Bind(torrentsHandler.get(), &handlers::TorrentsHandler::GetAvailableSeasons));
  api.Handle("GET", "/torrents/search", http::Bind(torrentsHandler.get(), &handlers::TorrentsHandler::SearchByQuery));
  // lists: public routes
  api.Handle("GET", "/reactions/{mediaType}/{mediaId}/counts",
             http::Bind(reactionsHandler.get(), &handlers::ReactionsHandler::GetReactionCounts));
  // catalogue: image, movie and tv routes
  api.Handle("GET", "/images/{size}/{path:.*}", http::Bind(&imagesHandler, &handlers::ImagesHandler::GetImage));
  api.Handle("GET", "/movies/search", http::Bind(movieHandler.get(), &handlers::MovieHandler::Search));
  api.Handle("GET", "/movies/popular", http::Bind(movieHandler.get(), &handlers::MovieHandler::Popular));
  api.Handle("GET", "/movies/top-rated", http::Bind(movieHandler.get(), &handlers::MovieHandler::TopRated));
  api.Handle("GET", "/movies/upcoming", http::Bind(movieHandler.get(), &handlers::MovieHandler::Upcoming));
  api.Handle("GET", "/movies/now-playing", http::Bind(movieHandler.get(), &handlers::MovieHandler::NowPlaying));
  api.Handle("GET", "/movies/{id}", http::Bind(movieHandler.get(), &handlers::MovieHandler::GetByID));
  api.Handle("GET", "/movies/{id}/recommendations",
             http::Bind(movieHandler.get(), &handlers::MovieHandler::GetRecommendations));
  api.Handle("GET", "/movies/{id}/similar", http::Bind(movieHandler.get(), &handlers::MovieHandler::GetSimilar));
  api.Handle("GET", "/movies/{id}/external-ids",
             http::Bind(movieHandler.get(), &handlers::MovieHandler::GetExternalIDs));
  api.Handle("GET", "/tv/search", http::Bind(tvHandler.get(), &handlers::TVHandler::Search));
  api.Handle("GET", "/tv/popular", http::Bind(tvHandler.get(), &handlers::TVHandler::Popular));
  api.Handle("GET", "/tv/top-rated", http::Bind(tvHandler.get(), &handlers::TVHandler::TopRated));
  api.Handle("GET", "/tv/on-the-air", http::Bind(tvHandler.get(), &handlers::TVHandler::OnTheAir));
  api.Handle("GET", "/tv/airing-today", http::Bind(tvHandler.get(), &handlers::TVHandler::AiringToday));
  api.Handle("GET", "/tv/{id}", http::Bind(tvHandler.get(), &handlers::TVHandler::GetByID));
  api.Handle("GET", "/tv/{id}/recommendations", http::Bind(tvHandler.get(), &handlers::TVHandler::GetRecommendations));
  api.Handle("GET", "/tv/{id}/similar", http::Bind(tvHandler.get(), &handlers::TVHandler::GetSimilar));
  api.Handle("GET", "/tv/{id}/external-ids", http::Bind(tvHandler.get(), &handlers::TVHandler::GetExternalIDs));

  auto& protectedGroup = api.Group("");
  protectedGroup.Use(middleware::JWTAuth(cfg.JWTSecret));
  // lists: favorites routes
  protectedGroup.Handle("GET", "/favorites",
                        http::Bind(favoritesHandler.get(), &handlers::FavoritesHandler::GetFavorites));
  protectedGroup.Handle("POST", "/favorites/{id}",
                        http::Bind(favoritesHandler.get(), &handlers::FavoritesHandler::AddToFavorites));
  protectedGroup.Handle("DELETE", "/favorites/{id}",
                        http::Bind(favoritesHandler.get(), &handlers::FavoritesHandler::RemoveFromFavorites));
  protectedGroup.Handle("GET", "/favorites/{id}/check",
                        http::Bind(favoritesHandler.get(), &handlers::FavoritesHandler::CheckIsFavorite));
  // accounts: protected routes
  protectedGroup.Handle("GET", "/auth/profile", http::Bind(&authHandler, &handlers::AuthHandler::GetProfile));
  protectedGroup.Handle("PUT", "/auth/profile", http::Bind(&authHandler, &handlers::AuthHandler::UpdateProfile));
  protectedGroup.Handle("DELETE", "/auth/profile", http::Bind(&authHandler, &handlers::AuthHandler::DeleteAccount));
  protectedGroup.Handle("POST", "/auth/revoke-token",
                        http::Bind(&authHandler, &handlers::AuthHandler::RevokeRefreshToken));
  protectedGroup.Handle("POST", "/auth/revoke-all-tokens",
                        http::Bind(&authHandler, &handlers::AuthHandler::RevokeAllRefreshTokens));
  // lists: reactions routes
  protectedGroup.Handle("GET", "/reactions/{mediaType}/{mediaId}/my-reaction",
                        http::Bind(reactionsHandler.get(), &handlers::ReactionsHandler::GetMyReaction));
  protectedGroup.Handle("POST", "/reactions/{mediaType}/{mediaId}",
                        http::Bind(reactionsHandler.get(), &handlers::ReactionsHandler::SetReaction));
  protectedGroup.Handle("DELETE", "/reactions/{mediaType}/{mediaId}",
                        http::Bind(reactionsHandler.get(), &handlers::ReactionsHandler::RemoveReaction));
  protectedGroup.Handle("GET", "/reactions/my",
                        http::Bind(reactionsHandler.get(), &handlers::ReactionsHandler::GetMyReactions));

  http::Handler app;
  if (cfg.NodeEnv == "development") {
    root.Use(monitor::RequestMonitor());
    app = http::CorsHandler(root.AsHandler());
    printBanner(cfg.Port);
  } else {
    app = http::CorsHandler(root.AsHandler());
    config::Println("✅ Server starting on port " + cfg.Port);
  }

  auto served = http::ListenAndServe(":" + cfg.Port, app);
  if (!served) fail("❌ Server failed to start: " + served.error().message() + "\n");
  (void)database::Disconnect();
  return 0;
}
