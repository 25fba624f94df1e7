#include "pkg/services/tmdb/tmdb.h"

// The title lookup of the favourites: unlike the catalogue calls it sends the token as the
// api_key query value and reads the details as a loose JSON object.

#include <map>
#include <string>

#include "pkg/json/json.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

// stringMember gives the member's text when it is a JSON string, else "".
std::string stringMember(const json::Node& obj, std::string_view key) {
  std::string out;
  // Of two equal keys the later one is what a map reader keeps.
  for (const auto& m : obj.members) {
    if (m.first == key) out = m.second.kind == json::Node::Kind::String ? m.second.s : std::string();
  }
  return out;
}

// parseAnswer parses on the loop, or on the blocking pool when the answer is large.
async::Task<Result<json::Node>> parseAnswer(const std::string& body) {
  if (body.size() <= kTMDBDecodeOnLoopBytes) co_return json::Parse(body);
  co_return co_await async::OffLoop([&body] { return json::Parse(body); });
}

}  // namespace

async::Task<Result<models::MediaInfo>> TMDBService::GetMediaInfoRussian(std::string mediaID, std::string mediaType) {
  const std::string address = baseURL + (mediaType == "movie" ? "/movie/" : "/tv/") + url::PathEscape(mediaID);
  // The key travels in the query, so error texts show the address with its value left out.
  httpclient::Request req;
  req.url = address + "?" +
            url::EncodeQuery(std::map<std::string, std::string>{{"api_key", accessToken}, {"language", "ru-RU"}});
  req.displayURL =
      address + "?" + url::EncodeQuery(std::map<std::string, std::string>{{"api_key", ""}, {"language", "ru-RU"}});
  int status = 0;
  std::string body;
  auto st = co_await readAnswer(std::move(req), false, status, body);
  if (status != 0 && status != 200) co_return Error("TMDB API error: status " + std::to_string(status));
  if (!st) {
    if (st.error().Is(httpclient::kBodyRead)) co_return Error::Wrap("failed to read response body: ", st.error());
    co_return Error::Wrap("failed to fetch from TMDB: ", st.error());
  }

  auto doc = co_await parseAnswer(body);
  if (!doc) co_return Error::Wrap("failed to parse TMDB response: ", doc.error());
  if (doc->kind != json::Node::Kind::Object && doc->kind != json::Node::Kind::Null) {
    co_return Error::Wrap("failed to parse TMDB response: ", json::TypeError(*doc, {}, "map[string]interface {}"));
  }

  models::MediaInfo info;
  info.ID = mediaID;
  info.MediaType = mediaType;
  info.Title = stringMember(*doc, mediaType == "movie" ? "title" : "name");
  info.PosterPath = stringMember(*doc, "poster_path");
  co_return info;
}

}  // namespace fv::services
