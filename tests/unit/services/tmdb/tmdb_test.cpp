/*
 * Tests the TMDB client and the film and series services over it, from the address of each
 * operation to the decoded result. Most tests preset answers by path on a fake server; those about
 * timing, broken bodies and connection reuse write raw bytes through a scripted one. Together they
 * pin a few rules: a status other than 200 decides the call without its body, a 200 answer is
 * decided by its first JSON value, and size and time are bounded. Later tests cover what the
 * client does with decoded lists, such as filtering a mixed search and merging genres. Coroutines
 * are driven to their end by async::RunSync.
 */
#include "pkg/services/tmdb/tmdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/config/outside.h"
#include "pkg/json/json.h"
#include "pkg/services/movie/movie.h"
#include "pkg/services/tv/tv.h"
#include "pkg/tasks/tasks.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::ClosedPort;
using fv::testing::FakeServer;

// The fake comes before the client because the client's initialiser uses its address, and members
// are initialised in declaration order.
class TMDBServiceTest : public ::testing::Test {
 protected:
  FakeServer fake;
  // The base has a path of its own, so every expected target also shows that "/3" is kept in front
  // of the operation's path.
  TMDBService tmdb{"secret-token", fake.url() + "/3"};

  std::string lastTarget() {
    auto reqs = fake.requests();
    // Calling back() on an empty vector is undefined, so a call that sent nothing gives a readable
    // mismatch instead.
    return reqs.empty() ? "<none>" : reqs.back().target;
  }
};

