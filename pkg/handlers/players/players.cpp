/*
 * Serves the player pages: each route checks its path variables, gets the HTML from the players
 * service and passes it to writePage, which writes either the page or the error. Alloha, Lumex and
 * Vibix open with readPlayerID and can fail in the service, so they log success only for a page
 * that came back. Vidsrc and Vidlink get plain strings, so once their input is accepted they have
 * no failure to report. A helper that gives nullopt or false has already answered, and its caller
 * must return without writing.
 */
#include "pkg/handlers/players/players.h"

#include <optional>
#include <string>
#include <string_view>

#include "pkg/config/log.h"
#include "pkg/handlers/players/internal.h"

namespace fv::handlers {

namespace {

using config::Log;
using services::PlayerErrorKind;

// statusOf is the answer status of each kind of player failure, in one place.
int statusOf(PlayerErrorKind kind) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind here; until it gets its own case it answers 500, like the two that break.
  switch (kind) {
    case PlayerErrorKind::kNotFound:
      return 404;
    case PlayerErrorKind::kBadAnswer:
      return 502;
    case PlayerErrorKind::kNotConfigured:
    case PlayerErrorKind::kUpstream:
      break;
  }
  return 500;
}

// writePage answers a page, or the plain-text error of a failed one.
void writePage(http::ResponseWriter& w, const services::PlayerResult<std::string>& page) {
  if (!page) {
    http::Error(w, page.error().message, statusOf(page.error().kind));
    return;
  }
  // The header has to be set before WriteHeader, which sends the status and headers on their way.
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  w.Write(page.value());
}

// readPlayerID makes the first steps the Alloha, Lumex and Vibix players share: the two
// opening log lines and the identifier check. It gives the identifier, or nullopt once it
// has answered.
std::optional<std::string> readPlayerID(http::ResponseWriter& w, const http::Request& r, std::string_view operation) {
  // Both lines are logged before the check, so a request refused for an empty identifier also
  // leaves its route and variables in the log.
  Log(std::string(operation) + " called: " + r.method + " " + r.path);
  Log("Route vars: " + players::formatVars(r.vars));

  std::string imdbID = r.Var("imdb_id");
  if (imdbID.empty()) {
    Log("Error: imdb_id is empty");
    http::Error(w, "imdb_id path param is required", 400);
    return std::nullopt;
  }
  Log("Processing imdb_id: " + imdbID);
  return imdbID;
}

// readEpisode reads the season and episode of a series player; without both it answers the
// plain-text 400 itself (false then).
bool readEpisode(http::ResponseWriter& w, const http::Request& r, std::string& season, std::string& episode) {
  // Both values stay text and are only checked for being present, so season=abc passes here. When
  // one is missing the caller's strings have still been overwritten.
  season = r.Query("season");
  episode = r.Query("episode");
  if (season.empty() || episode.empty()) {
    http::Error(w, "season and episode are required for TV shows", 400);
    return false;
  }
  return true;
}

}  // namespace

namespace players {

std::string formatVars(const std::map<std::string, std::string>& vars) {
  std::string out = "map[";
  // Puts the space between entries and not after the last: {a:1, b:2} gives "map[a:1 b:2]", and no
  // variables give "map[]". The order by name comes from std::map.
  bool first = true;
  for (const auto& [k, v] : vars) {
    if (!first) out.push_back(' ');
    first = false;
    out += k + ":" + v;
  }
  out.push_back(']');
  return out;
}

}  // namespace players

async::Task<void> PlayersHandler::GetAllohaPlayer(http::ResponseWriter& w, http::Request& r) {
  auto id = readPlayerID(w, r, "GetAllohaPlayer");
  if (!id) co_return;
  // The reference points into id, which lives in the coroutine frame, so it stays valid across the
  // co_await below.
  const std::string& imdbID = *id;

  // The three query values go on as they are, possibly empty: unlike the series routes that use
  // readEpisode, this one does not insist on a season and episode.
  auto page =
      co_await playersService->AllohaPage(imdbID, r.Query("season"), r.Query("episode"), r.Query("translation"));
  writePage(w, page);
  if (page) Log("Successfully served Alloha player for imdb_id: " + imdbID);
}

