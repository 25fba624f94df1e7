#include "pkg/handlers/tv/tv.h"

#include <string>

#include "pkg/handlers/lang_helper/lang_helper.h"
#include "pkg/handlers/movie/movie.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

namespace {

constexpr std::string_view kInvalidID = "Invalid TV show ID";

template <class T>
void answer(http::ResponseWriter& w, const Result<T>& res) {
  if (!res) {
    http::Error(w, res.error().message(), 500);
    return;
  }
  WriteData(w, res.value());
}

}  // namespace

void TVHandler::Search(http::ResponseWriter& w, http::Request& r) {
  std::string query = r.Query("query");
  if (query.empty()) {
    http::Error(w, "Query parameter is required", 400);
    return;
  }
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  int64_t year = getIntQuery(r, "first_air_date_year", 0);
  answer(w, tvService->Search(query, page, language, year));
}

void TVHandler::Popular(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, tvService->GetPopular(page, GetLanguage(r)));
}

void TVHandler::TopRated(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, tvService->GetTopRated(page, GetLanguage(r)));
}

void TVHandler::OnTheAir(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, tvService->GetOnTheAir(page, GetLanguage(r)));
}

void TVHandler::AiringToday(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, tvService->GetAiringToday(page, GetLanguage(r)));
}

void TVHandler::GetByID(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  answer(w, tvService->GetByID(id, GetLanguage(r)));
}

void TVHandler::GetRecommendations(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, tvService->GetRecommendations(id, page, GetLanguage(r)));
}

void TVHandler::GetSimilar(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, tvService->GetSimilar(id, page, GetLanguage(r)));
}

void TVHandler::GetExternalIDs(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  answer(w, tvService->GetExternalIDs(id));
}

}  // namespace fv::handlers
