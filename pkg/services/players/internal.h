#pragma once

// The pieces PlayersService builds its pages from, for the unit tests.

#include <string>
#include <string_view>

namespace fv::services::players {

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

// getPlayerWithControlsHTML is the overlay player page: the player frame filling the window
// under a transparent layer, and a bar with a fullscreen button that fades in on hover.
std::string getPlayerWithControlsHTML(const std::string& playerURL, const std::string& title);

}  // namespace fv::services::players
