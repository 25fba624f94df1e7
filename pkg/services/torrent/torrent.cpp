/*
 * Searches a RedAPI torrent index over HTTP and turns its JSON answers into the server's torrent
 * records. SearchTorrents is the one place that calls the index; the title, series and IMDb
 * searches build a parameter map, await it, then filter the list and recount Total. The IMDb
 * search first resolves the identifier to a title through Alloha, then TMDB. A season search with
 * few hits is followed by a second request without the season, merged in by mergeSeasonFallback.
 * Failures travel back as Result values.
 */
#include "pkg/services/torrent/torrent.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <utility>

#include "pkg/json/json.h"
#include "pkg/services/torrent/internal.h"
#include "pkg/url/url.h"

namespace fv::services {

using models::TorrentResult;
using models::TorrentSearchResponse;
using torrent_internal::filterBySeason;
using torrent_internal::parseRedAPIResults;
using torrent_internal::sortTorrents;
using torrent_internal::titleNumbers;

namespace {

// An operation makes its requests in turn, up to four in SearchTorrentsByIMDbID (Alloha, TMDB,
// index, fallback), so it can last longer than one timeout.
constexpr std::chrono::seconds kClientTimeout{8};
// Compared with <, so 4 hits start the season fallback and 5 do not.
constexpr size_t kFewResults = 5;

// The Alloha title call's answer (only what the lookup reads).
struct AllohaTitle {
  std::string Name;
  std::string OriginalName;
  // 0 stands for an unknown year: getMovieInfoByIMDB turns it into "", which SearchTorrents leaves
  // out of the request.
  int64_t Year = 0;
  int64_t Category = 0;

  static constexpr std::string_view kName = "AllohaData";
  static constexpr auto Fields() {
    return std::tuple{json::F("name", &AllohaTitle::Name), json::F("original_name", &AllohaTitle::OriginalName),
                      json::F("year", &AllohaTitle::Year), json::F("category", &AllohaTitle::Category)};
  }
};

struct AllohaResponse {
  std::string Status;
  AllohaTitle Data;

  static constexpr std::string_view kName = "AllohaResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("status", &AllohaResponse::Status), json::F("data", &AllohaResponse::Data)};
  }
};

// TMDB's find answer (only the keys the lookup reads).
struct FindMovie {
  std::string Title;
  std::string OriginalTitle;
  std::string ReleaseDate;

  static constexpr std::string_view kName = "FindMovie";
  static constexpr auto Fields() {
    return std::tuple{json::F("title", &FindMovie::Title), json::F("original_title", &FindMovie::OriginalTitle),
                      json::F("release_date", &FindMovie::ReleaseDate)};
  }
};

// TMDB names a series' fields differently from a film's ("name" and "first_air_date" against
// "title" and "release_date"), hence a type apart from FindMovie.
struct FindTV {
  std::string Name;
  std::string OriginalName;
  std::string FirstAirDate;

  static constexpr std::string_view kName = "FindTV";
  static constexpr auto Fields() {
    return std::tuple{json::F("name", &FindTV::Name), json::F("original_name", &FindTV::OriginalName),
                      json::F("first_air_date", &FindTV::FirstAirDate)};
  }
};

struct FindResponse {
  std::vector<FindMovie> MovieResults;
  std::vector<FindTV> TVResults;

  static constexpr std::string_view kName = "FindResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("movie_results", &FindResponse::MovieResults),
                      json::F("tv_results", &FindResponse::TVResults)};
  }
};

// wholeNumber writes a number as a whole decimal without fraction or exponent, rounding
// halves to even (1048576 gives "1048576", 2.5 gives "2").
std::string wholeNumber(double v) {
  // The first call writes nothing and returns the length without the terminator, so the string
  // gets the exact size however large the number is. The second is told size() + 1 because
  // snprintf also writes a terminating zero, which lands on the one std::string already keeps at
  // its end.
  int n = std::snprintf(nullptr, 0, "%.0f", v);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.0f", v);
  return out;
}

// A size may arrive as a number or as text. Another kind, such as null, gives "", which
// compareSizes counts as 0.
std::string sizeText(const json::Value& v) {
  if (v.IsNumber()) return wholeNumber(v.AsDouble());
  if (v.IsString()) return v.AsString();
  return "";
}

