#include "pkg/handlers/categories/categories.h"

#include <vector>

#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

std::string generateSlug(std::string_view name) {
  // Only ASCII is kept, and in UTF-8 an ASCII byte is always a character of its own (never
  // part of a longer sequence, valid or not), so looking at single bytes is exact.
  std::string slug;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      slug.push_back('-');
    }
  }
  return slug;
}

async::Task<void> CategoriesHandler::GetCategories(http::ResponseWriter& w, http::Request& /*r*/) {
  auto genres = co_await tmdbService->GetAllGenres();
  if (!genres) {
    http::Error(w, genres.error().message(), 500);
    co_return;
  }
  // No genre at all gives data null, as an unfilled list.
  json::List<Category> categories;
  if (genres->Genres) {
    categories.emplace();
    categories->reserve(genres->Genres->size());
    for (const auto& g : *genres->Genres) categories->push_back(Category{g.ID, g.Name, generateSlug(g.Name)});
  }
  WriteData(w, categories);
}

async::Task<void> CategoriesHandler::GetMoviesByCategory(http::ResponseWriter& w, http::Request& r) {
  return GetMediaByCategory(w, r);
}

async::Task<void> CategoriesHandler::GetMediaByCategory(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, "Invalid category ID");
  if (!id) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = r.Query("language");
  if (language.empty()) language = "ru-RU";
  std::string mediaType = r.Query("type");
  if (mediaType.empty()) mediaType = "movie";

  if (mediaType == "movie") {
    WriteResult(w, co_await tmdbService->DiscoverMoviesByGenre(*id, page, language), "Media retrieved successfully");
  } else if (mediaType == "tv") {
    WriteResult(w, co_await tmdbService->DiscoverTVByGenre(*id, page, language), "Media retrieved successfully");
  } else {
    http::Error(w, "Media type must be 'movie' or 'tv'", 400);
  }
}

}  // namespace fv::handlers
