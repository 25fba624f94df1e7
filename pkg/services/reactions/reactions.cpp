/*
 * Keeps each user's reaction to a title in MongoDB and passes changes on to Cub, which is also the
 * source of the public counts. A change goes to the database first and is then handed to the
 * runner as a separate task, so the caller waits for the database but not for Cub. Reads of a
 * user's own reactions touch only the database, reads of counts only Cub. The upsert in
 * SetReaction relies on the unique index from EnsureIndexes, so that should exist before reactions
 * are written.
 */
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

// Inside this struct the member Result hides the Result template of the enclosing namespace.
struct cubCounts {
  std::vector<cubEntry> Result;

  static constexpr std::string_view kName = "cubCounts";
  static constexpr auto Fields() { return std::tuple{json::F("result", &cubCounts::Result)}; }
};

// storedType is the one member read back for a single reaction.
struct storedType {
  // Reads the same "type" key that SetReaction writes; the two have to change together.
  std::string Type;

  static constexpr std::string_view kName = "storedType";
  static constexpr auto Fields() { return std::tuple{json::F("type", &storedType::Type)}; }
};

// The single place where the key of a reaction is spelled for reading, writing and deleting. The
// three names must match those in EnsureIndexes, or the unique index no longer guards what the
// upsert looks for.
mongo::Doc identity(const std::string& userID, const std::string& mediaType, const std::string& mediaID) {
  mongo::Doc filter;
  filter.Append("userId", userID).Append("mediaType", mediaType).Append("mediaId", mediaID);
  return filter;
}

// hostName gives the host of an absolute address, without user info or port.
std::string hostName(const std::string& address) {
  // The order of the cuts matters. The path goes first, so an "@" or ":" in it is not mistaken for
  // part of the host; user info goes before the port, as it may hold a colon itself: "u:p@h:80/x"
  // becomes "u:p@h:80", then "h:80", then "h". A bracketed IPv6 host is full of colons, so it is
  // cut at "]" instead.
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

// Takes references, so the caller must keep the strings and the client alive until this ends:
// forwardLater does so with its own copies, sendReactionToCub by awaiting it.
async::Task<void> forwardToCub(httpclient::Client& client, const std::string& baseURL, const std::string& host,
                               const std::string& cubID, const std::string& reactionType) {
  // The query keeps the order mediaId, type; both are form-encoded.
  const std::string url =
      baseURL + "/reactions/set?mediaId=" + url::QueryEscape(cubID) + "&type=" + url::QueryEscape(reactionType);
  auto resp = co_await client.Get(url);
  if (!resp || resp->status != 200) co_return;
  config::Println("Reaction sent to " + host + ": " + cubID + " - " + reactionType);
}

// forwardLater is the forward's own task: it owns what it uses, since the request and even
// the service may be gone before it ends.
async::Task<void> forwardLater(std::shared_ptr<httpclient::Client> client, std::string baseURL, std::string host,
                               std::string cubID, std::string reactionType) {
  co_await forwardToCub(*client, baseURL, host, cubID, reactionType);
}

}  // namespace

bool isValidReactionType(std::string_view t) {
  for (auto v : validReactions) {
    if (v == t) return true;
  }
  return false;
}

// The parts are joined without escaping. Each use escapes the whole name for its own place: as a
// path segment when counts are read, as a query value when a reaction is sent.
std::string cubID(const std::string& mediaType, const std::string& mediaID) { return mediaType + "_" + mediaID; }

