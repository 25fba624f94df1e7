#include "pkg/monitor/monitor.h"

#include <gtest/gtest.h>

#include "tests/unit/support/recorder.h"

namespace fv::monitor {
namespace {

TEST(Monitor, Colours) {
  struct Case {
    int status;
    std::string_view colour;
  };
  const Case statuses[] = {{200, "\x1b[32m"}, {299, "\x1b[32m"}, {301, "\x1b[33m"}, {404, "\x1b[31m"},
                           {500, "\x1b[35m"}, {503, "\x1b[35m"}, {101, "\x1b[37m"}};
  for (const auto& c : statuses) EXPECT_EQ(getStatusColor(c.status), c.colour) << c.status;
  EXPECT_EQ(getMethodColor("GET"), "\x1b[34m");
  EXPECT_EQ(getMethodColor("post"), "\x1b[32m");
  EXPECT_EQ(getMethodColor("PUT"), "\x1b[33m");
  EXPECT_EQ(getMethodColor("DELETE"), "\x1b[31m");
  EXPECT_EQ(getMethodColor("PATCH"), "\x1b[36m");
  EXPECT_EQ(getMethodColor("HEAD"), "\x1b[37m");
}

TEST(Monitor, LineLayout) {
  std::string line = formatLine("GET", 200, "/api/v1/movies/popular", "page=2&lang=en", 1.5);
  std::string addr = "/api/v1/movies/popular?page=2&lang=en";
  EXPECT_EQ(line, "\x1b[2K\r\x1b[34mGET   \x1b[0m \x1b[32m200\x1b[0m │ " + addr + std::string(60 - addr.size(), ' ') +
                      " │   1.50ms\n");
  // no "?" without a query
  EXPECT_NE(formatLine("GET", 200, "/api/v1/health", "", 0).find("│ /api/v1/health "), std::string::npos);
}

TEST(Monitor, AddressCutAt60Bytes) {
  std::string exact = "/" + std::string(59, 'a');
  std::string over = "/" + std::string(60, 'b');
  EXPECT_NE(formatLine("GET", 200, exact, "", 0).find("│ " + exact + " │"), std::string::npos);
  EXPECT_NE(formatLine("GET", 200, over, "", 0).find("│ " + over.substr(0, 57) + "... │"), std::string::npos);
}

TEST(Monitor, StatusCapturedFromWriteHeaderOnly) {
  testing::ResponseRecorder rec;
  responseWriter w(rec);
  w.Write("body without status");
  EXPECT_EQ(w.statusCode, 200);
  testing::ResponseRecorder rec2;
  responseWriter w2(rec2);
  w2.WriteHeader(401);
  EXPECT_EQ(w2.statusCode, 401);
  EXPECT_EQ(rec2.status, 401);
}

TEST(Monitor, PassesFlushAndAbortOn) {
  // A streaming handler behind the monitor must still reach the server's writer, or a cut
  // answer would go out as a whole one.
  testing::ResponseRecorder rec;
  responseWriter w(rec);
  w.Write("part");
  w.Flush();
  w.Abort();
  EXPECT_EQ(rec.flushes, 1);
  EXPECT_TRUE(rec.aborted);
  EXPECT_FALSE(w.Write("more"));
  EXPECT_EQ(rec.body, "part");
}

TEST(Monitor, MiddlewarePrintsOneLineAfterHandler) {
  bool ran = false;
  http::Handler h = RequestMonitor()([&](http::ResponseWriter& w, http::Request&) {
    ran = true;
    w.WriteHeader(404);
  });
  testing::ResponseRecorder rec;
  auto req = testing::MakeRequest("DELETE", "/x?y=1");
  ::testing::internal::CaptureStdout();
  h(rec, req);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran);
  EXPECT_EQ(rec.status, 404);
  EXPECT_TRUE(out.starts_with("\x1b[2K\r\x1b[31mDELETE\x1b[0m \x1b[31m404\x1b[0m │ /x?y=1 ")) << out;
  EXPECT_TRUE(out.ends_with("ms\n"));
}

}  // namespace
}  // namespace fv::monitor