// The address of every operation: path, keys sorted, form escaping, the optional keys.
TEST_F(TMDBServiceTest, RequestAddresses) {
  // Both services work through a pointer to the same client, so their requests reach the same fake
  // and can be checked in the same table.
  MovieService movies(&tmdb);
  TVService tv(&tmdb);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* target;
  };
  // No answers are preset and the results are dropped, since only the address counts. An empty
  // language becomes ru-RU, an empty region is left out, and a year of 0 or -5 is left out too.
  // Pages and ids pass through unchanged, even 0 and negative ones. In the escaped query each
  // Cyrillic letter becomes two UTF-8 bytes, a blank becomes a plus sign and the tilde stays.
  const std::vector<Case> cases = {
      {"movie search, defaults", [&] { (void)async::RunSync(tmdb.SearchMovies("star wars", 1, "", "", 0)); },
       "/3/search/movie?include_adult=false&language=ru-RU&page=1&query=star+wars"},
      {"movie search, all keys escaped",
       [&] { (void)async::RunSync(tmdb.SearchMovies("Ёж & co/?=~", 2, "en US", "RU", 1999)); },
       "/3/search/movie?include_adult=false&language=en+US&page=2&query=%D0%81%D0%B6+%26+co%2F%3F%3D~&region=RU"
       "&year=1999"},
      {"movie search, page 0, negative year", [&] { (void)async::RunSync(tmdb.SearchMovies("x", 0, "de", "", -5)); },
       "/3/search/movie?include_adult=false&language=de&page=0&query=x"},
      {"multi search", [&] { (void)async::RunSync(tmdb.SearchMulti("a b", -3, "")); },
       "/3/search/multi?include_adult=false&language=ru-RU&page=-3&query=a+b"},
      {"tv search with year", [&] { (void)async::RunSync(tmdb.SearchTVShows("q", 1, "ru-RU", 2011)); },
       "/3/search/tv?first_air_date_year=2011&include_adult=false&language=ru-RU&page=1&query=q"},
      {"tv search without year", [&] { (void)async::RunSync(tmdb.SearchTVShows("q", 1, "", 0)); },
       "/3/search/tv?include_adult=false&language=ru-RU&page=1&query=q"},
      {"movie details, negative id", [&] { (void)async::RunSync(tmdb.GetMovie(-5, "")); },
       "/3/movie/-5?language=ru-RU"},
      {"tv details", [&] { (void)async::RunSync(tmdb.GetTVShow(1399, "en-US")); }, "/3/tv/1399?language=en-US"},
      {"genres", [&] { (void)async::RunSync(tmdb.GetGenres("tv", "x&y")); }, "/3/genre/tv/list?language=x%26y"},
      {"popular, no region", [&] { (void)async::RunSync(tmdb.GetPopularMovies(1, "", "")); },
       "/3/movie/popular?language=ru-RU&page=1"},
      {"top rated with region", [&] { (void)async::RunSync(tmdb.GetTopRatedMovies(2, "en", "US")); },
       "/3/movie/top_rated?language=en&page=2&region=US"},
      {"upcoming", [&] { (void)async::RunSync(tmdb.GetUpcomingMovies(3, "", "a b")); },
       "/3/movie/upcoming?language=ru-RU&page=3&region=a+b"},
      {"now playing", [&] { (void)async::RunSync(tmdb.GetNowPlayingMovies(1, "", "")); },
       "/3/movie/now_playing?language=ru-RU&page=1"},
      {"movie recommendations", [&] { (void)async::RunSync(tmdb.GetMovieRecommendations(550, 2, "")); },
       "/3/movie/550/recommendations?language=ru-RU&page=2"},
      {"similar movies", [&] { (void)async::RunSync(tmdb.GetSimilarMovies(550, 1, "fr")); },
       "/3/movie/550/similar?language=fr&page=1"},
      {"popular tv", [&] { (void)async::RunSync(tmdb.GetPopularTVShows(1, "")); },
       "/3/tv/popular?language=ru-RU&page=1"},
      {"top rated tv", [&] { (void)async::RunSync(tmdb.GetTopRatedTVShows(4, "")); },
       "/3/tv/top_rated?language=ru-RU&page=4"},
      {"on the air", [&] { (void)async::RunSync(tmdb.GetOnTheAirTVShows(1, "")); },
       "/3/tv/on_the_air?language=ru-RU&page=1"},
      {"airing today", [&] { (void)async::RunSync(tmdb.GetAiringTodayTVShows(1, "")); },
       "/3/tv/airing_today?language=ru-RU&page=1"},
      {"tv recommendations", [&] { (void)async::RunSync(tmdb.GetTVRecommendations(1399, 1, "")); },
       "/3/tv/1399/recommendations?language=ru-RU&page=1"},
      {"similar tv", [&] { (void)async::RunSync(tmdb.GetSimilarTVShows(1399, 2, "")); },
       "/3/tv/1399/similar?language=ru-RU&page=2"},
      {"movie external ids: no query", [&] { (void)async::RunSync(tmdb.GetMovieExternalIDs(550)); },
       "/3/movie/550/external_ids"},
      {"tv external ids: no query", [&] { (void)async::RunSync(tmdb.GetTVExternalIDs(-1)); }, "/3/tv/-1/external_ids"},
      {"discover movies", [&] { (void)async::RunSync(tmdb.DiscoverMoviesByGenre(28, 1, "")); },
       "/3/discover/movie?language=ru-RU&page=1&sort_by=popularity.desc&with_genres=28"},
      {"discover tv", [&] { (void)async::RunSync(tmdb.DiscoverTVByGenre(-7, 2, "en-US")); },
       "/3/discover/tv?language=en-US&page=2&sort_by=popularity.desc&with_genres=-7"},
      // The thin services forward with the same arguments (the series year as first_air_date_year).
      {"movie service search", [&] { (void)async::RunSync(movies.Search("q", 2, "en-US", "DE", 2001)); },
       "/3/search/movie?include_adult=false&language=en-US&page=2&query=q&region=DE&year=2001"},
      {"tv service search", [&] { (void)async::RunSync(tv.Search("q", 2, "en-US", 2001)); },
       "/3/search/tv?first_air_date_year=2001&include_adult=false&language=en-US&page=2&query=q"},
      {"movie service external ids", [&] { (void)async::RunSync(movies.GetExternalIDs(9)); },
       "/3/movie/9/external_ids"},
      {"tv service similar", [&] { (void)async::RunSync(tv.GetSimilar(9, 3, "de")); },
       "/3/tv/9/similar?language=de&page=3"},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(lastTarget(), c.target) << c.name;
  }
  // The total equals the number of cases, so no call sent a second request, for instance as a
  // retry after a failure.
  EXPECT_EQ(fake.requests().size(), cases.size());
}

TEST_F(TMDBServiceTest, SendsBearerTokenAndAccept) {
  fake.set("/3/movie/550", 200, R"({"id":550})");
  ASSERT_TRUE(async::RunSync(tmdb.GetMovie(550, "")).has_value());
  // at() throws when nothing was recorded, which fails the test instead of reading past the end.
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(req.header("Accept"), "application/json");
  // The token belongs in the header alone; an address can turn up in error messages.
  EXPECT_EQ(req.target.find("secret-token"), std::string::npos);
}

