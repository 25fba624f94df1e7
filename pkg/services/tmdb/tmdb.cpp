/*
 * Turns catalogue operations into TMDB addresses and the answers into typed records. An operation
 * builds its query as a map with the small helpers, joins it to baseURL and hands the address to
 * fetch, which holds the record while it is filled. Below fetch, makeRequest adds the token header
 * and picks the thread to decode on, and readAnswer collects the bytes and reports the HTTP
 * status. The status has to be looked at before readAnswer's own result. Most operations pass
 * fetch's Task straight on; SearchMulti and GetAllGenres wait for their records and reshape them.
 */
#include "pkg/services/tmdb/tmdb.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/json/json.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

using Query = std::map<std::string, std::string>;

// The largest answer read: TMDB's biggest pages are some tens of KiB, so this only stops an
// answer that would otherwise grow without end.
constexpr size_t kMaxAnswerBytes = 8 << 20;

// Only an empty language is replaced; any other text goes out unchanged and unchecked.
std::string languageOrDefault(const std::string& language) { return language.empty() ? "ru-RU" : language; }

// pageQuery is the query most operations share: language and page.
Query pageQuery(int64_t page, const std::string& language) {
  // page is sent as given: 0 or a negative number is not corrected here.
  return Query{{"language", languageOrDefault(language)}, {"page", std::to_string(page)}};
}

// An empty region is left out of the map altogether, so the address never carries a bare
// "region=".
Query listQuery(int64_t page, const std::string& language, const std::string& region) {
  Query q = pageQuery(page, language);
  if (!region.empty()) q["region"] = region;
  return q;
}

// Shared by the film, series and mixed searches; the film and series searches add their own year
// key to the returned map.
Query searchQuery(const std::string& query, int64_t page, const std::string& language) {
  Query q = pageQuery(page, language);
  // Stored as typed; escaping is left to url::EncodeQuery, so escaping it here as well would
  // encode it twice.
  q["query"] = query;
  q["include_adult"] = "false";
  return q;
}

// The sort order is fixed here, so both discover operations page through a genre in the same
// order.
Query discoverQuery(int64_t genreID, int64_t page, const std::string& language) {
  Query q = pageQuery(page, language);
  q["with_genres"] = std::to_string(genreID);
  q["sort_by"] = "popularity.desc";
  return q;
}

}  // namespace

// The parameters share the fields' names: inside the parentheses the name means the parameter,
// which is empty or unspecified once moved from. A constructor body added later would see those
// parameters, not the fields, unless it writes this->.
TMDBService::TMDBService(std::string accessToken, std::string baseURL, std::chrono::milliseconds timeout)
    : accessToken(std::move(accessToken)), baseURL(std::move(baseURL)), client(timeout) {}

// Passing no timeout makes the constructor's default, kTMDBTimeout, apply.
std::unique_ptr<TMDBService> NewTMDBService(const std::string& accessToken, const std::string& baseURL) {
  return std::make_unique<TMDBService>(accessToken, baseURL);
}

