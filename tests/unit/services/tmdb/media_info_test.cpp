/*
 * Checks how TMDBService fetches the title and poster of one film or series: the address it asks,
 * the members it takes from the answer and the text of each error. The simple cases use a fixture
 * with a fake server that answers by path. The others script the raw connection, so that an answer
 * can stall, break off or grow too large, and give the service its own time limit. The key travels
 * in the query here, so the tests also check that it stays out of error messages.
 */
#include "pkg/services/tmdb/tmdb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/async/run.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::FakeServer;

constexpr const char* kKey = "k&ey secret";  // needs escaping, must never show

// The server is declared before the service because members are initialised in that order and svc
// needs the server's address.
class MediaInfoTest : public ::testing::Test {
 protected:
  FakeServer tmdb;
  TMDBService svc{kKey, tmdb.url()};
};

TEST_F(MediaInfoTest, SendsKeyAndLanguageAndEscapesTheID) {
  // Unescaped, this id would break the address apart: ? would start the query, # a fragment and /
  // another segment. They become %3F, %23 and %2F.
  tmdb.set("/movie/a%3Fb%23c%2Fd", 200, R"({"title":"x"})");
  tmdb.set("/tv/7", 200, R"({"name":"y"})");
  ASSERT_TRUE(async::RunSync(svc.GetMediaInfoRussian("a?b#c/d", "movie")));
  ASSERT_TRUE(async::RunSync(svc.GetMediaInfoRussian("7", "tv")));
  auto reqs = tmdb.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/movie/a%3Fb%23c%2Fd?api_key=k%26ey+secret&language=ru-RU");
  EXPECT_EQ(reqs[1].target, "/tv/7?api_key=k%26ey+secret&language=ru-RU");
  // This call authenticates by the api_key parameter alone and sends no bearer header.
  EXPECT_EQ(reqs[0].header("Authorization"), "<absent>");
}

TEST_F(MediaInfoTest, TakesOnlyTextMembers) {
  struct Case {
    const char* name;
    std::string type, body, title, poster;
  };
  // A film takes its title from "title" and a series from "name", even when both are present. A
  // member that is absent or not text leaves an empty string and does not fail the call; even a
  // JSON null succeeds.
  const std::vector<Case> cases = {
      {"film", "movie", R"({"title":"Бойцовский клуб","name":"n","poster_path":"/p.jpg"})", "Бойцовский клуб",
       "/p.jpg"},
      {"series uses name", "tv", R"({"title":"t","name":"Во все тяжкие","poster_path":"/s.jpg"})", "Во все тяжкие",
       "/s.jpg"},
      {"null poster", "movie", R"({"title":"t","poster_path":null})", "t", ""},
      {"non-text members", "movie", R"({"title":5,"poster_path":{"a":1}})", "", ""},
      {"missing members", "tv", R"({"id":1})", "", ""},
      {"later of two keys", "movie", R"({"title":"a","title":"b"})", "b", ""},
      {"JSON null", "movie", "null", "", ""},
      // Past the size decoded on the loop: parsed on the blocking pool, to the same result.
      {"large answer", "movie",
       R"({"overview":")" + std::string(200000, 'o') + R"(","title":"big","poster_path":"/b.jpg"})", "big", "/b.jpg"},
  };
  for (const auto& c : cases) {
    // Each round replaces the answer preset for the same path by the round before.
    tmdb.set("/" + c.type + "/1", 200, c.body);
    auto info = async::RunSync(svc.GetMediaInfoRussian("1", c.type));
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    // The ID and the media type come from the arguments, since these bodies do not supply them as
    // text.
    EXPECT_EQ(info->ID, "1") << c.name;
    EXPECT_EQ(info->MediaType, c.type) << c.name;
    EXPECT_EQ(info->Title, c.title) << c.name;
    EXPECT_EQ(info->PosterPath, c.poster) << c.name;
  }
}

TEST_F(MediaInfoTest, Errors) {
  struct Case {
    const char* name;
    int status;
    std::string body, want;
  };
  // The whole body has to be one JSON value here, so text after the object is an error. GetMovie,
  // by contrast, stops at the end of the first value.
  const std::vector<Case> cases = {
      {"not found", 404, "{}", "TMDB API error: status 404"},
      {"server error", 500, "oops", "TMDB API error: status 500"},
      {"not JSON", 200, "<html>", "failed to parse TMDB response: "},
      {"empty body", 200, "", "failed to parse TMDB response: "},
      {"array", 200, "[1,2]", "failed to parse TMDB response: json: cannot unmarshal array"},
      {"text", 200, R"("x")", "failed to parse TMDB response: json: cannot unmarshal string"},
      {"garbage after the object", 200, R"({"title":"t"} x)", "failed to parse TMDB response: "},
  };
  for (const auto& c : cases) {
    tmdb.set("/movie/2", c.status, c.body);
    auto info = async::RunSync(svc.GetMediaInfoRussian("2", "movie"));
    ASSERT_FALSE(info) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own detail may follow.
    EXPECT_EQ(info.error().message().rfind(c.want, 0), 0u) << c.name << ": " << info.error().message();
  }
}

