/*
 * Serves the signed-in user's favorites over HTTP: listing them, and adding, removing or checking
 * one title. The routes for one title first go through readTitleRequest, which checks the user,
 * then the id, then the media type; on false the reply is already written and the handler just
 * ends. Each handler then awaits favoritesService and turns an error into a 500 carrying its
 * message, or a result into a success reply.
 */
#include "pkg/handlers/favorites/favorites.h"

#include <map>
#include <utility>

#include "pkg/handlers/response/response.h"

namespace fv::handlers {

namespace {

// titleRequest holds what the three routes with {id} read before doing anything.
struct titleRequest {
  std::string userID;
  std::string mediaID;
  std::string mediaType;
};

// readTitleRequest makes the checks shared by the routes with {id}, in their order, and
// answers the failure itself (false then).
bool readTitleRequest(http::ResponseWriter& w, http::Request& r, titleRequest& out) {
  auto userID = SignedInUser(w, r, 401);
  if (!userID) return false;
  out.userID = std::move(*userID);
  out.mediaID = r.Var("id");
  if (out.mediaID.empty()) {
    http::Error(w, "Media ID is required", 400);
    return false;
  }
  out.mediaType = r.Query("type");
  // The default is set before the check, so a request without a type passes as "movie". The
  // comparison is exact: "TV" gets a 400.
  if (out.mediaType.empty()) out.mediaType = "movie";
  if (out.mediaType != "movie" && out.mediaType != "tv") {
    http::Error(w, "Media type must be 'movie' or 'tv'", 400);
    return false;
  }
  return true;
}

}  // namespace

async::Task<void> FavoritesHandler::GetFavorites(http::ResponseWriter& w, http::Request& r) {
  auto userID = SignedInUser(w, r, 401);
  if (!userID) co_return;
  auto favorites = co_await favoritesService->GetFavorites(*userID);
  if (!favorites) {
    http::Error(w, "Failed to get favorites: " + favorites.error().message(), 500);
    co_return;
  }
  WriteData(w, favorites.value(), "Favorites retrieved successfully");
}

async::Task<void> FavoritesHandler::AddToFavorites(http::ResponseWriter& w, http::Request& r) {
  // A local of the coroutine, so its strings stay alive while the service call is suspended.
  titleRequest t;
  if (!readTitleRequest(w, r, t)) co_return;
  auto added = co_await favoritesService->AddToFavorites(t.userID, t.mediaID, t.mediaType);
  if (!added) {
    // The error kind picks only the wording; the status is 500 either way.
    const char* prefix = added.error().Is(services::kErrMediaInfo) ? "Failed to fetch media information: "
                                                                   : "Failed to add to favorites: ";
    http::Error(w, prefix + added.error().message(), 500);
    co_return;
  }
  WriteMessage(w, "Added to favorites successfully");
}

async::Task<void> FavoritesHandler::RemoveFromFavorites(http::ResponseWriter& w, http::Request& r) {
  titleRequest t;
  if (!readTitleRequest(w, r, t)) co_return;
  auto removed = co_await favoritesService->RemoveFromFavorites(t.userID, t.mediaID, t.mediaType);
  if (!removed) {
    http::Error(w, "Failed to remove from favorites: " + removed.error().message(), 500);
    co_return;
  }
  WriteMessage(w, "Removed from favorites successfully");
}

async::Task<void> FavoritesHandler::CheckIsFavorite(http::ResponseWriter& w, http::Request& r) {
  titleRequest t;
  if (!readTitleRequest(w, r, t)) co_return;
  auto is = co_await favoritesService->IsFavorite(t.userID, t.mediaID, t.mediaType);
  // This tests whether the call failed, not its answer: a title that is no favorite goes on and
  // replies with isFavorite false.
  if (!is) {
    http::Error(w, "Failed to check favorite status: " + is.error().message(), 500);
    co_return;
  }
  WriteData(w, std::map<std::string, bool>{{"isFavorite", is.value()}});
}

}  // namespace fv::handlers
