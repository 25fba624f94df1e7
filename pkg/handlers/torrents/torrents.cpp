/*
 * Turns query parameters into torrent service calls and shapes what comes back into JSON. Each
 * operation checks its required input first, awaits one service call and hands the outcome to
 * AnswerError before it touches the value, so an early co_return always follows a reply already
 * written. The searches by title share readTitleQuery and titleSearchData; films and anime run
 * wholly through searchByTitle, while series adds a season. The IMDb search groups its results
 * here, after the call, and the free-text search filters them here.
 */
#include "pkg/handlers/torrents/torrents.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"
#include "pkg/json/json.h"
#include "pkg/models/torrent.h"

namespace fv::handlers {

using models::TorrentResult;
using services::TorrentGroups;
using services::TorrentService;

namespace {

// parseInt reads a decimal integer with an optional sign that fits 64 bits, and nothing else.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (!parseID(s, v)) return std::nullopt;
  return v;
}

// parseBool knows exactly the twelve texts of true and false; anything else is not given.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// splitComma splits at every ","; pieces are not trimmed and empty ones stay.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // The rest is pushed even when nothing follows the last comma: "a,,b" gives "a", "" and "b",
    // and "a," gives "a" and "". An empty text gives one empty piece, not an empty list.
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// An empty value counts as not given, so "?type=" takes the fallback too.
std::string queryOr(const http::Request& r, std::string_view key, const std::string& fallback) {
  std::string v = r.Query(key);
  return v.empty() ? fallback : v;
}

// listValue writes a result list: one that was never filled as null.
json::Value listValue(const json::List<TorrentResult>& list) { return json::Value::From(list); }

// Nothing here answers an error: an hdr, hevc or season text that does not parse leaves its option
// without a value, and the search goes on.
models::TorrentSearchOptions readOptions(const http::Request& r) {
  models::TorrentSearchOptions o;
  o.ContentType = queryOr(r, "type", "movie");
  // The check keeps an empty parameter from becoming a list with one empty quality, which is what
  // splitComma would make of it.
  if (auto q = r.Query("quality"); !q.empty()) o.Quality = splitComma(q);
  o.MinQuality = r.Query("minQuality");
  o.MaxQuality = r.Query("maxQuality");
  if (auto q = r.Query("excludeQualities"); !q.empty()) o.ExcludeQualities = splitComma(q);
  if (auto v = r.Query("hdr"); !v.empty()) o.HDR = parseBool(v);
  if (auto v = r.Query("hevc"); !v.empty()) o.HEVC = parseBool(v);
  o.SortBy = queryOr(r, "sortBy", "seeders");
  o.SortOrder = queryOr(r, "sortOrder", "desc");
  // The grouping flags take the exact text "true" alone; "1" or "True", which parseBool accepts
  // for hdr and hevc, leave them off.
  o.GroupByQuality = r.Query("groupByQuality") == "true";
  o.GroupBySeason = r.Query("groupBySeason") == "true";
  if (auto v = r.Query("season"); !v.empty()) o.Season = parseInt(v);
  return o;
}

// titleQuery is what the searches by title and the season list read.
struct titleQuery {
  std::string title;
  std::string originalTitle;
  std::string year;
};

// readTitleQuery reads title, originalTitle and year; without either title it answers the
// plain-text 400 itself and gives nullopt.
std::optional<titleQuery> readTitleQuery(http::ResponseWriter& w, const http::Request& r) {
  titleQuery q{r.Query("title"), r.Query("originalTitle"), r.Query("year")};
  if (q.title.empty() && q.originalTitle.empty()) {
    http::Error(w, "Title or original title is required", 400);
    return std::nullopt;
  }
  return q;
}

// titleSearchData is the data object the searches by title share.
json::Object titleSearchData(const titleQuery& q, const std::string& type, const models::TorrentSearchResponse& resp) {
  // total is the service's own count, not the size of Results, so it is there even when results is
  // written as null.
  return json::Object{{"title", q.title},    {"originalTitle", q.originalTitle},  {"year", q.year}, {"type", type},
                      {"total", resp.Total}, {"results", listValue(resp.Results)}};
}

// A search by title: title, original title and year in, torrents out.
using TitleSearch = async::Task<Result<models::TorrentSearchResponse>> (TorrentService::*)(std::string, std::string,
                                                                                           std::string);

// searchByTitle answers a search by title of the films or the anime.
// type is taken by value: the operations hand this Task on as it is, with a literal.
async::Task<void> searchByTitle(http::ResponseWriter& w, const http::Request& r, TorrentService& torrents,
                                TitleSearch search, std::string type) {
  auto q = readTitleQuery(w, r);
  if (!q) co_return;
  // The strings are copied into the call, as q is read again for the answer.
  auto found = co_await (torrents.*search)(q->title, q->originalTitle, q->year);
  if (AnswerError(w, found)) co_return;
  WriteData(w, titleSearchData(*q, type, found.value()));
}

}  // namespace