TEST(TMDBServiceToken, EmptyTokenStillSendsBearerPrefix) {
  FakeServer fake;
  fake.set("/3/movie/1", 200, R"({"id":1})");
  TMDBService tmdb("", fake.url() + "/3");
  ASSERT_TRUE(async::RunSync(tmdb.GetMovie(1, "")).has_value());
  std::string auth = fake.requests().at(0).header("Authorization");
  // a trailing blank of a header value is not part of it on the wire
  EXPECT_TRUE(auth == "Bearer " || auth == "Bearer") << auth;
}

TEST_F(TMDBServiceTest, StatusOtherThan200IsAnError) {
  // Only 200 counts as success: 201 and 204 are errors as well, and 301 is reported under its own
  // number. The body is a valid film each time, so a client that ignored the status would succeed
  // here.
  for (int status : {404, 401, 500, 201, 204, 301}) {
    fake.set("/3/movie/1", status, R"({"id":1})");
    auto res = async::RunSync(tmdb.GetMovie(1, ""));
    ASSERT_FALSE(res.has_value()) << status;
    EXPECT_EQ(res.error().message(), "TMDB API error: " + std::to_string(status));
  }
}

TEST(TMDBServiceNoAnswer, ErrorNamesAddressButNeverToken) {
  int port = ClosedPort();
  // Nothing listens on this port, so the call fails before there is any status to report.
  TMDBService tmdb("secret-token", "http://127.0.0.1:" + std::to_string(port) + "/3");
  auto res = async::RunSync(tmdb.SearchMovies("star wars", 1, "", "", 0));
  ASSERT_FALSE(res.has_value());
  const std::string& msg = res.error().message();
  std::string prefix = "Get \"http://127.0.0.1:" + std::to_string(port) +
                       "/3/search/movie?include_adult=false&language=ru-RU&page=1&query=star+wars\": ";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  // The prefix alone would not tell why the call failed, so some text from the transport has to
  // come after it.
  EXPECT_GT(msg.size(), prefix.size()) << "the cause follows";
  EXPECT_EQ(msg.find("secret-token"), std::string::npos) << msg;
}

TEST_F(TMDBServiceTest, DecodesFirstJSONValueOnly) {
  // The capital T in "Title" still fills the film's title: member names are matched without regard
  // to case. What comes after the closing brace is not looked at.
  fake.set("/3/movie/1", 200, R"({"id":1,"Title":"T","vote_average":7.0} trailing garbage)");
  auto res = async::RunSync(tmdb.GetMovie(1, ""));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->ID, 1);
  EXPECT_EQ(res->Title, "T");
}

TEST_F(TMDBServiceTest, UndecodableBodyPassesReaderError) {
  // Four ways to fail: a member of the wrong type, an object cut off, text that is not JSON, and
  // no body at all.
  for (const char* body : {R"({"id":"one"})", R"({"id":1)", "<html>", ""}) {
    fake.set("/3/movie/1", 200, body);
    auto res = async::RunSync(tmdb.GetMovie(1, ""));
    ASSERT_FALSE(res.has_value()) << body;
    models::Movie m;
    // The expected text is taken from the reader itself and not written out, so the test demands
    // that the client pass it on unchanged, with no prefix, whatever its wording.
    auto direct = json::DecodeFirst(body, m);
    ASSERT_FALSE(direct.has_value()) << body;
    EXPECT_EQ(res.error().message(), direct.error().message()) << body;
  }
}

using fv::testing::Conn;
using fv::testing::SeenRequest;
using fv::testing::TestServer;

// Each header passed in must end with its own line break; the one added last is the blank line
// that closes the head.
std::string head(int status, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + headers + "\r\n";
}

// decodeError is the JSON reader's own text for a body that does not decode into a film.
std::string decodeError(std::string_view body) {
  models::Movie m;
  auto st = json::DecodeFirst(body, m);
  // The marker is no reader message, so a body that decodes by mistake shows up as a mismatch in
  // the table using it.
  return st ? "<decoded>" : st.error().message();
}

