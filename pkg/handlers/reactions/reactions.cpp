/*
 * Connects the reaction routes to the reactions service. The routes of a signed-in user call
 * readUser first and then, where a title is named, readTitle; each helper writes its own error and
 * returns false, and the handler then stops. Service failures go through AnswerError, which
 * returns true once it has answered, so the success answer below it is skipped.
 */
#include "pkg/handlers/reactions/reactions.h"

#include <map>
#include <utility>

#include "pkg/handlers/request/request.h"
#include "pkg/handlers/response/response.h"
#include "pkg/json/json.h"

namespace fv::handlers {

namespace {

// readUser reads the signed-in user; without one the answer is a 500, not a 401.
bool readUser(http::ResponseWriter& w, http::Request& r, std::string& userID) {
  auto id = SignedInUser(w, r, 500);
  if (!id) return false;
  userID = std::move(*id);
  return true;
}

// Only emptiness is checked; whether the media type is a known one is not decided here.
bool readTitle(http::ResponseWriter& w, http::Request& r, std::string& mediaType, std::string& mediaID) {
  mediaType = r.Var("mediaType");
  mediaID = r.Var("mediaId");
  if (mediaType.empty() || mediaID.empty()) {
    http::Error(w, "Media type and ID are required", 400);
    return false;
  }
  return true;
}

}  // namespace

async::Task<void> ReactionsHandler::GetReactionCounts(http::ResponseWriter& w, http::Request& r) {
  std::string mediaType, mediaID;
  if (!readTitle(w, r, mediaType, mediaID)) co_return;
  // The counts are written without an error check, since this call hands back a value to encode in
  // every case.
  WriteJSON(w, co_await reactionsService->GetReactionCounts(mediaType, mediaID));
}

async::Task<void> ReactionsHandler::GetMyReaction(http::ResponseWriter& w, http::Request& r) {
  std::string userID, mediaType, mediaID;
  // The short circuit matters: when readUser fails, readTitle is not run, so only one error is
  // written.
  if (!readUser(w, r, userID) || !readTitle(w, r, mediaType, mediaID)) co_return;
  auto reaction = co_await reactionsService->GetMyReaction(userID, mediaType, mediaID);
  if (AnswerError(w, reaction)) co_return;
  std::map<std::string, std::string> out;
  // No reaction arrives as an empty string, not as an error; leaving the map empty then makes the
  // answer {} instead of a type with empty text.
  if (!reaction->empty()) out["type"] = reaction.value();
  WriteJSON(w, out);
}

async::Task<void> ReactionsHandler::SetReaction(http::ResponseWriter& w, http::Request& r) {
  std::string userID, mediaType, mediaID;
  if (!readUser(w, r, userID) || !readTitle(w, r, mediaType, mediaID)) co_return;
  auto body = r.Body();
  SetReactionRequest req;
  // A body that could not be read and one that does not decode get the same 400.
  if (!body || !json::DecodeFirst(body.value(), req)) {
    http::Error(w, "Invalid request body", 400);
    co_return;
  }
  if (req.Type.empty()) {
    http::Error(w, "Reaction type is required", 400);
    co_return;
  }
  auto set = co_await reactionsService->SetReaction(userID, mediaType, mediaID, req.Type);
  // The 400 replaces the status AnswerError uses by default, because a refused reaction type is
  // reported through this same result.
  if (AnswerError(w, set, 400)) co_return;
  WriteMessage(w, "Reaction set successfully");
}

async::Task<void> ReactionsHandler::RemoveReaction(http::ResponseWriter& w, http::Request& r) {
  std::string userID, mediaType, mediaID;
  if (!readUser(w, r, userID) || !readTitle(w, r, mediaType, mediaID)) co_return;
  auto removed = co_await reactionsService->RemoveReaction(userID, mediaType, mediaID);
  if (AnswerError(w, removed)) co_return;
  WriteMessage(w, "Reaction removed successfully");
}

async::Task<void> ReactionsHandler::GetMyReactions(http::ResponseWriter& w, http::Request& r) {
  std::string userID;
  if (!readUser(w, r, userID)) co_return;
  // limit=abc and a missing limit both give 50.
  const int64_t limit = getIntQuery(r, "limit", 50);
  WriteResult(w, co_await reactionsService->GetUserReactions(userID, limit));
}

}  // namespace fv::handlers
