#pragma once

// FavoritesHandler: the four favourites routes of the signed-in user, and the TMDB lookup
// that gives an added title its Russian name and poster. Built once at start-up; its
// fields are only read afterwards.

#include <memory>
#include <string>

#include "pkg/config/config.h"
#include "pkg/http/http.h"
#include "pkg/httpclient/client.h"
#include "pkg/models/favorite.h"
#include "pkg/result/result.h"
#include "pkg/services/favorites/favorites.h"

namespace fv::handlers {

class FavoritesHandler {
 public:
  // The TMDB base address is read once here (TMDB_API_BASE_URL, else the built-in one).
  FavoritesHandler(services::FavoritesService* favoritesService, config::Config config);
  FavoritesHandler(const FavoritesHandler&) = delete;
  FavoritesHandler& operator=(const FavoritesHandler&) = delete;

  // Every route answers 401 "User ID not found in context" without a signed-in user; the
  // three with {id} answer 400 "Media ID is required" for an empty id and 400 "Media type
  // must be 'movie' or 'tv'" for a query type other than those two (empty means "movie").

  // GetFavorites answers the user's list (an empty one as []), or 500 "Failed to get
  // favorites: <error>".
  void GetFavorites(http::ResponseWriter& w, http::Request& r);
  // AddToFavorites asks TMDB first (500 "Failed to fetch media information: <error>"), then
  // stores the title unless it is there already (500 "Failed to add to favorites: <error>").
  void AddToFavorites(http::ResponseWriter& w, http::Request& r);
  // RemoveFromFavorites succeeds also when there was nothing to remove; 500 "Failed to
  // remove from favorites: <error>".
  void RemoveFromFavorites(http::ResponseWriter& w, http::Request& r);
  // CheckIsFavorite answers data {"isFavorite": bool}; 500 "Failed to check favorite
  // status: <error>".
  void CheckIsFavorite(http::ResponseWriter& w, http::Request& r);

  // fetchMediaInfoRussian reads the title's Russian name ("title" of a film, "name" of a
  // series) and poster path from TMDB's details, the access token travelling as api_key.
  // Errors: "failed to fetch from TMDB: %w" (no answer; the address shown has api_key
  // empty), "TMDB API error: status %d", "failed to read response body: %w", "failed to
  // parse TMDB response: %w" (not JSON, or JSON that is not an object).
  Result<models::MediaInfo> fetchMediaInfoRussian(const std::string& mediaID, const std::string& mediaType);

 private:
  services::FavoritesService* favoritesService;
  config::Config config;
  std::string tmdbBaseURL;
  httpclient::Client client;  // no time limit
};

inline std::unique_ptr<FavoritesHandler> NewFavoritesHandler(services::FavoritesService* favoritesService,
                                                             const config::Config& config) {
  return std::make_unique<FavoritesHandler>(favoritesService, config);
}

}  // namespace fv::handlers