std::string chunk(const std::string& data) {
  char size[20];
  // A chunk begins with its size in hexadecimal: the 20-character film used below gives "14". The
  // buffer holds 16 digits, the line break and the terminator, enough for a 64-bit size.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// How the answer's body behaves must not change what a call gives: an error answer is decided
// by its status, a 200 answer by its first JSON value. Every answer here that never ends holds
// its connection open until the peer drops it or the test is over, so a call that waited for
// it would never return.
TEST(TMDBServiceAnswers, JudgedWithoutWaitingForTheRest) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> answer;
    std::string wantError;  // "" for a decoded film with id 7
  };
  const std::string value = R"({"id":7,"title":"T"})";
  // The announced lengths are mostly far larger than what is sent, so a client that wanted the
  // whole body would hang or report a broken read. The 200 cases succeed once the value is
  // complete, however the connection ends after it.
  const std::vector<Case> cases = {
      {"404, body cut short", [](Conn& c) { c.Send(head(404, "Content-Length: 200\r\n") + R"({"status_code":34,)"); },
       "TMDB API error: 404"},
      {"404, reset in the body",
       [](Conn& c) {
         c.Send(head(404, "Content-Length: 200\r\n") + R"({"status_code":34,)");
         c.Reset();
       },
       "TMDB API error: 404"},
      {"500, body that never finishes",
       [](Conn& c) {
         c.Send(head(500, "Content-Length: 100000\r\n") + R"({"status_message":")");
         c.Stall();
       },
       "TMDB API error: 500"},
      {"503, head alone and then nothing",
       [](Conn& c) {
         c.Send(head(503, "Content-Length: 100\r\n"));
         c.Stall();
       },
       "TMDB API error: 503"},
      {"401, chunked body that never ends",
       [](Conn& c) {
         c.Send(head(401, "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n");
         c.Stall();
       },
       "TMDB API error: 401"},
      {"404, endless body sent as fast as it goes",
       [](Conn& c) {
         c.Send(head(404, "Transfer-Encoding: chunked\r\n"));
         std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
         // Ends only when Send fails, so the client has to drop the connection itself once it has
         // seen the status.
         while (c.Send(chunk)) {
         }
       },
       "TMDB API error: 404"},
      {"200, value then a rest that never comes",
       [&value](Conn& c) {
         c.Send(head(200, "Content-Length: 100000\r\n") + value + " garbage");
         c.Stall();
       },
       ""},
      {"200 chunked, value then no last chunk",
       [&value](Conn& c) {
         c.Send(head(200, "Transfer-Encoding: chunked\r\n") + chunk(value));
         c.Stall();
       },
       ""},
      {"200, value then the connection closes early",
       [&value](Conn& c) { c.Send(head(200, "Content-Length: 100000\r\n") + value); }, ""},
      {"200, value and garbage then a reset",
       [&value](Conn& c) {
         c.Send(head(200, "Content-Length: 100000\r\n") + value + "}}garbage");
         c.Reset();
       },
       ""},
      {"200, blanks before the value, value split over sends",
       [&value](Conn& c) {
         // The first five characters are {"id" and so the split falls before the colon. The reader
         // must neither fail on the unfinished value nor lose what it already has.
         c.Send(head(200, "Content-Length: 100000\r\n") + " \n" + value.substr(0, 5));
         c.Send(value.substr(5));
         c.Stall();
       },
       ""},
      {"200, cut in the middle of the value",
       [](Conn& c) { c.Send(head(200, "Content-Length: 100000\r\n") + R"({"id":7,"title":"T)"); }, "unexpected EOF"},
      {"200, a syntax error is final",
       [](Conn& c) {
         // No later byte can make the bracket after the comma valid, so the error has to be given
         // at once although the connection stays open.
         c.Send(head(200, "Content-Length: 100000\r\n") + R"({"id":7,]")");
         c.Stall();
       },
       decodeError(R"({"id":7,])")},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, and the reference to c stays valid because the server is gone
    // before the next round.
    TestServer server([&c](Conn& conn, const SeenRequest&) {
      c.answer(conn);
      return false;
    });
    TMDBService tmdb("t", server.URL("/3"));
    auto res = async::RunSync(tmdb.GetMovie(7, ""));
    if (c.wantError.empty()) {
      ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      // Both members are checked, so a value accepted too early, before its title had arrived,
      // would be noticed.
      EXPECT_EQ(res->ID, 7) << c.name;
      EXPECT_EQ(res->Title, "T") << c.name;
    } else {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().message(), c.wantError) << c.name;
    }
  }
}

// A connection stays open for the next call when nothing of the answer is left unread or
// what is left is short and already there; otherwise it is dropped.
// The limit covers the whole exchange: a TMDB that never answers, or answers too slowly in
// all, fails the call with the HTTP client's deadline text instead of holding it.
TEST(TMDBServiceAnswers, BoundedByTheTimeLimit) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> answer;
    std::string cause;  // after `Get "<address>": ` when the head never came
    // Chooses the expected form: before the head the message names the address, and while the body
    // is being read it is the cause alone.
    bool headCame;
  };
  const std::vector<Case> cases = {
      {"accepts and never answers", [](Conn&) {},
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", false},
      {"head, then nothing", [](Conn& c) { c.Send(head(200, "Content-Length: 200\r\n") + R"({"id":7,)"); },
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)", true},
      {"steady but too slow in all",
       [](Conn& c) {
         c.Send(head(200, "Content-Length: 20\r\n"));
         // Twenty characters at 50 ms each take about a second, five times the 200 ms limit, while
         // no single pause comes near it. A limit on idle time would let this pass; one on the
         // whole exchange does not.
         for (char ch : std::string(R"({"id":7,"title":"T"})")) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           if (!c.Send(std::string(1, ch))) return;
         }
       },
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)", true},
  };
  for (const auto& c : cases) {
    TestServer server([&c](Conn& conn, const SeenRequest&) {
      c.answer(conn);
      // Keeps the connection open after the scripted part, so the call can end only by its
      // deadline and not by a close from the server.
      conn.Stall();
      return false;
    });
    TMDBService tmdb("t", server.URL("/3"), std::chrono::milliseconds(200));
    auto res = async::RunSync(tmdb.GetMovie(7, ""));
    ASSERT_FALSE(res.has_value()) << c.name;
    const std::string address = server.URL("/3/movie/7?language=ru-RU");
    EXPECT_EQ(res.error().message(), c.headCame ? c.cause : "Get \"" + address + "\": " + c.cause) << c.name;
  }
}

