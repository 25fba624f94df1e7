#pragma once

#include <string>

#include "pkg/json/json.h"

namespace fv::models {

// APIResponse is the JSON envelope of most answers. Data is left out only when it holds no
// value at all; a null written into it comes out as null.
struct APIResponse {
  bool Success = false;
  json::Value Data;
  std::string Error;
  std::string Message;

  static constexpr std::string_view kName = "APIResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("success", &APIResponse::Success), json::F("data", &APIResponse::Data, json::kOmitEmpty),
                      json::F("error", &APIResponse::Error, json::kOmitEmpty),
                      json::F("message", &APIResponse::Message, json::kOmitEmpty)};
  }
};

}  // namespace fv::models
