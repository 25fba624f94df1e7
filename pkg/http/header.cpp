/*
 * Keeps header fields as a flat list of name and value pairs in the order they were added, and
 * finds them by a linear scan that ignores letter case. Set and Add are the two places here that
 * put a name in the list, and both pass it through CanonicalHeaderKey first, so stored names have
 * one spelling while callers may look them up in another. Reads hand out copies of the values.
 * StatusText is separate from the list: a fixed table from status code to reason phrase.
 */
#include <algorithm>

#include "pkg/http/http.h"
#include "pkg/http/token.h"

namespace fv::http {

using internal::equalFold;
using internal::isTokenByte;

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before a byte changes, so a name is either recased throughout or
  // returned exactly as given: "x foo" stays "x foo" because of the blank. An empty name passes
  // the check and comes back empty.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // True just for the byte right after a "-", so a digit there uses up the upper-casing: "x-1a"
    // gives "X-1a", while "x-CSRF-token" gives "X-Csrf-Token".
    upper = c == '-';
  }
  return out;
}

std::string HeaderMap::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    // A field stored with an empty value gives the same result as an absent one; Has tells them
    // apart.
    if (equalFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> HeaderMap::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, key)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, key); });
}

void HeaderMap::Set(std::string_view key, std::string value) {
  // Replace in place so the field keeps its position; drop any further values.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, key); });
  // A key not yet present goes to the end of the list.
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
    return;
  }
  it->second = std::move(value);
  // The scan for further values starts one past the field just written, or that field would match
  // the key and be removed too. With fields A, B, C, B, setting B keeps index 1 and drops index 3,
  // leaving A, B, C in order.
  auto first = it - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const auto& f) { return equalFold(f.first, key); }),
                fields_.end());
}

void HeaderMap::Add(std::string_view key, std::string value) {
  // Existing fields of the same name are left alone, so repeated calls build up the several values
  // that Values returns in order.
  fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
}

void HeaderMap::Del(std::string_view key) {
  // Every field of the name goes, the others keep their order, and an absent key changes nothing.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, key); }),
                fields_.end());
}

// Each result views a string literal, so it stays valid for the life of the program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Codes without a phrase end here, gaps inside a range included: 306 gives "" just as 999
    // does.
    default:
      return "";
  }
}

}  // namespace fv::http