async::Task<std::vector<Result<models::Movie>>> getMovieTwice(TMDBService* tmdb) {
  std::vector<Result<models::Movie>> out;
  // Each call is awaited before the next begins, so the second can take over the connection of the
  // first if that was kept.
  for (int call = 0; call < 2; ++call) out.push_back(co_await tmdb->GetMovie(7, ""));
  co_return out;
}

TEST(TMDBServiceAnswers, ConnectionKeptOnlyWhenTheRestIsShortAndThere) {
  struct Case {
    const char* name;
    std::string answer;  // sent whole, twice on a kept connection
    std::string wantError;
    // Two calls are made: 1 means that the second reused the connection, 2 that the first had been
    // dropped.
    int wantConnections;
  };
  const std::string value = R"({"id":7,"title":"T"})";
  const std::string big(5000, ' ');
  // More than one read takes, so that most of it comes after the piece that ends the value.
  const std::string longRest(1 << 20, ' ');
  // 9 << 20 is 9437184, more than the 8388608 bytes allowed. It sits inside the title, so the
  // first value itself is too large, not the text after it.
  const std::string huge(9 << 20, 'x');
  // Reading a short rest keeps the connection usable, while a long one costs more than a new
  // connection. One line break or a 20-byte error body is within reach; 5000 blanks after a 500 or
  // a megabyte after a film is not. The last case adds 12 to its length for the ten characters
  // before the title text and the two after it.
  const Case cases[] = {
      {"200 with its length", head(200, "Content-Length: " + std::to_string(value.size()) + "\r\n") + value, "", 1},
      {"200 with a line break after the value",
       head(200, "Content-Length: " + std::to_string(value.size() + 1) + "\r\n") + value + "\n", "", 1},
      {"200 with a long rest after the value",
       head(200, "Content-Length: " + std::to_string(value.size() + longRest.size()) + "\r\n") + value + longRest, "",
       2},
      {"404 with a short body", head(404, "Content-Length: 20\r\n") + R"({"status_code":34}  )", "TMDB API error: 404",
       1},
      {"404 without a body", head(404, "Content-Length: 0\r\n"), "TMDB API error: 404", 1},
      {"500 with a body over the bound", head(500, "Content-Length: " + std::to_string(big.size()) + "\r\n") + big,
       "TMDB API error: 500", 2},
      // A first value past the size bound fails the call instead of growing without end.
      {"200 whose value is past the size bound",
       head(200, "Content-Length: " + std::to_string(huge.size() + 12) + "\r\n") + R"({"title":")" + huge + R"("})",
       "TMDB answer larger than 8388608 bytes", 2},
  };
  for (const auto& c : cases) {
    // Passing on the result of Send keeps the connection open for a second request as long as the
    // client is still there.
    TestServer server([&c](Conn& conn, const SeenRequest&) { return conn.Send(c.answer); });
    TMDBService tmdb("t", server.URL("/3"));
    // Both calls on one loop: connections are pooled per loop.
    for (const auto& res : async::RunSync(getMovieTwice(&tmdb))) {
      if (c.wantError.empty()) {
        ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
        EXPECT_EQ(res->Title, "T") << c.name;
      } else {
        ASSERT_FALSE(res.has_value()) << c.name;
        EXPECT_EQ(res.error().message(), c.wantError) << c.name;
      }
    }
    // Results alone would not show a dropped connection, because the second call succeeds or fails
    // in the same way over a new one.
    EXPECT_EQ(server.connections(), c.wantConnections) << c.name;
  }
}

