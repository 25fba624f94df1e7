#pragma once

// TMDBService: the server's one client of TMDB API version 3. Each operation sends one
// authorised GET (the genre list: two) and decodes the answer into a catalogue record.
// One instance is built at start-up and shared by every event loop; it holds no state beyond
// its fields, which are only read after construction, so it needs no lock. Every operation is
// a coroutine on the caller's loop; its arguments are taken by value, so the Task may outlive
// the caller's values. A cancelled caller ends the TMDB call at once.
//
// Every operation fails with one of:
//   - "TMDB API error: <status>" when TMDB answers anything but 200, whatever its body does
//     (it is never read beyond what has already arrived);
//   - the HTTP client's own `Get "<address>": <cause>` when no answer arrives (the address
//     holds the query but never the token, which travels only in the header), or the
//     client's error when a 200 body breaks off before its first JSON value is complete;
//   - the JSON reader's error when the first JSON value of the body does not decode into the
//     record (what follows that value is neither read nor waited for);
//   - "TMDB answer larger than <n> bytes" for a first value beyond the size bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/httpclient/client.h"
#include "pkg/models/favorite.h"
#include "pkg/models/movie.h"
#include "pkg/result/result.h"

namespace fv::services {

// kTMDBTimeout bounds each TMDB call, from connecting to the end of the answer: TMDB answers
// in well under a second, so a call still open after 30 s is stuck, and without a bound it
// would hold its request until the connection itself failed.
inline constexpr std::chrono::milliseconds kTMDBTimeout = std::chrono::seconds(30);

// kTMDBDecodeOnLoopBytes is the largest answer decoded on the event loop: a page is some tens
// of KiB, and 64 KiB of records decode in some 0.15 ms. Only an answer far beyond any real one
// would hold the loop for milliseconds; it is decoded on the blocking pool.
inline constexpr size_t kTMDBDecodeOnLoopBytes = 64 << 10;

class TMDBService {
 public:
  // The constructor fixes the three fields; accessToken may be empty (requests then carry
  // "Bearer " with nothing after it). baseURL has no trailing slash. A call not done within
  // timeout fails with the HTTP client's deadline error.
  TMDBService(std::string accessToken, std::string baseURL, std::chrono::milliseconds timeout = kTMDBTimeout);
  TMDBService(const TMDBService&) = delete;
  TMDBService& operator=(const TMDBService&) = delete;

  // Read-only after construction. The torrent service's title lookup reads accessToken.
  const std::string accessToken;
  const std::string baseURL;

  // SearchMovies: /search/movie with query, page, include_adult=false, language (empty gives
  // "ru-RU"), region only when not empty, year only when > 0.
  async::Task<Result<models::TMDBResponse>> SearchMovies(std::string query, int64_t page, std::string language,
                                                         std::string region, int64_t year);
  // SearchMulti: /search/multi, keeping only films with a title and series with a name;
  // total_results becomes the number kept on this page.
  async::Task<Result<models::MultiSearchResponse>> SearchMulti(std::string query, int64_t page, std::string language);
  // SearchTVShows: /search/tv; first_air_date_year only when > 0.
  async::Task<Result<models::TMDBTVResponse>> SearchTVShows(std::string query, int64_t page, std::string language,
                                                            int64_t firstAirDateYear);

  async::Task<Result<models::Movie>> GetMovie(int64_t id, std::string language);
  async::Task<Result<models::TVShow>> GetTVShow(int64_t id, std::string language);

  // GetGenres: /genre/<mediaType>/list, mediaType as passed ("movie" or "tv").
  async::Task<Result<models::GenresResponse>> GetGenres(std::string mediaType, std::string language);
  // GetAllGenres merges the Russian film and series genres by id (a series name replaces a
  // film name of the same id); the order is not defined. Either request failing fails it.
  async::Task<Result<models::GenresResponse>> GetAllGenres();

  // The film lists send region only when it is not empty.
  async::Task<Result<models::TMDBResponse>> GetPopularMovies(int64_t page, std::string language, std::string region);
  async::Task<Result<models::TMDBResponse>> GetTopRatedMovies(int64_t page, std::string language, std::string region);
  async::Task<Result<models::TMDBResponse>> GetUpcomingMovies(int64_t page, std::string language, std::string region);
  async::Task<Result<models::TMDBResponse>> GetNowPlayingMovies(int64_t page, std::string language, std::string region);
  async::Task<Result<models::TMDBResponse>> GetMovieRecommendations(int64_t id, int64_t page, std::string language);
  async::Task<Result<models::TMDBResponse>> GetSimilarMovies(int64_t id, int64_t page, std::string language);

  async::Task<Result<models::TMDBTVResponse>> GetPopularTVShows(int64_t page, std::string language);
  async::Task<Result<models::TMDBTVResponse>> GetTopRatedTVShows(int64_t page, std::string language);
  async::Task<Result<models::TMDBTVResponse>> GetOnTheAirTVShows(int64_t page, std::string language);
  async::Task<Result<models::TMDBTVResponse>> GetAiringTodayTVShows(int64_t page, std::string language);
  async::Task<Result<models::TMDBTVResponse>> GetTVRecommendations(int64_t id, int64_t page, std::string language);
  async::Task<Result<models::TMDBTVResponse>> GetSimilarTVShows(int64_t id, int64_t page, std::string language);

  // The external-identifier calls send no query at all, not even language.
  async::Task<Result<models::ExternalIDs>> GetMovieExternalIDs(int64_t id);
  async::Task<Result<models::ExternalIDs>> GetTVExternalIDs(int64_t id);

  // Discover: one page of a genre's titles by popularity.desc.
  async::Task<Result<models::TMDBResponse>> DiscoverMoviesByGenre(int64_t genreID, int64_t page, std::string language);
  async::Task<Result<models::TMDBTVResponse>> DiscoverTVByGenre(int64_t genreID, int64_t page, std::string language);

  // GetMediaInfoRussian reads a title's Russian name ("title" of a film, "name" of a series)
  // and poster path from /movie/<id> for "movie", /tv/<id> for any other type, the id one
  // escaped path segment and the token travelling as api_key (no header); members that are
  // not texts leave their fields empty. Its errors differ from the rest: "failed to fetch
  // from TMDB: %w" (no answer; the address shown has api_key empty), "TMDB API error: status
  // %d" (judged at the head, as the other calls are), "failed to read response body: %w"
  // (also for a body past the size bound), "failed to parse TMDB response: %w" (not JSON,
  // or JSON that is not an object).
  async::Task<Result<models::MediaInfo>> GetMediaInfoRussian(std::string mediaID, std::string mediaType);

 private:
  // makeRequest sends one authorised GET of endpoint and decodes a 200 answer into target.
  template <class T>
  async::Task<Status> makeRequest(std::string endpoint, T& target);
  template <class T>
  async::Task<Result<T>> fetch(std::string endpoint);
  // readAnswer sends req and judges the answer as it arrives: any status but 200 is decided
  // at the head (its body is taken only if short and already here, never waited for); a 200
  // body is collected into body, only up to the end of its first JSON value when
  // firstValueOnly. status stays 0 when no head came. A body past the size bound fails with
  // kind kBodyRead and "TMDB answer larger than <n> bytes"; other failures are the client's.
  async::Task<Status> readAnswer(httpclient::Request req, bool firstValueOnly, int& status, std::string& body);

  httpclient::Client client;
};

// NewTMDBService builds the service with the given token and API base address and a client
// limited to kTMDBTimeout per call.
std::unique_ptr<TMDBService> NewTMDBService(const std::string& accessToken, const std::string& baseURL);

}  // namespace fv::services
