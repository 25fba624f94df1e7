/*
 * Reads numbers and search text from requests. getIntQuery and readID both rely on parseID and so
 * accept the same numbers, but the first falls back quietly while the second answers 400.
 */
#include "pkg/handlers/request/request.h"

#include <charconv>

namespace fv::handlers {

int64_t getIntQuery(const http::Request& r, std::string_view key, int64_t def) {
  int64_t out = 0;
  return parseID(r.Query(key), out) ? out : def;
}

bool parseID(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars takes no "+"; a lone sign or a sign before a sign must still fail
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must reach the end of the text: "12abc" stops after 12 and fails, as does a number too
  // large for 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  // out is written only on success, so a failed call leaves the caller's value alone.
  out = v;
  return true;
}

std::optional<int64_t> readID(http::ResponseWriter& w, const http::Request& r, std::string_view invalidText) {
  int64_t id = 0;
  if (!parseID(r.Var("id"), id)) {
    http::Error(w, invalidText, 400);
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> readSearchQuery(http::ResponseWriter& w, const http::Request& r) {
  std::string query = r.Query("query");
  if (query.empty()) {
    http::Error(w, "Query parameter is required", 400);
    return std::nullopt;
  }
  return query;
}

}  // namespace fv::handlers
