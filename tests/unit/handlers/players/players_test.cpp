/*
 * Checks the player handlers: which address ends up in the page's frame, and which status and text
 * each refusal gets. Vidsrc and Vidlink go through a shared table runner, since their pages depend
 * only on the request. Lumex and Alloha change the settings between rows, and Alloha also gets its
 * answers from a fake server. Expected pages are made with the service's own page builders, so the
 * tests pin the address and title put into a page, not its markup.
 */
#include "pkg/handlers/players/players.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/config/outside.h"
#include "pkg/handlers/players/internal.h"
#include "pkg/services/players/internal.h"
#include "tests/unit/support/fake_http_server.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

using services::players::getPlayerWithControlsHTML;
using services::players::lumexVibixFrame;
using services::players::playerPage;

// The last case gives media_type first and still expects imdb_id first, so the text does not
// depend on the order in which the pairs were written.
TEST(FormatVars, SortedPairs) {
  EXPECT_EQ(players::formatVars({}), "map[]");
  EXPECT_EQ(players::formatVars({{"imdb_id", "tt0133093"}}), "map[imdb_id:tt0133093]");
  EXPECT_EQ(players::formatVars({{"media_type", "tv"}, {"imdb_id", "tt1"}}), "map[imdb_id:tt1 media_type:tv]");
}

// The status decides how want is read: with 200 it is the bare frame address, otherwise the error
// text without its closing newline, which runCases adds.
struct RouteCase {
  std::string name;
  std::string target;  // path and query as requested
  std::map<std::string, std::string> vars;
  int status;
  std::string want;  // the error message, or the frame address of the page
};