// Success here means only that the read ended in order, which can also be so for a 404; callers
// must therefore test status first. status and body are references written while the coroutine is
// suspended, so they must outlive the Task; both callers keep them in their own frames and await
// at once. body has to start empty, because the size bound counts what it already holds.
async::Task<Status> TMDBService::readAnswer(httpclient::Request req, bool firstValueOnly, int& status,
                                            std::string& body) {
  // An error answer is decided by its status alone: its body is never used, so it is taken
  // only if it is short and already here (that keeps the connection for the next call),
  // never waited for. A 200 answer read for its first JSON value stops there, like a stream
  // decoder; what follows is treated the same way, and a connection that breaks after the
  // value no longer matters.
  json::FirstValueWatch watch;
  // The piece callback can only answer with a Next value, so the reason for stopping is kept in
  // this flag until Read returns.
  bool tooLarge = false;
  auto st = co_await client.Read(
      std::move(req),
      [&status](int s, const httpclient::HeaderList&) {
        // Stored as soon as the head arrives, so the caller still knows the status if the
        // connection breaks afterwards.
        status = s;
        return s == 200 ? httpclient::Next::kMore : httpclient::Next::kSettle;
      },
      [&](std::string_view piece) {
        // Compared by subtraction so that no sum can overflow; body never grows past the bound, so
        // the difference cannot wrap. With 8388600 of the 8388608 bytes held, a piece of 8 still
        // fits and a piece of 9 stops the read.
        if (piece.size() > kMaxAnswerBytes - body.size()) {
          tooLarge = true;
          return httpclient::Next::kStop;
        }
        body.append(piece);
        // The watch sees each piece once and keeps its place between pieces, so a value split over
        // several is still recognised. Bytes behind the value in the same piece are already in
        // body, which is why makeRequest uses DecodeFirst. Without firstValueOnly the watch is
        // never fed and the whole body is collected.
        return firstValueOnly && watch.Feed(piece) ? httpclient::Next::kSettle : httpclient::Next::kMore;
      });
  if (!st) co_return st.error();
  if (tooLarge) {
    // The kBodyRead kind lets GetMediaInfoRussian report this as a failure to read the body rather
    // than to fetch.
    co_return Error("TMDB answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes", httpclient::kBodyRead);
  }
  co_return Status{};
}

// endpoint is the complete address, baseURL and query included. The template is defined in this
// source file, so a new caller elsewhere would need an explicit instantiation or the definition
// moved to the header.
template <class T>
async::Task<Status> TMDBService::makeRequest(std::string endpoint, T& target) {
  httpclient::Request req;
  req.method = "GET";
  req.url = endpoint;
  // The token goes only into the header, so the address is safe to show in error texts.
  req.headers = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
  req.displayURL = endpoint;

  int status = 0;
  std::string body;
  auto st = co_await readAnswer(std::move(req), true, status, body);
  // Comes before the test of st: a 503 whose body breaks off is reported as "TMDB API error: 503",
  // not as a connection error. 0 means no head came, and then st holds the cause.
  if (status != 0 && status != 200) co_return Error("TMDB API error: " + std::to_string(status));
  if (!st) co_return st.error();
  // The bound is inclusive: 65536 bytes are decoded here, 65537 go to the blocking pool.
  if (body.size() <= kTMDBDecodeOnLoopBytes) co_return json::DecodeFirst(body, target);
  // Capturing by reference works because this coroutine, and fetch which owns target, stay
  // suspended until the pool has finished.
  co_return co_await async::OffLoop([&] { return json::DecodeFirst(body, target); });
}

// Gives makeRequest a record to fill and returns it only on success; after an error the record is
// dropped, so no half-filled one reaches a caller.
template <class T>
async::Task<Result<T>> TMDBService::fetch(std::string endpoint) {
  // Value-initialised, so plain number members start at zero instead of an undefined value.
  T out{};
  auto st = co_await makeRequest(std::move(endpoint), out);
  if (!st) co_return st.error();
  co_return out;
}

// Not a coroutine itself: the address is complete before fetch is called, so the arguments may end
// with this call. The service must still outlive the returned Task, since fetch works on its
// fields.
async::Task<Result<models::TMDBResponse>> TMDBService::SearchMovies(std::string query, int64_t page,
                                                                    std::string language, std::string region,
                                                                    int64_t year) {
  Query q = searchQuery(query, page, language);
  if (!region.empty()) q["region"] = region;
  if (year > 0) q["year"] = std::to_string(year);
  return fetch<models::TMDBResponse>(baseURL + "/search/movie?" + url::EncodeQuery(q));
}

