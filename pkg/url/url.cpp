/*
 * Escapes and decodes text byte by byte for the parts of an address, and escapes text for HTML.
 * The public escape functions pick an Encoding and share one loop, which asks ShouldEscape about
 * each byte; the two decoders share another loop and differ only in how they treat "+". Query
 * building and parsing rest on these, joining escaped pieces or splitting raw text before it is
 * decoded. The functions keep no state between calls, and bad input shows up as nullopt or a
 * skipped pair.
 */
#include "pkg/url/url.h"

namespace fv::url {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool in(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes past 0x7F, as an
  // index into kHex needs. Byte 0xD1 becomes "%D1".
  for (unsigned char c : s) {
    // This test comes first because ShouldEscape is true for a blank, which would then be written
    // as "%20".
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" has
      // size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]);
      int lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi is 2 and lo is 15, which gives 47, the byte "/".
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skipping the digits means decoded output is never decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The tests run from general to special, and a byte that no rule lets through is escaped. Bytes
// past 0x7F match no set, so they are escaped in every mode.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  // A host may hold the sub-delimiters and the brackets of an IPv6 literal as they are.
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && in("!$&'()*+,;=:[]<>\"", c)) return false;
  if (in("-_.~", c)) return false;
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Encoding::kPath:
        // A bare "?" would end the path and begin the query; "/" stays because the text may hold
        // several segments.
        return c == '?';
      case Encoding::kPathSegment:
        return c == '/' || c == ';' || c == ',' || c == '?';
      case Encoding::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Encoding::kQueryComponent:
        // Left bare, "&" and "=" would be read as separators of pairs, and "+" as a blank.
        return true;
      case Encoding::kFragment:
        return false;
      case Encoding::kHost:
      case Encoding::kZone:
        // Only "/", "?" and "@" get here for a host, since the host test above has already let the
        // others through; they go on to be escaped.
        break;
    }
  }
  if (mode == Encoding::kFragment && in("!()*", c)) return false;
  return true;
}

bool IsHex(char c) { return Unhex(c) >= 0; }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryEscape(std::string_view s) { return escape(s, Encoding::kQueryComponent); }

std::string PathEscape(std::string_view s) { return escape(s, Encoding::kPathSegment); }

std::string EscapeURLPath(std::string_view s) { return escape(s, Encoding::kPath); }

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  // std::map already orders keys by byte value.
  std::string out;
  // A key with no values writes nothing: a with "1" and "2" and b with none gives "a=1&a=2".
  for (const auto& [key, vals] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : vals) {
      // A non-empty out means a pair was written, even one with an empty key and value, because
      // that still leaves "=".
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, val] : values) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(val);
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

// Splits on "&" first and decodes afterwards, so an escaped separator stays data: "a%26b=1" is one
// pair with the key "a&b". From "a=1&&b;c=2&d" come (a, 1) and (d, empty), in that order, and
// repeated keys are kept.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    std::string_view pair;
    auto amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      pair = rawQuery;
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    // ";" is no longer a separator; a pair holding one is dropped whole.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view rawKey = pair, rawValue;
    // Only the first "=" divides the pair, so "a=b=c" has the value "b=c".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(rawKey);
    if (!key) continue;
    auto value = QueryUnescape(rawValue);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string HTMLEscape(std::string_view s, HTMLQuotes quotes) {
  const bool numeric = quotes == HTMLQuotes::kNumeric;
  std::string out;
  out.reserve(s.size());
  // One pass over the input keeps the "&" of a written reference from being escaped again.
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        if (numeric) {
          out += "&#39;";
        } else {
          out.push_back(c);
        }
        break;
      case '"':
        out += numeric ? "&#34;" : "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace fv::url
