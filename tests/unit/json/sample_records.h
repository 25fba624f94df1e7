/*
 * Each record maps its members to JSON keys through a static Fields() tuple of member pointers,
 * with flags for members that need other treatment. The writer test's expected text follows the
 * order of that tuple, so reordering its entries breaks exact comparisons.
 */
#pragma once

// Records that the writer and reader tests both use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/json/fields.h"

namespace fv::json::samples {

struct Genre {
  int64_t ID = 0;
  std::string Name;
  static constexpr std::string_view kName = "Genre";
  static constexpr auto Fields() { return std::tuple{F("id", &Genre::ID), F("name", &Genre::Name)}; }
};

struct Sample {
  int64_t ID = 0;
  std::string PosterPath;
  // A List can be null as well as empty: the writer test expects null when untouched and [] once
  // an empty vector is assigned.
  List<int64_t> GenreIDs;
  List<Genre> Genres;
  double Vote = 0;
  int64_t Runtime = 0;
  std::optional<Genre> Collection;
  List<std::string> Tags;
  std::string Secret;
  Time When;
  static constexpr std::string_view kName = "Sample";
  // With kOmitEmpty a zero Runtime leaves no key, while Vote, unflagged, is written even at 0.
  static constexpr auto Fields() {
    return std::tuple{F("id", &Sample::ID),
                      F("poster_path", &Sample::PosterPath),
                      F("genre_ids", &Sample::GenreIDs),
                      F("genres", &Sample::Genres),
                      F("vote_average", &Sample::Vote),
                      F("runtime", &Sample::Runtime, kOmitEmpty),
                      F("belongs_to_collection", &Sample::Collection, kOmitEmpty),
                      F("tags", &Sample::Tags, kOmitEmpty),
                      F("secret", &Sample::Secret, kSkip),
                      F("when", &Sample::When)};
  }
};

}  // namespace fv::json::samples