// Text is kept as it came, so "1080p" does not gain a second "p". An empty result makes
// parseRedAPIResults read the title instead.
std::string qualityText(const json::Value& v) {
  if (v.IsNumber()) return wholeNumber(v.AsDouble()) + "p";
  if (v.IsString()) return v.AsString();
  return "";
}

// yearOf gives the first four characters of a date, "" for a shorter one.
std::string yearOf(const std::string& date) { return date.size() >= 4 ? date.substr(0, 4) : ""; }

// This also decides whether SearchTorrentsByIMDbID may run the season fallback; "anime" is not
// among the values, so an anime search goes without it.
bool isSeriesType(const std::string& mediaType) {
  return mediaType == "serial" || mediaType == "series" || mediaType == "tv";
}

// addCategory puts the is_serial/category pair of a content type into params.
void addCategory(TorrentParams& params, const std::string& contentType) {
  // A content type outside these branches adds neither key, and the request goes out without them.
  if (contentType == "movie") {
    params["is_serial"] = "1";
    params["category"] = "2000";
  } else if (isSeriesType(contentType)) {
    params["is_serial"] = "2";
    params["category"] = "5000";
  } else if (contentType == "anime") {
    params["is_serial"] = "5";
    params["category"] = "5070";
  }
}

// dedupByMagnet keeps the first of the torrents that share a magnet link (empty links
// count as one value).
std::vector<TorrentResult> dedupByMagnet(std::vector<TorrentResult> list) {
  std::vector<TorrentResult> kept;
  kept.reserve(list.size());
  std::unordered_set<std::string> seen;
  for (auto& t : list) {
    // The link is copied into seen before the torrent is moved. The bool is true on first sight:
    // links A, B, A keep the first two torrents. Order is kept, so in a merge the hits placed
    // first win over later repeats.
    if (seen.insert(t.MagnetLink).second) kept.push_back(std::move(t));
  }
  return kept;
}

// asList turns a filtered list into a response list: one that ended empty was never filled.
json::List<TorrentResult> asList(std::vector<TorrentResult> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// kDecodeOnLoopBytes is the largest index answer decoded on the event loop: one of 64 KiB
// (some 120 torrents) decodes and maps in about 0.4 ms; the time grows with the size, to
// 2 ms at 300 KiB and 30 to 40 ms for the 5 MiB of a broad search.
constexpr size_t kDecodeOnLoopBytes = 64 << 10;

// decodeIndexAnswer reads an index answer of any status: an error answer in JSON reads as
// usual, anything else fails to parse.
Result<TorrentSearchResponse> decodeIndexAnswer(const std::string& body, std::string query) {
  models::RedAPIResponse answer;
  auto st = json::Unmarshal(body, answer);
  if (!st) return Error::Wrap("failed to parse response: ", st.error());

  TorrentSearchResponse out;
  out.Query = std::move(query);
  out.Results = asList(parseRedAPIResults(answer.Results));
  out.Total = out.Results ? static_cast<int64_t>(out.Results->size()) : 0;
  return out;
}

}  // namespace

// Inside the parentheses each name is the parameter, not the member of the same name, so the move
// empties the argument. The text fields are const and can get their values nowhere but here.
TorrentService::TorrentService(std::string baseURL, std::string apiKey, std::string allohaToken,
                               std::string allohaBaseURL, std::string tmdbBaseURL)
    : client(kClientTimeout),
      baseURL(std::move(baseURL)),
      apiKey(std::move(apiKey)),
      allohaToken(std::move(allohaToken)),
      allohaBaseURL(std::move(allohaBaseURL)),
      tmdbBaseURL(std::move(tmdbBaseURL)) {}

std::unique_ptr<TorrentService> NewTorrentServiceWithConfig(const std::string& baseURL, const std::string& apiKey,
                                                            const std::string& allohaToken,
                                                            const std::string& allohaBaseURL,
                                                            const std::string& tmdbBaseURL) {
  return std::make_unique<TorrentService>(baseURL, apiKey, allohaToken, allohaBaseURL, tmdbBaseURL);
}

