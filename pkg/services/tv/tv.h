#pragma once

// TVService: the series operations of the catalogue, each a forward to the TMDB client with
// the same arguments and result.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/models/movie.h"
#include "pkg/result/result.h"
#include "pkg/services/tmdb/tmdb.h"

namespace fv::services {

class TVService {
 public:
  explicit TVService(TMDBService* tmdb) : tmdb(tmdb) {}

  // Search passes year as the first air date year.
  Result<models::TMDBTVResponse> Search(const std::string& query, int64_t page, const std::string& language,
                                        int64_t year) {
    return tmdb->SearchTVShows(query, page, language, year);
  }
  Result<models::TVShow> GetByID(int64_t id, const std::string& language) { return tmdb->GetTVShow(id, language); }
  Result<models::TMDBTVResponse> GetPopular(int64_t page, const std::string& language) {
    return tmdb->GetPopularTVShows(page, language);
  }
  Result<models::TMDBTVResponse> GetTopRated(int64_t page, const std::string& language) {
    return tmdb->GetTopRatedTVShows(page, language);
  }
  Result<models::TMDBTVResponse> GetOnTheAir(int64_t page, const std::string& language) {
    return tmdb->GetOnTheAirTVShows(page, language);
  }
  Result<models::TMDBTVResponse> GetAiringToday(int64_t page, const std::string& language) {
    return tmdb->GetAiringTodayTVShows(page, language);
  }
  Result<models::TMDBTVResponse> GetRecommendations(int64_t id, int64_t page, const std::string& language) {
    return tmdb->GetTVRecommendations(id, page, language);
  }
  Result<models::TMDBTVResponse> GetSimilar(int64_t id, int64_t page, const std::string& language) {
    return tmdb->GetSimilarTVShows(id, page, language);
  }
  Result<models::ExternalIDs> GetExternalIDs(int64_t id) { return tmdb->GetTVExternalIDs(id); }

 private:
  TMDBService* tmdb;
};

inline std::unique_ptr<TVService> NewTVService(TMDBService* tmdb) { return std::make_unique<TVService>(tmdb); }

}  // namespace fv::services