async::Task<void> PlayersHandler::GetLumexPlayer(http::ResponseWriter& w, http::Request& r) {
  auto id = readPlayerID(w, r, "GetLumexPlayer");
  if (!id) co_return;
  const std::string& imdbID = *id;

  // LumexPage gives its result directly, with nothing to await, but it can still fail, so the page
  // is checked before success is logged.
  auto page = playersService->LumexPage(imdbID);
  writePage(w, page);
  if (page) Log("Successfully served Lumex player for imdb_id: " + imdbID);
  co_return;
}

async::Task<void> PlayersHandler::GetVibixPlayer(http::ResponseWriter& w, http::Request& r) {
  auto id = readPlayerID(w, r, "GetVibixPlayer");
  if (!id) co_return;
  const std::string& imdbID = *id;

  auto page = co_await playersService->VibixPage(imdbID);
  writePage(w, page);
  if (page) Log("Successfully served Vibix player for imdb_id: " + imdbID);
}

async::Task<void> PlayersHandler::GetVidsrcPlayer(http::ResponseWriter& w, http::Request& r) {
  Log("GetVidsrcPlayer called: " + r.method + " " + r.path);

  std::string imdbID = r.Var("imdb_id");
  std::string mediaType = r.Var("media_type");
  // An empty media type is refused here, while an unknown one falls through to the last branch
  // below and gets its own message.
  if (imdbID.empty() || mediaType.empty()) {
    http::Error(w, "imdb_id and media_type are required", 400);
    co_return;
  }

  std::string page;
  if (mediaType == "movie") {
    page = playersService->VidsrcMoviePage(imdbID);
  } else if (mediaType == "tv") {
    std::string season, episode;
    // Only a series needs a season and episode; for a film they are not even read.
    if (!readEpisode(w, r, season, episode)) co_return;
    page = playersService->VidsrcTVPage(imdbID, season, episode);
  } else {
    http::Error(w, "Invalid media_type. Use 'movie' or 'tv'", 400);
    co_return;
  }

  // The plain string converts to a successful PlayerResult, so writePage takes its 200 path and
  // the success line needs no condition.
  writePage(w, page);
  Log("Successfully served Vidsrc player for " + mediaType + ": " + imdbID);
  co_return;
}

async::Task<void> PlayersHandler::GetVidlinkMoviePlayer(http::ResponseWriter& w, http::Request& r) {
  Log("GetVidlinkMoviePlayer called: " + r.method + " " + r.path);

  std::string imdbID = r.Var("imdb_id");
  if (imdbID.empty()) {
    http::Error(w, "imdb_id is required", 400);
    co_return;
  }

  writePage(w, playersService->VidlinkMoviePage(imdbID));
  Log("Successfully served Vidlink movie player: " + imdbID);
  co_return;
}

async::Task<void> PlayersHandler::GetVidlinkTVPlayer(http::ResponseWriter& w, http::Request& r) {
  Log("GetVidlinkTVPlayer called: " + r.method + " " + r.path);

  // This route is keyed by tmdb_id, where the film route of the same player uses imdb_id; the two
  // identifiers are not interchangeable.
  std::string tmdbID = r.Var("tmdb_id");
  if (tmdbID.empty()) {
    http::Error(w, "tmdb_id is required", 400);
    co_return;
  }
  std::string season, episode;
  if (!readEpisode(w, r, season, episode)) co_return;

  writePage(w, playersService->VidlinkTVPage(tmdbID, season, episode));
  // Season 1 and episode 2 are logged as S1E2, without padding.
  Log("Successfully served Vidlink TV player: " + tmdbID + " S" + season + "E" + episode);
  co_return;
}

}  // namespace fv::handlers