// The query sent is a separate map, so params stays intact and can still supply the answer's Query
// after the await.
async::Task<Result<TorrentSearchResponse>> TorrentService::SearchTorrents(TorrentParams params) {
  std::map<std::string, std::string> query;
  for (const auto& [key, value] : params) {
    if (value.empty()) continue;
    query[key == "category" ? "category[]" : key] = value;
  }
  // Set after the loop, so the configured key replaces an "apikey" that params may hold.
  if (!apiKey.empty()) query["apikey"] = apiKey;

  const std::string endpoint = baseURL + "/api/v2.0/indexers/all/results";
  httpclient::Request req;
  req.method = "GET";
  req.url = endpoint + "?" + url::EncodeQuery(query);
  // The query carries the API key: errors name the address without it.
  req.displayURL = endpoint;

  auto resp = co_await client.Do(std::move(req));
  if (!resp) {
    if (resp.error().Is(httpclient::kBodyRead)) co_return Error::Wrap("failed to read response: ", resp.error());
    co_return Error::Wrap("failed to search torrents: ", resp.error());
  }

  // Title searches send "title" and no "query", so their answers carry an empty Query.
  auto q = params.find("query");
  std::string searched = q == params.end() ? "" : q->second;
  // A broad search answers megabytes, which take milliseconds to decode: such an answer is
  // decoded on the blocking pool so that the loop goes on serving meanwhile.
  const std::string& body = resp->body;
  // A body of exactly 65536 bytes is still decoded here; one byte more goes to the pool.
  if (body.size() <= kDecodeOnLoopBytes) co_return decodeIndexAnswer(body, std::move(searched));
  // The lambda borrows body and searched by reference. Both live in this coroutine's frame, body
  // inside resp, and the frame stays suspended until the decoded answer comes back.
  co_return co_await async::OffLoop([&] { return decodeIndexAnswer(body, std::move(searched)); });
}

std::vector<TorrentResult> torrent_internal::parseRedAPIResults(const std::vector<models::RedAPITorrent>& torrents) {
  std::vector<TorrentResult> out;
  out.reserve(torrents.size());
  for (const auto& t : torrents) {
    TorrentResult r;
    r.Title = t.Title;
    r.Tracker = t.Tracker;
    r.Size = sizeText(t.Size);
    r.Seeders = t.Seeders;
    r.Peers = t.Peers;
    if (t.Info) {
      r.Quality = qualityText(t.Info->Quality);
      r.Voice = t.Info->Voices;
      r.Types = t.Info->Types;
      r.Seasons = t.Info->Seasons;
    }
    // Runs after the Info block so that a quality given by the index wins. It covers a missing
    // Info as well as an Info whose quality came out empty.
    if (r.Quality.empty()) r.Quality = TorrentService::ExtractQuality(t.Title);
    r.Category = t.CategoryDesc;
    r.MagnetLink = t.MagnetUri;
    r.Details = t.Details;
    r.PublishDate = t.PublishDate;
    r.Source = "RedAPI";
    out.push_back(std::move(r));
  }
  return out;
}

// results is borrowed across an await, so the caller must keep the list alive until the task ends.
// The grown list is deduplicated as a whole, first hits included: 3 hits plus 4 extra ones, 2 of
// them with links already present, leave 5 when the other links differ.
async::Task<bool> TorrentService::mergeSeasonFallback(std::vector<TorrentResult>& results, TorrentParams params,
                                                      int64_t season) {
  auto more = co_await SearchTorrents(std::move(params));
  // Leaving before results is touched lets the callers carry on with their first hits when the
  // fallback fails.
  if (!more) co_return false;
  std::vector<TorrentResult> extra;
  // The fallback request names no season, so its answer can cover other seasons; those are dropped
  // here.
  if (more->Results) extra = filterBySeason(*more->Results, season);
  for (auto& t : extra) results.push_back(std::move(t));
  results = dedupByMagnet(std::move(results));
  co_return true;
}

