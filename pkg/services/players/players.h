#pragma once

// PlayersService: the player pages of the outside player services (Alloha, Lumex, Vibix,
// Vidsrc, Vidlink) for one title. Alloha and Vibix are asked for the player first; the others
// are framed by address alone. One instance is built at start-up and shared by every event
// loop; it only reads the configuration, so it needs no lock. Every step is logged on the
// process-wide logger, a token never. The two pages that call out are coroutines.

#include <chrono>
#include <memory>
#include <string>

#include "pkg/config/config.h"
#include "pkg/httpclient/client.h"
#include "pkg/result/result.h"

namespace fv::services {

// PlayerErrorKind sorts the failures of a player page; the handler answers each kind with
// its own status.
enum class PlayerErrorKind {
  kNotConfigured,  // a setting the player needs is not set
  kUpstream,       // the call to the player service could not be made, got no answer or broke off
  kBadAnswer,      // the player service answered a status other than 200, or not its JSON
  kNotFound,       // the player service has no video for the title
};

// PlayerError is a failed player page: its kind and the text the client is answered.
struct PlayerError {
  PlayerErrorKind kind = PlayerErrorKind::kUpstream;
  std::string message;
};

template <class T>
using PlayerResult = Result<T, PlayerError>;

class PlayersService {
 public:
  explicit PlayersService(const config::Config* config);
  PlayersService(const PlayersService&) = delete;
  PlayersService& operator=(const PlayersService&) = delete;

  // AllohaPage asks the Alloha API for the title's player and frames it; season and episode
  // (both, with translation, default "66") are added to a player address. Fails with
  // kNotConfigured "Server misconfiguration: ALLOHA_TOKEN missing", kUpstream "Failed to
  // fetch from Alloha API" or "Failed to read Alloha response", kBadAnswer "Alloha API
  // error: <status>" or "Invalid JSON from Alloha", kNotFound "Video not found".
  async::Task<PlayerResult<std::string>> AllohaPage(std::string imdbID, std::string season, std::string episode,
                                                    std::string translation);
  // LumexPage frames the Lumex player at LumexURL; kNotConfigured "Server misconfiguration:
  // LUMEX_URL missing" without it.
  PlayerResult<std::string> LumexPage(const std::string& imdbID) const;
  // VibixPage asks the Vibix publisher API (8 s limit) for the player address and frames it.
  // Fails with kNotConfigured "Server misconfiguration: VIBIX_TOKEN missing", kUpstream
  // "Failed to create request", "Failed to fetch from Vibix API" or "Failed to read Vibix
  // response", kBadAnswer "Vibix API error: <status>" or "Invalid JSON from Vibix",
  // kNotFound "Video not found".
  async::Task<PlayerResult<std::string>> VibixPage(std::string imdbID);

  // The overlay pages of the Vidsrc and Vidlink embeds; each value is one path segment.
  std::string VidsrcMoviePage(const std::string& imdbID) const;
  std::string VidsrcTVPage(const std::string& imdbID, const std::string& season, const std::string& episode) const;
  std::string VidlinkMoviePage(const std::string& imdbID) const;
  std::string VidlinkTVPage(const std::string& tmdbID, const std::string& season, const std::string& episode) const;

 private:
  const config::Config* config;
  // The Vibix call has its own 8-second limit over connect, head and body; the client lives
  // as long as the service so that its connections are reused.
  httpclient::Client vibixClient{std::chrono::seconds(8)};
};

inline std::unique_ptr<PlayersService> NewPlayersService(const config::Config* config) {
  return std::make_unique<PlayersService>(config);
}

}  // namespace fv::services
