/*
 * Pairs JSON keys with struct members, so one table per record serves both reading and writing.
 * Each struct holds plain data with zero or empty defaults, and its static Fields() returns a
 * tuple of key, member pointer and optional flags for the json package. Small records such as
 * Genre and Season nest inside Movie and TVShow, which in turn fill the Results lists of the page
 * types, and each level brings its own table. There is no shared state and no order of calls. A
 * new key needs both a member and an entry in Fields(), because a member without an entry still
 * compiles but has no key.
 */
#pragma once

// The catalogue records: TMDB's answers read into these and written back to clients under
// the same keys, so exactly the fields named here pass through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/json/json.h"

namespace fv::models {

struct Genre {
  int64_t ID = 0;
  std::string Name;

  // Spelled by hand and not tied to the struct by the compiler, so renaming a record means
  // changing this text as well.
  static constexpr std::string_view kName = "Genre";
  // The key is free text and need not resemble the member's name. Neither entry carries a flag, so
  // a genre with ID 0 or an empty name still shows both keys.
  static constexpr auto Fields() { return std::tuple{json::F("id", &Genre::ID), json::F("name", &Genre::Name)}; }
};

struct Collection {
  int64_t ID = 0;
  std::string Name;
  // TMDB gives image paths relative to its image host, with a leading slash; a client has to put
  // the host and a size in front before it can load one.
  std::string PosterPath;
  std::string BackdropPath;

  static constexpr std::string_view kName = "Collection";
  static constexpr auto Fields() {
    // Four members but only two types: the three strings could be swapped between keys without a
    // compile error, so check each key against its member when editing.
    return std::tuple{json::F("id", &Collection::ID), json::F("name", &Collection::Name),
                      json::F("poster_path", &Collection::PosterPath),
                      json::F("backdrop_path", &Collection::BackdropPath)};
  }
};

struct ProductionCompany {
  int64_t ID = 0;
  std::string LogoPath;
  std::string Name;
  // A single country code here, while TVShow::OriginCountry is a list under the same key; the two
  // cannot share a type.
  std::string OriginCountry;

  static constexpr std::string_view kName = "ProductionCompany";
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &ProductionCompany::ID), json::F("logo_path", &ProductionCompany::LogoPath),
                      json::F("name", &ProductionCompany::Name),
                      json::F("origin_country", &ProductionCompany::OriginCountry)};
  }
};

struct ProductionCountry {
  // The two-letter ISO 3166-1 country code, such as "US". The digits of the standard's name run
  // together in the member, while the key keeps its underscores.
  std::string ISO31661;
  std::string Name;

  static constexpr std::string_view kName = "ProductionCountry";
  static constexpr auto Fields() {
    return std::tuple{json::F("iso_3166_1", &ProductionCountry::ISO31661), json::F("name", &ProductionCountry::Name)};
  }
};

struct SpokenLanguage {
  std::string EnglishName;
  // The two-letter ISO 639-1 code, such as "en". EnglishName and Name may differ for one language:
  // "German" and "Deutsch".
  std::string ISO6391;
  std::string Name;

  static constexpr std::string_view kName = "SpokenLanguage";
  static constexpr auto Fields() {
    return std::tuple{json::F("english_name", &SpokenLanguage::EnglishName),
                      json::F("iso_639_1", &SpokenLanguage::ISO6391), json::F("name", &SpokenLanguage::Name)};
  }
};

// Has the same four keys as ProductionCompany but stays a type of its own, so a key added to one
// does not appear in the other.
struct Network {
  int64_t ID = 0;
  std::string LogoPath;
  std::string Name;
  std::string OriginCountry;

  static constexpr std::string_view kName = "Network";
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &Network::ID), json::F("logo_path", &Network::LogoPath),
                      json::F("name", &Network::Name), json::F("origin_country", &Network::OriginCountry)};
  }
};

struct Creator {
  int64_t ID = 0;
  // Text, unlike the numeric ID: it identifies the credit, while ID identifies the person.
  std::string CreditID;
  std::string Name;
  // A numeric code passed through as it came. Its default is 0 and the key has no omit flag, so an
  // unset gender goes out as 0.
  int64_t Gender = 0;
  std::string ProfilePath;

  static constexpr std::string_view kName = "Creator";
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &Creator::ID), json::F("credit_id", &Creator::CreditID),
                      json::F("name", &Creator::Name), json::F("gender", &Creator::Gender),
                      json::F("profile_path", &Creator::ProfilePath)};
  }
};

