#include "pkg/handlers/favorites/favorites.h"

#include <map>
#include <utility>

#include "pkg/config/outside.h"
#include "pkg/handlers/response/response.h"
#include "pkg/http/url.h"
#include "pkg/json/json.h"
#include "pkg/services/tmdb/tmdb.h"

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
  if (out.mediaType.empty()) out.mediaType = "movie";
  if (out.mediaType != "movie" && out.mediaType != "tv") {
    http::Error(w, "Media type must be 'movie' or 'tv'", 400);
    return false;
  }
  return true;
}

// stringMember gives the member's text when it is a JSON string, else "".
std::string stringMember(const json::Node& obj, std::string_view key) {
  std::string out;
  // Of two equal keys the later one is what a map reader keeps.
  for (const auto& m : obj.members) {
    if (m.first == key) out = m.second.kind == json::Node::Kind::String ? m.second.s : std::string();
  }
  return out;
}

}  // namespace

FavoritesHandler::FavoritesHandler(services::FavoritesService* favoritesService, config::Config config)
    : favoritesService(favoritesService), config(std::move(config)), tmdbBaseURL(fv::config::TMDBAPIBaseURL()) {}

void FavoritesHandler::GetFavorites(http::ResponseWriter& w, http::Request& r) {
  auto userID = SignedInUser(w, r, 401);
  if (!userID) return;
  auto favorites = favoritesService->GetFavorites(*userID);
  if (!favorites) {
    http::Error(w, "Failed to get favorites: " + favorites.error().message(), 500);
    return;
  }
  WriteData(w, favorites.value(), "Favorites retrieved successfully");
}

void FavoritesHandler::AddToFavorites(http::ResponseWriter& w, http::Request& r) {
  titleRequest t;
  if (!readTitleRequest(w, r, t)) return;
  auto info = fetchMediaInfoRussian(t.mediaID, t.mediaType);
  if (!info) {
    http::Error(w, "Failed to fetch media information: " + info.error().message(), 500);
    return;
  }
  auto added = favoritesService->AddToFavoritesWithInfo(t.userID, t.mediaID, t.mediaType, info.value());
  if (!added) {
    http::Error(w, "Failed to add to favorites: " + added.error().message(), 500);
    return;
  }
  WriteMessage(w, "Added to favorites successfully");
}

void FavoritesHandler::RemoveFromFavorites(http::ResponseWriter& w, http::Request& r) {
  titleRequest t;
  if (!readTitleRequest(w, r, t)) return;
  auto removed = favoritesService->RemoveFromFavorites(t.userID, t.mediaID, t.mediaType);
  if (!removed) {
    http::Error(w, "Failed to remove from favorites: " + removed.error().message(), 500);
    return;
  }
  WriteMessage(w, "Removed from favorites successfully");
}

void FavoritesHandler::CheckIsFavorite(http::ResponseWriter& w, http::Request& r) {
  titleRequest t;
  if (!readTitleRequest(w, r, t)) return;
  auto is = favoritesService->IsFavorite(t.userID, t.mediaID, t.mediaType);
  if (!is) {
    http::Error(w, "Failed to check favorite status: " + is.error().message(), 500);
    return;
  }
  WriteData(w, std::map<std::string, bool>{{"isFavorite", is.value()}});
}

Result<models::MediaInfo> FavoritesHandler::fetchMediaInfoRussian(const std::string& mediaID,
                                                                  const std::string& mediaType) {
  const std::string address = tmdbBaseURL + (mediaType == "movie" ? "/movie/" : "/tv/") + http::PathEscape(mediaID);
  // The key travels in the query, so error texts show the address with its value left out.
  httpclient::Request req;
  req.url =
      address + "?" +
      http::EncodeQuery(std::map<std::string, std::string>{{"api_key", config.TMDBAccessToken}, {"language", "ru-RU"}});
  req.displayURL =
      address + "?" + http::EncodeQuery(std::map<std::string, std::string>{{"api_key", ""}, {"language", "ru-RU"}});
  auto resp = client.Do(req);
  if (!resp) {
    if (resp.error().Is(httpclient::kBodyRead)) return Error::Wrap("failed to read response body: ", resp.error());
    return Error::Wrap("failed to fetch from TMDB: ", resp.error());
  }
  if (resp->status != 200) return Error("TMDB API error: status " + std::to_string(resp->status));

  auto doc = json::Parse(resp->body);
  if (!doc) return Error::Wrap("failed to parse TMDB response: ", doc.error());
  if (doc->kind != json::Node::Kind::Object && doc->kind != json::Node::Kind::Null) {
    return Error::Wrap("failed to parse TMDB response: ", json::TypeError(*doc, {}, "map[string]interface {}"));
  }

  models::MediaInfo info;
  info.ID = mediaID;
  info.MediaType = mediaType;
  info.Title = stringMember(*doc, mediaType == "movie" ? "title" : "name");
  info.PosterPath = stringMember(*doc, "poster_path");
  return info;
}

}  // namespace fv::handlers
