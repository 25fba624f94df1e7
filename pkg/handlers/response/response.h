#pragma once

// The JSON reply shared by every handler (the plain-text error reply is http::Error).

#include "pkg/http/http.h"
#include "pkg/json/json.h"
#include "pkg/models/response.h"

namespace fv::handlers {

// WriteJSON sets Content-Type "application/json", writes the status and then the value in
// JSON followed by one line break. A failure while writing is ignored.
template <class T>
void WriteJSON(http::ResponseWriter& w, const T& value, int status = 200) {
  std::string body = json::Marshal(value);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// WriteData answers {"success":true,"data":...} (and the message when not empty).
template <class T>
void WriteData(http::ResponseWriter& w, const T& data, const std::string& message = {}, int status = 200) {
  models::APIResponse resp;
  resp.Success = true;
  resp.Data = json::Value::From(data);
  resp.Message = message;
  WriteJSON(w, resp, status);
}

}  // namespace fv::handlers
