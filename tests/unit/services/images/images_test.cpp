#include "pkg/services/images/images.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/run.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::Conn;
using fv::testing::SeenRequest;
using fv::testing::TestServer;

// head is an answer head announcing length body bytes.
std::string head(int status, const std::string& contentType, size_t length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  // An empty type leaves the header out altogether, instead of sending it with no value.
  if (!contentType.empty()) h += "Content-Type: " + contentType + "\r\n";
  // The announced length need not match what a test then sends; announcing more is how the cut
  // downloads are made.
  return h + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// What reached the sink.
struct Seen {
  // Counted, not just flagged, so that a second Start for one image would show up.
  int starts = 0;
  std::string contentType;
  std::string body;
};

// The callbacks hold seen by reference, so it has to outlive the sink. Both return true, which
// lets the download go on to its end.
ImageSink recordingSink(Seen& seen) {
  ImageSink sink;
  sink.Start = [&seen](const std::string& contentType) {
    ++seen.starts;
    seen.contentType = contentType;
    return true;
  };
  sink.Write = [&seen](std::string_view piece) {
    seen.body.append(piece);
    return true;
  };
  return sink;
}

TEST(StreamImage, AnswersAndHowFarTheyGot) {
  const std::string image(100000, 'x');
  struct Case {
    const char* name;
    std::string answer;  // sent as it is, then the connection closes
    bool ok;
    ImageErrorKind kind;
    int starts;
    std::string contentType, body;
  };
  // Both cut cases announce 100 bytes and close early, after 0 and after 10. The bytes that did
  // arrive must still reach the sink, as they were passed on before the break was known. Rows that
  // succeed leave kind at {}, and it is not compared.
  const std::vector<Case> cases = {
      {"image", head(200, "image/png", image.size()) + image, true, {}, 1, "image/png", image},
      {"no content type", head(200, "", 3) + "abc", true, {}, 1, "", "abc"},
      {"refusal", head(404, "text/html", 4) + "nope", false, ImageErrorKind::kNoImage, 0, "", ""},
      {"redirect kept as a status", head(304, "", 0), false, ImageErrorKind::kNoImage, 0, "", ""},
      {"cut before the body", head(200, "image/jpeg", 100), false, ImageErrorKind::kCutBeforeBody, 1, "image/jpeg", ""},
      {"cut after some bytes", head(200, "image/jpeg", 100) + "0123456789", false, ImageErrorKind::kCutShort, 1,
       "image/jpeg", "0123456789"},
      {"garbage instead of a head", "not http\r\n\r\n", false, ImageErrorKind::kNoImage, 0, "", ""},
  };
  for (const auto& c : cases) {
    TestServer tmdb([&](Conn& conn, const SeenRequest&) {
      conn.Send(c.answer);
      return false;
    });
    // The base address has a path of its own; size and file name are added to it, which gives
    // "/t/p/w500/a.jpg".
    ImagesService svc(tmdb.URL("/t/p"));
    Seen seen;
    auto st = async::RunSync(svc.StreamImage("w500", "a.jpg", recordingSink(seen)));
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, c.kind) << c.name << ": " << st.error().message;
    }
    EXPECT_EQ(seen.starts, c.starts) << c.name;
    EXPECT_EQ(seen.contentType, c.contentType) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    // One request even for the failures: a broken download is not tried again. The assertion also
    // guards the index below.
    ASSERT_EQ(tmdb.requests().size(), 1u) << c.name;
    EXPECT_EQ(tmdb.requests()[0].target, "/t/p/w500/a.jpg") << c.name;
  }
}