TEST_F(MediaInfoTest, BodyCutOffIsAReadError) {
  tmdb.route("/movie/3", [](const fv::testing::SeenRequest&) { return fv::testing::Reply{200, R"({"title":)", true}; });
  // The cut must be reported as a failed read, not as a parse error, although the fragment would
  // not parse either.
  auto info = async::RunSync(svc.GetMediaInfoRussian("3", "movie"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message().rfind("failed to read response body: ", 0), 0u) << info.error().message();
}

// An error answer is decided at its head, whatever its body does; a 200 body is bounded.
// The limit here only keeps a regression from holding the test: every expected result comes
// well within it.
TEST(MediaInfo, JudgedAtTheHeadAndBounded) {
  using fv::testing::Conn;
  struct Case {
    const char* name;
    std::function<void(Conn&)> answer;
    std::string want;
  };
  // Each framing line brings its own line end; the last one added here is the blank line that
  // closes the head.
  auto head = [](int status, const std::string& framing) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + framing + "\r\n";
  };
  // 9 << 20 is 9437184 bytes, above the bound of 8388608. Blanks between braces are still valid
  // JSON, so only the size can make this answer fail.
  const std::string huge(9 << 20, ' ');
  const std::vector<Case> cases = {
      {"404, body that stalls",
       [&](Conn& c) {
         c.Send(head(404, "Content-Length: 200\r\n") + R"({"status_code":34,)");
         c.Stall();
       },
       "TMDB API error: status 404"},
      {"404, head alone and then nothing",
       [&](Conn& c) {
         c.Send(head(404, "Content-Length: 100\r\n"));
         c.Stall();
       },
       "TMDB API error: status 404"},
      {"500, chunked body that never ends",
       [&](Conn& c) {
         c.Send(head(500, "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n");
         c.Stall();
       },
       "TMDB API error: status 500"},
      {"401, body cut short", [&](Conn& c) { c.Send(head(401, "Content-Length: 200\r\n") + "{"); },
       "TMDB API error: status 401"},
      {"200, body past the bound",
       [&](Conn& c) {
         // The 2 added to the length covers the braces around the blanks.
         c.Send(head(200, "Content-Length: " + std::to_string(huge.size() + 2) + "\r\n") + "{" + huge + "}");
       },
       "failed to read response body: TMDB answer larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps one case's stalled connection from touching the next. It is
    // destroyed before c goes out of scope, so capturing c by reference holds.
    fv::testing::TestServer tmdb([&c](Conn& conn, const fv::testing::SeenRequest&) {
      c.answer(conn);
      return false;
    });
    TMDBService svc{kKey, tmdb.URL(""), std::chrono::seconds(10)};
    auto info = async::RunSync(svc.GetMediaInfoRussian("78", "movie"));
    ASSERT_FALSE(info) << c.name;
    // Compared in full, unlike the prefix tests above: nothing about the unread body may be
    // appended.
    EXPECT_EQ(info.error().message(), c.want) << c.name;
  }
}

TEST(MediaInfo, NoAnswerNamesTheAddressWithoutTheKey) {
  const std::string base = fv::testing::ClosedURL();
  TMDBService svc{kKey, base};
  auto info = async::RunSync(svc.GetMediaInfoRussian("550", "movie"));
  ASSERT_FALSE(info);
  const std::string& msg = info.error().message();
  // The address in the message keeps the parameter name but blanks its value, so the failing
  // request can still be recognised.
  EXPECT_EQ(msg.rfind("failed to fetch from TMDB: Get \"" + base + "/movie/550?api_key=&language=ru-RU\": ", 0), 0u)
      << msg;
  // "secret" occurs in both the raw and the escaped key, and "k%26ey" only in the escaped one, so
  // the two searches cover both forms.
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("k%26ey"), std::string::npos) << msg;
}

TEST(MediaInfo, BoundedByTheServiceTimeLimit) {
  fv::testing::TestServer tmdb([](fv::testing::Conn& c, const fv::testing::SeenRequest&) {
    // Nothing is ever sent, so the 200 ms limit runs out while the client still waits for the
    // head, which the expected text says.
    c.Stall();
    return false;
  });
  TMDBService svc{kKey, tmdb.URL(""), std::chrono::milliseconds(200)};
  auto info = async::RunSync(svc.GetMediaInfoRussian("550", "tv"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(),
            "failed to fetch from TMDB: Get \"" + tmdb.URL("/tv/550?api_key=&language=ru-RU") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

}  // namespace
}  // namespace fv::services
