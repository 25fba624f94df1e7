#pragma once

// TorrentsHandler answers the six public torrent routes: the search by IMDb identifier with
// its filter, sort and grouping options, the searches by title for films, series and anime,
// the season list of a series, and the free-text search. Successful answers are the JSON
// envelope with a data object (keys sorted); a search by IMDb identifier that finds nothing
// answers a bare 404 object; bad input answers 400 and a failed outside call 500, both as
// plain text.

#include <memory>

#include "pkg/http/http.h"
#include "pkg/services/tmdb/tmdb.h"
#include "pkg/services/torrent/torrent.h"

namespace fv::handlers {

class TorrentsHandler {
 public:
  TorrentsHandler(services::TorrentService* torrentService, services::TMDBService* tmdbService)
      : torrentService(torrentService), tmdbService(tmdbService) {}

  // SearchTorrents: GET /torrents/search/{imdbId}; 400 "IMDB ID is required" without it.
  async::Task<void> SearchTorrents(http::ResponseWriter& w, http::Request& r);
  // SearchMovies, SearchSeries, SearchAnime: GET /torrents/{movies,series,anime}; 400
  // "Title or original title is required" without title and originalTitle.
  async::Task<void> SearchMovies(http::ResponseWriter& w, http::Request& r);
  async::Task<void> SearchSeries(http::ResponseWriter& w, http::Request& r);
  async::Task<void> SearchAnime(http::ResponseWriter& w, http::Request& r);
  // GetAvailableSeasons: GET /torrents/seasons; the same 400 as the title searches.
  async::Task<void> GetAvailableSeasons(http::ResponseWriter& w, http::Request& r);
  // SearchByQuery: GET /torrents/search; 400 "Query is required" without query.
  async::Task<void> SearchByQuery(http::ResponseWriter& w, http::Request& r);

 private:
  services::TorrentService* torrentService;
  services::TMDBService* tmdbService;
};

inline std::unique_ptr<TorrentsHandler> NewTorrentsHandler(services::TorrentService* torrentService,
                                                           services::TMDBService* tmdbService) {
  return std::make_unique<TorrentsHandler>(torrentService, tmdbService);
}

}  // namespace fv::handlers
