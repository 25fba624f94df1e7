#pragma once

// ReactionsHandler: the public counts route and the four reaction routes of the signed-in
// user. Built once at start-up; its one field is only read afterwards.

#include <memory>
#include <string>

#include "pkg/http/http.h"
#include "pkg/services/reactions/reactions.h"

namespace fv::handlers {

// SetReactionRequest is the body of the set route; other members are ignored.
struct SetReactionRequest {
  std::string Type;

  static constexpr std::string_view kName = "SetReactionRequest";
  static constexpr auto Fields() { return std::tuple{json::F("type", &SetReactionRequest::Type)}; }
};

class ReactionsHandler {
 public:
  explicit ReactionsHandler(services::ReactionsService* reactionsService) : reactionsService(reactionsService) {}

  // The four protected routes answer 500 "User ID not found in context" without a signed-in
  // user; every route with {mediaType}/{mediaId} answers 400 "Media type and ID are
  // required" when either is empty.

  // GetReactionCounts answers Cub's counts as a bare object (zeros when Cub fails).
  async::Task<void> GetReactionCounts(http::ResponseWriter& w, http::Request& r);
  // GetMyReaction answers {"type": "..."}, or {} without a reaction; 500 with the error.
  async::Task<void> GetMyReaction(http::ResponseWriter& w, http::Request& r);
  // SetReaction reads {"type": "..."}: 400 "Invalid request body", 400 "Reaction type is
  // required", or 400 with the service's error ("invalid reaction type", the database's).
  async::Task<void> SetReaction(http::ResponseWriter& w, http::Request& r);
  // RemoveReaction succeeds also when there was nothing to remove; 500 with the error.
  async::Task<void> RemoveReaction(http::ResponseWriter& w, http::Request& r);
  // GetMyReactions answers data = the user's reactions (null when none); 500 with the error.
  async::Task<void> GetMyReactions(http::ResponseWriter& w, http::Request& r);

 private:
  services::ReactionsService* reactionsService;
};

inline std::unique_ptr<ReactionsHandler> NewReactionsHandler(services::ReactionsService* reactionsService) {
  return std::make_unique<ReactionsHandler>(reactionsService);
}

}  // namespace fv::handlers
