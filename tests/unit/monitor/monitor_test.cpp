/*
 * Pins the exact bytes of the monitor's log line and the behaviour of the writer wrapped around a
 * response. The first tests call the colour and formatting functions directly; a table then covers
 * how long, non-ASCII and control-laden addresses are shown, with small helpers that take the
 * address column back out of a finished line. The last tests drive responseWriter and the whole
 * middleware against a recorder, checking both what is captured and what is passed on.
 */
#include "pkg/monitor/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/unit/support/recorder.h"

namespace fv::monitor {
namespace {

TEST(Monitor, Colours) {
  struct Case {
    int status;
    std::string_view colour;
  };
  // Status colours go by hundreds: 200 and 299 share one, as do 500 and 503, while 101 gets the
  // same code as HEAD does below.
  const Case statuses[] = {{200, "\x1b[32m"}, {299, "\x1b[32m"}, {301, "\x1b[33m"}, {404, "\x1b[31m"},
                           {500, "\x1b[35m"}, {503, "\x1b[35m"}, {101, "\x1b[37m"}};
  for (const auto& c : statuses) EXPECT_EQ(getStatusColor(c.status), c.colour) << c.status;
  EXPECT_EQ(getMethodColor("GET"), "\x1b[34m");
  // Lower case on purpose: the method lookup must ignore case.
  EXPECT_EQ(getMethodColor("post"), "\x1b[32m");
  EXPECT_EQ(getMethodColor("PUT"), "\x1b[33m");
  EXPECT_EQ(getMethodColor("DELETE"), "\x1b[31m");
  EXPECT_EQ(getMethodColor("PATCH"), "\x1b[36m");
  EXPECT_EQ(getMethodColor("HEAD"), "\x1b[37m");
}

TEST(Monitor, LineLayout) {
  std::string line = formatLine("GET", 200, "/api/v1/movies/popular", "page=2&lang=en", 1.5);
  // These 37 bytes are followed by 23 spaces to fill the 60-wide column. The method is padded to 6
  // and the duration to 6 before its unit.
  std::string addr = "/api/v1/movies/popular?page=2&lang=en";
  EXPECT_EQ(line, "\x1b[2K\r\x1b[34mGET   \x1b[0m \x1b[32m200\x1b[0m │ " + addr + std::string(60 - addr.size(), ' ') +
                      " │   1.50ms\n");
  // no "?" without a query
  EXPECT_NE(formatLine("GET", 200, "/api/v1/health", "", 0).find("│ /api/v1/health "), std::string::npos);
}

TEST(Monitor, AddressCutAt60Bytes) {
  std::string exact = "/" + std::string(59, 'a');
  // 61 bytes, one over the limit: the first 57 stay and three dots bring the column back to 60.
  std::string over = "/" + std::string(60, 'b');
  EXPECT_NE(formatLine("GET", 200, exact, "", 0).find("│ " + exact + " │"), std::string::npos);
  EXPECT_NE(formatLine("GET", 200, over, "", 0).find("│ " + over.substr(0, 57) + "... │"), std::string::npos);
}

// addressColumn gives what the line holds between its two column bars.
std::string addressColumn(const std::string& line) {
  const std::string bar = " │ ";
  size_t from = line.find(bar);
  // If the first bar is missing, from is npos and this sum wraps round; the check below still
  // returns the error text, which then shows up in the failed comparison.
  size_t to = line.find(bar, from + bar.size());
  if (from == std::string::npos || to == std::string::npos) return "<no column in " + line + ">";
  return line.substr(from + bar.size(), to - from - bar.size());
}

size_t codePoints(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts characters: "ж" is
  // two bytes but adds one.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The order matters: the 60-byte limit applies to the raw address, escapes may then widen it, and
// padding counts the characters of the result.
TEST(Monitor, AddressCutInBytesThenEscapedThenPaddedInCharacters) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string path, query, shown;  // shown: the address before its padding
  };
  // 47 bytes but 35 characters, so it is not cut and gets 25 spaces; padding by bytes would give
  // only 13 and shift the last bar.
  const std::string cyr = "/api/v1/players/lumex/фильм-матрица";
  // The first 32 bytes are ASCII, leaving 25 of the 57 kept: 12 whole letters and the first byte
  // of the next, shown as \xd0.
  const std::string longCyr = "/" + std::string(30, 'a') + "/" + repeat("ж", 40);
  // 56 bytes long, so whatever follows it is byte 57, the last one kept by a cut. Cases built on
  // it put a tab, a NUL or half of a two-byte character exactly there.
  const std::string e55 = "/" + std::string(55, 'e');
  // The s suffix keeps bytes after an embedded NUL, which a plain literal would lose. Where
  // escapes lengthen the text, the cut still looks at raw bytes: 51 ASCII bytes and three escape
  // characters make 54, so nothing is dropped although 63 characters are shown.
  const Case cases[] = {
      {"ASCII", "/api/v1/health", "", "/api/v1/health"},
      {"Cyrillic pads by characters", cyr, "", cyr},
      {"Cyrillic query", "/api/v1/movies/search", "query=матрица", "/api/v1/movies/search?query=матрица"},
      {"NUL keeps the rest of the path", "/api/v1/players/alloha/tt1\0tail"s, "",
       R"(/api/v1/players/alloha/tt1\x00tail)"},
      {"line feed and escape", "/api/v1/players/alloha/tt1\n\x1b[2Jx", "", R"(/api/v1/players/alloha/tt1\n\x1b[2Jx)"},
      {"carriage return in the query", "/x", "a=\r", R"(/x?a=\r)"},
      {"ASCII of 60 bytes kept whole", "/" + std::string(59, 'b'), "", "/" + std::string(59, 'b')},
      {"ASCII of 61 bytes cut to 57 and dots", "/" + std::string(60, 'c'), "", "/" + std::string(56, 'c') + "..."},
      {"long ASCII cut to 57 and dots", "/" + std::string(70, 'c'), "", "/" + std::string(56, 'c') + "..."},
      {"query counts toward the cut", "/" + std::string(50, 'q'), "a=123456789", "/" + std::string(50, 'q') + "?a=123..."},
      {"Cyrillic of 60 bytes kept whole", "/a" + repeat("ж", 29), "", "/a" + repeat("ж", 29)},
      {"Cyrillic of 69 bytes cut between letters", "/" + repeat("ж", 34), "", "/" + repeat("ж", 28) + "..."},
      {"Cyrillic of 69 bytes cut inside a letter", "/a" + repeat("ж", 33) + "a", "",
       "/a" + repeat("ж", 27) + R"(\xd0...)"},
      {"long Cyrillic cut inside a letter", longCyr, "", "/" + std::string(30, 'a') + "/" + repeat("ж", 12) + R"(\xd0...)"},
      {"C1 control split by the cut", e55 + "\xc2\x9b" + "iiiii", "", e55 + R"(\xc2...)"},
      {"escapes widen a short address past the column", "/" + std::string(50, 'd') + "\x1b\x1b\x1b", "",
       "/" + std::string(50, 'd') + R"(\x1b\x1b\x1b)"},
      {"escape at 60 bytes kept whole", "/" + std::string(58, 'g') + "\x7f", "", "/" + std::string(58, 'g') + R"(\x7f)"},
      {"control before the cut kept, after it dropped", e55 + "\t\x01" + std::string(10, 'f'), "", e55 + R"(\t...)"},
      {"NUL as the last kept byte", e55 + "\0\0"s + std::string(10, 'f'), "", e55 + R"(\x00...)"},
  };
  for (const auto& c : cases) {
    const std::string line = formatLine("GET", 200, c.path, c.query, 1.0);
    const std::string column = addressColumn(line);
    // Text wider than the column gets no padding but is not cut again, hence the maximum.
    EXPECT_EQ(codePoints(column), std::max<size_t>(60, codePoints(c.shown))) << c.name << ": " << line;
    // The inner minimum keeps the unsigned subtraction from wrapping when the shown text exceeds
    // 60 characters.
    EXPECT_EQ(column, c.shown + std::string(60 - std::min<size_t>(60, codePoints(c.shown)), ' ')) << c.name;
    // one line: its only line break ends it, and its only control characters are the colours'
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    // The erase sequence before it takes bytes 0 to 3. Finding the first carriage return here
    // shows that the line opens as expected.
    EXPECT_EQ(line.find('\r'), 4u) << c.name;
    EXPECT_EQ(line.find('\0'), std::string::npos) << c.name;
    // One erase sequence, then a colour and a reset for both method and status; a sixth would have
    // come from the address.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\x1b'), 5) << c.name;
    EXPECT_TRUE(line.ends_with(" │   1.00ms\n")) << c.name;
  }
}

TEST(Monitor, StatusCapturedFromWriteHeaderOnly) {
  testing::ResponseRecorder rec;
  responseWriter w(rec);
  w.Write("body without status");
  // A body written without WriteHeader leaves the default of 200 in place.
  EXPECT_EQ(w.statusCode, 200);
  testing::ResponseRecorder rec2;
  responseWriter w2(rec2);
  w2.WriteHeader(401);
  EXPECT_EQ(w2.statusCode, 401);
  // The status must reach the wrapped writer as well as being recorded for the log.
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
  // After an abort, Write has to report failure and leave the recorded body as it was.
  EXPECT_FALSE(w.Write("more"));
  EXPECT_EQ(rec.body, "part");
}

TEST(Monitor, MiddlewarePrintsOneLineAfterHandler) {
  bool ran = false;
  // Sync adapts a plain function to the handler type, and Drive below runs the call to its end
  // while stdout is captured, so the printed line is complete when read.
  http::Handler h = RequestMonitor()(testing::Sync([&](http::ResponseWriter& w, http::Request&) {
    ran = true;
    w.WriteHeader(404);
  }));
  testing::ResponseRecorder rec;
  auto req = testing::MakeRequest("DELETE", "/x?y=1");
  ::testing::internal::CaptureStdout();
  testing::Drive(h(rec, req));
  // The leading :: picks GoogleTest's namespace, since plain testing here names the one with the
  // recorder helpers.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran);
  EXPECT_EQ(rec.status, 404);
  // Only the start and end are compared because the elapsed time varies. DELETE fills its six
  // columns, so no spaces precede the reset, and 404 can only have come from the handler's own
  // WriteHeader.
  EXPECT_TRUE(out.starts_with("\x1b[2K\r\x1b[31mDELETE\x1b[0m \x1b[31m404\x1b[0m │ /x?y=1 ")) << out;
  EXPECT_TRUE(out.ends_with("ms\n"));
}

}  // namespace
}  // namespace fv::monitor
