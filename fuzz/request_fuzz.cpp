// Raw bytes as a client sends them on one connection, through the parser and the head checks
// the server's connections use: the one empty line before a request line skipped, the head
// bounded and parsed, its framing, Host and target judged, then the body read as far as it
// goes, and the next request after it when the connection stays open. The input goes in
// whole, then again in small pieces, as the network may cut it.
//
// What must hold: a refused head is answered 400, 413, 431 or 501, or the connection closes
// unanswered; an accepted head never frames its body by both a length and chunks, has chunks
// only in HTTP/1.1, names "*" only with OPTIONS and exactly one Host in HTTP/1.1 (at most one
// in HTTP/1.0); the head never fills the read buffer; a body stays within its limit and is
// as long as its stated length; and how the bytes were cut changes no request, only (for a
// head refused) whether the refusal comes before the client leaves.

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "pkg/http/http.h"
#include "pkg/http/server.h"
#include "pkg/textproto/textproto.h"
#include "pkg/http/wire.h"

namespace {

using namespace fv;
using fv::fuzz::Check;
namespace bhttp = boost::beast::http;

// A connection serves at most this many requests of one input.
constexpr int kMaxRequests = 16;
// Inputs above this may reach the header limit, where how a head is cut decides between two
// refusals (a field found bad before the limit is reached, or the limit first).
constexpr size_t kExactCompareBytes = 32 * 1024;

struct Outcome {
  enum Kind { kClosed, kRefused, kAccepted, kBodyFailed } kind = kClosed;
  int status = 0;
  std::string method, target, path, rawQuery, host, proto;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;

  bool operator==(const Outcome&) const = default;
};

// ends tells whether the connection ends without handing the request on.
bool ends(const Outcome& o) { return o.kind == Outcome::kClosed || o.kind == Outcome::kRefused; }

class Client {
 public:
  Client(std::string_view input, size_t piece) : input_(input), piece_(piece), buf_(limits_.maxHeaderBytes) {}

  // Serve reads requests as a connection does until it would close.
  std::vector<Outcome> Serve() {
    std::vector<Outcome> out;
    for (int i = 0; i < kMaxRequests; ++i) {
      bool goOn = false;
      out.push_back(one(goOn));
      if (!goOn) break;
    }
    return out;
  }

 private:
  // feed takes the next piece of the input into the buffer, as one read does; false at its
  // end.
  bool feed() {
    size_t k = std::min({piece_, input_.size() - fed_, buf_.max_size() - buf_.size()});
    if (k == 0) return false;
    auto space = buf_.prepare(k);
    std::memcpy(space.data(), input_.data() + fed_, k);
    buf_.commit(k);
    fed_ += k;
    return true;
  }

  Outcome one(bool& goOn) {
    Outcome o;
    http::internal::RequestParser p;
    p.header_limit(limits_.maxHeaderBytes);
    p.body_limit(limits_.maxBodyBytes);

    boost::beast::error_code ec;
    while (true) {
      if (!p.got_some() && !p.SkipEmptyLine(buf_)) {
        if (!feed()) return o;
        continue;
      }
      ec = p.PutHead(buf_, limits_.maxHeaderBytes);
      if (ec != bhttp::error::need_more) break;
      Check(buf_.size() < buf_.max_size(), "an unfinished head never fills the read buffer");
      if (!feed()) return o;  // the client left in the middle of the head
    }
    if (ec) {
      auto refusal = http::internal::refusalFor(ec, p);
      if (refusal.status == 0) return o;
      Check(refusal.status == 400 || refusal.status == 413 || refusal.status == 431 || refusal.status == 501,
            "a refused head gets 400, 413, 431 or 501");
      Check(!refusal.text.empty(), "a refusal has a text");
      o.kind = Outcome::kRefused;
      o.status = refusal.status;
      return o;
    }

    Check(p.is_header_done(), "an accepted head is whole");
    Check(!(p.content_length() && p.chunked()), "a body is never framed by both a length and chunks");
    if (p.chunked()) Check(p.version >= 11, "chunks only in HTTP/1.1");
    if (p.content_length()) Check(*p.content_length() <= limits_.maxBodyBytes, "a stated length within the limit");
    int hosts = 0;
    for (const auto& f : p.fields) hosts += textproto::EqualFold(f.first, "Host") ? 1 : 0;
    int version = p.version;
    bool keepAlive = p.keep_alive();

    http::Request req;
    if (!http::internal::takeHead(p, req)) {
      o.kind = Outcome::kRefused;
      o.status = 400;
      return o;
    }
    Check(req.target != "*" || req.method == "OPTIONS", "\"*\" only with OPTIONS");
    Check(version >= 11 ? hosts == 1 : hosts <= 1, "one Host in HTTP/1.1, at most one in HTTP/1.0");
    Check(!req.header.Has("Host"), "the Host field moves to the request's host");
    if (req.target != "*") Check(req.rawPath.empty() || req.rawPath.front() == '/', "a path is rooted");
    for (const auto& [k, v] : req.header.All()) {
      Check(http::CanonicalHeaderKey(k) == k, "header names are canonical");
    }

    // The body, as the connection reads it before the handler runs.
    p.eager(true);
    while (!p.is_done()) {
      if (buf_.size() > 0) {
        size_t used = p.put(buf_.data(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::body_limit) {
          o.kind = Outcome::kRefused;
          o.status = 413;
          return o;
        }
        if (ec && ec != bhttp::error::need_more) break;
        if (!ec) continue;
      }
      if (buf_.size() == buf_.max_size()) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      if (!feed()) {
        p.put_eof(ec);
        break;
      }
    }
    Check(p.body.size() <= limits_.maxBodyBytes, "a body stays within its limit");
    o.method = req.method;
    o.target = req.target;
    o.path = req.path;
    o.rawQuery = req.rawQuery;
    o.host = req.host;
    o.proto = req.proto;
    o.header = req.header.All();
    o.body = p.body;
    if (ec || !p.is_done()) {
      // The handler sees the failed read; the connection ends after its answer.
      o.kind = Outcome::kBodyFailed;
      return o;
    }
    if (p.content_length()) Check(p.body.size() == *p.content_length(), "a body is as long as stated");
    o.kind = Outcome::kAccepted;
    goOn = keepAlive;
    return o;
  }

  const http::Limits limits_;
  std::string_view input_;
  size_t piece_;
  size_t fed_ = 0;
  boost::beast::flat_buffer buf_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto whole = Client(input, input.size() + 1).Serve();
  // One byte at a time splits every line end; a small odd piece splits at other places.
  std::vector<size_t> pieces = {61};
  if (size <= 4096) pieces.push_back(1);
  for (size_t piece : pieces) {
    auto cut = Client(input, piece).Serve();
    Check(cut.size() == whole.size(), "how the bytes are cut changes no request's place");
    for (size_t i = 0; i < cut.size(); ++i) {
      if (ends(cut[i]) || ends(whole[i])) {
        Check(ends(cut[i]) && ends(whole[i]), "how the bytes are cut never turns a refusal into a request");
        // Beast judges a bad line at once when the rest of the head came with it, but once it
        // has waited for more it waits for the head's end: the client that leaves first
        // gets no answer.
        if (cut[i].kind == whole[i].kind && size <= kExactCompareBytes) {
          Check(cut[i] == whole[i], "how the bytes are cut changes no refusal");
        }
        continue;
      }
      Check(cut[i] == whole[i], "how the bytes are cut changes no request");
    }
  }
  return 0;
}
