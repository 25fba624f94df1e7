#pragma once

#include <memory>

#include "pkg/http/http.h"
#include "pkg/services/tv/tv.h"

namespace fv::handlers {

// TVHandler answers the series routes from the series service. Every operation reads its
// parameters, makes one service call and answers {"success":true,"data":...}; an id that
// is not a number answers 400 "Invalid TV show ID", a search without text 400 "Query
// parameter is required", and a failed call 500 with the error's text.
class TVHandler {
 public:
  explicit TVHandler(services::TVService* tvService) : tvService(tvService) {}

  async::Task<void> Search(http::ResponseWriter& w, http::Request& r);
  async::Task<void> Popular(http::ResponseWriter& w, http::Request& r);
  async::Task<void> TopRated(http::ResponseWriter& w, http::Request& r);
  async::Task<void> OnTheAir(http::ResponseWriter& w, http::Request& r);
  async::Task<void> AiringToday(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetByID(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetRecommendations(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetSimilar(http::ResponseWriter& w, http::Request& r);
  async::Task<void> GetExternalIDs(http::ResponseWriter& w, http::Request& r);

 private:
  services::TVService* tvService;
};

inline std::unique_ptr<TVHandler> NewTVHandler(services::TVService* tvService) {
  return std::make_unique<TVHandler>(tvService);
}

}  // namespace fv::handlers