struct Season {
  // Dates in these records stay text in TMDB's year-month-day form, such as "2024-05-01". An
  // unknown date can therefore be an empty string, and nothing here checks the format.
  std::string AirDate;
  int64_t EpisodeCount = 0;
  int64_t ID = 0;
  std::string Name;
  std::string Overview;
  std::string PosterPath;
  // TMDB numbers the specials as season 0, so 0 is a real value here; that is a reason to keep
  // kOmitEmpty off this key.
  int64_t SeasonNumber = 0;

  static constexpr std::string_view kName = "Season";
  static constexpr auto Fields() {
    return std::tuple{json::F("air_date", &Season::AirDate),
                      json::F("episode_count", &Season::EpisodeCount),
                      json::F("id", &Season::ID),
                      json::F("name", &Season::Name),
                      json::F("overview", &Season::Overview),
                      json::F("poster_path", &Season::PosterPath),
                      json::F("season_number", &Season::SeasonNumber)};
  }
};

// Movie is one film; the detail fields are left out when empty, so list entries stay short.
struct Movie {
  int64_t ID = 0;
  std::string Title;
  std::string OriginalTitle;
  std::string Overview;
  std::string PosterPath;
  std::string BackdropPath;
  std::string ReleaseDate;
  // TMDB's list answers carry genre_ids and its detail answers carry genres, so usually just one
  // of these two lists is filled. Both keys are written either way, and an unfilled json::List
  // goes out as null.
  json::List<int64_t> GenreIDs;
  json::List<Genre> Genres;
  double VoteAverage = 0;
  int64_t VoteCount = 0;
  double Popularity = 0;
  bool Adult = false;
  bool Video = false;
  std::string OriginalLanguage;
  int64_t Runtime = 0;
  int64_t Budget = 0;
  // Needs 64 bits: a film that took 2,900,000,000 is past the 32-bit signed limit of
  // 2,147,483,647.
  int64_t Revenue = 0;
  std::string Status;
  std::string Tagline;
  std::string Homepage;
  std::string IMDbID;
  // Optional rather than a plain Collection, so that a film outside any collection has no value to
  // write, instead of an object with ID 0 and empty strings.
  std::optional<Collection> BelongsToCollection;
  json::List<ProductionCompany> ProductionCompanies;
  json::List<ProductionCountry> ProductionCountries;
  json::List<SpokenLanguage> SpokenLanguages;

  static constexpr std::string_view kName = "Movie";
  static constexpr auto Fields() {
    using json::F;
    using json::kOmitEmpty;
    // The first fifteen keys, id to original_language, are written whatever they hold; the eleven
    // from runtime on carry kOmitEmpty. A runtime of 0 is thus dropped and a client cannot tell it
    // from an unknown one, while a vote_count of 0 stays visible.
    return std::tuple{F("id", &Movie::ID),
                      F("title", &Movie::Title),
                      F("original_title", &Movie::OriginalTitle),
                      F("overview", &Movie::Overview),
                      F("poster_path", &Movie::PosterPath),
                      F("backdrop_path", &Movie::BackdropPath),
                      F("release_date", &Movie::ReleaseDate),
                      F("genre_ids", &Movie::GenreIDs),
                      F("genres", &Movie::Genres),
                      F("vote_average", &Movie::VoteAverage),
                      F("vote_count", &Movie::VoteCount),
                      F("popularity", &Movie::Popularity),
                      F("adult", &Movie::Adult),
                      F("video", &Movie::Video),
                      F("original_language", &Movie::OriginalLanguage),
                      F("runtime", &Movie::Runtime, kOmitEmpty),
                      F("budget", &Movie::Budget, kOmitEmpty),
                      F("revenue", &Movie::Revenue, kOmitEmpty),
                      F("status", &Movie::Status, kOmitEmpty),
                      F("tagline", &Movie::Tagline, kOmitEmpty),
                      F("homepage", &Movie::Homepage, kOmitEmpty),
                      F("imdb_id", &Movie::IMDbID, kOmitEmpty),
                      F("belongs_to_collection", &Movie::BelongsToCollection, kOmitEmpty),
                      F("production_companies", &Movie::ProductionCompanies, kOmitEmpty),
                      F("production_countries", &Movie::ProductionCountries, kOmitEmpty),
                      F("spoken_languages", &Movie::SpokenLanguages, kOmitEmpty)};
  }
};