// options is read again after several awaits and tmdb is used inside the lookup, so the caller
// must keep both alive until the task finishes. A failed lookup or first search ends the task; a
// failed fallback does not.
async::Task<Result<TorrentSearchResponse>> TorrentService::SearchTorrentsByIMDbID(
    const TMDBService& tmdb, std::string imdbID, std::string mediaType, const models::TorrentSearchOptions* options) {
  auto title = co_await getTitleFromTMDB(tmdb, imdbID, mediaType);
  if (!title) co_return Error::Wrap("failed to get title from TMDB: ", title.error());

  TorrentParams params{
      {"imdb", imdbID}, {"query", title->Title}, {"title_original", title->OriginalTitle}, {"year", title->Year}};
  addCategory(params, mediaType);
  // Copied before the season goes in, so that the fallback does not repeat the narrow search.
  TorrentParams fallback = params;
  fallback["is_serial"] = "2";
  fallback["category"] = "5000";
  // A season of 0 stays out of the request, though it still lets the fallback run below, where
  // filterBySeason keeps all hits for it.
  if (options != nullptr && options->Season && *options->Season > 0) {
    params["season"] = std::to_string(*options->Season);
  }

  auto found = co_await SearchTorrents(params);
  if (!found) co_return found.error();
  TorrentSearchResponse resp = std::move(found).value();

  if (options != nullptr) {
    // The list is moved out, so resp.Results must be set again before it is read. The sort comes
    // last and thus orders only what the filters kept. Without options the block is skipped and
    // the index's order stands.
    std::vector<TorrentResult> list = resp.Results ? std::move(*resp.Results) : std::vector<TorrentResult>{};
    list = FilterByContentType(list, options->ContentType);
    list = FilterTorrents(list, options);
    sortTorrents(list, options->SortBy, options->SortOrder);
    resp.Results = asList(std::move(list));
  }

  // Counted after the options are applied: 20 hits that the filters cut to 3 also start the
  // fallback. It needs a season, so null options rule it out.
  const size_t count = resp.Results ? resp.Results->size() : 0;
  if (count < kFewResults && isSeriesType(mediaType) && options != nullptr && options->Season) {
    std::vector<TorrentResult> list = resp.Results ? std::move(*resp.Results) : std::vector<TorrentResult>{};
    const bool merged = co_await mergeSeasonFallback(list, fallback, *options->Season);
    // A merged list is a filled one, even when it ended empty.
    resp.Results = merged ? json::List<TorrentResult>(std::move(list)) : asList(std::move(list));
  }

  // SearchTorrents counted the unfiltered answer, so Total is taken anew after filtering and
  // merging.
  resp.Total = resp.Results ? static_cast<int64_t>(resp.Results->size()) : 0;
  resp.Query = title->Title;
  co_return resp;
}

// The content type is used twice, to narrow the request and then to filter the answer. Total
// follows the filter: 30 hits of which 12 pass give 12.
async::Task<Result<TorrentSearchResponse>> TorrentService::searchByTitle(std::string title, std::string originalTitle,
                                                                         std::string year, std::string contentType) {
  TorrentParams params{{"title", title}, {"title_original", originalTitle}, {"year", year}};
  addCategory(params, contentType);
  auto found = co_await SearchTorrents(std::move(params));
  if (!found) co_return found.error();
  TorrentSearchResponse resp = std::move(found).value();
  resp.Results = asList(FilterByContentType(resp.Results.value_or(std::vector<TorrentResult>{}), contentType));
  resp.Total = resp.Results ? static_cast<int64_t>(resp.Results->size()) : 0;
  co_return resp;
}

// Not a coroutine itself: it hands back the task of searchByTitle, which takes its texts by value,
// so they outlive this call.
async::Task<Result<TorrentSearchResponse>> TorrentService::SearchMovies(std::string title, std::string originalTitle,
                                                                        std::string year) {
  return searchByTitle(std::move(title), std::move(originalTitle), std::move(year), "movie");
}

async::Task<Result<TorrentSearchResponse>> TorrentService::SearchAnime(std::string title, std::string originalTitle,
                                                                       std::string year) {
  return searchByTitle(std::move(title), std::move(originalTitle), std::move(year), "anime");
}

// Unlike the IMDb search, this one merges first and filters by content type last, so fallback hits
// pass the same filter. The threshold looks at unfiltered hits: five of them start no fallback,
// even if the filter then removes some.
async::Task<Result<TorrentSearchResponse>> TorrentService::SearchSeries(std::string title, std::string originalTitle,
                                                                        std::string year,
                                                                        std::optional<int64_t> season) {
  TorrentParams params{{"title", title}, {"title_original", originalTitle}, {"year", year}};
  addCategory(params, "series");
  TorrentParams fallback = params;
  if (season) params["season"] = std::to_string(*season);

  auto found = co_await SearchTorrents(std::move(params));
  if (!found) co_return found.error();
  TorrentSearchResponse resp = std::move(found).value();
  std::vector<TorrentResult> list = resp.Results ? std::move(*resp.Results) : std::vector<TorrentResult>{};
  // The returned bool makes no difference here: a failed fallback leaves the list as it was, and
  // asList below turns an empty list into an unset one either way.
  if (season && list.size() < kFewResults) (void)co_await mergeSeasonFallback(list, std::move(fallback), *season);
  resp.Results = asList(FilterByContentType(list, "serial"));
  resp.Total = resp.Results ? static_cast<int64_t>(resp.Results->size()) : 0;
  co_return resp;
}

