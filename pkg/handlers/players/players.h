#pragma once

// The player routes: HTML pages that frame the video player of an outside player service
// (Alloha, Lumex, Vibix, Vidsrc, Vidlink) for one title.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/http/http.h"

namespace fv::handlers {

// playerPage is the one-line plain player page with title around fragment (HTML, unchanged).
std::string playerPage(std::string_view title, std::string_view fragment);
// allohaFrame is the Alloha iframe element for a player address (HTML-escaped in src).
std::string allohaFrame(std::string_view address);
// lumexVibixFrame is the Lumex and Vibix iframe element for a player address.
std::string lumexVibixFrame(std::string_view address);
// allohaFragment makes the player fragment from Alloha's iframe value: an HTML fragment (it
// holds a "<") as it is, else the frame of the address, with season, episode and translation
// (default "66") appended when season and episode are both given.
std::string allohaFragment(const std::string& iframe, const std::string& season, const std::string& episode,
                           const std::string& translation);
// reduceBackslashQuotes replaces every \" with " and then every \' with '.
std::string reduceBackslashQuotes(std::string_view page);
// formatVars prints path variables as map[name:value ...], names in order.
std::string formatVars(const std::map<std::string, std::string>& vars);

// getPlayerWithControlsHTML is the overlay player page: the player frame filling the window
// under a transparent layer, and a bar with a fullscreen button that fades in on hover.
std::string getPlayerWithControlsHTML(const std::string& playerURL, const std::string& title);

// PlayersHandler answers the player routes. A page answers 200 with Content-Type
// "text/html"; a failure answers a plain-text error (400 bad input, 404 no video, 500 a
// missing setting or an outside call without answer, 502 a bad answer of a player service).
class PlayersHandler {
 public:
  explicit PlayersHandler(const config::Config* config) : config(config) {}

  // GetAllohaPlayer asks the Alloha API for the title's player and frames it.
  void GetAllohaPlayer(http::ResponseWriter& w, http::Request& r);
  // GetLumexPlayer frames the Lumex player at LumexURL for the title.
  void GetLumexPlayer(http::ResponseWriter& w, http::Request& r);
  // GetVibixPlayer asks the Vibix publisher API (8 s limit) for the player address.
  void GetVibixPlayer(http::ResponseWriter& w, http::Request& r);
  // GetVidsrcPlayer frames the Vidsrc embed of a film or of one episode of a series.
  void GetVidsrcPlayer(http::ResponseWriter& w, http::Request& r);
  // GetVidlinkMoviePlayer frames the Vidlink embed of a film.
  void GetVidlinkMoviePlayer(http::ResponseWriter& w, http::Request& r);
  // GetVidlinkTVPlayer frames the Vidlink embed of one episode of a series.
  void GetVidlinkTVPlayer(http::ResponseWriter& w, http::Request& r);

 private:
  const config::Config* config;
};

inline std::unique_ptr<PlayersHandler> NewPlayersHandler(const config::Config* config) {
  return std::make_unique<PlayersHandler>(config);
}

}  // namespace fv::handlers
