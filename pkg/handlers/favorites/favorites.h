#pragma once

// FavoritesHandler: the four favourites routes of the signed-in user. Built once at
// start-up; its one field is only read afterwards.

#include <memory>
#include <string>

#include "pkg/http/http.h"
#include "pkg/services/favorites/favorites.h"

namespace fv::handlers {

class FavoritesHandler {
 public:
  explicit FavoritesHandler(services::FavoritesService* favoritesService) : favoritesService(favoritesService) {}
  FavoritesHandler(const FavoritesHandler&) = delete;
  FavoritesHandler& operator=(const FavoritesHandler&) = delete;

  // Every route answers 401 "User ID not found in context" without a signed-in user; the
  // three with {id} answer 400 "Media ID is required" for an empty id and 400 "Media type
  // must be 'movie' or 'tv'" for a query type other than those two (empty means "movie").

  // GetFavorites answers the user's list (an empty one as []), or 500 "Failed to get
  // favorites: <error>".
  async::Task<void> GetFavorites(http::ResponseWriter& w, http::Request& r);
  // AddToFavorites has the title looked up on TMDB first (500 "Failed to fetch media
  // information: <error>"), then stored unless it is there already (500 "Failed to add to
  // favorites: <error>").
  async::Task<void> AddToFavorites(http::ResponseWriter& w, http::Request& r);
  // RemoveFromFavorites succeeds also when there was nothing to remove; 500 "Failed to
  // remove from favorites: <error>".
  async::Task<void> RemoveFromFavorites(http::ResponseWriter& w, http::Request& r);
  // CheckIsFavorite answers data {"isFavorite": bool}; 500 "Failed to check favorite
  // status: <error>".
  async::Task<void> CheckIsFavorite(http::ResponseWriter& w, http::Request& r);

 private:
  services::FavoritesService* favoritesService;
};

inline std::unique_ptr<FavoritesHandler> NewFavoritesHandler(services::FavoritesService* favoritesService) {
  return std::make_unique<FavoritesHandler>(favoritesService);
}

}  // namespace fv::handlers
