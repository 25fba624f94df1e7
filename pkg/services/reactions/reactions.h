#pragma once

// ReactionsService: one reaction per user and title in the collection "reactions", each set
// or removal forwarded to the outside reactions service Cub, and the public counts of a
// title asked from Cub on every request. A reaction is identified by (userId, mediaType,
// mediaId); userId is the user's id as 24 hex digits kept as a text. One instance is built
// at start-up and shared by every request; its fields are only read afterwards. Database
// calls run on the blocking pool, Cub calls on the caller's loop.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/async/async.h"
#include "pkg/httpclient/client.h"
#include "pkg/json/json.h"
#include "pkg/models/favorite.h"
#include "pkg/mongo/mongo.h"
#include "pkg/result/result.h"
#include "pkg/tasks/tasks.h"

namespace fv::services {

// kReactionsCollection is the collection reactions are kept in.
inline constexpr const char* kReactionsCollection = "reactions";

// validReactions are the five reaction types, in the order of ReactionCounts.
inline constexpr std::array<std::string_view, 5> validReactions = {"fire", "nice", "think", "bore", "shit"};

// isValidReactionType tells whether t is one of validReactions exactly (letter case counts).
bool isValidReactionType(std::string_view t);

// cubID names a title at Cub: mediaType, "_", mediaID ("movie_550").
std::string cubID(const std::string& mediaType, const std::string& mediaID);

// parseCubCounts reads a Cub counts answer ({"result":[{"type":..,"counter":..}, ...]}):
// entries apply in order, the later of two equal types wins, unknown types are ignored.
// Fails on a body that is not such an answer.
Result<models::ReactionCounts> parseCubCounts(std::string_view body);

class ReactionsService {
 public:
  // cubBaseURL is the Cub API's base address; the forwards run on runner, which outlives
  // the service. The client has no time limit.
  ReactionsService(mongo::Database db, std::string cubBaseURL, tasks::Runner* runner);
  ReactionsService(const ReactionsService&) = delete;
  ReactionsService& operator=(const ReactionsService&) = delete;

  // EnsureIndexes creates the unique index on (userId, mediaType, mediaId), so two first
  // reactions to one title at the same moment make one document. Creating it again is no
  // error; the database's error is returned unchanged.
  async::Task<Status> EnsureIndexes() const;

  // GetReactionCounts asks Cub for the title's counts; any failure (no answer, a status
  // other than 200, a body that is not a counts answer) gives five zeros.
  async::Task<models::ReactionCounts> GetReactionCounts(const std::string& mediaType, const std::string& mediaID) const;
  // GetMyReaction gives the user's reaction type for the title, "" when there is none, or
  // the database's error.
  async::Task<Result<std::string>> GetMyReaction(const std::string& userID, const std::string& mediaType,
                                                 const std::string& mediaID) const;
  // SetReaction stores (or replaces) the user's reaction and then forwards it to Cub on a
  // task of the runner, which the caller's cancellation does not reach. Fails with "invalid
  // reaction type" (nothing stored or sent) or the database's error.
  async::Task<Status> SetReaction(const std::string& userID, const std::string& mediaType, const std::string& mediaID,
                                  const std::string& reactionType) const;
  // RemoveReaction deletes the user's reaction (nothing matched is no error) and forwards
  // "remove" to Cub on a task of the runner whatever the deletion's outcome.
  async::Task<Status> RemoveReaction(const std::string& userID, const std::string& mediaType,
                                     const std::string& mediaID) const;
  // GetUserReactions lists every reaction of the user in the database's order; absent (not
  // empty) when there are none. limit is accepted but not applied: callers get every
  // reaction.
  async::Task<Result<json::List<models::Reaction>>> GetUserReactions(const std::string& userID, int64_t limit) const;

  // sendReactionToCub sends one set (or "remove") call to Cub and waits for it. On a 200
  // answer it prints "Reaction sent to <host>: <cubID> - <type>"; every failure is silent.
  async::Task<void> sendReactionToCub(const std::string& cubID, const std::string& reactionType) const;

 private:
  // sendLater starts the Cub call on a task of the runner, on the caller's loop, that owns
  // copies of what it needs (the service may be gone before it ends).
  async::Task<void> sendLater(std::string cubID, std::string reactionType) const;
  mongo::Collection reactions() const { return db.Coll(kReactionsCollection); }

  mongo::Database db;
  std::shared_ptr<httpclient::Client> client;  // shared with the forwarding tasks
  std::string cubBaseURL;
  tasks::Runner* runner;
  std::string cubHost;  // the host name shown in the forwarding line
};

inline std::unique_ptr<ReactionsService> NewReactionsService(mongo::Database db, std::string cubBaseURL,
                                                            tasks::Runner* runner) {
  return std::make_unique<ReactionsService>(std::move(db), std::move(cubBaseURL), runner);
}

}  // namespace fv::services
