/*
 * Keeps users' favourite titles in MongoDB, one document for each user, media id and media type.
 * Adding a title fetches its details from TMDB, looks for an existing document and inserts one if
 * none is found, with the unique index settling races between requests. EnsureIndexes must
 * therefore have succeeded before additions can rely on that.
 */
#include "pkg/services/favorites/favorites.h"

namespace fv::services {

namespace {

// These three fields must stay the same as the keys in EnsureIndexes, or the lookup and the unique
// index would disagree on what counts as a duplicate.
mongo::Doc identity(const std::string& userID, const std::string& mediaID, const std::string& mediaType) {
  mongo::Doc filter;
  filter.Append("userId", userID).Append("mediaId", mediaID).Append("mediaType", mediaType);
  return filter;
}

}  // namespace

std::string posterURL(const std::string& imageBaseURL, const std::string& posterPath) {
  // The path's own slash serves as the separator: "/abc.jpg" becomes imageBaseURL followed by
  // "/w500/abc.jpg". Testing for empty first matters, as front() on an empty string is undefined.
  if (posterPath.empty() || posterPath.front() != '/') return posterPath;
  return imageBaseURL + "/w500" + posterPath;
}

async::Task<Status> FavoritesService::EnsureIndexes() const {
  mongo::Doc keys;
  // With userId as the leading key, the index can also serve GetFavorites, which filters on that
  // field alone.
  keys.Append("userId", 1).Append("mediaId", 1).Append("mediaType", 1);
  const auto coll = favorites();
  co_return co_await async::OffLoop([&] { return coll.CreateIndex(keys, true); });
}

async::Task<Status> FavoritesService::AddToFavorites(const std::string& userID, const std::string& mediaID,
                                                     const std::string& mediaType) const {
  auto info = co_await tmdb->GetMediaInfoRussian(mediaID, mediaType);
  // The message is kept but the kind is replaced, which lets callers tell a lookup failure from a
  // store failure.
  if (!info) co_return Error(info.error().message(), kErrMediaInfo);
  co_return co_await AddToFavoritesWithInfo(userID, mediaID, mediaType, info.value());
}

async::Task<Status> FavoritesService::AddToFavoritesWithInfo(const std::string& userID, const std::string& mediaID,
                                                             const std::string& mediaType,
                                                             const models::MediaInfo& mediaInfo) const {
  const auto coll = favorites();
  // A failed lookup is not fatal: the insertion below reports what is wrong, and the unique
  // index keeps it from making a second copy.
  auto existing = co_await async::OffLoop([&] { return coll.FindOne(identity(userID, mediaID, mediaType)); });
  // Returning here leaves the stored title, poster and creation time as they were, even if
  // mediaInfo is newer.
  if (existing) co_return Status{};

  models::Favorite fav;
  fav.UserID = userID;
  fav.MediaID = mediaID;
  fav.MediaType = mediaType;
  fav.Title = mediaInfo.Title;
  fav.PosterPath = posterURL(imageBaseURL, mediaInfo.PosterPath);
  fav.CreatedAt = json::Time::Now();
  const mongo::Doc doc = mongo::ToDoc(fav);
  auto inserted = co_await async::OffLoop([&] { return coll.InsertOne(doc); });
  // Another request added the same title between our lookup and our insertion.
  if (!inserted && inserted.error().Is(mongo::kDuplicateKey)) co_return Status{};
  co_return inserted;
}

async::Task<Status> FavoritesService::RemoveFromFavorites(const std::string& userID, const std::string& mediaID,
                                                          const std::string& mediaType) const {
  const auto coll = favorites();
  // Deleting one document is enough, since the unique index allows no second with this identity.
  auto deleted = co_await async::OffLoop([&] { return coll.DeleteOne(identity(userID, mediaID, mediaType)); });
  if (!deleted) co_return deleted.error();
  co_return Status{};
}

async::Task<Result<std::vector<models::Favorite>>> FavoritesService::GetFavorites(const std::string& userID) const {
  mongo::Doc filter;
  filter.Append("userId", userID);
  const auto coll = favorites();
  co_return co_await async::OffLoop([&] { return coll.FindAs<models::Favorite>(filter); });
}

async::Task<Result<bool>> FavoritesService::IsFavorite(const std::string& userID, const std::string& mediaID,
                                                       const std::string& mediaType) const {
  const auto coll = favorites();
  auto found =
      co_await async::OffLoop([&] { return coll.FindOneAs<models::Favorite>(identity(userID, mediaID, mediaType)); });
  if (found) co_return true;
  // Only a missing document counts as false, so a database outage is not mistaken for a title that
  // was never added.
  if (found.error().Is(mongo::kNoDocument)) co_return false;
  co_return found.error();
}

}  // namespace fv::services
