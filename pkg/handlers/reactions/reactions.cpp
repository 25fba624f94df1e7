#include "pkg/handlers/reactions/reactions.h"

#include <map>
#include <utility>

#include "pkg/handlers/movie/movie.h"
#include "pkg/handlers/response/response.h"
#include "pkg/json/json.h"
#include "pkg/middleware/auth.h"
#include "pkg/models/response.h"

namespace fv::handlers {

namespace {

bool readUser(http::ResponseWriter& w, http::Request& r, std::string& userID) {
  auto [id, ok] = middleware::GetUserIDFromContext(r.context);
  if (!ok) {
    http::Error(w, "User ID not found in context", 500);
    return false;
  }
  userID = std::move(id);
  return true;
}

bool readTitle(http::ResponseWriter& w, http::Request& r, std::string& mediaType, std::string& mediaID) {
  mediaType = r.Var("mediaType");
  mediaID = r.Var("mediaId");
  if (mediaType.empty() || mediaID.empty()) {
    http::Error(w, "Media type and ID are required", 400);
    return false;
  }
  return true;
}

void writeMessage(http::ResponseWriter& w, const std::string& message) {
  models::APIResponse resp;
  resp.Success = true;
  resp.Message = message;
  WriteJSON(w, resp);
}

}  // namespace

void ReactionsHandler::GetReactionCounts(http::ResponseWriter& w, http::Request& r) {
  std::string mediaType, mediaID;
  if (!readTitle(w, r, mediaType, mediaID)) return;
  WriteJSON(w, reactionsService->GetReactionCounts(mediaType, mediaID));
}

void ReactionsHandler::GetMyReaction(http::ResponseWriter& w, http::Request& r) {
  std::string userID, mediaType, mediaID;
  if (!readUser(w, r, userID) || !readTitle(w, r, mediaType, mediaID)) return;
  auto reaction = reactionsService->GetMyReaction(userID, mediaType, mediaID);
  if (!reaction) {
    http::Error(w, reaction.error().message(), 500);
    return;
  }
  std::map<std::string, std::string> out;
  if (!reaction->empty()) out["type"] = reaction.value();
  WriteJSON(w, out);
}

void ReactionsHandler::SetReaction(http::ResponseWriter& w, http::Request& r) {
  std::string userID, mediaType, mediaID;
  if (!readUser(w, r, userID) || !readTitle(w, r, mediaType, mediaID)) return;
  auto body = r.Body();
  SetReactionRequest req;
  if (!body || !json::DecodeFirst(body.value(), req)) {
    http::Error(w, "Invalid request body", 400);
    return;
  }
  if (req.Type.empty()) {
    http::Error(w, "Reaction type is required", 400);
    return;
  }
  auto set = reactionsService->SetReaction(userID, mediaType, mediaID, req.Type);
  if (!set) {
    http::Error(w, set.error().message(), 400);
    return;
  }
  writeMessage(w, "Reaction set successfully");
}

void ReactionsHandler::RemoveReaction(http::ResponseWriter& w, http::Request& r) {
  std::string userID, mediaType, mediaID;
  if (!readUser(w, r, userID) || !readTitle(w, r, mediaType, mediaID)) return;
  auto removed = reactionsService->RemoveReaction(userID, mediaType, mediaID);
  if (!removed) {
    http::Error(w, removed.error().message(), 500);
    return;
  }
  writeMessage(w, "Reaction removed successfully");
}

void ReactionsHandler::GetMyReactions(http::ResponseWriter& w, http::Request& r) {
  std::string userID;
  if (!readUser(w, r, userID)) return;
  const int64_t limit = getIntQuery(r, "limit", 50);
  auto list = reactionsService->GetUserReactions(userID, limit);
  if (!list) {
    http::Error(w, list.error().message(), 500);
    return;
  }
  WriteData(w, list.value());
}

}  // namespace fv::handlers