async::Task<Result<models::MultiSearchResponse>> TMDBService::SearchMulti(std::string query, int64_t page,
                                                                          std::string language) {
  auto res = co_await fetch<models::MultiSearchResponse>(baseURL + "/search/multi?" +
                                                         url::EncodeQuery(searchQuery(query, page, language)));
  if (!res) co_return res;
  models::MultiSearchResponse& resp = res.value();

  // Only films with a title and series with a name are passed on; people and the rest go.
  std::vector<models::MultiSearchResult> kept;
  // An answer without a result list skips the loop and leaves kept empty.
  if (resp.Results) {
    for (auto& r : *resp.Results) {
      if ((r.MediaType == "movie" && !r.Title.empty()) || (r.MediaType == "tv" && !r.Name.empty())) {
        // Moving out of the old list is fine because the whole list is replaced below.
        kept.push_back(std::move(r));
      }
    }
  }
  // Must run before kept is moved away, or the count would be lost. A page of 20 with 3 people on
  // it gives 17.
  resp.TotalResults = static_cast<int64_t>(kept.size());
  resp.Results = std::move(kept);  // an empty list, never an absent one
  co_return res;
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::SearchTVShows(std::string query, int64_t page,
                                                                       std::string language, int64_t firstAirDateYear) {
  Query q = searchQuery(query, page, language);
  if (firstAirDateYear > 0) q["first_air_date_year"] = std::to_string(firstAirDateYear);
  return fetch<models::TMDBTVResponse>(baseURL + "/search/tv?" + url::EncodeQuery(q));
}

async::Task<Result<models::Movie>> TMDBService::GetMovie(int64_t id, std::string language) {
  return fetch<models::Movie>(baseURL + "/movie/" + std::to_string(id) + "?" +
                              url::EncodeQuery(Query{{"language", languageOrDefault(language)}}));
}

async::Task<Result<models::TVShow>> TMDBService::GetTVShow(int64_t id, std::string language) {
  return fetch<models::TVShow>(baseURL + "/tv/" + std::to_string(id) + "?" +
                               url::EncodeQuery(Query{{"language", languageOrDefault(language)}}));
}

async::Task<Result<models::GenresResponse>> TMDBService::GetGenres(std::string mediaType, std::string language) {
  return fetch<models::GenresResponse>(baseURL + "/genre/" + mediaType + "/list?" +
                                       url::EncodeQuery(Query{{"language", languageOrDefault(language)}}));
}

async::Task<Result<models::GenresResponse>> TMDBService::GetAllGenres() {
  // One after the other: the first failure ends the operation before the second request.
  auto movies = co_await GetGenres("movie", "ru-RU");
  if (!movies) co_return movies.error();
  auto tv = co_await GetGenres("tv", "ru-RU");
  if (!tv) co_return tv.error();

  // Keyed by id: a series genre replaces the film genre of the same id.
  std::map<int64_t, models::Genre> byID;
  // The order sets the precedence: series come second, so their assignment overwrites. If both
  // lists hold id 16, the series entry stays.
  for (const auto* list : {&movies->Genres, &tv->Genres}) {
    // list points at an optional; an answer without genres is skipped, as reading it would be
    // undefined.
    if (!*list) continue;
    for (const auto& g : **list) byID[g.ID] = g;
  }

  models::GenresResponse out;
  // With no genre at all the list stays absent, unlike in SearchMulti, which returns an empty one.
  if (!byID.empty()) {
    out.Genres.emplace();
    out.Genres->reserve(byID.size());
    // The map hands the genres over by ascending id, though the header promises no order.
    for (auto& [id, g] : byID) out.Genres->push_back(std::move(g));
  }
  co_return out;
}

async::Task<Result<models::TMDBResponse>> TMDBService::GetPopularMovies(int64_t page, std::string language,
                                                                        std::string region) {
  return fetch<models::TMDBResponse>(baseURL + "/movie/popular?" + url::EncodeQuery(listQuery(page, language, region)));
}

async::Task<Result<models::TMDBResponse>> TMDBService::GetTopRatedMovies(int64_t page, std::string language,
                                                                         std::string region) {
  return fetch<models::TMDBResponse>(baseURL + "/movie/top_rated?" +
                                     url::EncodeQuery(listQuery(page, language, region)));
}

async::Task<Result<models::TMDBResponse>> TMDBService::GetUpcomingMovies(int64_t page, std::string language,
                                                                         std::string region) {
  return fetch<models::TMDBResponse>(baseURL + "/movie/upcoming?" +
                                     url::EncodeQuery(listQuery(page, language, region)));
}

async::Task<Result<models::TMDBResponse>> TMDBService::GetNowPlayingMovies(int64_t page, std::string language,
                                                                           std::string region) {
  return fetch<models::TMDBResponse>(baseURL + "/movie/now_playing?" +
                                     url::EncodeQuery(listQuery(page, language, region)));
}

// Takes pageQuery, not listQuery: recommendations and similar titles have no region.
async::Task<Result<models::TMDBResponse>> TMDBService::GetMovieRecommendations(int64_t id, int64_t page,
                                                                               std::string language) {
  return fetch<models::TMDBResponse>(baseURL + "/movie/" + std::to_string(id) + "/recommendations?" +
                                     url::EncodeQuery(pageQuery(page, language)));
}

async::Task<Result<models::TMDBResponse>> TMDBService::GetSimilarMovies(int64_t id, int64_t page,
                                                                        std::string language) {
  return fetch<models::TMDBResponse>(baseURL + "/movie/" + std::to_string(id) + "/similar?" +
                                     url::EncodeQuery(pageQuery(page, language)));
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::GetPopularTVShows(int64_t page, std::string language) {
  return fetch<models::TMDBTVResponse>(baseURL + "/tv/popular?" + url::EncodeQuery(pageQuery(page, language)));
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::GetTopRatedTVShows(int64_t page, std::string language) {
  return fetch<models::TMDBTVResponse>(baseURL + "/tv/top_rated?" + url::EncodeQuery(pageQuery(page, language)));
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::GetOnTheAirTVShows(int64_t page, std::string language) {
  return fetch<models::TMDBTVResponse>(baseURL + "/tv/on_the_air?" + url::EncodeQuery(pageQuery(page, language)));
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::GetAiringTodayTVShows(int64_t page, std::string language) {
  return fetch<models::TMDBTVResponse>(baseURL + "/tv/airing_today?" + url::EncodeQuery(pageQuery(page, language)));
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::GetTVRecommendations(int64_t id, int64_t page,
                                                                              std::string language) {
  return fetch<models::TMDBTVResponse>(baseURL + "/tv/" + std::to_string(id) + "/recommendations?" +
                                       url::EncodeQuery(pageQuery(page, language)));
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::GetSimilarTVShows(int64_t id, int64_t page,
                                                                           std::string language) {
  return fetch<models::TMDBTVResponse>(baseURL + "/tv/" + std::to_string(id) + "/similar?" +
                                       url::EncodeQuery(pageQuery(page, language)));
}

// No "?" is appended, since there is no query to follow it.
async::Task<Result<models::ExternalIDs>> TMDBService::GetMovieExternalIDs(int64_t id) {
  return fetch<models::ExternalIDs>(baseURL + "/movie/" + std::to_string(id) + "/external_ids");
}

async::Task<Result<models::ExternalIDs>> TMDBService::GetTVExternalIDs(int64_t id) {
  return fetch<models::ExternalIDs>(baseURL + "/tv/" + std::to_string(id) + "/external_ids");
}

async::Task<Result<models::TMDBResponse>> TMDBService::DiscoverMoviesByGenre(int64_t genreID, int64_t page,
                                                                             std::string language) {
  return fetch<models::TMDBResponse>(baseURL + "/discover/movie?" +
                                     url::EncodeQuery(discoverQuery(genreID, page, language)));
}

async::Task<Result<models::TMDBTVResponse>> TMDBService::DiscoverTVByGenre(int64_t genreID, int64_t page,
                                                                           std::string language) {
  return fetch<models::TMDBTVResponse>(baseURL + "/discover/tv?" +
                                       url::EncodeQuery(discoverQuery(genreID, page, language)));
}

}  // namespace fv::services
