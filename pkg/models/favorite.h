#pragma once

// Personal-list records: a stored favourite, the title data it is made from, a stored
// reaction as the list reads it back, and the public counts of the five reaction types.

#include <cstdint>
#include <string>
#include <tuple>

#include "pkg/json/json.h"

namespace fv::models {

// Favorite is one favourite of a user, a document of the collection "favorites". UserID is
// the user's id as 24 hex digits stored as a text, not as an object id.
struct Favorite {
  json::ObjectID ID;
  std::string UserID;
  std::string MediaID;
  std::string MediaType;  // "movie" or "tv"
  std::string Title;
  std::string PosterPath;  // the full poster address, or TMDB's value as given
  json::Time CreatedAt;

  static constexpr std::string_view kName = "Favorite";
  static constexpr auto Fields() {
    using namespace json;
    return std::tuple{F("id", &Favorite::ID, kBsonOmitEmpty, "_id"),
                      F("userId", &Favorite::UserID),
                      F("mediaId", &Favorite::MediaID),
                      F("mediaType", &Favorite::MediaType),
                      F("title", &Favorite::Title),
                      F("posterPath", &Favorite::PosterPath),
                      F("createdAt", &Favorite::CreatedAt)};
  }
};

// MediaInfo is the title data a favourite is built from; it is never stored.
struct MediaInfo {
  std::string ID;
  std::string Title;
  std::string OriginalTitle;
  std::string Overview;
  std::string PosterPath;
  std::string BackdropPath;
  std::string ReleaseDate;
  std::string FirstAirDate;
  double VoteAverage = 0;
  int64_t VoteCount = 0;
  std::string MediaType;
  double Popularity = 0;
  json::List<int64_t> GenreIDs;

  static constexpr std::string_view kName = "MediaInfo";
  static constexpr auto Fields() {
    using namespace json;
    return std::tuple{F("id", &MediaInfo::ID, kNotStored),
                      F("title", &MediaInfo::Title, kNotStored),
                      F("original_title", &MediaInfo::OriginalTitle, kOmitEmpty | kNotStored),
                      F("overview", &MediaInfo::Overview, kNotStored),
                      F("poster_path", &MediaInfo::PosterPath, kNotStored),
                      F("backdrop_path", &MediaInfo::BackdropPath, kNotStored),
                      F("release_date", &MediaInfo::ReleaseDate, kOmitEmpty | kNotStored),
                      F("first_air_date", &MediaInfo::FirstAirDate, kOmitEmpty | kNotStored),
                      F("vote_average", &MediaInfo::VoteAverage, kNotStored),
                      F("vote_count", &MediaInfo::VoteCount, kNotStored),
                      F("media_type", &MediaInfo::MediaType, kNotStored),
                      F("popularity", &MediaInfo::Popularity, kNotStored),
                      F("genre_ids", &MediaInfo::GenreIDs, kNotStored)};
  }
};

// Reaction is one reaction of a user to a title as read back from the collection
// "reactions". A stored object id read into ID becomes its 24 hex digits; no document
// carries "created", so Created stays empty.
struct Reaction {
  std::string ID;
  std::string UserID;
  std::string MediaID;
  std::string Type;
  std::string Created;

  static constexpr std::string_view kName = "Reaction";
  static constexpr auto Fields() {
    using namespace json;
    return std::tuple{F("id", &Reaction::ID, kBsonOmitEmpty, "_id"), F("userId", &Reaction::UserID),
                      F("mediaId", &Reaction::MediaID), F("type", &Reaction::Type), F("created", &Reaction::Created)};
  }
};

// ReactionCounts holds how many users chose each of the five reaction types of a title.
struct ReactionCounts {
  int64_t Fire = 0;
  int64_t Nice = 0;
  int64_t Think = 0;
  int64_t Bore = 0;
  int64_t Shit = 0;

  static constexpr std::string_view kName = "ReactionCounts";
  static constexpr auto Fields() {
    using namespace json;
    return std::tuple{F("fire", &ReactionCounts::Fire), F("nice", &ReactionCounts::Nice),
                      F("think", &ReactionCounts::Think), F("bore", &ReactionCounts::Bore),
                      F("shit", &ReactionCounts::Shit)};
  }
};

}  // namespace fv::models
