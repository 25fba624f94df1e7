#pragma once

// Small builders that let the OpenAPI document be written as data that reads like the
// document itself. Internal to the docs handler.

#include <string>
#include <string_view>

#include "pkg/json/json.h"

namespace fv::handlers::openapi {

using json::Array;
using json::Object;
using json::Value;

// kExampleEmail is the one example address the document shows, everywhere.
inline constexpr std::string_view kExampleEmail = "user@example.com";

// Hosts of the Vidsrc and Vidlink embed addresses, as the player descriptions name them.
inline constexpr std::string_view kVidsrcDomain = "vidsrc.to";
inline constexpr std::string_view kVidsrcDomainCapitalised = "Vidsrc.to";
inline constexpr std::string_view kVidlinkDomain = "vidlink.pro";
inline constexpr std::string_view kVidlinkDomainCapitalised = "Vidlink.pro";

// Required is a parameter's "required" key: true, false, or no key at all.
enum class Required { True, False, Absent };

inline Value type(std::string_view t) { return Object{{"type", t}}; }

// ref is {"$ref": "#/components/schemas/<name>"}.
inline Value ref(std::string_view name) { return Object{{"$ref", "#/components/schemas/" + std::string(name)}}; }
inline Value arrayOf(Value items) { return Object{{"type", "array"}, {"items", std::move(items)}}; }
inline Value object(Object properties) { return Object{{"type", "object"}, {"properties", std::move(properties)}}; }

inline Value param(std::string_view name, std::string_view in, Value schema, Required required,
                   std::string_view description) {
  Object p{{"name", name}, {"in", in}, {"schema", std::move(schema)}};
  if (required != Required::Absent) p["required"] = required == Required::True;
  if (!description.empty()) p["description"] = description;
  return p;
}
// inPath is a path parameter; those are always required.
inline Value inPath(std::string_view name, Value schema, std::string_view description) {
  return param(name, "path", std::move(schema), Required::True, description);
}
inline Value inQuery(std::string_view name, Value schema, Required required, std::string_view description = {}) {
  return param(name, "query", std::move(schema), required, description);
}

// Responses: a description alone, or with one media type.
inline Value described(std::string_view description) { return Object{{"description", description}}; }
inline Value withJSON(std::string_view description, Value schema) {
  return Object{{"description", description},
                {"content", Object{{"application/json", Object{{"schema", std::move(schema)}}}}}};
}
// withMedia is a response whose media type has no schema ("text/html", "image/*").
inline Value withMedia(std::string_view description, std::string_view mediaType) {
  return Object{{"description", description}, {"content", Object{{std::string(mediaType), Object{}}}}};
}
inline Value withHTML(std::string_view description) { return withMedia(description, "text/html"); }

// jsonBody is a required request body of one JSON schema.
inline Value jsonBody(Value schema) {
  return Object{{"required", true}, {"content", Object{{"application/json", Object{{"schema", std::move(schema)}}}}}};
}

// Operation is one operation of a path item; empty parts are left out.
struct Operation {
  std::string_view tag;
  std::string_view summary;
  std::string description;
  Array parameters{};
  Value requestBody{};
  Object responses{};
  bool bearerAuth = false;  // security [{"bearerAuth": []}]
};

inline Value operation(Operation op) {
  Object o{{"tags", Array{op.tag}},
           {"summary", op.summary},
           {"description", std::move(op.description)},
           {"responses", std::move(op.responses)}};
  if (!op.parameters.empty()) o["parameters"] = std::move(op.parameters);
  if (!op.requestBody.IsUndefined()) o["requestBody"] = std::move(op.requestBody);
  if (op.bearerAuth) o["security"] = Array{Object{{"bearerAuth", Array{}}}};
  return o;
}

// openAPIPaths gives the 45 path items; openAPISchemas the 19 named schemas.
Object openAPIPaths();
Object openAPISchemas();

}  // namespace fv::handlers::openapi
