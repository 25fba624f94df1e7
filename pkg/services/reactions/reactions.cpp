#include "pkg/services/reactions/reactions.h"

#include <map>
#include <utility>
#include <vector>

#include "pkg/config/log.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

// cubEntry and cubCounts are the parts of Cub's counts answer that are read.
struct cubEntry {
  std::string Type;
  int64_t Counter = 0;

  static constexpr std::string_view kName = "cubEntry";
  static constexpr auto Fields() {
    return std::tuple{json::F("type", &cubEntry::Type), json::F("counter", &cubEntry::Counter)};
  }
};

struct cubCounts {
  std::vector<cubEntry> Result;

  static constexpr std::string_view kName = "cubCounts";
  static constexpr auto Fields() { return std::tuple{json::F("result", &cubCounts::Result)}; }
};

// storedType is the one member read back for a single reaction.
struct storedType {
  std::string Type;

  static constexpr std::string_view kName = "storedType";
  static constexpr auto Fields() { return std::tuple{json::F("type", &storedType::Type)}; }
};

mongo::Doc identity(const std::string& userID, const std::string& mediaType, const std::string& mediaID) {
  mongo::Doc filter;
  filter.Append("userId", userID).Append("mediaType", mediaType).Append("mediaId", mediaID);
  return filter;
}

// hostName gives the host of an absolute address, without user info or port.
std::string hostName(const std::string& address) {
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

void forwardToCub(httpclient::Client& client, const std::string& baseURL, const std::string& host,
                  const std::string& cubID, const std::string& reactionType) {
  // The query keeps the order mediaId, type; both are form-encoded.
  const std::string url =
      baseURL + "/reactions/set?mediaId=" + url::QueryEscape(cubID) + "&type=" + url::QueryEscape(reactionType);
  auto resp = client.Get(url);
  if (!resp || resp->status != 200) return;
  config::Println("Reaction sent to " + host + ": " + cubID + " - " + reactionType);
}

}  // namespace

bool isValidReactionType(std::string_view t) {
  for (auto v : validReactions) {
    if (v == t) return true;
  }
  return false;
}

std::string cubID(const std::string& mediaType, const std::string& mediaID) { return mediaType + "_" + mediaID; }

Result<models::ReactionCounts> parseCubCounts(std::string_view body) {
  cubCounts parsed;
  auto st = json::Unmarshal(body, parsed);
  if (!st) return st.error();
  models::ReactionCounts counts;
  const std::map<std::string_view, int64_t models::ReactionCounts::*> slots = {
      {"fire", &models::ReactionCounts::Fire},
      {"nice", &models::ReactionCounts::Nice},
      {"think", &models::ReactionCounts::Think},
      {"bore", &models::ReactionCounts::Bore},
      {"shit", &models::ReactionCounts::Shit}};
  for (const auto& e : parsed.Result) {
    if (auto it = slots.find(e.Type); it != slots.end()) counts.*(it->second) = e.Counter;
  }
  return counts;
}

ReactionsService::ReactionsService(mongo::Database db, std::string cubBaseURL, tasks::Runner* runner)
    : db(std::move(db)),
      client(std::make_shared<httpclient::Client>()),
      cubBaseURL(std::move(cubBaseURL)),
      runner(runner),
      cubHost(hostName(this->cubBaseURL)) {}

Status ReactionsService::EnsureIndexes() const {
  mongo::Doc keys;
  keys.Append("userId", 1).Append("mediaType", 1).Append("mediaId", 1);
  return reactions().CreateIndex(keys, true);
}

models::ReactionCounts ReactionsService::GetReactionCounts(const std::string& mediaType,
                                                           const std::string& mediaID) const {
  auto resp = client->Get(cubBaseURL + "/reactions/get/" + url::PathEscape(cubID(mediaType, mediaID)));
  if (!resp || resp->status != 200) return {};
  auto counts = parseCubCounts(resp->body);
  if (!counts) return {};
  return counts.value();
}

Result<std::string> ReactionsService::GetMyReaction(const std::string& userID, const std::string& mediaType,
                                                    const std::string& mediaID) const {
  auto found = reactions().FindOneAs<storedType>(identity(userID, mediaType, mediaID));
  if (found) return found->Type;
  if (found.error().Is(mongo::kNoDocument)) return std::string();
  return found.error();
}

Status ReactionsService::SetReaction(const std::string& userID, const std::string& mediaType,
                                     const std::string& mediaID, const std::string& reactionType) const {
  if (!isValidReactionType(reactionType)) return Error("invalid reaction type");

  const mongo::Doc filter = identity(userID, mediaType, mediaID);
  mongo::Doc set;
  set.Append("type", reactionType).Append("updatedAt", json::Time::Now());
  mongo::Doc update;
  update.Append("$set", set);
  auto updated = reactions().UpdateOne(filter, update, true);
  // Two first reactions racing: the loser's insert meets the unique index, and trying again
  // now finds the winner's document and updates it.
  if (!updated && updated.error().Is(mongo::kDuplicateKey)) updated = reactions().UpdateOne(filter, update, true);
  if (!updated) return updated.error();

  sendLater(cubID(mediaType, mediaID), reactionType);
  return {};
}

Status ReactionsService::RemoveReaction(const std::string& userID, const std::string& mediaType,
                                        const std::string& mediaID) const {
  auto deleted = reactions().DeleteOne(identity(userID, mediaType, mediaID));
  sendLater(cubID(mediaType, mediaID), "remove");
  if (!deleted) return deleted.error();
  return {};
}

Result<json::List<models::Reaction>> ReactionsService::GetUserReactions(const std::string& userID,
                                                                        int64_t /*limit*/) const {
  mongo::Doc filter;
  filter.Append("userId", userID);
  auto found = reactions().FindAs<models::Reaction>(filter);
  if (!found) return found.error();
  json::List<models::Reaction> out;
  if (!found->empty()) out = std::move(found.value());
  return out;
}

void ReactionsService::sendReactionToCub(const std::string& cubID, const std::string& reactionType) const {
  forwardToCub(*client, cubBaseURL, cubHost, cubID, reactionType);
}

void ReactionsService::sendLater(const std::string& cubID, const std::string& reactionType) const {
  tasks::Runner* r = runner;
  (void)r->Run([r, client = client, baseURL = cubBaseURL, host = cubHost, cubID, reactionType] {
    if (r->Stopping()) return;
    forwardToCub(*client, baseURL, host, cubID, reactionType);
  });
}

}  // namespace fv::services