// A large answer holding what the JSON parser refuses but the reader takes (a lone surrogate
// escape, an exponent past 32 bits) is read to its end and decoded whole.
TEST(TMDBServiceAnswers, LargeAnswerWithLoneSurrogatesReadWhole) {
  const std::string overview(300000, 'o');
  // The overview is cut at 1000 and 151000, so the pieces hold 1000, 150000 and 149000 characters,
  // together the full 300000. The unusual escapes come early, and the value ends only in the last
  // piece.
  const std::vector<std::string> sends = {
      R"({"id":550,"title":"x\ud800y","original_title":"\udc00",)",
      R"("zz":[1e4000000000,"\ud800\u0041"],"overview":")" + overview.substr(0, 1000),
      overview.substr(1000, 150000),
      overview.substr(151000) + R"("} trailing)",
  };
  // Summed over the pieces, so the announced length is exact and includes the text after the
  // closing brace.
  size_t length = 0;
  for (const auto& s : sends) length += s.size();
  TestServer server([&](Conn& conn, const SeenRequest&) {
    conn.Send(head(200, "Content-Length: " + std::to_string(length) + "\r\n"));
    for (const auto& s : sends) conn.Send(s);
    return false;
  });
  TMDBService tmdb("t", server.URL("/3"));
  auto res = async::RunSync(tmdb.GetMovie(550, ""));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->ID, 550);
  // The three bytes are U+FFFD in UTF-8: a lone surrogate is replaced by that character, and the
  // letters around it are kept.
  EXPECT_EQ(res->Title, "x\xEF\xBF\xBDy");
  EXPECT_EQ(res->OriginalTitle, "\xEF\xBF\xBD");
  // Comparing all the characters shows that nothing was lost or doubled where the pieces meet.
  EXPECT_EQ(res->Overview, overview);
}

async::Task<void> getMovie(TMDBService* tmdb, int64_t id, std::vector<int64_t>* got) {
  auto m = co_await tmdb->GetMovie(id, "");
  // A failed call is recorded as -1, so it shows in the final comparison instead of just leaving a
  // shorter list. The vector needs no lock because the calls run on one loop.
  got->push_back(m ? m->ID : -1);
}

async::Task<void> getMovies(TMDBService* tmdb, int count, std::vector<int64_t>* got) {
  // The group spawns on the executor this coroutine already runs on, which puts all the calls on
  // one loop.
  tasks::Group group(co_await async::kCurrentExecutor);
  for (int i = 1; i <= count; ++i) group.Spawn(getMovie(tmdb, i, got));
  // The children hold the raw pointers tmdb and got, so this must not return before they are done.
  co_await group.Wait();
}

