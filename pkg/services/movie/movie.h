/*
 * Puts a film-only interface in front of a TMDB client: the owner builds one service around a
 * pointer to that client, and each query method passes its arguments straight to one client
 * method, adding no check, cache or error handling of its own.
 */
#pragma once

// MovieService: the film operations of the catalogue, each a forward to the TMDB client with
// the same arguments and result: each gives the TMDB client's Task as it is, the arguments
// moved into it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "pkg/models/movie.h"
#include "pkg/result/result.h"
#include "pkg/services/tmdb/tmdb.h"

namespace fv::services {

class MovieService {
 public:
  // The pointer is stored without a null check and every query goes through it, so it must be
  // valid whenever a query method is called.
  explicit MovieService(TMDBService* tmdb) : tmdb(tmdb) {}

  // None of the query methods is a coroutine: the Task comes directly from the client, so no frame
  // of this class holds the strings once the method has returned.
  async::Task<Result<models::TMDBResponse>> Search(std::string query, int64_t page, std::string language,
                                                   std::string region, int64_t year) {
    return tmdb->SearchMovies(std::move(query), page, std::move(language), std::move(region), year);
  }
  async::Task<Result<models::Movie>> GetByID(int64_t id, std::string language) {
    return tmdb->GetMovie(id, std::move(language));
  }
  async::Task<Result<models::TMDBResponse>> GetPopular(int64_t page, std::string language, std::string region) {
    return tmdb->GetPopularMovies(page, std::move(language), std::move(region));
  }
  async::Task<Result<models::TMDBResponse>> GetTopRated(int64_t page, std::string language, std::string region) {
    return tmdb->GetTopRatedMovies(page, std::move(language), std::move(region));
  }
  async::Task<Result<models::TMDBResponse>> GetUpcoming(int64_t page, std::string language, std::string region) {
    return tmdb->GetUpcomingMovies(page, std::move(language), std::move(region));
  }
  async::Task<Result<models::TMDBResponse>> GetNowPlaying(int64_t page, std::string language, std::string region) {
    return tmdb->GetNowPlayingMovies(page, std::move(language), std::move(region));
  }
  async::Task<Result<models::TMDBResponse>> GetRecommendations(int64_t id, int64_t page, std::string language) {
    return tmdb->GetMovieRecommendations(id, page, std::move(language));
  }
  async::Task<Result<models::TMDBResponse>> GetSimilar(int64_t id, int64_t page, std::string language) {
    return tmdb->GetSimilarMovies(id, page, std::move(language));
  }
  async::Task<Result<models::ExternalIDs>> GetExternalIDs(int64_t id) { return tmdb->GetMovieExternalIDs(id); }

 private:
  // Borrowed: destroying the service leaves the client alone, and whoever made it must keep it
  // alive longer.
  TMDBService* tmdb;
};

inline std::unique_ptr<MovieService> NewMovieService(TMDBService* tmdb) { return std::make_unique<MovieService>(tmdb); }

}  // namespace fv::services
