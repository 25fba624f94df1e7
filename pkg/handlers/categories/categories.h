#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/http/http.h"
#include "pkg/json/json.h"
#include "pkg/services/tmdb/tmdb.h"

namespace fv::handlers {

// Category is one TMDB genre offered as a category.
struct Category {
  int64_t ID = 0;
  std::string Name;
  std::string Slug;

  static constexpr std::string_view kName = "Category";
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &Category::ID), json::F("name", &Category::Name), json::F("slug", &Category::Slug)};
  }
};

// generateSlug keeps ASCII letters and digits as they are, turns each blank into "-" and
// drops everything else (Cyrillic letters included), so slugs are not unique.
std::string generateSlug(std::string_view name);

// CategoriesHandler lists TMDB's genres as categories and the titles of one category.
class CategoriesHandler {
 public:
  explicit CategoriesHandler(services::TMDBService* tmdbService) : tmdbService(tmdbService) {}

  // GetCategories answers the merged Russian genre list; 500 with the error's text when
  // either genre request fails.
  async::Task<void> GetCategories(http::ResponseWriter& w, http::Request& r);
  // GetMoviesByCategory does exactly what GetMediaByCategory does.
  async::Task<void> GetMoviesByCategory(http::ResponseWriter& w, http::Request& r);
  // GetMediaByCategory answers one page of a genre's films (type "movie", the default) or
  // series (type "tv"): 400 "Invalid category ID" for an id that is not a number, 400
  // "Media type must be 'movie' or 'tv'" for another type, 500 when TMDB fails.
  async::Task<void> GetMediaByCategory(http::ResponseWriter& w, http::Request& r);

 private:
  services::TMDBService* tmdbService;
};

inline std::unique_ptr<CategoriesHandler> NewCategoriesHandler(services::TMDBService* tmdbService) {
  return std::make_unique<CategoriesHandler>(tmdbService);
}

}  // namespace fv::handlers