// TVShow is one series; the detail fields are left out when empty (a finished series shows
// no in_production key).
struct TVShow {
  int64_t ID = 0;
  std::string Name;
  std::string OriginalName;
  std::string Overview;
  std::string PosterPath;
  std::string BackdropPath;
  std::string FirstAirDate;
  // Written even when empty, unlike the episode and season counts further down, which are dropped
  // at 0.
  std::string LastAirDate;
  json::List<int64_t> GenreIDs;
  json::List<Genre> Genres;
  double VoteAverage = 0;
  int64_t VoteCount = 0;
  double Popularity = 0;
  std::string OriginalLanguage;
  // A list because a series can have several origin countries, for example ["US", "GB"].
  json::List<std::string> OriginCountry;
  int64_t NumberOfEpisodes = 0;
  int64_t NumberOfSeasons = 0;
  std::string Status;
  std::string Type;
  std::string Homepage;
  // False counts as empty under kOmitEmpty, so a list entry that never received this value looks
  // the same as an ended series. A client should read a missing key as "not known to be running".
  bool InProduction = false;
  json::List<std::string> Languages;
  json::List<Network> Networks;
  json::List<ProductionCompany> ProductionCompanies;
  json::List<ProductionCountry> ProductionCountries;
  json::List<SpokenLanguage> SpokenLanguages;
  json::List<Creator> CreatedBy;
  // A list of minutes, where Movie::Runtime is one number: episodes of a series can differ in
  // length.
  json::List<int64_t> EpisodeRunTime;
  // Holds season summaries only; Season has an episode count but no episodes.
  json::List<Season> Seasons;

  static constexpr std::string_view kName = "TVShow";
  static constexpr auto Fields() {
    using json::F;
    using json::kOmitEmpty;
    // The split lies after origin_country: the fifteen keys up to it are written even when empty,
    // and the fourteen after it carry kOmitEmpty. Moving a flag changes what clients receive for
    // list entries as well as for details, since both use this one table.
    return std::tuple{F("id", &TVShow::ID),
                      F("name", &TVShow::Name),
                      F("original_name", &TVShow::OriginalName),
                      F("overview", &TVShow::Overview),
                      F("poster_path", &TVShow::PosterPath),
                      F("backdrop_path", &TVShow::BackdropPath),
                      F("first_air_date", &TVShow::FirstAirDate),
                      F("last_air_date", &TVShow::LastAirDate),
                      F("genre_ids", &TVShow::GenreIDs),
                      F("genres", &TVShow::Genres),
                      F("vote_average", &TVShow::VoteAverage),
                      F("vote_count", &TVShow::VoteCount),
                      F("popularity", &TVShow::Popularity),
                      F("original_language", &TVShow::OriginalLanguage),
                      F("origin_country", &TVShow::OriginCountry),
                      F("number_of_episodes", &TVShow::NumberOfEpisodes, kOmitEmpty),
                      F("number_of_seasons", &TVShow::NumberOfSeasons, kOmitEmpty),
                      F("status", &TVShow::Status, kOmitEmpty),
                      F("type", &TVShow::Type, kOmitEmpty),
                      F("homepage", &TVShow::Homepage, kOmitEmpty),
                      F("in_production", &TVShow::InProduction, kOmitEmpty),
                      F("languages", &TVShow::Languages, kOmitEmpty),
                      F("networks", &TVShow::Networks, kOmitEmpty),
                      F("production_companies", &TVShow::ProductionCompanies, kOmitEmpty),
                      F("production_countries", &TVShow::ProductionCountries, kOmitEmpty),
                      F("spoken_languages", &TVShow::SpokenLanguages, kOmitEmpty),
                      F("created_by", &TVShow::CreatedBy, kOmitEmpty),
                      F("episode_run_time", &TVShow::EpisodeRunTime, kOmitEmpty),
                      F("seasons", &TVShow::Seasons, kOmitEmpty)};
  }
};

// TMDBResponse is one page of films.
struct TMDBResponse {
  // TMDB counts pages from 1, so the default 0 means that no page number was read.
  int64_t Page = 0;
  json::List<Movie> Results;
  int64_t TotalPages = 0;
  // Counts the matches over all pages, not the length of Results. With TMDB's 20 entries to a
  // page, 45 matches give total_pages 3, and the last page holds 5.
  int64_t TotalResults = 0;

  static constexpr std::string_view kName = "TMDBResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("page", &TMDBResponse::Page), json::F("results", &TMDBResponse::Results),
                      json::F("total_pages", &TMDBResponse::TotalPages),
                      json::F("total_results", &TMDBResponse::TotalResults)};
  }
};

// TMDBTVResponse is one page of series.
struct TMDBTVResponse {
  int64_t Page = 0;
  // The one difference in shape from TMDBResponse: the entries are series, so titles arrive under
  // "name" and dates under "first_air_date".
  json::List<TVShow> Results;
  int64_t TotalPages = 0;
  int64_t TotalResults = 0;

  static constexpr std::string_view kName = "TMDBTVResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("page", &TMDBTVResponse::Page), json::F("results", &TMDBTVResponse::Results),
                      json::F("total_pages", &TMDBTVResponse::TotalPages),
                      json::F("total_results", &TMDBTVResponse::TotalResults)};
  }
};

