#include "pkg/handlers/tv/tv.h"

#include <string>

#include "pkg/handlers/request/lang_helper.h"
#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

namespace {

constexpr std::string_view kInvalidID = "Invalid TV show ID";

// A series list: page and language in, one page of series out.
using TVList = Result<models::TMDBTVResponse> (services::TVService::*)(int64_t, const std::string&);

void answerList(http::ResponseWriter& w, http::Request& r, services::TVService& tv, TVList list) {
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, (tv.*list)(page, GetLanguage(r)));
}

}  // namespace

void TVHandler::Search(http::ResponseWriter& w, http::Request& r) {
  auto query = readSearchQuery(w, r);
  if (!query) return;
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  int64_t year = getIntQuery(r, "first_air_date_year", 0);
  WriteResult(w, tvService->Search(*query, page, language, year));
}

void TVHandler::Popular(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *tvService, &services::TVService::GetPopular);
}

void TVHandler::TopRated(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *tvService, &services::TVService::GetTopRated);
}

void TVHandler::OnTheAir(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *tvService, &services::TVService::GetOnTheAir);
}

void TVHandler::AiringToday(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *tvService, &services::TVService::GetAiringToday);
}

void TVHandler::GetByID(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  WriteResult(w, tvService->GetByID(*id, GetLanguage(r)));
}

void TVHandler::GetRecommendations(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, tvService->GetRecommendations(*id, page, GetLanguage(r)));
}

void TVHandler::GetSimilar(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, tvService->GetSimilar(*id, page, GetLanguage(r)));
}

void TVHandler::GetExternalIDs(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  WriteResult(w, tvService->GetExternalIDs(*id));
}

}  // namespace fv::handlers
