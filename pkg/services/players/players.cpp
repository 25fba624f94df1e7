/*
 * Builds complete HTML pages that embed an outside video player for one title. Alloha and Vibix
 * are asked over HTTP first: the page method builds a request, fetchPlayerAnswer returns the
 * bounded body, the JSON is decoded and checked, and the resulting address or fragment is wrapped
 * by playerPage. Lumex, Vidsrc and Vidlink need no call, as their address is put together from the
 * configuration and the ids. Failures travel back as PlayerError values, whose message is separate
 * from the more detailed text that is logged.
 */
#include "pkg/services/players/players.h"

#include <optional>
#include <string>
#include <tuple>

#include "pkg/config/log.h"
#include "pkg/json/json.h"
#include "pkg/services/players/internal.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

using config::Log;
using namespace players;

// Iframe may hold either a bare player address or finished HTML; allohaFragment tells the two
// apart.
struct AllohaData {
  std::string Iframe;
  static constexpr std::string_view kName = "AllohaData";
  static constexpr auto Fields() { return std::tuple{json::F("iframe", &AllohaData::Iframe)}; }
};

// AllohaPage goes on only when Status is exactly "success" and the nested Iframe is not empty, so
// an answer lacking either counts as no video, not as bad JSON.
struct AllohaAnswer {
  std::string Status;
  AllohaData Data;
  static constexpr std::string_view kName = "AllohaAnswer";
  static constexpr auto Fields() {
    return std::tuple{json::F("status", &AllohaAnswer::Status), json::F("data", &AllohaAnswer::Data)};
  }
};

// ID is kept as a raw json::Value so that a number and a text are both accepted, and so that a
// missing key can be told from a present one.
struct VibixAnswer {
  json::Value ID;  // any value; only whether it is there and not null counts
  std::string IframeURL;
  static constexpr std::string_view kName = "VibixAnswer";
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &VibixAnswer::ID), json::F("iframe_url", &VibixAnswer::IframeURL)};
  }
};

// kMaxPlayerAnswerBytes bounds a player service's answer: it is one small JSON object (a
// player address), so this only stops an answer that would otherwise grow without end.
constexpr size_t kMaxPlayerAnswerBytes = 1 << 20;

PlayerError fail(PlayerErrorKind kind, std::string message) { return PlayerError{kind, std::move(message)}; }

// replaceAll replaces non-overlapping occurrences left to right, never rescanning output.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // from must not be empty: find would then match at pos each time, pos would never advance and
  // the loop would append without end. The reserve is only a first guess, since a longer
  // replacement can still make out grow.
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// withoutSecret leaves a token out of a text bound for the log.
std::string withoutSecret(std::string_view text, const std::string& secret) {
  // Needed because replaceAll does not end on an empty search text; with no secret there is
  // nothing to take out anyway.
  if (secret.empty()) return std::string(text);
  return replaceAll(text, secret, "");
}

// episodePath is "/<id>/<season>/<episode>" of a series embed, each value one path segment.
std::string episodePath(const std::string& id, const std::string& season, const std::string& episode) {
  // Each value is escaped by itself before joining, so a slash inside an id or season cannot add a
  // segment and shift the ones after it.
  return "/" + url::PathEscape(id) + "/" + url::PathEscape(season) + "/" + url::PathEscape(episode);
}

// requireSetting fails with kNotConfigured when a setting is not set.
std::optional<PlayerError> requireSetting(const std::string& value, const std::string& name) {
  // Only the setting's name goes into the log line and the message, not its value. Callers return
  // the error at once, before they build any address from the setting.
  if (!value.empty()) return std::nullopt;
  Log("Error: " + name + " is missing");
  return fail(PlayerErrorKind::kNotConfigured, "Server misconfiguration: " + name + " missing");
}