// Calls made on one loop wait together: a call waiting for TMDB holds neither the loop nor
// the calls beside it. The stand-in answers only once all of them are waiting (or after 5 s).
TEST(TMDBServiceAnswers, CallsOnOneLoopWaitTogether) {
  constexpr int kCalls = 3;
  std::mutex mu;
  std::condition_variable arrivedCV;
  int arrived = 0;
  int mostAtOnce = 0;
  TestServer server([&](Conn& conn, const SeenRequest& req) {
    std::unique_lock lock(mu);
    mostAtOnce = std::max(mostAtOnce, ++arrived);
    arrivedCV.notify_all();
    // Waiting releases the mutex, so the handlers of the other requests can get in and count
    // themselves. The condition is checked again after each wake-up, and the time limit keeps the
    // handler from waiting for ever.
    arrivedCV.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kCalls; });
    lock.unlock();
    // The answer carries the id from the end of the path, so "/3/movie/2" gives 2 and the results
    // can be matched to the calls.
    const std::string id = req.path.substr(req.path.rfind('/') + 1);
    conn.Answer(200, R"({"id":)" + id + "}");
    return false;
  });
  TMDBService tmdb("t", server.URL("/3"));
  std::vector<int64_t> got;
  async::RunSync(getMovies(&tmdb, kCalls, &got));
  // The calls may finish in any order, so the ids are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(mostAtOnce, kCalls) << "the calls were made one after the other";
}

std::vector<int64_t> ids(const models::MultiSearchResponse& r) {
  std::vector<int64_t> out;
  // An absent list and an empty one both come out empty here, so a test that cares about the
  // difference must look at Results itself.
  if (r.Results) {
    for (const auto& e : *r.Results) out.push_back(e.ID);
  }
  return out;
}

TEST_F(TMDBServiceTest, SearchMultiKeepsNamedFilmsAndSeries) {
  struct Case {
    const char* name;
    const char* results;
    std::vector<int64_t> kept;
  };
  // A film is kept only with a title that is not empty and a series only with a name; the other's
  // member does not help, so 4, 5 and 6 go. The media type must match exactly, which drops 7, and
  // entries of another type or none are dropped as well.
  const Case cases[] = {
      {"mixed page",
       R"([{"id":1,"media_type":"movie","title":"A"},{"id":2,"media_type":"person","name":"P"},
           {"id":3,"media_type":"tv","name":"S"},{"id":4,"media_type":"movie","title":""},
           {"id":5,"media_type":"tv","title":"only a title"},{"id":6,"media_type":"movie","name":"only a name"},
           {"id":7,"media_type":"Movie","title":"case counts"},{"id":8,"title":"no type"},
           {"id":9,"media_type":"collection","title":"C"},{"id":10,"media_type":"tv","name":"S2"}])",
       {1, 3, 10}},
      {"only people", R"([{"id":2,"media_type":"person","name":"P"}])", {}},
      {"no results key", "null", {}},
  };
  for (const auto& c : cases) {
    fake.set("/3/search/multi", 200,
             std::string(R"({"page":3,"total_pages":42,"total_results":999,"results":)") + c.results + "}");
    auto res = async::RunSync(tmdb.SearchMulti("q", 3, ""));
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(ids(*res), c.kept) << c.name;
    // The total is the number of entries kept on this page, 3 for the mixed one and not the 999
    // that was sent, while the page number and page count pass through.
    EXPECT_EQ(res->TotalResults, static_cast<int64_t>(c.kept.size())) << c.name;
    EXPECT_EQ(res->Page, 3) << c.name;
    EXPECT_EQ(res->TotalPages, 42) << c.name;
    // never an absent list: the answer shows [] rather than null
    EXPECT_TRUE(res->Results.has_value()) << c.name;
  }
}

TEST_F(TMDBServiceTest, SearchMultiFailurePassesError) {
  fake.set("/3/search/multi", 503, "{}");
  auto res = async::RunSync(tmdb.SearchMulti("q", 1, ""));
  ASSERT_FALSE(res.has_value());
  // The inner error is handed on as it is, with no mention of the search added.
  EXPECT_EQ(res.error().message(), "TMDB API error: 503");
}

