#include "pkg/services/favorites/favorites.h"

namespace fv::services {

namespace {

mongo::Doc identity(const std::string& userID, const std::string& mediaID, const std::string& mediaType) {
  mongo::Doc filter;
  filter.Append("userId", userID).Append("mediaId", mediaID).Append("mediaType", mediaType);
  return filter;
}

}  // namespace

std::string posterURL(const std::string& imageBaseURL, const std::string& posterPath) {
  if (posterPath.empty() || posterPath.front() != '/') return posterPath;
  return imageBaseURL + "/w500" + posterPath;
}

Status FavoritesService::EnsureIndexes() const {
  mongo::Doc keys;
  keys.Append("userId", 1).Append("mediaId", 1).Append("mediaType", 1);
  return favorites().CreateIndex(keys, true);
}

Status FavoritesService::AddToFavorites(const std::string& userID, const std::string& mediaID,
                                        const std::string& mediaType) const {
  auto info = tmdb->GetMediaInfoRussian(mediaID, mediaType);
  if (!info) return Error(info.error().message(), kErrMediaInfo);
  return AddToFavoritesWithInfo(userID, mediaID, mediaType, info.value());
}

Status FavoritesService::AddToFavoritesWithInfo(const std::string& userID, const std::string& mediaID,
                                                const std::string& mediaType,
                                                const models::MediaInfo& mediaInfo) const {
  const auto coll = favorites();
  // A failed lookup is not fatal: the insertion below reports what is wrong, and the unique
  // index keeps it from making a second copy.
  if (coll.FindOne(identity(userID, mediaID, mediaType))) return {};

  models::Favorite fav;
  fav.UserID = userID;
  fav.MediaID = mediaID;
  fav.MediaType = mediaType;
  fav.Title = mediaInfo.Title;
  fav.PosterPath = posterURL(imageBaseURL, mediaInfo.PosterPath);
  fav.CreatedAt = json::Time::Now();
  auto inserted = coll.InsertOne(mongo::ToDoc(fav));
  // Another request added the same title between our lookup and our insertion.
  if (!inserted && inserted.error().Is(mongo::kDuplicateKey)) return {};
  return inserted;
}

Status FavoritesService::RemoveFromFavorites(const std::string& userID, const std::string& mediaID,
                                             const std::string& mediaType) const {
  auto deleted = favorites().DeleteOne(identity(userID, mediaID, mediaType));
  if (!deleted) return deleted.error();
  return {};
}

Result<std::vector<models::Favorite>> FavoritesService::GetFavorites(const std::string& userID) const {
  mongo::Doc filter;
  filter.Append("userId", userID);
  return favorites().FindAs<models::Favorite>(filter);
}

Result<bool> FavoritesService::IsFavorite(const std::string& userID, const std::string& mediaID,
                                          const std::string& mediaType) const {
  auto found = favorites().FindOneAs<models::Favorite>(identity(userID, mediaID, mediaType));
  if (found) return true;
  if (found.error().Is(mongo::kNoDocument)) return false;
  return found.error();
}

}  // namespace fv::services
