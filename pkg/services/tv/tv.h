#pragma once

// TVService: the series operations of the catalogue, each a forward to the TMDB client with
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

class TVService {
 public:
  explicit TVService(TMDBService* tmdb) : tmdb(tmdb) {}

  // Search passes year as the first air date year.
  async::Task<Result<models::TMDBTVResponse>> Search(std::string query, int64_t page, std::string language,
                                                     int64_t year) {
    return tmdb->SearchTVShows(std::move(query), page, std::move(language), year);
  }
  async::Task<Result<models::TVShow>> GetByID(int64_t id, std::string language) {
    return tmdb->GetTVShow(id, std::move(language));
  }
  async::Task<Result<models::TMDBTVResponse>> GetPopular(int64_t page, std::string language) {
    return tmdb->GetPopularTVShows(page, std::move(language));
  }
  async::Task<Result<models::TMDBTVResponse>> GetTopRated(int64_t page, std::string language) {
    return tmdb->GetTopRatedTVShows(page, std::move(language));
  }
  async::Task<Result<models::TMDBTVResponse>> GetOnTheAir(int64_t page, std::string language) {
    return tmdb->GetOnTheAirTVShows(page, std::move(language));
  }
  async::Task<Result<models::TMDBTVResponse>> GetAiringToday(int64_t page, std::string language) {
    return tmdb->GetAiringTodayTVShows(page, std::move(language));
  }
  async::Task<Result<models::TMDBTVResponse>> GetRecommendations(int64_t id, int64_t page, std::string language) {
    return tmdb->GetTVRecommendations(id, page, std::move(language));
  }
  async::Task<Result<models::TMDBTVResponse>> GetSimilar(int64_t id, int64_t page, std::string language) {
    return tmdb->GetSimilarTVShows(id, page, std::move(language));
  }
  async::Task<Result<models::ExternalIDs>> GetExternalIDs(int64_t id) { return tmdb->GetTVExternalIDs(id); }

 private:
  TMDBService* tmdb;
};

inline std::unique_ptr<TVService> NewTVService(TMDBService* tmdb) { return std::make_unique<TVService>(tmdb); }

}  // namespace fv::services