async::Task<void> TorrentsHandler::SearchTorrents(http::ResponseWriter& w, http::Request& r) {
  const std::string imdbID = r.Var("imdbId");
  if (imdbID.empty()) {
    http::Error(w, "IMDB ID is required", 400);
    co_return;
  }
  // options stays in this coroutine's frame to the end, so the pointer given to the service and
  // the mediaType reference remain valid across the co_await.
  const models::TorrentSearchOptions options = readOptions(r);
  const std::string& mediaType = options.ContentType;

  auto found = co_await torrentService->SearchTorrentsByIMDbID(*tmdbService, imdbID, mediaType, &options);
  if (AnswerError(w, found)) co_return;
  const models::TorrentSearchResponse& resp = found.value();
  // Stands in for a list that was never filled, so that grouping and the check for no results need
  // no case of their own. It must live as long as results, which may refer to it.
  const std::vector<TorrentResult> empty;
  const std::vector<TorrentResult>& results = resp.Results ? *resp.Results : empty;

  json::Object data{{"imdbId", imdbID}, {"type", mediaType}, {"total", resp.Total}};
  // Echoed only when it parsed: "season=2" adds 2, "season=two" adds no key.
  if (options.Season) data["season"] = *options.Season;
  // Both flags together must be tested first, or one of the single groupings below would take the
  // case. The result is nested: season outside, quality inside.
  if (options.GroupByQuality && options.GroupBySeason) {
    std::map<std::string, TorrentGroups> groups;
    for (const auto& [season, list] : TorrentService::GroupBySeason(results)) {
      groups[season] = TorrentService::GroupByQuality(list);
    }
    data["grouped"] = true;
    data["groups"] = json::Value::From(groups);
  } else if (options.GroupByQuality) {
    data["grouped"] = true;
    data["groups"] = json::Value::From(TorrentService::GroupByQuality(results));
  } else if (options.GroupBySeason) {
    data["grouped"] = true;
    data["groups"] = json::Value::From(TorrentService::GroupBySeason(results));
  } else {
    data["grouped"] = false;
    // Takes resp.Results rather than results, so that a list never filled is written as null and
    // not as an empty one.
    data["results"] = listValue(resp.Results);
  }

  // Checked after the grouping, so the 404 body also carries the fields set above, with groups or
  // results beside the error.
  if (results.empty()) {
    // Nothing found: the data object itself, not the envelope.
    data["error"] = "No torrents found for this IMDB ID";
    WriteJSON(w, data, 404);
    co_return;
  }
  WriteData(w, data);
}

// Not a coroutine itself: it returns the Task of searchByTitle, which keeps references to w, r and
// the service. Those must outlive the Task, and a local of this function must not be passed by
// reference.
async::Task<void> TorrentsHandler::SearchMovies(http::ResponseWriter& w, http::Request& r) {
  return searchByTitle(w, r, *torrentService, &TorrentService::SearchMovies, "movie");
}

// Cannot go through searchByTitle, as the service call takes the season as a fourth argument,
// which TitleSearch does not have.
async::Task<void> TorrentsHandler::SearchSeries(http::ResponseWriter& w, http::Request& r) {
  auto q = readTitleQuery(w, r);
  if (!q) co_return;
  std::optional<int64_t> season;
  // A season that does not parse is dropped: the search runs without one and the answer has no
  // season key.
  if (auto v = r.Query("season"); !v.empty()) season = parseInt(v);

  auto found = co_await torrentService->SearchSeries(q->title, q->originalTitle, q->year, season);
  if (AnswerError(w, found)) co_return;
  json::Object data = titleSearchData(*q, "series", found.value());
  if (season) data["season"] = *season;
  WriteData(w, data);
}

async::Task<void> TorrentsHandler::SearchAnime(http::ResponseWriter& w, http::Request& r) {
  return searchByTitle(w, r, *torrentService, &TorrentService::SearchAnime, "anime");
}

async::Task<void> TorrentsHandler::GetAvailableSeasons(http::ResponseWriter& w, http::Request& r) {
  auto q = readTitleQuery(w, r);
  if (!q) co_return;
  auto found = co_await torrentService->GetAvailableSeasons(q->title, q->originalTitle, q->year);
  if (AnswerError(w, found)) co_return;
  const std::vector<int64_t>& seasons = found.value();
  // No seasons are answered as null with total 0, still in the success envelope.
  json::Value list = seasons.empty() ? json::Value(nullptr) : json::Value::From(seasons);
  WriteData(w, json::Object{{"title", q->title},
                            {"originalTitle", q->originalTitle},
                            {"year", q->year},
                            {"seasons", list},
                            {"total", static_cast<int64_t>(seasons.size())}});
}

async::Task<void> TorrentsHandler::SearchByQuery(http::ResponseWriter& w, http::Request& r) {
  const std::string query = r.Query("query");
  if (query.empty()) {
    http::Error(w, "Query is required", 400);
    co_return;
  }
  const std::string type = queryOr(r, "type", "movie");
  const std::string year = r.Query("year");

  // This route's own category mapping: "serial" sends no pair, unlike the IMDb search.
  services::TorrentParams params{{"query", query}};
  // An empty year is left out of the service call but still echoed as "" in the answer.
  if (!year.empty()) params["year"] = year;
  // For example, type "tv" with year "2020" sends query, year, is_serial "2" and category "5000".
  // Any other type sends neither of the pair, yet still reaches the filter below as given.
  if (type == "anime") {
    params["is_serial"] = "5";
    params["category"] = "5070";
  } else if (type == "movie") {
    params["is_serial"] = "1";
    params["category"] = "2000";
  } else if (type == "series" || type == "tv") {
    params["is_serial"] = "2";
    params["category"] = "5000";
  }

  auto found = co_await torrentService->SearchTorrents(params);
  if (AnswerError(w, found)) co_return;
  const auto& resp = found.value();
  std::vector<TorrentResult> kept =
      TorrentService::FilterByContentType(resp.Results.value_or(std::vector<TorrentResult>{}), type);
  // Counts what the filter kept: 10 found and 4 kept give total 4. It must be read before kept is
  // moved from.
  const auto total = static_cast<int64_t>(kept.size());
  json::List<TorrentResult> results;
  // Left unfilled when nothing was kept, so results goes out as null with status 200, unlike the
  // 404 of the IMDb search.
  if (!kept.empty()) results = std::move(kept);
  WriteData(w,
            json::Object{
                {"query", query}, {"type", type}, {"year", year}, {"total", total}, {"results", listValue(results)}});
}

}  // namespace fv::handlers
