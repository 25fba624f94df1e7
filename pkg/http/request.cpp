/*
 * Looks up path variables, query parameters, cookies and the body of one request, and writes
 * plain-text error answers. The query and cookie lookups parse the raw query or header again on
 * each call and keep nothing. Only the body is stored: its first successful read fills body_,
 * which later calls copy from.
 */
#include <algorithm>

#include "pkg/http/http.h"
#include "pkg/http/token.h"
#include "pkg/http/url.h"

namespace fv::http {

namespace {

// Optional white space around header parts: blanks, tabs and stray line ends.
std::string_view trimOWS(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::string Request::Var(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    // The first of several equal keys wins; a missing key and an empty value both give "", which
    // HasQuery tells apart.
    if (k == key) return std::move(v);
  }
  return "";
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& kv : ParseQuery(rawQuery)) {
    if (kv.first == key) return true;
  }
  return false;
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : header.Values("Cookie")) {
    std::string_view rest = trimOWS(line);
    while (!rest.empty()) {
      std::string_view part;
      auto semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
      }
      part = trimOWS(part);
      if (part.empty()) continue;
      std::string_view n = part, v;
      // A part without "=" is a name with an empty value.
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        n = part.substr(0, eq);
        v = part.substr(eq + 1);
      }
      if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return internal::isTokenByte(c); })) continue;
      if (n != name) continue;
      // One pair of quotes comes off before the byte check, which refuses quotes: b="x y" gives x
      // y, while a lone quote stays and fails.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // A bad value skips only this part, so a later cookie of the same name can still match.
      if (!std::all_of(v.begin(), v.end(), [](char c) { return validCookieValueByte(c); })) continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

Result<std::string> Request::Body() {
  if (body_) return *body_;
  if (!bodyReader) {
    body_.emplace();
    return *body_;
  }
  auto read = bodyReader();
  // An error leaves body_ unset, so the next call runs bodyReader again.
  if (!read) return read.error();
  body_ = std::move(read).value();
  return *body_;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.Header();
  // A length set earlier would describe another body than the message and its newline.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace fv::http
