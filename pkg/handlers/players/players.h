#pragma once

// The player routes: HTML pages that frame the video player of an outside player service
// (Alloha, Lumex, Vibix, Vidsrc, Vidlink) for one title.

#include <memory>

#include "pkg/http/http.h"
#include "pkg/services/players/players.h"

namespace fv::handlers {

// PlayersHandler answers the player routes. A page answers 200 with Content-Type
// "text/html"; a failure answers a plain-text error (400 bad input, 404 no video, 500 a
// missing setting or an outside call without answer, 502 a bad answer of a player service).
class PlayersHandler {
 public:
  explicit PlayersHandler(services::PlayersService* playersService) : playersService(playersService) {}

  // GetAllohaPlayer asks the Alloha API for the title's player and frames it.
  async::Task<void> GetAllohaPlayer(http::ResponseWriter& w, http::Request& r);
  // GetLumexPlayer frames the Lumex player at LumexURL for the title.
  async::Task<void> GetLumexPlayer(http::ResponseWriter& w, http::Request& r);
  // GetVibixPlayer asks the Vibix publisher API (8 s limit) for the player address.
  async::Task<void> GetVibixPlayer(http::ResponseWriter& w, http::Request& r);
  // GetVidsrcPlayer frames the Vidsrc embed of a film or of one episode of a series.
  async::Task<void> GetVidsrcPlayer(http::ResponseWriter& w, http::Request& r);
  // GetVidlinkMoviePlayer frames the Vidlink embed of a film.
  async::Task<void> GetVidlinkMoviePlayer(http::ResponseWriter& w, http::Request& r);
  // GetVidlinkTVPlayer frames the Vidlink embed of one episode of a series.
  async::Task<void> GetVidlinkTVPlayer(http::ResponseWriter& w, http::Request& r);

 private:
  services::PlayersService* playersService;
};

inline std::unique_ptr<PlayersHandler> NewPlayersHandler(services::PlayersService* playersService) {
  return std::make_unique<PlayersHandler>(playersService);
}

}  // namespace fv::handlers
