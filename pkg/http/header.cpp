/*
 * Stores header fields in arrival order and finds them by a linear scan that ignores case. Set and
 * Add both pass names through CanonicalHeaderKey, so stored spelling is uniform whenever the name
 * is a valid token.
 */
#include <algorithm>

#include "pkg/http/http.h"
#include "pkg/textproto/textproto.h"

namespace fv::http {

using textproto::EqualFold;
using textproto::IsTokenByte;

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any byte but "-" ends the upper-case position, digits included: "x-CSRF-token" becomes
    // "X-Csrf-Token", while "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return out;
}

// An absent key and an empty value both give ""; callers that must tell them apart use Has.
std::string HeaderMap::Get(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> HeaderMap::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool HeaderMap::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, key); });
}

void HeaderMap::Set(std::string_view key, std::string value) {
  // Replace in place so the field keeps its position; drop any further values.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, key); });
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto first = it - fields_.begin();
  // The scan starts one past the field just updated, or that field would be erased too. With
  // fields A, B, A, setting "a" updates index 0, removes index 2 and leaves A, B.
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

void HeaderMap::Add(std::string_view key, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
}

void HeaderMap::Del(std::string_view key) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, key); }),
                fields_.end());
}

}  // namespace fv::http
