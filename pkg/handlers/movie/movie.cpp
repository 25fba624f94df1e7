#include "pkg/handlers/movie/movie.h"

#include <charconv>
#include <string>

#include "pkg/handlers/lang_helper/lang_helper.h"
#include "pkg/handlers/response/response.h"

namespace fv::handlers {

int64_t getIntQuery(const http::Request& r, std::string_view key, int64_t def) {
  std::string v = r.Query(key);
  if (v.empty()) return def;
  std::string_view s = v;
  // from_chars takes no "+"; a lone sign or a sign before a sign must still fail
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return def;
  }
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return def;
  return out;
}

bool parseID(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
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

namespace {

constexpr std::string_view kInvalidID = "Invalid movie ID";

template <class T>
void answer(http::ResponseWriter& w, const Result<T>& res) {
  if (!res) {
    http::Error(w, res.error().message(), 500);
    return;
  }
  WriteData(w, res.value());
}

}  // namespace

void MovieHandler::Search(http::ResponseWriter& w, http::Request& r) {
  std::string query = r.Query("query");
  if (query.empty()) {
    http::Error(w, "Query parameter is required", 400);
    return;
  }
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  std::string region = r.Query("region");
  int64_t year = getIntQuery(r, "year", 0);
  answer(w, movieService->Search(query, page, language, region, year));
}

void MovieHandler::Popular(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  answer(w, movieService->GetPopular(page, language, r.Query("region")));
}

void MovieHandler::TopRated(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  answer(w, movieService->GetTopRated(page, language, r.Query("region")));
}

void MovieHandler::Upcoming(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  answer(w, movieService->GetUpcoming(page, language, r.Query("region")));
}

void MovieHandler::NowPlaying(http::ResponseWriter& w, http::Request& r) {
  int64_t page = getIntQuery(r, "page", 1);
  std::string language = GetLanguage(r);
  answer(w, movieService->GetNowPlaying(page, language, r.Query("region")));
}

void MovieHandler::GetByID(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  answer(w, movieService->GetByID(id, GetLanguage(r)));
}

void MovieHandler::GetRecommendations(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, movieService->GetRecommendations(id, page, GetLanguage(r)));
}

void MovieHandler::GetSimilar(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  int64_t page = getIntQuery(r, "page", 1);
  answer(w, movieService->GetSimilar(id, page, GetLanguage(r)));
}

void MovieHandler::GetExternalIDs(http::ResponseWriter& w, http::Request& r) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, kInvalidID, 400);
    return;
  }
  answer(w, movieService->GetExternalIDs(id));
}

}  // namespace fv::handlers
