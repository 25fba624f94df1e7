/*
 * Splits an address into its parts and writes text in quoted, escaped form for error messages.
 * ParseURL cuts off the fragment and hands the rest to parse, which peels off scheme, query,
 * authority and path in that order, while parseHost and unescape check and decode pieces by the
 * rules of their place. A failure travels up as a message until ParseURL puts the quoted address
 * before it and sets kBadURL. Hostname and Port work later from the stored Host alone.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pkg/httpclient/client.h"
#include "pkg/httpclient/internal.h"
#include "pkg/url/url.h"
#include "pkg/utf8/utf8.h"

namespace fv::httpclient {

namespace internal {

namespace {

// decodeRune reads one UTF-8 sequence at s[i]; size 1 with cp -1 for an invalid byte.
int32_t decodeRune(std::string_view s, size_t i, size_t& size) {
  uint32_t rune = 0;
  size = utf8::DecodeRune(s, i, rune);
  // A size of 0 marks an undecodable byte; turning it into 1 keeps the loop in Quote moving
  // forward.
  if (size == 0) {
    size = 1;
    return -1;
  }
  return static_cast<int32_t>(rune);
}

// printable approximates Go's strconv.IsPrint for the runes an address may hold.
bool printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    int32_t r = decodeRune(s, i, size);
    if (r < 0) {
      // The raw byte is printed, not the rune: a stray 0xFF becomes \xff, and decoding resumes at
      // the next byte.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
      }
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

}  // namespace internal

namespace {

using url::Encoding;
using url::IsHex;
using url::ShouldEscape;
using url::Unhex;

Error escapeError(std::string_view s) { return Error("invalid URL escape " + internal::Quote(s)); }

// unescape percent-decodes s, refusing what the standard parser refuses in that part.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  // This first pass only validates. It must cover the whole string, because the decoding pass
  // below reads two characters after each '%' without checking.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Catches a cut-off escape as well as bad digits: "%4" at the end fails, and substr clamps
      // the quoted text to what is left.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      std::string_view esc = s.substr(i, 3);
      // A high digit below 8 means an ASCII byte, which a host may not escape: "%41" is refused,
      // "%C3" passes, and "%25" is exempt.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return escapeError(esc);
      if (mode == Encoding::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) return escapeError(esc);
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass unescaped, so a host may hold raw UTF-8.
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Error("invalid character " + internal::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The two digits form one byte: "%2F" gives 2 << 4 | 15 = 0x2F, a slash. A '+' is copied
      // unchanged in every mode.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Takes the text from the colon on: "", ":" and ":80" pass, ":8x" does not. parseHost, Hostname
// and Port all rely on this one rule.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  // '%' is allowed so that escapes get as far as unescape, and '@' because parse splits at the
  // last one, which leaves earlier ones in the userinfo.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Error("invalid port " + internal::Quote(colonPort) + " after host");
    // The zone follows different escape rules from the address, so the host is decoded in three
    // pieces: "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and joins again as
    // "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Encoding::kHost);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, i - zone), Encoding::kZone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(i), Encoding::kHost);
      if (!h3) return h3.error();
      return h1.value() + h2.value() + h3.value();
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return Error("invalid port " + internal::Quote(colonPort) + " after host");
  }
  return unescape(host, Encoding::kHost);
}

bool hasCTL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Result<URL> parse(std::string_view raw) {
  if (hasCTL(raw)) return Error("net/url: invalid control character in URL");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }

  // The scheme: letters, then letters, digits, "+", "-", "."; anything else means none.
  std::string_view rest = raw;
  // Any character outside the scheme set ends the search with rest still the whole input, so
  // "/a:b" has no scheme, while "localhost:8080" gets the scheme "localhost".
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      for (char ch : raw.substr(0, i)) u.Scheme.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch));
      rest = raw.substr(i + 1);
    }
    break;
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    if (q + 1 == rest.size()) {
      rest = rest.substr(0, q);  // a lone "?" at the end: an empty query
    } else {
      u.RawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }

  // With a scheme but no leading slash, the remainder is kept as written in Opaque, and Host and
  // Path stay empty.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return Error("first path segment in URL cannot contain colon");
  }

  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return host.error();
    u.Host = std::move(host).value();
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
      size_t colon = userinfo.find(':');
      // The decoded name and password serve only to reject bad escapes; User keeps the text as
      // written. With no colon, substr takes the whole userinfo as the name.
      auto name = unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
      if (!name) return name.error();
      if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
        if (!pass) return pass.error();
      }
      u.User = std::string(userinfo);
    }
  }

  auto path = unescape(rest, Encoding::kPath);
  if (!path) return path.error();
  u.Path = std::move(path).value();
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  // The port test protects bare IPv6: in "[::1]" the last colon starts ":1]", which is no port, so
  // only the brackets go and "::1" remains.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Finds the port by the same test as Hostname, so the two agree on where it starts; "h:" gives "".
std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return {};
}

Result<URL> ParseURL(std::string_view rawURL) {
  // Cutting at the first '#' before anything else makes a '?' after it part of the fragment, not a
  // query.
  size_t hash = rawURL.find('#');
  std::string_view u = rawURL.substr(0, hash);
  auto parsed = parse(u);
  // The quoted address lacks the fragment here, whereas a bad fragment below quotes the full
  // input.
  if (!parsed) return Error("parse " + internal::Quote(u) + ": " + parsed.error().message(), kBadURL);
  if (hash == std::string_view::npos) return parsed;
  auto frag = unescape(rawURL.substr(hash + 1), Encoding::kFragment);
  if (!frag) return Error("parse " + internal::Quote(rawURL) + ": " + frag.error().message(), kBadURL);
  parsed->Fragment = std::move(frag).value();
  return parsed;
}

}  // namespace fv::httpclient
