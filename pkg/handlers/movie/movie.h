#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/http/http.h"
#include "pkg/services/movie/movie.h"

namespace fv::handlers {

// getIntQuery gives the first value of an integer query parameter, or def when it is
// missing, empty, or not a whole decimal number that fits 64 bits (an optional sign allowed).
int64_t getIntQuery(const http::Request& r, std::string_view key, int64_t def);

// parseID reads a path identifier: an optional sign and decimal digits that fit 64 bits,
// nothing else. False when the text is anything else.
bool parseID(std::string_view s, int64_t& out);

// readID reads the path variable "id" with parseID; when it is not a number it answers a
// plain-text 400 with invalidText and gives nullopt.
std::optional<int64_t> readID(http::ResponseWriter& w, const http::Request& r, std::string_view invalidText);

// readSearchQuery gives the query parameter "query"; when it is empty it answers a plain-text
// 400 "Query parameter is required" and gives nullopt.
std::optional<std::string> readSearchQuery(http::ResponseWriter& w, const http::Request& r);

// MovieHandler answers the film routes from the film service. Every operation reads its
// parameters, makes one service call and answers {"success":true,"data":...}; an id that
// is not a number answers 400 "Invalid movie ID", a search without text 400 "Query
// parameter is required", and a failed call 500 with the error's text.
class MovieHandler {
 public:
  explicit MovieHandler(services::MovieService* movieService) : movieService(movieService) {}

  void Search(http::ResponseWriter& w, http::Request& r);
  void Popular(http::ResponseWriter& w, http::Request& r);
  void TopRated(http::ResponseWriter& w, http::Request& r);
  void Upcoming(http::ResponseWriter& w, http::Request& r);
  void NowPlaying(http::ResponseWriter& w, http::Request& r);
  void GetByID(http::ResponseWriter& w, http::Request& r);
  void GetRecommendations(http::ResponseWriter& w, http::Request& r);
  void GetSimilar(http::ResponseWriter& w, http::Request& r);
  void GetExternalIDs(http::ResponseWriter& w, http::Request& r);

 private:
  services::MovieService* movieService;
};

inline std::unique_ptr<MovieHandler> NewMovieHandler(services::MovieService* movieService) {
  return std::make_unique<MovieHandler>(movieService);
}

}  // namespace fv::handlers
