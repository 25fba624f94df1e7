#pragma once

#include <memory>

#include "pkg/http/http.h"
#include "pkg/services/tmdb/tmdb.h"

namespace fv::handlers {

// SearchHandler answers the mixed film and series search straight from the TMDB client.
class SearchHandler {
 public:
  explicit SearchHandler(services::TMDBService* tmdbService) : tmdbService(tmdbService) {}

  // MultiSearch reads query (required: 400 "Query parameter is required"), page and the
  // language from the key language alone ("ru-RU" when empty; lang is not read), and
  // answers the filtered page; a failed call answers 500 with the error's text.
  async::Task<void> MultiSearch(http::ResponseWriter& w, http::Request& r);

 private:
  services::TMDBService* tmdbService;
};

inline std::unique_ptr<SearchHandler> NewSearchHandler(services::TMDBService* tmdbService) {
  return std::make_unique<SearchHandler>(tmdbService);
}

}  // namespace fv::handlers
