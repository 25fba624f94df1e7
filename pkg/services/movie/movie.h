#pragma once

// MovieService: the film operations of the catalogue, each a forward to the TMDB client with
// the same arguments and result.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/models/movie.h"
#include "pkg/result/result.h"
#include "pkg/services/tmdb/tmdb.h"

namespace fv::services {

class MovieService {
 public:
  explicit MovieService(TMDBService* tmdb) : tmdb(tmdb) {}

  Result<models::TMDBResponse> Search(const std::string& query, int64_t page, const std::string& language,
                                      const std::string& region, int64_t year) {
    return tmdb->SearchMovies(query, page, language, region, year);
  }
  Result<models::Movie> GetByID(int64_t id, const std::string& language) { return tmdb->GetMovie(id, language); }
  Result<models::TMDBResponse> GetPopular(int64_t page, const std::string& language, const std::string& region) {
    return tmdb->GetPopularMovies(page, language, region);
  }
  Result<models::TMDBResponse> GetTopRated(int64_t page, const std::string& language, const std::string& region) {
    return tmdb->GetTopRatedMovies(page, language, region);
  }
  Result<models::TMDBResponse> GetUpcoming(int64_t page, const std::string& language, const std::string& region) {
    return tmdb->GetUpcomingMovies(page, language, region);
  }
  Result<models::TMDBResponse> GetNowPlaying(int64_t page, const std::string& language, const std::string& region) {
    return tmdb->GetNowPlayingMovies(page, language, region);
  }
  Result<models::TMDBResponse> GetRecommendations(int64_t id, int64_t page, const std::string& language) {
    return tmdb->GetMovieRecommendations(id, page, language);
  }
  Result<models::TMDBResponse> GetSimilar(int64_t id, int64_t page, const std::string& language) {
    return tmdb->GetSimilarMovies(id, page, language);
  }
  Result<models::ExternalIDs> GetExternalIDs(int64_t id) { return tmdb->GetMovieExternalIDs(id); }

 private:
  TMDBService* tmdb;
};

inline std::unique_ptr<MovieService> NewMovieService(TMDBService* tmdb) { return std::make_unique<MovieService>(tmdb); }

}  // namespace fv::services