// Passing no season keeps the search broad and rules out the fallback. The set sorts and drops
// repeats: season lists holding 2 and 1 and a title giving 0, 2 and 3 yield 1, 2, 3. No hits give
// an empty vector, not an error.
async::Task<Result<std::vector<int64_t>>> TorrentService::GetAvailableSeasons(std::string title,
                                                                              std::string originalTitle,
                                                                              std::string year) {
  auto found = co_await SearchSeries(std::move(title), std::move(originalTitle), std::move(year), std::nullopt);
  if (!found) co_return found.error();
  std::set<int64_t> seasons;
  if (found->Results) {
    for (const auto& t : *found->Results) {
      seasons.insert(t.Seasons.begin(), t.Seasons.end());
      for (int64_t n : titleNumbers(t.Title)) {
        if (n > 0) seasons.insert(n);
      }
    }
  }
  co_return std::vector<int64_t>(seasons.begin(), seasons.end());
}

// The request carries no media type, so series are looked up here too. An answer that parses but
// whose Status is not "success" counts as not found.
async::Task<Result<TitleInfo>> TorrentService::getMovieInfoByIMDB(std::string imdbID) {
  // Escaped so that a character such as & stays part of the value; both addresses below use the
  // same text.
  const std::string id = url::QueryEscape(imdbID);
  httpclient::Request req;
  req.method = "GET";
  req.url = allohaBaseURL + "/?token=" + allohaToken + "&imdb=" + id;
  req.displayURL = allohaBaseURL + "/?token=&imdb=" + id;  // never the token

  auto resp = co_await client.Do(std::move(req));
  if (!resp) co_return resp.error();
  AllohaResponse answer;
  auto st = json::Unmarshal(resp->body, answer);
  if (!st) co_return st.error();
  if (answer.Status != "success") co_return Error("no results found for IMDB ID: " + imdbID);
  co_return TitleInfo{answer.Data.Name, answer.Data.OriginalName,
                      answer.Data.Year > 0 ? std::to_string(answer.Data.Year) : ""};
}

async::Task<Result<TitleInfo>> TorrentService::getTitleFromTMDB(const TMDBService& tmdb, std::string imdbID,
                                                                std::string mediaType) {
  // Alloha first; whatever goes wrong there, TMDB is asked next.
  auto alloha = co_await getMovieInfoByIMDB(imdbID);
  // An Alloha error is dropped here, so the error a caller sees comes from the TMDB step.
  if (alloha) co_return alloha;

  httpclient::Request req;
  req.method = "GET";
  req.url = tmdbBaseURL + "/find/" + url::PathEscape(imdbID) + "?external_source=imdb_id&language=ru-RU";
  req.headers = {{"Authorization", "Bearer " + tmdb.accessToken}, {"Accept", "application/json"}};
  req.displayURL = req.url;  // the token travels only in the header

  auto resp = co_await client.Do(std::move(req));
  if (!resp) co_return resp.error();
  FindResponse found;
  auto st = json::Unmarshal(resp->body, found);
  if (!st) co_return st.error();

  // mediaType picks the list, with no crossing over: "movie" with hits just in TVResults ends in
  // the error below. The emptiness test must come before front(), which is undefined on an empty
  // vector.
  if (mediaType == "movie" && !found.MovieResults.empty()) {
    const auto& m = found.MovieResults.front();
    co_return TitleInfo{m.Title, m.OriginalTitle, yearOf(m.ReleaseDate)};
  }
  if ((mediaType == "tv" || mediaType == "series") && !found.TVResults.empty()) {
    const auto& t = found.TVResults.front();
    co_return TitleInfo{t.Name, t.OriginalName, yearOf(t.FirstAirDate)};
  }
  co_return Error("no results found for IMDB ID: " + imdbID);
}

}  // namespace fv::services
