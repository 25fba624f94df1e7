#pragma once

// FavoritesService: the store of favourites over the collection "favorites". A favourite is
// identified by (userId, mediaId, mediaType); userId is the user's id as 24 hex digits kept
// as a text; an added title is looked up on TMDB for its Russian name and poster. One
// instance is built at start-up and shared by every request; it only reads its fields after
// construction, so it needs no lock. Database calls run on the blocking pool.

#include <memory>
#include <string>
#include <vector>

#include "pkg/async/async.h"
#include "pkg/models/favorite.h"
#include "pkg/mongo/mongo.h"
#include "pkg/result/result.h"
#include "pkg/services/tmdb/tmdb.h"

namespace fv::services {

// kFavoritesCollection is the collection favourites are kept in.
inline constexpr const char* kFavoritesCollection = "favorites";

// kErrMediaInfo is the kind of an AddToFavorites error that comes from the TMDB lookup of the
// title, not from the store.
inline constexpr Error::Kind kErrMediaInfo = Error::Kind::kMediaInfo;

// posterURL gives the stored poster address: a TMDB poster path beginning with "/" becomes
// an image address at size w500 on the TMDB image server at imageBaseURL; anything else
// (empty included) is kept unchanged.
std::string posterURL(const std::string& imageBaseURL, const std::string& posterPath);

class FavoritesService {
 public:
  // tmdb looks up the Russian name and poster of an added title; posters are stored as
  // addresses on the image server at imageBaseURL.
  FavoritesService(mongo::Database db, TMDBService* tmdb, std::string imageBaseURL)
      : db(std::move(db)), tmdb(tmdb), imageBaseURL(std::move(imageBaseURL)) {}

  // EnsureIndexes creates the unique index on (userId, mediaId, mediaType), so two first
  // additions of one title at the same moment make one document. Creating it again is no
  // error; the database's error is returned unchanged.
  async::Task<Status> EnsureIndexes() const;

  // AddToFavorites asks TMDB for the title's Russian name and poster first, also when the
  // title is a favourite already, then stores it with AddToFavoritesWithInfo. A failed lookup
  // is its error with the kind kErrMediaInfo (and nothing is stored); a failed store is the
  // store's error.
  async::Task<Status> AddToFavorites(const std::string& userID, const std::string& mediaID,
                                     const std::string& mediaType) const;
  // AddToFavoritesWithInfo stores the title unless the user already has it; a favourite
  // that is there already (found, or reported by the unique index) is success and left as
  // it was. Fails with the insertion's error unchanged.
  async::Task<Status> AddToFavoritesWithInfo(const std::string& userID, const std::string& mediaID,
                                             const std::string& mediaType, const models::MediaInfo& mediaInfo) const;
  // RemoveFromFavorites deletes the favourite; nothing matched is no error.
  async::Task<Status> RemoveFromFavorites(const std::string& userID, const std::string& mediaID,
                                          const std::string& mediaType) const;
  // GetFavorites lists the user's favourites in the database's order (empty, never absent,
  // when there are none); fails with the find's or the decoding's error.
  async::Task<Result<std::vector<models::Favorite>>> GetFavorites(const std::string& userID) const;
  // IsFavorite tells whether the favourite exists; "no document" is false, any other
  // failure an error.
  async::Task<Result<bool>> IsFavorite(const std::string& userID, const std::string& mediaID,
                                       const std::string& mediaType) const;

 private:
  mongo::Collection favorites() const { return db.Coll(kFavoritesCollection); }

  mongo::Database db;
  TMDBService* tmdb;
  std::string imageBaseURL;
};

inline std::unique_ptr<FavoritesService> NewFavoritesService(mongo::Database db, TMDBService* tmdb,
                                                            std::string imageBaseURL) {
  return std::make_unique<FavoritesService>(std::move(db), tmdb, std::move(imageBaseURL));
}

}  // namespace fv::services
