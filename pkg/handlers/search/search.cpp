#include "pkg/handlers/search/search.h"

#include <string>

#include "pkg/handlers/movie/movie.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

void SearchHandler::MultiSearch(http::ResponseWriter& w, http::Request& r) {
  std::string query = r.Query("query");
  if (query.empty()) {
    http::Error(w, "Query parameter is required", 400);
    return;
  }
  int64_t page = getIntQuery(r, "page", 1);
  // Only "language", taken as it is: no short codes here, unlike the film and series routes.
  std::string language = r.Query("language");
  if (language.empty()) language = "ru-RU";

  auto res = tmdbService->SearchMulti(query, page, language);
  if (!res) {
    http::Error(w, res.error().message(), 500);
    return;
  }
  WriteData(w, res.value());
}

}  // namespace fv::handlers
