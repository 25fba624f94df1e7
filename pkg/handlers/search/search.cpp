#include "pkg/handlers/search/search.h"

#include <string>

#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

async::Task<void> SearchHandler::MultiSearch(http::ResponseWriter& w, http::Request& r) {
  auto query = readSearchQuery(w, r);
  if (!query) co_return;
  int64_t page = getIntQuery(r, "page", 1);
  // Only "language", taken as it is: no short codes here, unlike the film and series routes.
  std::string language = r.Query("language");
  if (language.empty()) language = "ru-RU";

  WriteResult(w, co_await tmdbService->SearchMulti(*query, page, language));
}

}  // namespace fv::handlers
