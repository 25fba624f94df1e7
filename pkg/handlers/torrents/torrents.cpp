#include "pkg/handlers/torrents/torrents.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;  // negative while reading, so the smallest value fits
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  if (v == kMin) return std::nullopt;
  return -v;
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
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string queryOr(const http::Request& r, std::string_view key, const std::string& fallback) {
  std::string v = r.Query(key);
  return v.empty() ? fallback : v;
}

// listValue writes a result list: one that was never filled as null.
json::Value listValue(const json::List<TorrentResult>& list) { return json::Value::From(list); }

models::TorrentSearchOptions readOptions(const http::Request& r) {
  models::TorrentSearchOptions o;
  o.ContentType = queryOr(r, "type", "movie");
  if (auto q = r.Query("quality"); !q.empty()) o.Quality = splitComma(q);
  o.MinQuality = r.Query("minQuality");
  o.MaxQuality = r.Query("maxQuality");
  if (auto q = r.Query("excludeQualities"); !q.empty()) o.ExcludeQualities = splitComma(q);
  if (auto v = r.Query("hdr"); !v.empty()) o.HDR = parseBool(v);
  if (auto v = r.Query("hevc"); !v.empty()) o.HEVC = parseBool(v);
  o.SortBy = queryOr(r, "sortBy", "seeders");
  o.SortOrder = queryOr(r, "sortOrder", "desc");
  o.GroupByQuality = r.Query("groupByQuality") == "true";
  o.GroupBySeason = r.Query("groupBySeason") == "true";
  if (auto v = r.Query("season"); !v.empty()) o.Season = parseInt(v);
  return o;
}

// titleSearchData is the data object the searches by title share.
json::Object titleSearchData(const std::string& title, const std::string& originalTitle, const std::string& year,
                             const std::string& type, const models::TorrentSearchResponse& resp) {
  return json::Object{{"title", title},      {"originalTitle", originalTitle},    {"year", year}, {"type", type},
                      {"total", resp.Total}, {"results", listValue(resp.Results)}};
}

}  // namespace

void TorrentsHandler::SearchTorrents(http::ResponseWriter& w, http::Request& r) {
  const std::string imdbID = r.Var("imdbId");
  if (imdbID.empty()) {
    http::Error(w, "IMDB ID is required", 400);
    return;
  }
  const models::TorrentSearchOptions options = readOptions(r);
  const std::string& mediaType = options.ContentType;

  auto found = torrentService->SearchTorrentsByIMDbID(*tmdbService, imdbID, mediaType, &options);
  if (!found) {
    http::Error(w, found.error().message(), 500);
    return;
  }
  const models::TorrentSearchResponse& resp = found.value();
  const std::vector<TorrentResult> empty;
  const std::vector<TorrentResult>& results = resp.Results ? *resp.Results : empty;

  json::Object data{{"imdbId", imdbID}, {"type", mediaType}, {"total", resp.Total}};
  if (options.Season) data["season"] = *options.Season;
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
    data["results"] = listValue(resp.Results);
  }

  if (results.empty()) {
    // Nothing found: the data object itself, not the envelope.
    data["error"] = "No torrents found for this IMDB ID";
    WriteJSON(w, data, 404);
    return;
  }
  WriteData(w, data);
}

void TorrentsHandler::SearchMovies(http::ResponseWriter& w, http::Request& r) {
  const std::string title = r.Query("title");
  const std::string originalTitle = r.Query("originalTitle");
  const std::string year = r.Query("year");
  if (title.empty() && originalTitle.empty()) {
    http::Error(w, "Title or original title is required", 400);
    return;
  }
  auto found = torrentService->SearchMovies(title, originalTitle, year);
  if (!found) {
    http::Error(w, found.error().message(), 500);
    return;
  }
  WriteData(w, titleSearchData(title, originalTitle, year, "movie", found.value()));
}

void TorrentsHandler::SearchSeries(http::ResponseWriter& w, http::Request& r) {
  const std::string title = r.Query("title");
  const std::string originalTitle = r.Query("originalTitle");
  const std::string year = r.Query("year");
  if (title.empty() && originalTitle.empty()) {
    http::Error(w, "Title or original title is required", 400);
    return;
  }
  std::optional<int64_t> season;
  if (auto v = r.Query("season"); !v.empty()) season = parseInt(v);

  auto found = torrentService->SearchSeries(title, originalTitle, year, season);
  if (!found) {
    http::Error(w, found.error().message(), 500);
    return;
  }
  json::Object data = titleSearchData(title, originalTitle, year, "series", found.value());
  if (season) data["season"] = *season;
  WriteData(w, data);
}

void TorrentsHandler::SearchAnime(http::ResponseWriter& w, http::Request& r) {
  const std::string title = r.Query("title");
  const std::string originalTitle = r.Query("originalTitle");
  const std::string year = r.Query("year");
  if (title.empty() && originalTitle.empty()) {
    http::Error(w, "Title or original title is required", 400);
    return;
  }
  auto found = torrentService->SearchAnime(title, originalTitle, year);
  if (!found) {
    http::Error(w, found.error().message(), 500);
    return;
  }
  WriteData(w, titleSearchData(title, originalTitle, year, "anime", found.value()));
}

void TorrentsHandler::GetAvailableSeasons(http::ResponseWriter& w, http::Request& r) {
  const std::string title = r.Query("title");
  const std::string originalTitle = r.Query("originalTitle");
  const std::string year = r.Query("year");
  if (title.empty() && originalTitle.empty()) {
    http::Error(w, "Title or original title is required", 400);
    return;
  }
  auto found = torrentService->GetAvailableSeasons(title, originalTitle, year);
  if (!found) {
    http::Error(w, found.error().message(), 500);
    return;
  }
  const std::vector<int64_t>& seasons = found.value();
  json::Value list = seasons.empty() ? json::Value(nullptr) : json::Value::From(seasons);
  WriteData(w, json::Object{{"title", title},
                            {"originalTitle", originalTitle},
                            {"year", year},
                            {"seasons", list},
                            {"total", static_cast<int64_t>(seasons.size())}});
}

void TorrentsHandler::SearchByQuery(http::ResponseWriter& w, http::Request& r) {
  const std::string query = r.Query("query");
  if (query.empty()) {
    http::Error(w, "Query is required", 400);
    return;
  }
  const std::string type = queryOr(r, "type", "movie");
  const std::string year = r.Query("year");

  // This route's own category mapping: "serial" sends no pair, unlike the IMDb search.
  services::TorrentParams params{{"query", query}};
  if (!year.empty()) params["year"] = year;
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

  auto found = torrentService->SearchTorrents(params);
  if (!found) {
    http::Error(w, found.error().message(), 500);
    return;
  }
  const auto& resp = found.value();
  std::vector<TorrentResult> kept =
      TorrentService::FilterByContentType(resp.Results.value_or(std::vector<TorrentResult>{}), type);
  const auto total = static_cast<int64_t>(kept.size());
  json::List<TorrentResult> results;
  if (!kept.empty()) results = std::move(kept);
  WriteData(w,
            json::Object{
                {"query", query}, {"type", type}, {"year", year}, {"total", total}, {"results", listValue(results)}});
}

}  // namespace fv::handlers