// Runs each row against one handler built on default settings. The title is part of the expected
// page, so it must be the one the operation under test uses.
void runCases(async::Task<void> (PlayersHandler::*op)(http::ResponseWriter&, http::Request&),
              const std::vector<RouteCase>& cases, const std::string& title) {
  config::Config cfg;
  services::PlayersService svc(&cfg);
  PlayersHandler h(&svc);
  for (const auto& c : cases) {
    testing::ResponseRecorder rec;
    auto req = testing::MakeRequest("GET", c.target);
    req.vars = c.vars;
    async::RunSync((h.*op)(rec, req));
    EXPECT_EQ(rec.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(rec.header.Get("Content-Type"), "text/html") << c.name;
      EXPECT_EQ(rec.body, getPlayerWithControlsHTML(c.want, title)) << c.name;
    } else {
      EXPECT_EQ(rec.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(rec.body, c.want + "\n") << c.name;
    }
  }
}

TEST(VidsrcPlayer, AddressesAndRefusals) {
  const std::string base = config::kVidsrcBaseURL;
  // The escaping row shows that values are decoded from the query and escaped anew as path
  // segments. season=1%2F2 is read as "1/2" and written as 1%2F2, so its slash adds no segment,
  // and episode=a+b is read as "a b" and written as a%20b. For a movie the season and episode are
  // not used.
  runCases(&PlayersHandler::GetVidsrcPlayer,
           {
               {"movie, query ignored",
                "/p?season=1&episode=2",
                {{"media_type", "movie"}, {"imdb_id", "tt0133093"}},
                200,
                base + "/embed/movie/tt0133093"},
               {"tv",
                "/p?season=1&episode=2",
                {{"media_type", "tv"}, {"imdb_id", "tt6385540"}},
                200,
                base + "/embed/tv/tt6385540/1/2"},
               {"segments escaped",
                "/p?season=1%2F2&episode=a+b",
                {{"media_type", "tv"}, {"imdb_id", "tt 1?"}},
                200,
                base + "/embed/tv/tt%201%3F/1%2F2/a%20b"},
               {"tv without episode",
                "/p?season=1",
                {{"media_type", "tv"}, {"imdb_id", "tt1"}},
                400,
                "season and episode are required for TV shows"},
               {"tv without season",
                "/p?episode=1",
                {{"media_type", "tv"}, {"imdb_id", "tt1"}},
                400,
                "season and episode are required for TV shows"},
               {"TV in capitals",
                "/p?season=1&episode=1",
                {{"media_type", "TV"}, {"imdb_id", "tt1"}},
                400,
                "Invalid media_type. Use 'movie' or 'tv'"},
               {"empty media type",
                "/p",
                {{"media_type", ""}, {"imdb_id", "tt1"}},
                400,
                "imdb_id and media_type are required"},
               {"empty id", "/p", {{"media_type", "movie"}}, 400, "imdb_id and media_type are required"},
           },
           "Vidsrc Player");
}

TEST(VidlinkPlayers, AddressesAndRefusals) {
  const std::string base = config::kVidlinkBaseURL;
  runCases(&PlayersHandler::GetVidlinkMoviePlayer,
           {
               {"movie", "/p", {{"imdb_id", "tt0133093"}}, 200, base + "/movie/tt0133093"},
               {"empty id", "/p", {}, 400, "imdb_id is required"},
           },
           "Vidlink Player");
  // TV pages are addressed by tmdb_id, movies by imdb_id. The season must be present but need not
  // be a number: "abc" goes into the address as it stands.
  runCases(
      &PlayersHandler::GetVidlinkTVPlayer,
      {
          {"tv", "/p?season=abc&episode=2", {{"tmdb_id", "1399"}}, 200, base + "/tv/1399/abc/2"},
          {"no episode", "/p?season=1", {{"tmdb_id", "1399"}}, 400, "season and episode are required for TV shows"},
          {"empty id", "/p?season=1&episode=2", {}, 400, "tmdb_id is required"},
      },
      "Vidlink Player");
}

TEST(LumexPlayer, AddressAndMissingSetting) {
  config::Config cfg;
  services::PlayersService svc(&cfg);
  PlayersHandler h(&svc);
  struct Case {
    std::string lumexURL, imdbID;
    int status;
    std::string body;
  };
  // The id goes into a query here, so a blank becomes "+" and not the %20 of a path: "tt1 2&"
  // gives tt1+2%26. The escaped "&" keeps the rest of the id from being read as another parameter.
  const std::vector<Case> cases = {
      {"https://lumex.example/p", "tt1 2&", 200,
       playerPage("Lumex Player", lumexVibixFrame("https://lumex.example/p?imdb_id=tt1+2%26"))},
      {"https://lumex.example/p?k=v", "tt1", 200,
       playerPage("Lumex Player", lumexVibixFrame("https://lumex.example/p?k=v?imdb_id=tt1"))},
      {"", "tt1", 500, "Server misconfiguration: LUMEX_URL missing\n"},
      {"https://lumex.example/p", "", 400, "imdb_id path param is required\n"},
  };
  for (const auto& c : cases) {
    // The service was given a pointer to cfg and reads the address on each call, so a change made
    // after it was built takes effect for this row.
    cfg.LumexURL = c.lumexURL;
    testing::ResponseRecorder rec;
    auto req = testing::MakeRequest("GET", "/api/v1/players/lumex/x");
    if (!c.imdbID.empty()) req.vars["imdb_id"] = c.imdbID;
    async::RunSync(h.GetLumexPlayer(rec, req));
    EXPECT_EQ(rec.status, c.status) << c.lumexURL;
    EXPECT_EQ(rec.body, c.body) << c.lumexURL;
  }
}

TEST(PlayerGuards, EmptyIdentifierAnswers400BeforeAnyCall) {
  // The settings point nowhere reachable: a call would fail with a 500, not a 400.
  config::Config cfg;
  // The settings are filled in so that a missing one, which answers 500, cannot be the reason for
  // a refusal.
  cfg.AllohaToken = "t";
  cfg.VibixToken = "t";
  cfg.VibixHost = "http://127.0.0.1:1";
  services::PlayersService svc(&cfg);
  PlayersHandler h(&svc);
  // The braced list works only because both operations have the same signature; an operation with
  // another one would leave the element type without a single deduction.
  for (auto op : {&PlayersHandler::GetAllohaPlayer, &PlayersHandler::GetVibixPlayer}) {
    testing::ResponseRecorder rec;
    auto req = testing::MakeRequest("GET", "/api/v1/players/x/");
    async::RunSync((h.*op)(rec, req));
    EXPECT_EQ(rec.status, 400);
    EXPECT_EQ(rec.body, "imdb_id path param is required\n");
  }
}

// The status tells whose failure it is: 500 for a missing token or a call that got no answer, 502
// for an answer with a bad status or unreadable JSON, and 404 for a readable answer that has no
// video.
TEST(PlayerFailures, EachKindAnswersItsStatus) {
  fv::testing::FakeServer alloha;
  config::Config cfg;
  cfg.Outside.AllohaAPIBaseURL = alloha.url();
  services::PlayersService svc(&cfg);
  PlayersHandler h(&svc);
  struct Case {
    const char* name;
    std::string token;
    int answerStatus;
    std::string answer;
    int status;
    std::string body;
  };
  // In the first row the fake server would answer 200, so the 500 can only come from the empty
  // token. In the last row the iframe address inside data is what the page must show.
  const std::vector<Case> cases = {
      {"not configured", "", 200, "{}", 500, "Server misconfiguration: ALLOHA_TOKEN missing\n"},
      {"bad status", "t", 404, "{}", 502, "Alloha API error: 404\n"},
      {"bad JSON", "t", 200, "[", 502, "Invalid JSON from Alloha\n"},
      {"no video", "t", 200, R"({"status":"error"})", 404, "Video not found\n"},
      {"page", "t", 200, R"({"status":"success","data":{"iframe":"https://a.tv/p"}})", 200,
       playerPage("Alloha Player", services::players::allohaFrame("https://a.tv/p"))},
  };
  for (const auto& c : cases) {
    cfg.AllohaToken = c.token;
    // The fake server lives across the rows, so its answer is set anew before each call, together
    // with the token.
    alloha.set("/", c.answerStatus, c.answer);
    testing::ResponseRecorder rec;
    auto req = testing::MakeRequest("GET", "/api/v1/players/alloha/tt1");
    req.vars["imdb_id"] = "tt1";
    async::RunSync(h.GetAllohaPlayer(rec, req));
    EXPECT_EQ(rec.status, c.status) << c.name;
    EXPECT_EQ(rec.body, c.body) << c.name;
    EXPECT_EQ(rec.header.Get("Content-Type"), c.status == 200 ? "text/html" : "text/plain; charset=utf-8") << c.name;
  }

  // No answer at all is a failure of the outside call: 500.
  cfg.Outside.AllohaAPIBaseURL = fv::testing::ClosedURL();
  // The token is still "t" from the last row, so this call gets past the settings check and fails
  // at the connection.
  testing::ResponseRecorder rec;
  auto req = testing::MakeRequest("GET", "/api/v1/players/alloha/tt1");
  req.vars["imdb_id"] = "tt1";
  async::RunSync(h.GetAllohaPlayer(rec, req));
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "Failed to fetch from Alloha API\n");
}

}  // namespace
}  // namespace fv::handlers
