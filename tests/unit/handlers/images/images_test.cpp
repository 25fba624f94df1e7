#include "pkg/handlers/images/images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/handlers/images/internal.h"
#include "tests/unit/support/fake_http_server.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

using fv::testing::Conn;
using fv::testing::SeenRequest;
using fv::testing::TestServer;

// The tests run where no placeholder file exists, so every fallback is the built-in SVG.
TEST(GetImage, EachOutcomeOfTheStreamIsAnswered) {
  struct Case {
    const char* name;
    std::string answer;  // sent as it is, then the connection closes
    std::string contentType, cacheControl;
    bool svg, aborted;
    std::string body;  // when not the SVG
  };
  const std::vector<Case> cases = {
      {"image", "HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\nETag: x\r\nContent-Length: 4\r\n\r\nRIFF", "image/webp",
       "public, max-age=31536000", false, false, "RIFF"},
      {"no content type", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", "", "public, max-age=31536000", false,
       false, "ab"},
      {"refusal", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nno", "image/svg+xml",
       "public, max-age=3600", true, false, ""},
      {"cut before the body", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 50\r\n\r\n",
       "image/svg+xml", "public, max-age=3600", true, false, ""},
      {"cut after some bytes", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 50\r\n\r\nJFIF",
       "image/jpeg", "public, max-age=31536000", false, true, "JFIF"},
  };
  for (const auto& c : cases) {
    TestServer tmdb([&](Conn& conn, const SeenRequest&) {
      conn.Send(c.answer);
      return false;
    });
    services::ImagesService svc(tmdb.URL(""));
    ImagesHandler h(&svc);
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", "/api/v1/images/w500/a.jpg");
    r.vars = {{"size", "w500"}, {"path", "a.jpg"}};
    async::RunSync(h.GetImage(w, r));
    EXPECT_EQ(w.status, 200) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(w.header.Get("Cache-Control"), c.cacheControl) << c.name;
    EXPECT_FALSE(w.header.Has("ETag")) << c.name;
    EXPECT_EQ(w.aborted, c.aborted) << c.name;
    if (c.svg) {
      EXPECT_EQ(w.body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"450\"", 0), 0u)
          << c.name;
    } else {
      EXPECT_EQ(w.body, c.body) << c.name;
    }
  }
}

// An image server that stops mid-image leaves an answer that must not look whole.
TEST(GetImage, AStalledImageIsAborted) {
  TestServer tmdb([](Conn& conn, const SeenRequest&) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 50\r\n\r\nJFIF");
    conn.Stall();
    return false;
  });
  services::ImagesService svc(tmdb.URL(""), std::chrono::milliseconds(200));
  ImagesHandler h(&svc);
  testing::ResponseRecorder w;
  auto r = testing::MakeRequest("GET", "/api/v1/images/w500/a.jpg");
  r.vars = {{"size", "w500"}, {"path", "a.jpg"}};
  async::RunSync(h.GetImage(w, r));
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.body, "JFIF");
  EXPECT_EQ(w.header.Get("Content-Type"), "image/jpeg");
}

TEST(GetImage, RefusalsAndThePlaceholderPathNeedNoCall) {
  TestServer tmdb([](Conn&, const SeenRequest&) { return false; });
  services::ImagesService svc(tmdb.URL(""));
  ImagesHandler h(&svc);
  struct Case {
    std::string size, path;
    int status;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"w500", "", 400, "text/plain; charset=utf-8"},
      {"", "a.jpg", 400, "text/plain; charset=utf-8"},
      {"w1000", "placeholder.jpg", 200, "image/svg+xml"},
  };
  for (const auto& c : cases) {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", "/api/v1/images/x");
    r.vars = {{"size", c.size}, {"path", c.path}};
    async::RunSync(h.GetImage(w, r));
    EXPECT_EQ(w.status, c.status) << c.size << "/" << c.path;
    EXPECT_EQ(w.header.Get("Content-Type"), c.contentType) << c.size << "/" << c.path;
    if (c.status == 400) {
      EXPECT_EQ(w.body, "Size and path are required\n");
    }
  }
  EXPECT_EQ(tmdb.connections(), 0);
}

// PacedWriter is a client that takes nothing by itself: what is written stays queued until
// the relay waits for room, and then the client takes all but the mark asked for.
class PacedWriter : public testing::ResponseRecorder {
 public:
  size_t Buffered() const override { return queued; }
  async::Task<bool> Drained(size_t mark) override {
    marks.push_back(mark);
    queued = std::min(queued, mark);
    co_return true;
  }
  bool Write(std::string_view data) override {
    if (!ResponseRecorder::Write(data)) return false;
    queued += data.size();
    largestPiece = std::max(largestPiece, data.size());
    mostQueued = std::max(mostQueued, queued);
    return true;
  }

  size_t queued = 0;
  std::vector<size_t> marks;  // each wait for room, with its mark
  size_t largestPiece = 0;
  size_t mostQueued = 0;
};

TEST(RelayPace, FullPastOneMiBRoomAtAQuarterOfIt) {
  PacedWriter w;
  auto pace = images::relayPace(w);
  w.queued = images::kRelayFullBytes;
  EXPECT_FALSE(pace.full()) << "exactly the mark queued is not yet full";
  w.queued = images::kRelayFullBytes + 1;
  EXPECT_TRUE(pace.full());
  async::RunSync(pace.room());
  EXPECT_EQ(w.marks, std::vector<size_t>{images::kRelayRoomBytes});
  EXPECT_EQ(w.queued, images::kRelayRoomBytes);
  EXPECT_FALSE(pace.full());
}

// A client that falls behind holds the download back: the relay waits for room whenever more
// than the mark is queued, takes at most one more piece before it waits, and still passes
// the whole image on.
TEST(GetImage, ARelayWaitsForASlowClientAndResumes) {
  std::string image(4 << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>('a' + i % 26);
  TestServer tmdb([&](Conn& conn, const SeenRequest&) {
    if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(image.size()) +
                   "\r\n\r\n")) {
      return false;
    }
    for (size_t at = 0; at < image.size(); at += 64 << 10) {
      if (!conn.Send(std::string_view(image).substr(at, 64 << 10))) break;
    }
    return false;
  });
  services::ImagesService svc(tmdb.URL(""));
  ImagesHandler h(&svc);
  PacedWriter w;
  auto r = testing::MakeRequest("GET", "/api/v1/images/original/big.jpg");
  r.vars = {{"size", "original"}, {"path", "big.jpg"}};
  async::RunSync(h.GetImage(w, r));

  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(w.body.size(), image.size());
  EXPECT_TRUE(w.body == image) << "the image arrived changed";
  // 4 MiB through a window that drains from 1 MiB to 256 KiB: at least four waits.
  EXPECT_GE(w.marks.size(), 4u);
  for (size_t mark : w.marks) EXPECT_EQ(mark, images::kRelayRoomBytes);
  EXPECT_LE(w.mostQueued, images::kRelayFullBytes + w.largestPiece) << "pieces were taken while the client was full";
}

}  // namespace
}  // namespace fv::handlers
