/*
 * Checks that a request head gets the same verdict however its bytes are split, that an accepted
 * head fills a Request correctly, and that response pieces are written byte for byte. headOutcome
 * feeds a RequestParser through a bounded buffer until the head is whole or refused; refusalFor
 * then gives the status of a parse error, while takeHead has the last word on a head that parsed.
 */
#include "pkg/http/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "pkg/http/server.h"

namespace fv::http::internal {
namespace {

constexpr int kWaiting = -1;  // the head is not whole when the bytes run out

// headOutcome reads a request head as a connection does, the bytes arriving in pieces of
// the given size: 0 when the head is accepted, else its refusal's status (kWaiting when the
// bytes end first).
int headOutcome(const std::string& bytes, size_t piece) {
  const Limits limits;
  RequestParser p;
  p.header_limit(limits.maxHeaderBytes);
  p.body_limit(limits.maxBodyBytes);
  boost::beast::flat_buffer buf(limits.maxHeaderBytes);
  size_t fed = 0;
  auto feed = [&] {
    // The room left in the buffer is part of the minimum because prepare throws once the buffer
    // would pass its maximum size. So k is 0 both when the input is used up and when the buffer is
    // full.
    size_t k = std::min({piece, bytes.size() - fed, buf.max_size() - buf.size()});
    if (k == 0) return false;
    std::memcpy(buf.prepare(k).data(), bytes.data() + fed, k);
    buf.commit(k);
    fed += k;
    return true;
  };
  boost::beast::error_code ec;
  while (true) {
    // Empty lines are skipped only before the parser has taken its first byte. A false return
    // means more bytes are needed to decide, so the same check runs again after a feed.
    if (!p.got_some() && !p.SkipEmptyLine(buf)) {
      if (!feed()) return kWaiting;
      continue;
    }
    ec = p.PutHead(buf, limits.maxHeaderBytes);
    if (ec != boost::beast::http::error::need_more) break;
    if (!feed()) return kWaiting;
  }
  if (ec) {
    auto refusal = refusalFor(ec, p);
    return refusal.status == 0 ? kWaiting : refusal.status;
  }
  Request req;
  // A head can parse and still be refused by takeHead, which counts as 400 here.
  return takeHead(p, req) ? 0 : 400;
}

std::string get(const std::string& extra = "") { return "GET /hello HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n"; }

// A head of exactly n bytes.
std::string headOf(size_t n) {
  const std::string start = "GET /hello HTTP/1.1\r\nHost: h\r\nX-Big: ";
  // The 4 is the closing "\r\n\r\n". With a 37-byte start, n = 100 gives 59 letters; n below 41
  // would wrap the unsigned subtraction.
  return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
}

TEST(RequestHead, OutcomeDoesNotDependOnHowTheBytesArrive) {
  const size_t limit = Limits().maxHeaderBytes;
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  } cases[] = {
      {"plain", get(), 0},
      {"one empty line first", "\r\n" + get(), 0},
      {"two empty lines first", "\r\n\r\n" + get(), 400},
      {"a lone CR first", "\r" + get(), 400},
      {"only an empty line", "\r\n", kWaiting},
      {"head exactly at the limit", headOf(limit), 0},
      {"head one byte over the limit", headOf(limit + 1), 431},
      {"no end of the head within the limit", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(limit, 'a'), 431},
      {"unfinished head", "GET /hello HTTP/1.1\r\nHost: h\r\n", kWaiting},
      {"stated length over the body limit", get("Content-Length: 1048577\r\n"), 413},
      {"coding before chunked", get("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"chunked not last", get("Transfer-Encoding: chunked, gzip\r\n"), 400},
      {"chunked with a length", get("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), 400},
      {"two hosts", get("Host: h\r\n"), 400},
      {"asterisk with GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"asterisk with OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    // Size 1 splits every CRLF pair, and the full size offers the whole input at once.
    for (size_t piece : {size_t(1), size_t(2), size_t(61), c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(headOutcome(c.bytes, piece), c.want);
    }
  }
}

TEST(RequestHead, TakenHeadHoldsHostAndCanonicalFields) {
  const Limits limits;
  RequestParser p;
  boost::beast::flat_buffer buf;
  std::string bytes = "GET http://films.test/a%20b?q=1 HTTP/1.1\r\nhost: other\r\nx-test: v\r\n\r\n";
  std::memcpy(buf.prepare(bytes.size()).data(), bytes.data(), bytes.size());
  buf.commit(bytes.size());
  ASSERT_FALSE(p.PutHead(buf, limits.maxHeaderBytes));
  Request req;
  ASSERT_TRUE(takeHead(p, req));
  // The authority of an absolute target wins over the Host field.
  EXPECT_EQ(req.host, "films.test");
  EXPECT_EQ(req.scheme, "http");
  EXPECT_EQ(req.path, "/a b");
  EXPECT_EQ(req.rawQuery, "q=1");
  EXPECT_FALSE(req.header.Has("Host"));
  // Stops the test before the index below could read an empty list.
  ASSERT_EQ(req.header.All().size(), 1u);
  EXPECT_EQ(req.header.All()[0].first, "X-Test");
}

TEST(Wire, ChunksAndFields) {
  std::string out;
  appendChunk(out, "");
  EXPECT_EQ(out, "") << "an empty chunk would end the body";
  appendChunk(out, std::string(26, 'x'));
  // The size line is in hex and counts the data alone: 26 is 1a.
  EXPECT_EQ(out, "1a\r\n" + std::string(26, 'x') + "\r\n");

  out.clear();
  appendField(out, "X-Note", "a\r\nSet-Cookie: b\nc");
  // CR and LF each become one space, so the value cannot start a second field.
  EXPECT_EQ(out, "X-Note: a  Set-Cookie: b c\r\n");

  out.clear();
  appendStatusLine(out, 10, 599);
  EXPECT_EQ(out, "HTTP/1.0 599 status code 599\r\n");
}

}  // namespace
}  // namespace fv::http::internal
