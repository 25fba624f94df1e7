#pragma once

// The replies shared by every handler (the plain-text error reply is http::Error), and the
// signed-in user of a protected route.

#include <optional>
#include <string>
#include <type_traits>

#include "pkg/http/http.h"
#include "pkg/json/json.h"
#include "pkg/models/response.h"
#include "pkg/result/result.h"

namespace fv::handlers {

// WriteJSON sets Content-Type "application/json", writes the status and then the value in
// JSON followed by one line break. A failure while writing is ignored. A value without a
// JSON form (a time outside the years 1 to 9999) fails the encoding: the answer then goes
// out with its status and no body.
template <class T>
void WriteJSON(http::ResponseWriter& w, const T& value, int status = 200) {
  std::string body;
  body.reserve(256);
  const bool encoded = json::EncodeChecked(body, value);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (encoded) w.Write(body);
}

// WriteData answers {"success":true,"data":...} (and the message when not empty).
template <class T>
void WriteData(http::ResponseWriter& w, const T& data, const std::string& message = {}, int status = 200) {
  if constexpr (std::is_same_v<T, json::Value>) {
    models::APIResponse resp;
    resp.Success = true;
    resp.Data = data;
    resp.Message = message;
    WriteJSON(w, resp, status);
  } else {
    // The envelope (an APIResponse) is written around the data, which is encoded once,
    // straight into the answer.
    std::string body = "{\"success\":true,\"data\":";
    body.reserve(1024);
    const bool encoded = json::EncodeChecked(body, data);
    if (!message.empty()) {
      body += ",\"message\":";
      json::WriteString(body, message);
    }
    body += "}\n";
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    if (encoded) w.Write(body);
  }
}

// AnswerError answers a plain-text status (500 unless given) with the error's text when res
// holds an error, and then gives true; it writes nothing for a value.
template <class T>
bool AnswerError(http::ResponseWriter& w, const Result<T>& res, int status = 500) {
  if (res) return false;
  http::Error(w, res.error().message(), status);
  return true;
}

// WriteResult answers the value of res as WriteData does, or its error as AnswerError does.
template <class T>
void WriteResult(http::ResponseWriter& w, const Result<T>& res, const std::string& message = {}) {
  if (AnswerError(w, res)) return;
  WriteData(w, res.value(), message);
}

// WriteMessage answers {"success":true,"message":...} without data.
void WriteMessage(http::ResponseWriter& w, const std::string& message, int status = 200);

// SignedInUser gives the id of the user the auth middleware let through. Without one it
// answers a plain-text "User ID not found in context" with status and gives nullopt.
std::optional<std::string> SignedInUser(http::ResponseWriter& w, const http::Request& r, int status);

}  // namespace fv::handlers
