#pragma once

// TorrentService: the server's client of the RedAPI torrent index, the IMDb title lookup
// (Alloha first, then TMDB's find) and the list operations applied to search results
// (content-type and option filters, season filter, sorting, grouping).
//
// One instance is built at start-up and shared by every event loop. Its fields are only read
// after construction and its HTTP client is safe for concurrent use, so it needs no lock.
// Nothing is cached: every search goes to the outside services. The operations that call out
// are coroutines taking their texts by value; the outside calls of one operation run one
// after the other, each depending on the one before.
//
// The index's API key and the Alloha token travel only in request addresses; an error text
// shows those addresses without their query, so neither ever reaches a reply or a log.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpclient/client.h"
#include "pkg/models/torrent.h"
#include "pkg/result/result.h"
#include "pkg/services/tmdb/tmdb.h"

namespace fv::services {

// A group set: group key to the torrents of that group. Keys come out sorted in JSON.
using TorrentGroups = std::map<std::string, std::vector<models::TorrentResult>>;

// The parameter map of an index request: key to value; empty values are not sent.
using TorrentParams = std::map<std::string, std::string>;

// The title data the IMDb title lookup finds.
struct TitleInfo {
  std::string Title;
  std::string OriginalTitle;
  std::string Year;  // four digits, or "" when unknown
};

class TorrentService {
 public:
  // The constructor fixes every field. baseURL is the index's base address, allohaBaseURL
  // and tmdbBaseURL those of the title lookup; none has a trailing slash. apiKey and
  // allohaToken may be empty (an empty apiKey sends no "apikey").
  TorrentService(std::string baseURL, std::string apiKey, std::string allohaToken, std::string allohaBaseURL,
                 std::string tmdbBaseURL);
  TorrentService(const TorrentService&) = delete;
  TorrentService& operator=(const TorrentService&) = delete;

  // SearchTorrents sends one index request built from params ("category" goes out as
  // "category[]", "apikey" is added when set, keys sorted) and maps the answer. Query is the
  // map's "query" value. Fails with "failed to search torrents: %w" (no answer),
  // "failed to read response: %w" (body cut off) or "failed to parse response: %w".
  async::Task<Result<models::TorrentSearchResponse>> SearchTorrents(TorrentParams params);

  // SearchTorrentsByIMDbID looks the title up (the TMDB token comes from tmdb), searches the
  // index by identifier and title, applies the options when given (content type, filters,
  // sort) and, for a series search with a season and fewer than 5 hits, merges in the hits
  // of a search without season (deduplicated by magnet link). A failed lookup gives
  // "failed to get title from TMDB: %w"; a failed index request its own error.
  async::Task<Result<models::TorrentSearchResponse>> SearchTorrentsByIMDbID(
      const TMDBService& tmdb, std::string imdbID, std::string mediaType, const models::TorrentSearchOptions* options);

  // The searches by title keep only torrents of their content type; Total counts them.
  // SearchSeries sends the season whenever one is given and falls back to a search without
  // it when fewer than 5 hits came back. An index failure is returned unchanged.
  async::Task<Result<models::TorrentSearchResponse>> SearchMovies(std::string title, std::string originalTitle,
                                                                  std::string year);
  async::Task<Result<models::TorrentSearchResponse>> SearchSeries(std::string title, std::string originalTitle,
                                                                  std::string year, std::optional<int64_t> season);
  async::Task<Result<models::TorrentSearchResponse>> SearchAnime(std::string title, std::string originalTitle,
                                                                 std::string year);

  // GetAvailableSeasons gives the ascending, distinct seasons of a series search: the index's
  // season lists (any value) and the positive season numbers in the titles.
  async::Task<Result<std::vector<int64_t>>> GetAvailableSeasons(std::string title, std::string originalTitle,
                                                                std::string year);

  // --- list operations; they read no field of the service

  // ExtractQuality reads a quality label out of a title: "4K", "1440p", "1080p", "720p",
  // "480p", "360p" (the first found in this order), else "Unknown".
  static std::string ExtractQuality(std::string_view title);
  // FilterByContentType keeps the torrents of a content type ("movie"; "serial", "series",
  // "tv"; "anime"), by their types when they have some, else by their title. An empty
  // content type keeps all.
  static std::vector<models::TorrentResult> FilterByContentType(const std::vector<models::TorrentResult>& torrents,
                                                                const std::string& contentType);
  // FilterTorrents keeps the torrents that pass every given option (quality list, bounds,
  // exclusions, HDR, HEVC, season). Absent options keep all.
  static std::vector<models::TorrentResult> FilterTorrents(const std::vector<models::TorrentResult>& torrents,
                                                           const models::TorrentSearchOptions* options);
  // GroupByQuality groups by quality label ("" as "unknown", "2160p" as "4K"), each group
  // by seeders, most first.
  static TorrentGroups GroupByQuality(const std::vector<models::TorrentResult>& torrents);
  // GroupBySeason groups by every season a torrent names ("Сезон %d"), torrents without one
  // under "Неизвестно"; no group holds two torrents with the same magnet link.
  static TorrentGroups GroupBySeason(const std::vector<models::TorrentResult>& torrents);

 private:
  async::Task<Result<TitleInfo>> getTitleFromTMDB(const TMDBService& tmdb, std::string imdbID, std::string mediaType);
  async::Task<Result<TitleInfo>> getMovieInfoByIMDB(std::string imdbID);
  // mergeSeasonFallback runs params as the fallback search, appends its hits for the season
  // and drops repeated magnet links. False when the search failed (results unchanged).
  async::Task<bool> mergeSeasonFallback(std::vector<models::TorrentResult>& results, TorrentParams params,
                                        int64_t season);
  // searchByTitle is a title search without season: the category pair of contentType goes
  // out, and only torrents of that content type are kept.
  async::Task<Result<models::TorrentSearchResponse>> searchByTitle(std::string title, std::string originalTitle,
                                                                   std::string year, std::string contentType);

  httpclient::Client client;
  const std::string baseURL;
  const std::string apiKey;
  const std::string allohaToken;
  const std::string allohaBaseURL;
  const std::string tmdbBaseURL;
};

// NewTorrentServiceWithConfig builds the service with an 8-second client, the index address,
// key and Alloha token of the configuration, and the Alloha and TMDB API base addresses.
std::unique_ptr<TorrentService> NewTorrentServiceWithConfig(const std::string& baseURL, const std::string& apiKey,
                                                            const std::string& allohaToken,
                                                            const std::string& allohaBaseURL,
                                                            const std::string& tmdbBaseURL);

}  // namespace fv::services