std::vector<std::pair<int64_t, std::string>> sortedGenres(const models::GenresResponse& r) {
  std::vector<std::pair<int64_t, std::string>> out;
  if (r.Genres) {
    for (const auto& g : *r.Genres) out.emplace_back(g.ID, g.Name);
  }
  // Sorting by id makes the comparison independent of the order in which the merged list is built.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TMDBServiceTest, AllGenresMergesWithSeriesNamesWinning) {
  fake.set("/3/genre/movie/list", 200,
           R"({"genres":[{"id":28,"name":"боевик"},{"id":18,"name":"драма"},{"id":35,"name":"комедия"}]})");
  fake.set("/3/genre/tv/list", 200,
           R"x({"genres":[{"id":18,"name":"драма (сериал)"},{"id":10759,"name":"Боевик и Приключения"}]})x");
  auto res = async::RunSync(tmdb.GetAllGenres());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // Three film genres and two series genres share id 18, so four remain. For that id the series
  // name replaces the film name.
  std::vector<std::pair<int64_t, std::string>> want = {
      {18, "драма (сериал)"}, {28, "боевик"}, {35, "комедия"}, {10759, "Боевик и Приключения"}};
  EXPECT_EQ(sortedGenres(*res), want);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The film list is asked for first and the series list second; the failure test below depends on
  // this order too.
  EXPECT_EQ(reqs[0].target, "/3/genre/movie/list?language=ru-RU");
  EXPECT_EQ(reqs[1].target, "/3/genre/tv/list?language=ru-RU");
}

TEST_F(TMDBServiceTest, AllGenresEmptyListsGiveNoList) {
  fake.set("/3/genre/movie/list", 200, R"({"genres":[]})");
  fake.set("/3/genre/tv/list", 200, R"({})");
  auto res = async::RunSync(tmdb.GetAllGenres());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // With nothing to merge the list is absent and is written as null, unlike SearchMulti, which
  // gives an empty list.
  EXPECT_EQ(json::Marshal(*res), R"({"genres":null})");
}

TEST_F(TMDBServiceTest, AllGenresFailsOnEitherRequest) {
  // The film list failing ends it before the series list is asked for.
  fake.set("/3/genre/movie/list", 500, "{}");
  fake.set("/3/genre/tv/list", 200, R"({"genres":[{"id":1,"name":"x"}]})");
  auto first = async::RunSync(tmdb.GetAllGenres());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "TMDB API error: 500");
  EXPECT_EQ(fake.requests().size(), 1u);

  // Now the film list arrives and the series list fails. The call fails as a whole and does not
  // return the genres it already has.
  fake.set("/3/genre/movie/list", 200, R"({"genres":[{"id":1,"name":"x"}]})");
  fake.set("/3/genre/tv/list", 404, "{}");
  auto second = async::RunSync(tmdb.GetAllGenres());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "TMDB API error: 404");
}

TEST_F(TMDBServiceTest, DiscoverReadsFilmsAndSeries) {
  // The series entry also has a "title", yet the expected name is the one from "name".
  fake.set("/3/discover/tv", 200,
           R"({"page":1,"results":[{"id":5,"name":"S","first_air_date":"2020-01-01","origin_country":["KR"],
               "title":"ignored"}],"total_pages":1,"total_results":1})");
  auto tv = async::RunSync(tmdb.DiscoverTVByGenre(18, 1, ""));
  ASSERT_TRUE(tv.has_value()) << tv.error().message();
  // Checked first because at(0) below reads through the optional, which must hold a list.
  ASSERT_TRUE(tv->Results.has_value());
  EXPECT_EQ(tv->Results->at(0).Name, "S");
  EXPECT_EQ(tv->Results->at(0).FirstAirDate, "2020-01-01");

  fake.set("/3/discover/movie", 200, R"({"page":1,"results":[{"id":6,"title":"F","release_date":"2001"}]})");
  auto movies = async::RunSync(tmdb.DiscoverMoviesByGenre(18, 1, ""));
  ASSERT_TRUE(movies.has_value()) << movies.error().message();
  EXPECT_EQ(movies->Results->at(0).Title, "F");
  // The date is kept as text: a bare year comes back as it was sent, without being parsed or
  // completed.
  EXPECT_EQ(movies->Results->at(0).ReleaseDate, "2001");
}

TEST(TMDBServiceBase, BaseAddressOverride) {
  EXPECT_EQ(config::OutsideAddresses{}.TMDBAPIBaseURL, "https://api.themoviedb.org/3");
  // The base is taken over exactly as given, with no slash added, because the operations put their
  // own leading slash after it.
  EXPECT_EQ(NewTMDBService("t", config::OutsideAddresses{}.TMDBAPIBaseURL)->baseURL, "https://api.themoviedb.org/3");
  EXPECT_EQ(NewTMDBService("t", "http://127.0.0.1:1/3")->baseURL, "http://127.0.0.1:1/3");
}

}  // namespace
}  // namespace fv::services
