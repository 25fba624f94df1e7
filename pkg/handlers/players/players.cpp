#include "pkg/handlers/players/players.h"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "pkg/config/log.h"
#include "pkg/config/outside.h"
#include "pkg/http/url.h"
#include "pkg/httpclient/client.h"
#include "pkg/json/json.h"

namespace fv::handlers {

namespace {

using config::Log;

struct AllohaData {
  std::string Iframe;
  static constexpr std::string_view kName = "AllohaData";
  static constexpr auto Fields() { return std::tuple{json::F("iframe", &AllohaData::Iframe)}; }
};

struct AllohaAnswer {
  std::string Status;
  AllohaData Data;
  static constexpr std::string_view kName = "AllohaAnswer";
  static constexpr auto Fields() {
    return std::tuple{json::F("status", &AllohaAnswer::Status), json::F("data", &AllohaAnswer::Data)};
  }
};

struct VibixAnswer {
  json::Value ID;  // any value; only whether it is there and not null counts
  std::string IframeURL;
  static constexpr std::string_view kName = "VibixAnswer";
  static constexpr auto Fields() {
    return std::tuple{json::F("id", &VibixAnswer::ID), json::F("iframe_url", &VibixAnswer::IframeURL)};
  }
};

// The Vibix call has its own 8-second limit over connect, head and body; the client is
// shared so that its connections are reused.
httpclient::Client& vibixClient() {
  static httpclient::Client client(std::chrono::seconds(8));
  return client;
}

// replaceAll replaces non-overlapping occurrences left to right, never rescanning output.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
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
  if (secret.empty()) return std::string(text);
  return replaceAll(text, secret, "");
}

void writePage(http::ResponseWriter& w, const std::string& page) {
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  w.Write(page);
}

// readPlayerID makes the first steps the Alloha, Lumex and Vibix players share: the two
// opening log lines and the identifier check. It gives the identifier, or nullopt once it
// has answered.
std::optional<std::string> readPlayerID(http::ResponseWriter& w, const http::Request& r, std::string_view operation) {
  Log(std::string(operation) + " called: " + r.method + " " + r.path);
  Log("Route vars: " + formatVars(r.vars));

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
  season = r.Query("season");
  episode = r.Query("episode");
  if (season.empty() || episode.empty()) {
    http::Error(w, "season and episode are required for TV shows", 400);
    return false;
  }
  return true;
}

// requireSetting answers the 500 of a setting that is not set (false then).
bool requireSetting(http::ResponseWriter& w, const std::string& value, const std::string& name) {
  if (!value.empty()) return true;
  Log("Error: " + name + " is missing");
  http::Error(w, "Server misconfiguration: " + name + " missing", 500);
  return false;
}

// fetchPlayerAnswer sends req to a player service and gives the body of its 200 answer; the
// body of any other answer is not read. On failure it logs, answers (500 without answer or
// with an unreadable body, 502 for another status) and gives nullopt. secret is left out of
// every text it logs; logBadStatus adds a log line for a status other than 200.
std::optional<std::string> fetchPlayerAnswer(http::ResponseWriter& w, httpclient::Client& client,
                                             const httpclient::Request& req, const std::string& service,
                                             const std::string& secret, bool logBadStatus) {
  bool answered = false;
  int status = 0;
  std::string body;
  auto st = client.Stream(
      req,
      [&](int s, const httpclient::HeaderList&) {
        answered = true;
        status = s;
        Log(service + " API response status: " + std::to_string(s));
        return s == 200;
      },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  if (!answered) {
    Log("Error calling " + service + " API: " + withoutSecret(st ? "no answer" : st.error().message(), secret));
    http::Error(w, "Failed to fetch from " + service + " API", 500);
    return std::nullopt;
  }
  if (status != 200) {
    const std::string message = service + " API error: " + std::to_string(status);
    if (logBadStatus) Log(message);
    http::Error(w, message, 502);
    return std::nullopt;
  }
  if (!st) {
    Log("Error reading " + service + " response: " + withoutSecret(st.error().message(), secret));
    http::Error(w, "Failed to read " + service + " response", 500);
    return std::nullopt;
  }
  // A player address that carries the token does not bring it into the log either.
  Log(service + " API response body: " + withoutSecret(body, secret));
  return body;
}

}  // namespace

std::string playerPage(std::string_view title, std::string_view fragment) {
  std::string page = "<!DOCTYPE html><html><head><meta charset='utf-8'/><title>";
  page.append(title);
  page.append("</title><style>html,body{margin:0;height:100%;}</style></head><body>");
  page.append(fragment);
  page.append("</body></html>");
  return page;
}

std::string allohaFrame(std::string_view address) {
  return "<iframe src=\"" + http::HTMLEscape(address) +
         "\" allowfullscreen style=\"border:none;width:100%;height:100%\"></iframe>";
}

std::string lumexVibixFrame(std::string_view address) {
  return "<iframe src=\"" + http::HTMLEscape(address) +
         "\" allowfullscreen loading=\"lazy\" style=\"border:none;width:100%;height:100%;\"></iframe>";
}

std::string allohaFragment(const std::string& iframe, const std::string& season, const std::string& episode,
                           const std::string& translation) {
  if (iframe.find('<') != std::string::npos) return iframe;  // Alloha's own HTML
  std::string address = iframe;
  if (!season.empty() && !episode.empty()) {
    address += address.find('?') == std::string::npos ? "?" : "&";
    address += "season=" + http::QueryEscape(season) + "&episode=" + http::QueryEscape(episode) +
               "&translation=" + http::QueryEscape(translation.empty() ? "66" : translation);
  }
  return allohaFrame(address);
}

std::string reduceBackslashQuotes(std::string_view page) {
  return replaceAll(replaceAll(page, "\\\"", "\""), "\\'", "'");
}

std::string formatVars(const std::map<std::string, std::string>& vars) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : vars) {
    if (!first) out.push_back(' ');
    first = false;
    out += k + ":" + v;
  }
  out.push_back(']');
  return out;
}

