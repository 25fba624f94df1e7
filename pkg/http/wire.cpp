/*
 * Writes the pieces of an HTTP/1.1 answer into a caller's string and turns a request head read
 * from a buffer into a Request, or into the answer that refuses it. The append functions add to
 * the end of the string, so they must be called in wire order. On reading, SkipEmptyLine comes
 * first, then PutHead until it stops asking for more. A failure goes to refusalFor, a finished
 * head to takeHead, which splits the target through parseTarget. The parser carries the state
 * between reads.
 */
#include "pkg/http/wire.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "pkg/textproto/textproto.h"
#include "pkg/url/url.h"

namespace fv::http::internal {

namespace bhttp = boost::beast::http;

// The Date header changes once a second; each thread keeps the text of the current one.
const std::string& httpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // Testing for a difference, not for a later time, also refreshes the text when the clock is set
  // back.
  if (now != last) {
    text = textproto::HTTPDate(now);
    last = now;
  }
  return text;
}

bool validFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!textproto::IsTokenByte(c)) return false;
  }
  return true;
}

// Any version but 10 is written as HTTP/1.1. The code is taken apart digit by digit: 404 gives 4,
// 0 and 4.
void appendStatusLine(std::string& out, int version, int status) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.push_back(static_cast<char>('0' + status / 100 % 10));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  auto text = StatusText(status);
  if (text.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  // start marks the first byte not yet copied, so the runs between line breaks go out whole. CR
  // and LF each become a blank: "a\r\nb" is sent as "a", two blanks, "b".
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') {
      out.append(value.data() + start, i - start);
      out.push_back(' ');
      start = i + 1;
    }
  }
  out.append(value.data() + start, value.size() - start);
  out += "\r\n";
}

void appendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char size[24];
  // The size is in hexadecimal without the line ends: 26 bytes are announced as "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  out += size;
  out += data;
  out += "\r\n";
}

std::string plainAnswer(int status, std::string_view body) {
  std::string out;
  appendStatusLine(out, 11, status);
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

bool parseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target == "*") {
    r.rawPath = "*";
    r.path = "*";
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    auto colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = rest[i];
      bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    r.scheme.assign(rest.substr(0, colon));
    for (auto& c : r.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(colon + 3);
    auto end = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives path "/a?b" and query "x=1". The query is kept undecoded.
  auto q = rest.find('?');
  r.rawPath = std::string(rest.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  auto decoded = url::PathUnescape(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

bool RequestParser::SkipEmptyLine(boost::beast::flat_buffer& buf) {
  auto data = static_cast<const char*>(buf.data().data());
  size_t n = buf.size();
  if (!emptyLineSkipped_ && n >= 1 && data[0] == '\r') {
    // A lone CR may be half of the empty line, so it stays in the buffer until the next byte
    // decides.
    if (n < 2) return false;
    if (data[1] == '\n') {
      buf.consume(2);
      emptyLineSkipped_ = true;
      n -= 2;
    }
  }
  return n != 0;
}

boost::beast::error_code RequestParser::PutHead(boost::beast::flat_buffer& buf, std::uint32_t maxHeaderBytes) {
  boost::beast::error_code ec;
  size_t used = put(buf.data(), ec);
  buf.consume(used);
  headerBytes_ += used;
  bool more = ec == bhttp::error::need_more;
  // An unfinished head needs at least one byte beyond those left in the buffer. With a limit of
  // 65536, 65000 used and 536 left make 65537, so it is refused without waiting for more.
  if (headerBytes_ + (more ? buf.size() + 1 : 0) > maxHeaderBytes) return bhttp::error::header_limit;
  return ec;
}

// Beast reads a Transfer-Encoding that does not end in "chunked" as no body at all, so the
// body's bytes would be taken for the next request. Only one "chunked", last, frames a
// request body, and HTTP/1.0 has no transfer codings.
int RequestParser::framingRefusal() const {
  bool named = false;
  int chunked = 0;
  bool lastChunked = false;
  bool others = false;
  // Repeated fields count as one list, so the flags carry over from field to field. "gzip,
  // chunked" ends in 501, "chunked, gzip" in 400.
  for (const auto& [name, value] : fields) {
    if (!textproto::EqualFold(name, "Transfer-Encoding")) continue;
    named = true;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        lastChunked = textproto::EqualFold(coding, "chunked");
        if (lastChunked) {
          ++chunked;
        } else {
          others = true;
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!named) return 0;
  // A field that names no coding at all also lands here, as lastChunked is still false.
  if (version < 11 || !lastChunked || chunked != 1) return 400;
  return others ? 501 : 0;
}

Refusal refusalFor(const boost::beast::error_code& ec, const RequestParser& p) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return {431, kHeaderTooLarge};
  if (ec == bhttp::error::body_limit) return {413, kBodyTooLarge};
  if (ec == bhttp::error::bad_transfer_encoding && p.refusal == 501) return {501, kNotImplemented};
  // bad_method serves only to get Beast's HTTP error category; an error of another category, such
  // as a socket's, gets no answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return {};
  }
  return {400, kBadRequest};
}

// Empties msg's method, target and fields, so it can run only once per head; on false, req may be
// partly filled.
bool takeHead(RequestParser& msg, Request& req) {
  req.method = std::move(msg.method);
  req.target = std::move(msg.target);
  if (msg.version == 10) req.proto = "HTTP/1.0";
  int hosts = 0;
  std::string hostHeader;
  for (auto& [rawName, value] : msg.fields) {
    std::string name = CanonicalHeaderKey(rawName);
    if (name == "Host") {
      ++hosts;
      hostHeader = std::move(value);
      continue;
    }
    req.header.Add(name, std::move(value));
  }
  msg.fields.clear();
  if (!parseTarget(req.target, req)) return false;
  // "*" names the server itself, which only OPTIONS can ask about.
  if (req.target == "*" && req.method != "OPTIONS") return false;
  if (hosts > 1 || (hosts == 0 && msg.version >= 11)) return false;
  // A host from an absolute-form target wins over the Host field, which HTTP/1.1 must still send.
  if (req.host.empty()) req.host = std::move(hostHeader);
  return true;
}

}  // namespace fv::http::internal