// MultiSearchResult is one film or series of a mixed search.
struct MultiSearchResult {
  // Not unique within a mixed page: TMDB numbers films and series separately, so a film and a
  // series can share an ID. Use it together with MediaType.
  int64_t ID = 0;
  // Tells which half of the record is filled. For "movie" expect Title, OriginalTitle and
  // ReleaseDate; for "tv" expect Name, OriginalName and FirstAirDate.
  std::string MediaType;
  std::string Title;
  std::string Name;
  std::string OriginalTitle;
  std::string OriginalName;
  std::string Overview;
  std::string PosterPath;
  std::string BackdropPath;
  std::string ReleaseDate;
  std::string FirstAirDate;
  json::List<int64_t> GenreIDs;
  double VoteAverage = 0;
  int64_t VoteCount = 0;
  double Popularity = 0;
  bool Adult = false;
  std::string OriginalLanguage;
  json::List<std::string> OriginCountry;

  static constexpr std::string_view kName = "MultiSearchResult";
  static constexpr auto Fields() {
    using json::F;
    using json::kOmitEmpty;
    using R = MultiSearchResult;
    // The paired film and series keys carry kOmitEmpty, so a film shows title and release_date
    // with no empty name or first_air_date beside them. The adult key has no flag, so a series
    // goes out with "adult": false unless a value was read.
    return std::tuple{F("id", &R::ID),
                      F("media_type", &R::MediaType),
                      F("title", &R::Title, kOmitEmpty),
                      F("name", &R::Name, kOmitEmpty),
                      F("original_title", &R::OriginalTitle, kOmitEmpty),
                      F("original_name", &R::OriginalName, kOmitEmpty),
                      F("overview", &R::Overview),
                      F("poster_path", &R::PosterPath),
                      F("backdrop_path", &R::BackdropPath),
                      F("release_date", &R::ReleaseDate, kOmitEmpty),
                      F("first_air_date", &R::FirstAirDate, kOmitEmpty),
                      F("genre_ids", &R::GenreIDs),
                      F("vote_average", &R::VoteAverage),
                      F("vote_count", &R::VoteCount),
                      F("popularity", &R::Popularity),
                      F("adult", &R::Adult),
                      F("original_language", &R::OriginalLanguage),
                      F("origin_country", &R::OriginCountry, kOmitEmpty)};
  }
};

// MultiSearchResponse is one page of a mixed search.
struct MultiSearchResponse {
  int64_t Page = 0;
  // Films and series stay mixed in one list, so a reader has to check each entry's media_type
  // rather than decide once for the page.
  json::List<MultiSearchResult> Results;
  int64_t TotalPages = 0;
  int64_t TotalResults = 0;

  static constexpr std::string_view kName = "MultiSearchResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("page", &MultiSearchResponse::Page), json::F("results", &MultiSearchResponse::Results),
                      json::F("total_pages", &MultiSearchResponse::TotalPages),
                      json::F("total_results", &MultiSearchResponse::TotalResults)};
  }
};

// GenresResponse is a list of genres.
struct GenresResponse {
  // Wrapped in an object because TMDB answers {"genres": [...]} and not a bare array.
  json::List<Genre> Genres;

  static constexpr std::string_view kName = "GenresResponse";
  static constexpr auto Fields() { return std::tuple{json::F("genres", &GenresResponse::Genres)}; }
};

// ExternalIDs are the outside identifiers of a film or series.
struct ExternalIDs {
  int64_t ID = 0;
  std::string IMDbID;
  // Numeric, unlike the other outside identifiers, which are text; an IMDb identifier such as
  // "tt0111161" has a letter prefix and leading zeros that a number would lose.
  int64_t TVDBID = 0;
  std::string WikidataID;
  std::string FacebookID;
  std::string InstagramID;
  std::string TwitterID;

  static constexpr std::string_view kName = "ExternalIDs";
  static constexpr auto Fields() {
    // Only tvdb_id is dropped when empty, so an unset one does not go out as the identifier 0. The
    // text identifiers keep their keys, and a missing one shows as an empty string.
    return std::tuple{json::F("id", &ExternalIDs::ID),
                      json::F("imdb_id", &ExternalIDs::IMDbID),
                      json::F("tvdb_id", &ExternalIDs::TVDBID, json::kOmitEmpty),
                      json::F("wikidata_id", &ExternalIDs::WikidataID),
                      json::F("facebook_id", &ExternalIDs::FacebookID),
                      json::F("instagram_id", &ExternalIDs::InstagramID),
                      json::F("twitter_id", &ExternalIDs::TwitterID)};
  }
};

}  // namespace fv::models