std::string getPlayerWithControlsHTML(const std::string& playerURL, const std::string& title) {
  std::string page;
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset='utf-8'/>\n";
  page += "<title>" + http::HTMLEscape(title) + "</title>\n";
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
  page += "  <iframe id=\"player-iframe\" src=\"" + http::HTMLEscape(playerURL) +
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

void PlayersHandler::GetAllohaPlayer(http::ResponseWriter& w, http::Request& r) {
  auto id = readPlayerID(w, r, "GetAllohaPlayer");
  if (!id) return;
  const std::string& imdbID = *id;

  const std::string& token = config->AllohaToken;
  if (!requireSetting(w, token, "ALLOHA_TOKEN")) return;

  // The token is left out of every address that is shown.
  const std::string base = config::AllohaAPIBaseURL();
  const std::string imdbPart = "&imdb=" + http::QueryEscape(imdbID);
  httpclient::Request req;
  req.method = "GET";
  req.url = base + "/?token=" + token + imdbPart;
  req.displayURL = base + "/?token=" + imdbPart;
  Log("Calling Alloha API: " + req.displayURL);

  auto body = fetchPlayerAnswer(w, httpclient::DefaultClient(), req, "Alloha", token, false);
  if (!body) return;

  AllohaAnswer answer;
  auto decoded = json::Unmarshal(*body, answer);
  if (!decoded) {
    Log("Error unmarshaling JSON: " + withoutSecret(decoded.error().message(), token));
    http::Error(w, "Invalid JSON from Alloha", 502);
    return;
  }
  if (answer.Status != "success" || answer.Data.Iframe.empty()) {
    Log("Video not found or empty iframe");
    http::Error(w, "Video not found", 404);
    return;
  }

  std::string fragment =
      allohaFragment(answer.Data.Iframe, r.Query("season"), r.Query("episode"), r.Query("translation"));
  writePage(w, reduceBackslashQuotes(playerPage("Alloha Player", fragment)));
  Log("Successfully served Alloha player for imdb_id: " + imdbID);
}

void PlayersHandler::GetLumexPlayer(http::ResponseWriter& w, http::Request& r) {
  auto id = readPlayerID(w, r, "GetLumexPlayer");
  if (!id) return;
  const std::string& imdbID = *id;

  if (!requireSetting(w, config->LumexURL, "LUMEX_URL")) return;

  std::string address = config->LumexURL + "?imdb_id=" + http::QueryEscape(imdbID);
  Log("🔗 Lumex URL: " + address);
  writePage(w, playerPage("Lumex Player", lumexVibixFrame(address)));
  Log("Successfully served Lumex player for imdb_id: " + imdbID);
}

void PlayersHandler::GetVibixPlayer(http::ResponseWriter& w, http::Request& r) {
  auto id = readPlayerID(w, r, "GetVibixPlayer");
  if (!id) return;
  const std::string& imdbID = *id;

  if (!requireSetting(w, config->VibixToken, "VIBIX_TOKEN")) return;

  const std::string host = config->VibixHost.empty() ? std::string(config::kVibixBaseURL) : config->VibixHost;
  httpclient::Request req;
  req.method = "GET";
  req.url = host + "/api/v1/publisher/videos/imdb/" + http::PathEscape(imdbID);
  req.headers = {
      {"Accept", "application/json"}, {"Authorization", "Bearer " + config->VibixToken}, {"X-CSRF-TOKEN", ""}};
  Log("Calling Vibix API: " + req.url);

  if (auto parsed = httpclient::ParseURL(req.url); !parsed) {
    Log("Error creating Vibix request: " + parsed.error().message());
    http::Error(w, "Failed to create request", 500);
    return;
  }

  // The token travels in a header, never in a text that is logged.
  auto body = fetchPlayerAnswer(w, vibixClient(), req, "Vibix", "", true);
  if (!body) return;

  VibixAnswer answer;
  auto decoded = json::Unmarshal(*body, answer);
  if (!decoded) {
    Log("Error unmarshaling Vibix JSON: " + decoded.error().message());
    http::Error(w, "Invalid JSON from Vibix", 502);
    return;
  }
  if (answer.ID.IsUndefined() || answer.ID.IsNull() || answer.IframeURL.empty()) {
    Log("Video not found or empty iframe_url");
    http::Error(w, "Video not found", 404);
    return;
  }

  Log("🔗 Vibix iframe URL: " + answer.IframeURL);
  writePage(w, playerPage("Vibix Player", lumexVibixFrame(answer.IframeURL)));
  Log("Successfully served Vibix player for imdb_id: " + imdbID);
}

void PlayersHandler::GetVidsrcPlayer(http::ResponseWriter& w, http::Request& r) {
  Log("GetVidsrcPlayer called: " + r.method + " " + r.path);

  std::string imdbID = r.Var("imdb_id");
  std::string mediaType = r.Var("media_type");
  if (imdbID.empty() || mediaType.empty()) {
    http::Error(w, "imdb_id and media_type are required", 400);
    return;
  }

  std::string address;
  if (mediaType == "movie") {
    address = config::VidsrcBaseURL() + "/embed/movie/" + http::PathEscape(imdbID);
  } else if (mediaType == "tv") {
    std::string season, episode;
    if (!readEpisode(w, r, season, episode)) return;
    address = config::VidsrcBaseURL() + "/embed/tv/" + http::PathEscape(imdbID) + "/" + http::PathEscape(season) + "/" +
              http::PathEscape(episode);
  } else {
    http::Error(w, "Invalid media_type. Use 'movie' or 'tv'", 400);
    return;
  }

  Log("Generated Vidsrc URL: " + address);
  writePage(w, getPlayerWithControlsHTML(address, "Vidsrc Player"));
  Log("Successfully served Vidsrc player for " + mediaType + ": " + imdbID);
}

void PlayersHandler::GetVidlinkMoviePlayer(http::ResponseWriter& w, http::Request& r) {
  Log("GetVidlinkMoviePlayer called: " + r.method + " " + r.path);

  std::string imdbID = r.Var("imdb_id");
  if (imdbID.empty()) {
    http::Error(w, "imdb_id is required", 400);
    return;
  }

  std::string address = config::VidlinkBaseURL() + "/movie/" + http::PathEscape(imdbID);
  Log("Generated Vidlink Movie URL: " + address);
  writePage(w, getPlayerWithControlsHTML(address, "Vidlink Player"));
  Log("Successfully served Vidlink movie player: " + imdbID);
}

void PlayersHandler::GetVidlinkTVPlayer(http::ResponseWriter& w, http::Request& r) {
  Log("GetVidlinkTVPlayer called: " + r.method + " " + r.path);

  std::string tmdbID = r.Var("tmdb_id");
  if (tmdbID.empty()) {
    http::Error(w, "tmdb_id is required", 400);
    return;
  }
  std::string season, episode;
  if (!readEpisode(w, r, season, episode)) return;

  std::string address = config::VidlinkBaseURL() + "/tv/" + http::PathEscape(tmdbID) + "/" + http::PathEscape(season) +
                        "/" + http::PathEscape(episode);
  Log("Generated Vidlink TV URL: " + address);
  writePage(w, getPlayerWithControlsHTML(address, "Vidlink Player"));
  Log("Successfully served Vidlink TV player: " + tmdbID + " S" + season + "E" + episode);
}

}  // namespace fv::handlers
