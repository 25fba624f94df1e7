// Query strings: the parser, form decoding, the integer and language parameters the handlers
// read. Input: a raw query on the first line; the second line, when present, is a text that
// goes through the escapers and back.
//
// What must hold: escaping and unescaping are inverse; getIntQuery agrees with a plain
// reading of its rule; a query built by EncodeQuery parses back to its pairs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "pkg/handlers/request/lang_helper.h"
#include "pkg/handlers/request/request.h"
#include "pkg/http/http.h"
#include "pkg/url/url.h"

namespace {

using namespace fv;
using fv::fuzz::Check;

// The integer rule written out the slow way: an optional sign, then only digits, within
// the signed 64-bit range.
std::optional<int64_t> plainInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  if (!negative && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  return negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

std::string firstValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = fv::fuzz::Lines(text);
  std::string_view raw = fv::fuzz::Line(lines, 0);
  std::string_view plain = lines.size() > 1 ? text.substr(raw.size() + 1) : text;

  // Escapers and their inverses.
  Check(url::QueryUnescape(url::QueryEscape(plain)) == std::string(plain), "QueryUnescape(QueryEscape(s)) == s");
  Check(url::PathUnescape(url::PathEscape(plain)) == std::string(plain), "PathUnescape(PathEscape(s)) == s");
  Check(url::PathUnescape(url::EscapeURLPath(plain)) == std::string(plain), "PathUnescape(EscapeURLPath(s)) == s");
  std::string escaped = url::QueryEscape(plain);
  Check(escaped.find_first_of("&=;?# ") == std::string::npos, "a form-escaped text holds no separator");
  (void)url::HTMLEscape(plain);

  auto pairs = url::ParseQuery(raw);
  size_t pieces = 1;
  for (char c : raw) pieces += c == '&';
  Check(pairs.size() <= pieces, "one pair at most per \"&\"-separated piece");

  http::Request r;
  r.rawQuery = std::string(raw);
  for (std::string_view key : {"page", "year", "season", "id", ""}) {
    std::string first = firstValue(pairs, key);
    Check(r.Query(key) == first, "Query gives the first value");
    Check(r.HasQuery(key) == !r.QueryValues(key).empty(), "HasQuery agrees with QueryValues");
    int64_t got = handlers::getIntQuery(r, key, 42);
    int64_t want = plainInt(first).value_or(42);
    Check(got == want, "getIntQuery reads an optional sign and digits within 64 bits, else the default");
  }
  std::string lang = handlers::GetLanguage(r);
  Check(!lang.empty(), "GetLanguage never gives an empty text");

  // EncodeQuery output parses back to the same pairs, keys in byte order.
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [k, v] : pairs) values[k].push_back(v);
  values[std::string(plain)].push_back(std::string(plain));
  auto back = url::ParseQuery(url::EncodeQuery(values));
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) expected.emplace_back(k, v);
  }
  Check(back == expected, "ParseQuery(EncodeQuery(m)) gives m's pairs back");
  return 0;
}