// fetchPlayerAnswer sends req to a player service and gives the body of its 200 answer; the
// body of any other answer is not read. It logs each step and fails with kUpstream without
// answer or with an unreadable body, kBadAnswer for another status. secret is left out of
// every text it logs; logBadStatus adds a log line for a status other than 200.
async::Task<PlayerResult<std::string>> fetchPlayerAnswer(httpclient::Client& client, httpclient::Request req,
                                                         std::string service, std::string secret, bool logBadStatus) {
  // Both callbacks below write to these locals by reference. That holds because the coroutine's
  // frame keeps them in place until the awaited Stream has finished.
  bool answered = false;
  bool tooLarge = false;
  int status = 0;
  std::string body;
  // The first callback sees the status and decides whether the body is wanted; the second collects
  // the body piece by piece. Either one ends the transfer by returning false, so st alone does not
  // tell why it ended, and the flags have to be looked at as well.
  auto st = co_await client.Stream(
      std::move(req),
      [&](int s, const httpclient::HeaderList&) {
        answered = true;
        status = s;
        Log(service + " API response status: " + std::to_string(s));
        return s == 200;
      },
      [&](std::string_view piece) {
        // Comparing with the room left avoids adding two sizes, and the subtraction cannot wrap
        // because body never grows past the limit. With 1,048,000 bytes collected, 576 are left of
        // 1,048,576: a piece of 576 is taken, one of 577 is refused whole.
        if (piece.size() > kMaxPlayerAnswerBytes - body.size()) {
          tooLarge = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  // Tested first, as status is still 0 without an answer and would otherwise be reported as a bad
  // status. st.error() is read only when st holds an error.
  if (!answered) {
    Log("Error calling " + service + " API: " + withoutSecret(st ? "no answer" : st.error().message(), secret));
    co_return fail(PlayerErrorKind::kUpstream, "Failed to fetch from " + service + " API");
  }
  // Comes before the look at st, because the head callback itself stopped the transfer for such a
  // status; the caller should hear of the status, not of a broken read.
  if (status != 200) {
    const std::string message = service + " API error: " + std::to_string(status);
    if (logBadStatus) Log(message);
    co_return fail(PlayerErrorKind::kBadAnswer, message);
  }
  // A body that broke off or outgrew the limit is dropped, so the JSON decoder never gets a
  // truncated text.
  if (!st || tooLarge) {
    // tooLarge is asked first because st may hold no error in that case; when it is false, the
    // condition above guarantees that st does.
    const std::string cause = tooLarge ? "answer larger than " + std::to_string(kMaxPlayerAnswerBytes) + " bytes"
                                       : st.error().message();
    Log("Error reading " + service + " response: " + withoutSecret(cause, secret));
    co_return fail(PlayerErrorKind::kUpstream, "Failed to read " + service + " response");
  }
  // A player address that carries the token does not bring it into the log either.
  Log(service + " API response body: " + withoutSecret(body, secret));
  co_return body;
}

}  // namespace

namespace players {

// Title and fragment go in as they are, so both must already be valid HTML. The callers in this
// file pass fixed titles.
std::string playerPage(std::string_view title, std::string_view fragment) {
  std::string page = "<!DOCTYPE html><html><head><meta charset='utf-8'/><title>";
  page.append(title);
  page.append("</title><style>html,body{margin:0;height:100%;}</style></head><body>");
  page.append(fragment);
  page.append("</body></html>");
  return page;
}

// Escaping keeps a quote in the address from ending the src attribute; the browser turns the
// escaped form back into the same address.
std::string allohaFrame(std::string_view address) {
  return "<iframe src=\"" + url::HTMLEscape(address) +
         "\" allowfullscreen style=\"border:none;width:100%;height:100%\"></iframe>";
}

std::string lumexVibixFrame(std::string_view address) {
  return "<iframe src=\"" + url::HTMLEscape(address) +
         "\" allowfullscreen loading=\"lazy\" style=\"border:none;width:100%;height:100%;\"></iframe>";
}

std::string allohaFragment(const std::string& iframe, const std::string& season, const std::string& episode,
                           const std::string& translation) {
  // Any "<" marks the value as markup. It is then returned untouched, which means season, episode
  // and translation have no effect on it.
  if (iframe.find('<') != std::string::npos) return iframe;  // Alloha's own HTML
  std::string address = iframe;
  // With address "p?x=1", season "2", episode "5" and no translation the result is
  // "p?x=1&season=2&episode=5&translation=66"; without the "?" in the address, the first joiner
  // would be "?". If season or episode is missing, a given translation is dropped too.
  if (!season.empty() && !episode.empty()) {
    address += address.find('?') == std::string::npos ? "?" : "&";
    address += "season=" + url::QueryEscape(season) + "&episode=" + url::QueryEscape(episode) +
               "&translation=" + url::QueryEscape(translation.empty() ? "66" : translation);
  }
  return allohaFrame(address);
}

// One backslash is taken off per quote and the output of a pass is not scanned again by it, so two
// backslashes before a double quote leave one. Backslashes before other characters stay.
std::string reduceBackslashQuotes(std::string_view page) {
  return replaceAll(replaceAll(page, "\\\"", "\""), "\\'", "'");
}

// Unlike playerPage, this escapes both of its arguments itself, so callers pass the plain address
// and title; escaping them beforehand would double it. The script puts the container, not the
// iframe, into fullscreen, so the button stays on screen and a second click leaves fullscreen
// again.
std::string getPlayerWithControlsHTML(const std::string& playerURL, const std::string& title) {
  std::string page;
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset='utf-8'/>\n";
  page += "<title>" + url::HTMLEscape(title) + "</title>\n";
  page +=
      "<style>\n"
      "html,body{margin:0;height:100%;overflow:hidden;background:#000;font-family:Arial,sans-serif;}\n"
      "#container{position:relative;width:100%;height:100%;}\n"
      "#player-iframe{position:absolute;top:0;left:0;width:100%;height:100%;border:none;}\n"
      "#overlay{position:absolute;top:0;left:0;width:100%;height:100%;z-index:10;pointer-events:none;}\n"
      "#controls{position:absolute;bottom:0;left:0;right:0;background:linear-gradient(transparent,rgba(0,0,0,0.8));"
      "padding:20px;opacity:0;transition:opacity 0.3s;pointer-events:auto;z-index:20;}\n"
      "#container:hover #controls{opacity:1;}\n"
      ".btn{background:rgba(255,255,255,0.2);border:none;color:#fff;padding:12px 20px;margin:0 5px;"
      "border-radius:5px;cursor:pointer;font-size:16px;transition:background 0.2s;}\n"
      ".btn:hover{background:rgba(255,255,255,0.4);}\n"
      ".btn:active{background:rgba(255,255,255,0.6);}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div id=\"container\">\n";
  page += "  <iframe id=\"player-iframe\" src=\"" + url::HTMLEscape(playerURL) +
          "\" allowfullscreen allow=\"autoplay; encrypted-media; fullscreen; picture-in-picture\"></iframe>\n";
  page +=
      "  <div id=\"overlay\"></div>\n"
      "  <div id=\"controls\">\n"
      "    <button class=\"btn\" id=\"btn-fullscreen\" title=\"Fullscreen\">\u26f6 Fullscreen</button>\n"
      "  </div>\n"
      "</div>\n"
      "<script>\n"
      "const overlay = document.getElementById('overlay');\n"
      "const container = document.getElementById('container');\n"
      "// Блокируем клики по iframe для защиты от рекламы\n"
      "overlay.addEventListener('click', function(e) { e.preventDefault(); e.stopPropagation(); });\n"
      "overlay.addEventListener('mousedown', function(e) { e.preventDefault(); e.stopPropagation(); });\n"
      "\n"
      "// Fullscreen\n"
      "document.getElementById('btn-fullscreen').addEventListener('click', function() {\n"
      "  if (!document.fullscreenElement) {\n"
      "    container.requestFullscreen();\n"
      "  } else {\n"
      "    document.exitFullscreen();\n"
      "  }\n"
      "});\n"
      "</script>\n"
      "</body>\n"
      "</html>";
  return page;
}

}  // namespace players

// Only the pointer is kept, so the configuration must outlive the service and every page task
// still running on it.
PlayersService::PlayersService(const config::Config* config) : config(config) {}

async::Task<PlayerResult<std::string>> PlayersService::AllohaPage(std::string imdbID, std::string season,
                                                                  std::string episode, std::string translation) {
  const std::string& token = config->AllohaToken;
  if (auto missing = requireSetting(token, "ALLOHA_TOKEN")) co_return *missing;

  // The token is left out of every address that is shown.
  const std::string base = config->Outside.AllohaAPIBaseURL;
  // Shared by the real and the shown address, so the two differ in nothing but the token.
  const std::string imdbPart = "&imdb=" + url::QueryEscape(imdbID);
  httpclient::Request req;
  req.method = "GET";
  // req.url holds the token and must stay out of the log; displayURL is the form to print. A new
  // query parameter belongs in both.
  req.url = base + "/?token=" + token + imdbPart;
  req.displayURL = base + "/?token=" + imdbPart;
  Log("Calling Alloha API: " + req.displayURL);

  // Uses the process-wide client, not the one with the 8-second limit. The token is handed over so
  // that it can be cut from error texts and from the logged body.
  auto body = co_await fetchPlayerAnswer(httpclient::DefaultClient(), std::move(req), "Alloha", token, false);
  if (!body) co_return body.error();

  AllohaAnswer answer;
  auto decoded = json::Unmarshal(*body, answer);
  if (!decoded) {
    Log("Error unmarshaling JSON: " + withoutSecret(decoded.error().message(), token));
    co_return fail(PlayerErrorKind::kBadAnswer, "Invalid JSON from Alloha");
  }
  if (answer.Status != "success" || answer.Data.Iframe.empty()) {
    Log("Video not found or empty iframe");
    co_return fail(PlayerErrorKind::kNotFound, "Video not found");
  }

  std::string fragment = allohaFragment(answer.Data.Iframe, season, episode, translation);
  // The quotes are reduced over the finished page, but the wrapper around the fragment has no
  // backslash, so only the fragment can change. This turns HTML that arrives with its quotes still
  // backslashed into working attributes.
  co_return reduceBackslashQuotes(playerPage("Alloha Player", fragment));
}

PlayerResult<std::string> PlayersService::LumexPage(const std::string& imdbID) const {
  if (auto missing = requireSetting(config->LumexURL, "LUMEX_URL")) return *missing;

  // The "?" is added without looking for an earlier one, so LUMEX_URL has to be an address with no
  // query of its own.
  std::string address = config->LumexURL + "?imdb_id=" + url::QueryEscape(imdbID);
  Log("🔗 Lumex URL: " + address);
  return playerPage("Lumex Player", lumexVibixFrame(address));
}

async::Task<PlayerResult<std::string>> PlayersService::VibixPage(std::string imdbID) {
  if (auto missing = requireSetting(config->VibixToken, "VIBIX_TOKEN")) co_return *missing;

  // VibixHost is optional and replaces the built-in base address when set. The path is appended
  // directly and starts with a slash, so the host is given without a trailing one.
  const std::string host = config->VibixHost.empty() ? std::string(config::kVibixBaseURL) : config->VibixHost;
  httpclient::Request req;
  req.method = "GET";
  req.url = host + "/api/v1/publisher/videos/imdb/" + url::PathEscape(imdbID);
  req.headers = {
      {"Accept", "application/json"}, {"Authorization", "Bearer " + config->VibixToken}, {"X-CSRF-TOKEN", ""}};
  Log("Calling Vibix API: " + req.url);

  // The parsed form is thrown away; the check only makes an unusable VibixHost fail as "Failed to
  // create request" before any call is tried.
  if (auto parsed = httpclient::ParseURL(req.url); !parsed) {
    Log("Error creating Vibix request: " + parsed.error().message());
    co_return fail(PlayerErrorKind::kUpstream, "Failed to create request");
  }

  // The token travels in a header, never in a text that is logged.
  auto body = co_await fetchPlayerAnswer(vibixClient, std::move(req), "Vibix", "", true);
  if (!body) co_return body.error();

  VibixAnswer answer;
  auto decoded = json::Unmarshal(*body, answer);
  if (!decoded) {
    Log("Error unmarshaling Vibix JSON: " + decoded.error().message());
    co_return fail(PlayerErrorKind::kBadAnswer, "Invalid JSON from Vibix");
  }
  // Both parts must be there: an address without an id, or with a null one, is treated as no
  // video.
  if (answer.ID.IsUndefined() || answer.ID.IsNull() || answer.IframeURL.empty()) {
    Log("Video not found or empty iframe_url");
    co_return fail(PlayerErrorKind::kNotFound, "Video not found");
  }

  Log("🔗 Vibix iframe URL: " + answer.IframeURL);
  // iframe_url is always taken as an address and escaped; there is no branch for ready HTML as
  // there is with Alloha.
  co_return playerPage("Vibix Player", lumexVibixFrame(answer.IframeURL));
}

// Returns a plain string, not a PlayerResult: nothing is asked of Vidsrc, so a title it does not
// have shows up only inside the frame.
std::string PlayersService::VidsrcMoviePage(const std::string& imdbID) const {
  std::string address = config->Outside.VidsrcBaseURL + "/embed/movie/" + url::PathEscape(imdbID);
  Log("Generated Vidsrc URL: " + address);
  return getPlayerWithControlsHTML(address, "Vidsrc Player");
}

std::string PlayersService::VidsrcTVPage(const std::string& imdbID, const std::string& season,
                                         const std::string& episode) const {
  // For id "tt0903747", season "1" and episode "2" the path is "/embed/tv/tt0903747/1/2". An empty
  // value would leave an empty segment, as nothing is checked here.
  std::string address = config->Outside.VidsrcBaseURL + "/embed/tv" + episodePath(imdbID, season, episode);
  Log("Generated Vidsrc URL: " + address);
  return getPlayerWithControlsHTML(address, "Vidsrc Player");
}

std::string PlayersService::VidlinkMoviePage(const std::string& imdbID) const {
  std::string address = config->Outside.VidlinkBaseURL + "/movie/" + url::PathEscape(imdbID);
  Log("Generated Vidlink Movie URL: " + address);
  return getPlayerWithControlsHTML(address, "Vidlink Player");
}

// Takes a tmdbID where the movie page takes an imdbID. Nothing is converted here, so the caller
// must pass the right kind.
std::string PlayersService::VidlinkTVPage(const std::string& tmdbID, const std::string& season,
                                          const std::string& episode) const {
  std::string address = config->Outside.VidlinkBaseURL + "/tv" + episodePath(tmdbID, season, episode);
  Log("Generated Vidlink TV URL: " + address);
  return getPlayerWithControlsHTML(address, "Vidlink Player");
}

}  // namespace fv::services
