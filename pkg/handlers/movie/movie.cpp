#include "pkg/handlers/movie/movie.h"

#include <charconv>
#include <string>

#include "pkg/handlers/lang_helper/lang_helper.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

int64_t getIntQuery(const http::Request& r, std::string_view key, int64_t def) {
  int64_t out = 0;
  return parseID(r.Query(key), out) ? out : def;
}

bool parseID(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars takes no "+"; a lone sign or a sign before a sign must still fail
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

std::optional<int64_t> readID(http::ResponseWriter& w, const http::Request& r, std::string_view invalidText) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, invalidText, 400);
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> readSearchQuery(http::ResponseWriter& w, const http::Request& r) {
  std::string query = r.Query("query");
  if (query.empty()) {
    http::Error(w, "Query parameter is required", 400);
    return std::nullopt;
  }
  return query;
}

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