// A server that stops sending is cut after the stall limit and the stream fails as broken
// off; one that sends slowly but steadily is streamed to the end, however long that takes.
TEST(StreamImage, StalledDownloadsAreCutSlowOnesAreNot) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> answer;  // then the connection stays open
    bool ok;
    ImageErrorKind kind;
    std::string body;
  };
  // The limit applies to silence, not to the whole transfer. Ten bytes sent 100 ms apart take
  // about a second, over three times the 300 ms limit set below, but no gap comes near it.
  const std::vector<Case> cases = {
      {"no answer", [](Conn&) {}, false, ImageErrorKind::kNoImage, ""},
      {"head, then nothing", [](Conn& c) { c.Send(head(200, "image/jpeg", 100)); }, false,
       ImageErrorKind::kCutBeforeBody, ""},
      {"stops mid-body", [](Conn& c) { c.Send(head(200, "image/jpeg", 100) + "JFIF"); }, false,
       ImageErrorKind::kCutShort, "JFIF"},
      {"a byte every 100 ms",
       [](Conn& c) {
         c.Send(head(200, "image/jpeg", 10));
         for (char ch : std::string("0123456789")) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           // A failed send means the client has gone, so the remaining bytes are pointless.
           if (!c.Send(std::string(1, ch))) return;
         }
       },
       true,
       {},
       "0123456789"},
  };
  for (const auto& c : cases) {
    TestServer tmdb([&c](Conn& conn, const SeenRequest&) {
      c.answer(conn);
      // Keeps the connection open after the answer. A close would end the download by itself, and
      // the stall limit would never be put to the test.
      conn.Stall();
      return false;
    });
    ImagesService svc(tmdb.URL(""), std::chrono::milliseconds(300));
    Seen seen;
    auto st = async::RunSync(svc.StreamImage("w500", "a.jpg", recordingSink(seen)));
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // The error may be read only when there is one; an unexpected success has already been
    // reported above.
    if (!c.ok && !st.has_value()) {
      EXPECT_EQ(st.error().kind, c.kind) << c.name;
      EXPECT_NE(st.error().message.find("no byte received for 300ms"), std::string::npos)
          << c.name << ": " << st.error().message;
    }
    EXPECT_EQ(seen.body, c.body) << c.name;
  }
}

TEST(StreamImage, SizeFallbackAndPathEscaping) {
  struct Case {
    std::string size, path, target;
  };
  // Size names are matched by case, and an unknown one falls back to "original" instead of
  // failing. In the path, slashes stay as separators, while a space, "?" and "#" are escaped; left
  // bare, "?" would begin a query and "#" a fragment, cutting the file name short.
  const std::vector<Case> cases = {
      {"w92", "x.jpg", "/w92/x.jpg"},
      {"original", "x.jpg", "/original/x.jpg"},
      {"W500", "x.jpg", "/original/x.jpg"},
      {"w1000", "sub/dir/name.jpg", "/original/sub/dir/name.jpg"},
      {"w185", "a b?c#d.jpg", "/w185/a%20b%3Fc%23d.jpg"},
  };
  TestServer tmdb([](Conn& conn, const SeenRequest&) {
    // Only the requested target matters here, so an empty 404 will do and the results are dropped.
    conn.Send(head(404, "", 0));
    return false;
  });
  ImagesService svc(tmdb.URL(""));
  for (const auto& c : cases) {
    Seen seen;
    (void)async::RunSync(svc.StreamImage(c.size, c.path, recordingSink(seen)));
  }
  auto reqs = tmdb.requests();
  // One request per case keeps the two lists in step and the indexing below in range.
  ASSERT_EQ(reqs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reqs[i].target, cases[i].target) << cases[i].size;
}

TEST(StreamImage, NoAnswerIsNoImage) {
  ImagesService svc(fv::testing::ClosedURL());
  Seen seen;
  auto st = async::RunSync(svc.StreamImage("w500", "a.jpg", recordingSink(seen)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ImageErrorKind::kNoImage);
  // With Start never called, the caller has not been told to begin an image and can still answer
  // otherwise.
  EXPECT_EQ(seen.starts, 0);
}

TEST(StreamImage, AReaderThatGoesStopsTheDownload) {
  // 4 << 20 is 4194304 bytes, meant to be far more than one piece, so that a stop after the first
  // leaves a clear remainder.
  const std::string image(4 << 20, 'y');
  TestServer tmdb([&](Conn& conn, const SeenRequest&) {
    conn.Send(head(200, "image/jpeg", image.size()) + image);
    return false;
  });
  ImagesService svc(tmdb.URL(""));
  size_t got = 0;
  ImageSink sink;
  sink.Start = [](const std::string&) { return true; };
  sink.Write = [&](std::string_view piece) {
    got += piece.size();
    return false;  // gone after the first piece
  };
  auto st = async::RunSync(svc.StreamImage("w500", "a.jpg", sink));
  EXPECT_TRUE(st.has_value()) << "a stop of the reader is no failure of the image";
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, image.size());
  EXPECT_TRUE(tmdb.WaitClosed());
}

}  // namespace
}  // namespace fv::services
