/*
 * Builds the success envelope without data, and turns a missing user id into a finished error
 * reply.
 */
#include "pkg/handlers/response/response.h"

#include <utility>

#include "pkg/middleware/auth.h"

namespace fv::handlers {

void WriteMessage(http::ResponseWriter& w, const std::string& message, int status) {
  models::APIResponse resp;
  resp.Success = true;
  resp.Message = message;
  WriteJSON(w, resp, status);
}

std::optional<std::string> SignedInUser(http::ResponseWriter& w, const http::Request& r, int status) {
  auto [userID, ok] = middleware::GetUserIDFromContext(r.context);
  if (!ok) {
    http::Error(w, "User ID not found in context", status);
    return std::nullopt;
  }
  // A structured binding is not moved implicitly on return; without std::move the string would be
  // copied.
  return std::move(userID);
}

}  // namespace fv::handlers
