#include "pkg/handlers/movie/movie.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/handlers/request/lang_helper.h"
#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

namespace {

constexpr std::string_view kInvalidID = "Invalid movie ID";

// A film list: page, language and region in, one page of films out.
using MovieList = Result<models::TMDBResponse> (services::MovieService::*)(int64_t, const std::string&,
                                                                           const std::string&);

void answerList(http::ResponseWriter& w, http::Request& r, services::MovieService& movies, MovieList list) {
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  WriteResult(w, (movies.*list)(page, language, r.Query("region")));
}

}  // namespace

void MovieHandler::Search(http::ResponseWriter& w, http::Request& r) {
  auto query = readSearchQuery(w, r);
  if (!query) return;
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  std::string region = r.Query("region");
  int64_t year = getIntQuery(r, "year", 0);
  WriteResult(w, movieService->Search(*query, page, language, region, year));
}

void MovieHandler::Popular(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *movieService, &services::MovieService::GetPopular);
}

void MovieHandler::TopRated(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *movieService, &services::MovieService::GetTopRated);
}

void MovieHandler::Upcoming(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *movieService, &services::MovieService::GetUpcoming);
}

void MovieHandler::NowPlaying(http::ResponseWriter& w, http::Request& r) {
  answerList(w, r, *movieService, &services::MovieService::GetNowPlaying);
}

void MovieHandler::GetByID(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  WriteResult(w, movieService->GetByID(*id, GetLanguage(r)));
}

void MovieHandler::GetRecommendations(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, movieService->GetRecommendations(*id, page, GetLanguage(r)));
}

void MovieHandler::GetSimilar(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  int64_t page = getIntQuery(r, "page", 1);
  WriteResult(w, movieService->GetSimilar(*id, page, GetLanguage(r)));
}

void MovieHandler::GetExternalIDs(http::ResponseWriter& w, http::Request& r) {
  auto id = readID(w, r, kInvalidID);
  if (!id) return;
  WriteResult(w, movieService->GetExternalIDs(*id));
}

}  // namespace fv::handlers
