#pragma once

#include <memory>

#include "pkg/http/http.h"
#include "pkg/services/movie/movie.h"

namespace fv::handlers {

// MovieHandler answers the film routes from the film service. Every operation reads its
// parameters, makes one service call and answers {"success":true,"data":...}; an id that
// is not a number answers 400 "Invalid movie ID", a search without text 400 "Query
// parameter is required", and a failed call 500 with the error's text.
class MovieHandler {
 public:
  explicit MovieHandler(services::MovieService* movieService) : movieService(movieService) {}

  async::Task<void> Search(http::ResponseWriter& w, http::Request& r);
  async::Task<void> Popular(http::ResponseWriter& w, http::Request& r);
  async::Task<void> TopRated(http::ResponseWriter& w, http::Request& r);
  async::Task<void> Upcoming(http::ResponseWriter& w, http::Request& r);
  async::Task<void> NowPlaying(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetByID(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetRecommendations(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetSimilar(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetExternalIDs(http::ResponseWriter& w, http::Request& r);

 private:
  services::MovieService* movieService;
};

inline std::unique_ptr<MovieHandler> NewMovieHandler(services::MovieService* movieService) {
  return std::make_unique<MovieHandler>(movieService);
}

}  // namespace fv::handlers
