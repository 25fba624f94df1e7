#include "pkg/handlers/docs/docs.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace fv::handlers {

namespace {

// isSpace is the white space that header values are trimmed of (ASCII and Unicode).
bool isSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// decodeAt reads the rune that starts at i; an invalid byte reads as -1 of width 1.
int32_t decodeAt(std::string_view s, size_t i, size_t& width) {
  int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) {
    width = 1;
    return -1;
  }
  width = static_cast<size_t>(n);
  return c;
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w = 0;
    if (!isSpace(decodeAt(s, start, w))) break;
    start += w;
  }
  s.remove_prefix(start);
  // Trailing runes: step back over continuation bytes to each rune's first byte.
  while (!s.empty()) {
    size_t begin = s.size() - 1;
    while (begin > 0 && s.size() - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t w = 0;
    int32_t c = decodeAt(s, begin, w);
    if (begin + w != s.size() || !isSpace(c)) break;
    s.remove_suffix(w);
  }
  return s;
}

// toLower lower-cases every letter (Unicode simple case mapping); bytes that are not UTF-8
// become U+FFFD.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t w = 0;
    int32_t c = decodeAt(s, i, w);
    c = c < 0 ? 0xFFFD : utf8proc_tolower(c);
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += w;
  }
  return out;
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string_view beforeComma(std::string_view s) { return s.substr(0, s.find(',')); }

// encodeDocument is the exact body of GET /openapi.json.
std::string encodeDocument() {
  std::string body = json::Marshal(getOpenAPISpecWithURL("/"));
  body.push_back('\n');
  return body;
}

// preparePage is the page of GET / around the document; only its document address is left to each
// request.
Result<ReferencePage> preparePage(const std::string& document) {
  ReferenceOptions opts;
  opts.SpecContent = document;
  opts.PageTitle = "Fenvale API Documentation";
  opts.DarkMode = true;
  return ReferencePage::Prepare(std::move(opts));
}

}  // namespace

std::string determineBaseURL(const http::Request& r, bool overTLS) {
  std::string host = r.host;
  std::string proto;

  // Forwarded: pieces split at ";" only; the last non-empty host and the first non-empty
  // proto win.
  std::string forwarded = r.header.Get("Forwarded");
  if (!forwarded.empty()) {
    std::string_view rest = forwarded;
    while (true) {
      size_t semi = rest.find(';');
      std::string_view piece = trimSpace(rest.substr(0, semi));
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string key = toLower(trimSpace(piece.substr(0, eq)));
        std::string_view value = trimQuotes(trimSpace(piece.substr(eq + 1)));
        if (key == "host") {
          if (!value.empty()) host = std::string(value);
        } else if (key == "proto") {
          if (proto.empty()) proto = toLower(value);
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }

  if (proto.empty()) {
    std::string xfProto = r.header.Get("X-Forwarded-Proto");
    if (!xfProto.empty()) proto = toLower(trimSpace(beforeComma(xfProto)));
  }

  // X-Forwarded-Host wins over Forwarded, even when its first entry is blank.
  std::string xfHost = r.header.Get("X-Forwarded-Host");
  if (!xfHost.empty()) host = std::string(trimSpace(beforeComma(xfHost)));

  if (proto.empty()) proto = overTLS ? "https" : "http";

  // A host that already has a ":" (a port, or an IPv6 literal) gets no port.
  std::string port = r.header.Get("X-Forwarded-Port");
  if (!port.empty() && host.find(':') == std::string::npos && !(proto == "http" && port == "80") &&
      !(proto == "https" && port == "443")) {
    host += ":" + port;
  }

  return proto + "://" + host;
}

DocsHandler::DocsHandler() : document_(encodeDocument()), page_(preparePage(document_)) {}

void DocsHandler::GetOpenAPISpec(http::ResponseWriter& w, http::Request&) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept, Origin, X-Requested-With");
  w.WriteHeader(200);
  (void)w.Write(document_);
}

void DocsHandler::ServeDocs(http::ResponseWriter& w, http::Request& r) {
  Result<std::string> page = page_ ? page_->Render(determineBaseURL(r) + "/openapi.json") : page_.error();
  if (!page) {
    std::string message = "Error generating documentation: " + page.error().message();
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
    http::Error(w, message, 500);
    return;
  }

  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.WriteHeader(200);
  std::string body = std::move(page).value();
  body.push_back('\n');
  (void)w.Write(body);
}

}  // namespace fv::handlers
