#pragma once

// The request helpers every handler shares: integer query values, numeric path identifiers
// and the search text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/http/http.h"

namespace fv::handlers {

// getIntQuery gives the first value of an integer query parameter, or def when it is
// missing, empty, or not a whole decimal number that fits 64 bits (an optional sign allowed).
int64_t getIntQuery(const http::Request& r, std::string_view key, int64_t def);

// parseID reads a path identifier: an optional sign and decimal digits that fit 64 bits,
// nothing else. False when the text is anything else.
bool parseID(std::string_view s, int64_t& out);

// readID reads the path variable "id" with parseID; when it is not a number it answers a
// plain-text 400 with invalidText and gives nullopt.
std::optional<int64_t> readID(http::ResponseWriter& w, const http::Request& r, std::string_view invalidText);

// readSearchQuery gives the query parameter "query"; when it is empty it answers a plain-text
// 400 "Query parameter is required" and gives nullopt.
std::optional<std::string> readSearchQuery(http::ResponseWriter& w, const http::Request& r);

}  // namespace fv::handlers