Result<models::ReactionCounts> parseCubCounts(std::string_view body) {
  cubCounts parsed;
  auto st = json::Unmarshal(body, parsed);
  if (!st) return st.error();
  models::ReactionCounts counts;
  // Maps each type name to the member it fills, so the loop needs no chain of comparisons. A type
  // the answer leaves out keeps its default, and a new reaction type needs an entry here as well
  // as in validReactions.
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

// cubHost is worked out from the member because the parameter of the same name has been moved from
// by then. Members are initialised in the order the class declares them, so cubBaseURL must stay
// declared before cubHost.
ReactionsService::ReactionsService(mongo::Database db, std::string cubBaseURL, tasks::Runner* runner)
    : db(std::move(db)),
      client(std::make_shared<httpclient::Client>()),
      cubBaseURL(std::move(cubBaseURL)),
      runner(runner),
      cubHost(hostName(this->cubBaseURL)) {}

async::Task<Status> ReactionsService::EnsureIndexes() const {
  mongo::Doc keys;
  keys.Append("userId", 1).Append("mediaType", 1).Append("mediaId", 1);
  // Held in a local so that it lives in the coroutine's frame while the blocking pool uses it
  // through the lambda's reference.
  const auto coll = reactions();
  co_return co_await async::OffLoop([&] { return coll.CreateIndex(keys, true); });
}

async::Task<models::ReactionCounts> ReactionsService::GetReactionCounts(const std::string& mediaType,
                                                                        const std::string& mediaID) const {
  auto resp = co_await client->Get(cubBaseURL + "/reactions/get/" + url::PathEscape(cubID(mediaType, mediaID)));
  if (!resp || resp->status != 200) co_return models::ReactionCounts{};
  auto counts = parseCubCounts(resp->body);
  if (!counts) co_return models::ReactionCounts{};
  co_return counts.value();
}

async::Task<Result<std::string>> ReactionsService::GetMyReaction(const std::string& userID,
                                                                 const std::string& mediaType,
                                                                 const std::string& mediaID) const {
  const auto coll = reactions();
  // identity runs on the pool thread and reads the caller's strings by reference, so they must
  // stay alive until this task is done.
  auto found =
      co_await async::OffLoop([&] { return coll.FindOneAs<storedType>(identity(userID, mediaType, mediaID)); });
  if (found) co_return found->Type;
  // No stored reaction is a normal answer, so it is split off before the remaining errors are
  // passed on.
  if (found.error().Is(mongo::kNoDocument)) co_return std::string();
  co_return found.error();
}

async::Task<Status> ReactionsService::SetReaction(const std::string& userID, const std::string& mediaType,
                                                  const std::string& mediaID, const std::string& reactionType) const {
  if (!isValidReactionType(reactionType)) co_return Error("invalid reaction type");

  // The upsert's filter does double duty: when nothing matches, MongoDB builds the new document
  // from its equality fields plus "$set". That is why the three key fields are not repeated in
  // set.
  const mongo::Doc filter = identity(userID, mediaType, mediaID);
  mongo::Doc set;
  set.Append("type", reactionType).Append("updatedAt", json::Time::Now());
  mongo::Doc update;
  update.Append("$set", set);
  const auto coll = reactions();
  auto updated = co_await async::OffLoop([&] { return coll.UpdateOne(filter, update, true); });
  // Two first reactions racing: the loser's insert meets the unique index, and trying again
  // now finds the winner's document and updates it.
  if (!updated && updated.error().Is(mongo::kDuplicateKey)) {
    updated = co_await async::OffLoop([&] { return coll.UpdateOne(filter, update, true); });
  }
  if (!updated) co_return updated.error();

  // Reached only after the write succeeded, so Cub is not told of a reaction that was not stored.
  co_await sendLater(cubID(mediaType, mediaID), reactionType);
  co_return Status{};
}

async::Task<Status> ReactionsService::RemoveReaction(const std::string& userID, const std::string& mediaType,
                                                     const std::string& mediaID) const {
  const auto coll = reactions();
  // The outcome is kept and looked at only after the forward has been handed over; returning early
  // on an error would skip the "remove" call.
  auto deleted = co_await async::OffLoop([&] { return coll.DeleteOne(identity(userID, mediaType, mediaID)); });
  co_await sendLater(cubID(mediaType, mediaID), "remove");
  if (!deleted) co_return deleted.error();
  co_return Status{};
}

async::Task<Result<json::List<models::Reaction>>> ReactionsService::GetUserReactions(const std::string& userID,
                                                                                     int64_t /*limit*/) const {
  mongo::Doc filter;
  filter.Append("userId", userID);
  const auto coll = reactions();
  auto found = co_await async::OffLoop([&] { return coll.FindAs<models::Reaction>(filter); });
  if (!found) co_return found.error();
  json::List<models::Reaction> out;
  // out is assigned only when there is something to hold; assigning an empty vector could make the
  // list present but empty, where callers are promised an absent one.
  if (!found->empty()) out = std::move(found.value());
  co_return out;
}

async::Task<void> ReactionsService::sendReactionToCub(const std::string& cubID, const std::string& reactionType) const {
  co_await forwardToCub(*client, cubBaseURL, cubHost, cubID, reactionType);
}

// Awaiting this hands the task over and does not wait for Cub's answer. The strings are taken by
// value and moved on, and the copied shared_ptr keeps the client alive for the new task.
async::Task<void> ReactionsService::sendLater(std::string cubID, std::string reactionType) const {
  // A forward the runner refuses is dropped, as a failed one is.
  (void)runner->Spawn(co_await async::kCurrentExecutor,
                      forwardLater(client, cubBaseURL, cubHost, std::move(cubID), std::move(reactionType)));
}

}  // namespace fv::services
