/*
 * Drives the torrent search handler against one fake HTTP server that plays the torrent index, the
 * title lookup and TMDB, told apart by path. A test sets the replies, runs a handler coroutine to
 * its end with a recorder, then checks the status, the body and often the query that reached the
 * index. The fixture is built anew for each test, but within one test replies stay set and the
 * request log grows. Later checks therefore read the log from its end or from a position noted
 * beforehand.
 */
#include "pkg/handlers/torrents/torrents.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/async/run.h"
#include "tests/unit/services/torrent/index_answers.h"
#include "tests/unit/support/fake_http_server.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

using fv::testing::FakeServer;
using fv::testing::kIndexPath;
using fv::testing::MakeRequest;
using fv::testing::Reply;
using fv::testing::ResponseRecorder;
using fv::testing::results;
using fv::testing::SeenRequest;
using fv::testing::torrentJSON;

// One torrent as the server writes it (no optional data, tracker, size, dates or category).
std::string written(const std::string& title, const std::string& magnet, int seeders, const std::string& quality,
                    const std::string& types = "") {
  // Keys stand in alphabetical order except for the handler's own record order, so the text must
  // match byte for byte. The types key appears just when a type is given: with "serial" it reads
  // "types":["serial"], without one it is left out.
  return R"({"title":")" + title + R"(","tracker":"","size":"","seeders":)" + std::to_string(seeders) +
         R"(,"peers":0,"leechers":0,"quality":")" + quality + R"(",)" +
         (types.empty() ? "" : R"("types":[")" + types + R"("],)") + R"("category":"","magnet":")" + magnet +
         R"(","publish_date":"","source":"RedAPI"})";
}

// Members are built in the order they are declared: the fake comes first because the service takes
// its url, and the handler last because it holds pointers to both services.
class TorrentsHandlerTest : public ::testing::Test {
 protected:
  FakeServer fake;
  // Three services share the fake: the index answers at kIndexPath, the title lookup at "/", and
  // TMDB under "/3", as in /3/find/tt6.
  services::TorrentService svc{fake.url(), "index-key", "alloha-token", fake.url(), fake.url() + "/3"};
  // This object has a different address from the TMDB lookup tested below, which goes through svc
  // to the fake.
  services::TMDBService tmdb{"tmdb-token", "http://127.0.0.1:1/unused"};
  TorrentsHandler handler{&svc, &tmdb};

  // By default the title lookup succeeds, so an IMDb search gets as far as the index. These values
  // return in the index query as query=Show, title_original=Orig and year=2020.
  void SetUp() override {
    fake.set("/", 200, R"({"status":"success","data":{"name":"Show","original_name":"Orig","year":2020}})");
  }

  ResponseRecorder byIMDb(const std::string& id, const std::string& query = "") {
    auto r = MakeRequest("GET", "/api/v1/torrents/search/" + id + (query.empty() ? "" : "?" + query));
    // No router runs here, so the path variable has to be put in by hand. The id in the path alone
    // would leave the handler without one.
    r.vars["imdbId"] = id;
    ResponseRecorder w;
    async::RunSync(handler.SearchTorrents(w, r));
    return w;
  }

  // Takes a pointer to a handler method, so one helper serves the searches that read their input
  // from the query string alone.
  template <class Op>
  ResponseRecorder call(Op op, const std::string& target) {
    auto r = MakeRequest("GET", target);
    ResponseRecorder w;
    async::RunSync((handler.*op)(w, r));
    return w;
  }

  std::vector<SeenRequest> index() { return fake.requestsTo(kIndexPath); }
};

// The index lists 5 seeders before 9, and the answer turns them round: without sort options the
// results come by seeders, highest first.
TEST_F(TorrentsHandlerTest, IMDbSearchUngrouped) {
  fake.set(kIndexPath, 200, results({torrentJSON("Film 720p", "m1", 5), torrentJSON("Film 1080p", "m2", 9)}));
  auto w = byIMDb("tt1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"success":true,"data":{"grouped":false,"imdbId":"tt1","results":[)" +
                        written("Film 1080p", "m2", 9, "1080p") + "," + written("Film 720p", "m1", 5, "720p") +
                        R"(],"total":2,"type":"movie"}})" + "\n");
  // Without type the search runs as a film search.
  EXPECT_EQ(index()[0].query,
            "apikey=index-key&category%5B%5D=2000&imdb=tt1&is_serial=1&query=Show&title_original=Orig&year=2020");
}

TEST_F(TorrentsHandlerTest, IMDbSearchOptionsFromTheQuery) {
  const std::string hdr = R"({"types":["movie"]})";
  // All five carry the type movie, so a missing result comes from the option under test and not
  // from the film filter. Seeders rise from m1 to m5, which makes the default order m5 down to m1.
  fake.set(kIndexPath, 200,
           results({torrentJSON("A 1080p HDR", "m1", 1, hdr), torrentJSON("B 720p", "m2", 2, hdr),
                    torrentJSON("C 1080p x265", "m3", 3, hdr), torrentJSON("D 2160p", "m4", 4, hdr),
                    torrentJSON("E DVDRip 480p", "m5", 5, hdr)}));
  struct Case {
    const char* query;
    std::vector<std::string> magnets;  // in answer order
  };
  // Flag texts are matched by exact spelling: True works, tRUE is ignored. Quality names ignore
  // case, so 720P finds m2, and 4K stands for 2160p, so excluding 4K and 480p drops m4 and m5. The
  // range from 1080p to 4k includes both ends. The sort order is case-sensitive: ASC is not asc
  // and leaves the highest first.
  const std::vector<Case> cases = {
      {"", {"m5", "m4", "m3", "m2", "m1"}},
      {"hdr=yes", {"m5", "m4", "m3", "m2", "m1"}},  // not one of the twelve texts: no filter
      {"hdr=0", {"m4", "m3", "m2"}},
      {"hdr=T", {"m5", "m1"}},
      {"hdr=FALSE&hevc=True", {"m3"}},
      {"hevc=tRUE", {"m5", "m4", "m3", "m2", "m1"}},
      {"quality=1080p,%20720p", {"m3", "m1"}},  // the second piece keeps its blank
      {"quality=720P,1080p", {"m3", "m2", "m1"}},
      {"excludeQualities=4K,480p", {"m3", "m2", "m1"}},
      {"minQuality=1080p&maxQuality=4k", {"m4", "m3", "m1"}},
      {"sortBy=seeders&sortOrder=asc", {"m1", "m2", "m3", "m4", "m5"}},
      {"sortOrder=ASC", {"m5", "m4", "m3", "m2", "m1"}},
      {"type=", {"m5", "m4", "m3", "m2", "m1"}},  // empty counts as absent: a film search
      {"type=tv", {}},                            // film types are not series
  };
  for (const auto& c : cases) {
    auto w = byIMDb("tt2", c.query);
    std::vector<std::string> got;
    // Collects the magnets in body order. The 10 is the length of the text searched for, so pos
    // lands on the value's first character, and the value runs to the next quote. That works
    // because these test magnets hold no quotes.
    for (size_t pos = 0; (pos = w.body.find(R"("magnet":")", pos)) != std::string::npos;) {
      pos += 10;
      got.push_back(w.body.substr(pos, w.body.find('"', pos) - pos));
    }
    EXPECT_EQ(got, c.magnets) << c.query << "\n" << w.body;
    // An IMDb search whose results are all filtered away answers 404, as the type=tv case does.
    EXPECT_EQ(w.status, c.magnets.empty() ? 404 : 200) << c.query;
  }
}

// A season has two separate effects: it is echoed in the answer, and it is sent to the index. A
// whole number is echoed even when it is 0 or -1, but those two are not sent. Text, a fraction or
// an overflowing number counts as no season, so neither happens.
TEST_F(TorrentsHandlerTest, IMDbSearchSeason) {
  fake.set(kIndexPath, 200,
           results({torrentJSON("Show S02E01", "a", 1, R"({"types":["serial"]})"),
                    torrentJSON("Show S00E01", "b", 1, R"({"types":["serial"]})")}));
  struct Case {
    const char* query;
    const char* seasonKey;   // what data carries, "" for no key
    const char* seasonSent;  // the index's season value, "" for none
  };
  // %2B2 decodes to +2 and is read as 2. The last case shows that a film search passes the season
  // on too.
  const std::vector<Case> cases = {
      {"type=tv&season=2", R"("season":2,)", "season=2"},
      {"type=tv&season=%2B2", R"("season":2,)", "season=2"},
      {"type=tv&season=0", R"("season":0,)", ""},
      {"type=tv&season=-1", R"("season":-1,)", ""},
      {"type=tv&season=abc", "", ""},
      {"type=tv&season=2.0", "", ""},
      {"type=tv&season=99999999999999999999", "", ""},
      {"type=movie&season=2", R"("season":2,)", "season=2"},
  };
  for (const auto& c : cases) {
    // The log spans all cases, so the count before the call marks where this case begins. A search
    // may ask the index a second time, which is why the first new request is read and not the
    // last.
    size_t before = index().size();
    auto w = byIMDb("tt3", c.query);
    ASSERT_GT(index().size(), before) << c.query;
    const std::string q = index()[before].query;
    // The added ampersands make the search match a whole parameter, wherever it stands: season=2
    // would otherwise also be found inside season=20.
    if (*c.seasonSent) {
      EXPECT_NE(("&" + q + "&").find(std::string("&") + c.seasonSent + "&"), std::string::npos) << c.query;
    } else {
      EXPECT_EQ(q.find("season="), std::string::npos) << c.query;
    }
    if (*c.seasonKey) {
      EXPECT_NE(w.body.find(c.seasonKey), std::string::npos) << c.query << "\n" << w.body;
    } else {
      EXPECT_EQ(w.body.find(R"("season":)"), std::string::npos) << c.query << "\n" << w.body;
    }
  }
}

// Four series torrents cover two seasons, two qualities and one title that names neither. Total
// counts torrents, not groups, so it stays 4 in each grouped answer.
TEST_F(TorrentsHandlerTest, IMDbSearchGrouped) {
  const std::string serial = R"({"types":["serial"]})";
  fake.set(kIndexPath, 200,
           results({torrentJSON("Show S01 1080p", "a", 1, serial), torrentJSON("Show S01 720p", "b", 7, serial),
                    torrentJSON("Show S02 1080p", "c", 3, serial), torrentJSON("Show pack", "d", 2, serial)}));
  const std::string a = written("Show S01 1080p", "a", 1, "1080p", "serial");
  const std::string b = written("Show S01 720p", "b", 7, "720p", "serial");
  const std::string c = written("Show S02 1080p", "c", 3, "1080p", "serial");
  // With no quality in its title the pack is filed under Unknown, and with no season under the
  // Неизвестно group.
  const std::string d = written("Show pack", "d", 2, "Unknown", "serial");

  // With both options the season is the outer level and the quality the inner one. Keys are in
  // byte order, which puts Неизвестно before Сезон and 1080p before 720p.
  auto both = byIMDb("tt4", "type=tv&groupByQuality=true&groupBySeason=true");
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(both.body, R"({"success":true,"data":{"grouped":true,"groups":{"Неизвестно":{"Unknown":[)" + d +
                           R"(]},"Сезон 1":{"1080p":[)" + a + R"(],"720p":[)" + b + R"(]},"Сезон 2":{"1080p":[)" + c +
                           R"(]}},"imdbId":"tt4","total":4,"type":"tv"}})" + "\n");

  auto quality = byIMDb("tt4", "type=tv&groupByQuality=true");
  // Within a group the default seeder order holds: c with 3 comes before a with 1.
  EXPECT_EQ(quality.body, R"({"success":true,"data":{"grouped":true,"groups":{"1080p":[)" + c + "," + a +
                              R"(],"720p":[)" + b + R"(],"Unknown":[)" + d +
                              R"(]},"imdbId":"tt4","total":4,"type":"tv"}})" + "\n");

  auto season = byIMDb("tt4", "type=tv&groupBySeason=true");
  EXPECT_EQ(season.body, R"({"success":true,"data":{"grouped":true,"groups":{"Неизвестно":[)" + d + R"(],"Сезон 1":[)" +
                             b + "," + a + R"(],"Сезон 2":[)" + c + R"(]},"imdbId":"tt4","total":4,"type":"tv"}})" +
                             "\n");

  // Only the exact text "true" groups.
  auto notGrouped = byIMDb("tt4", "type=tv&groupByQuality=True&groupBySeason=1");
  EXPECT_NE(notGrouped.body.find(R"("grouped":false,)"), std::string::npos) << notGrouped.body;
  EXPECT_NE(notGrouped.body.find(R"("results":[)"), std::string::npos);
}

TEST_F(TorrentsHandlerTest, IMDbSearchWithoutResultsAnswersBare404) {
  // An empty object is a valid index answer without results, so this is the not-found case and not
  // a failure.
  fake.set(kIndexPath, 200, "{}");
  auto w = byIMDb("tt5");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  // The not-found answer has no success and data wrapper: its fields stand at the top level beside
  // the error text. Results is null here because a single search found nothing.
  EXPECT_EQ(w.body, R"({"error":"No torrents found for this IMDB ID","grouped":false,"imdbId":"tt5","results":null,)"
                    R"("total":0,"type":"movie"})"
                    "\n");

  // After a season fallback the merged list is written as [].
  auto fallback = byIMDb("tt5", "type=series&season=3");
  EXPECT_EQ(fallback.status, 404);
  EXPECT_EQ(fallback.body,
            R"({"error":"No torrents found for this IMDB ID","grouped":false,"imdbId":"tt5","results":[],)"
            R"("season":3,"total":0,"type":"series"})"
            "\n");

  // When grouping was asked for, an empty answer carries groups as {} in place of results.
  auto grouped = byIMDb("tt5", "groupBySeason=true&groupByQuality=true");
  EXPECT_EQ(grouped.status, 404);
  EXPECT_EQ(grouped.body, R"({"error":"No torrents found for this IMDB ID","grouped":true,"groups":{},"imdbId":"tt5",)"
                          R"("total":0,"type":"movie"})"
                          "\n");
}

TEST_F(TorrentsHandlerTest, IMDbSearchErrors) {
  // The vars stay empty, which is what the handler sees as a missing id. It answers in plain text,
  // unlike the JSON of the 404 above.
  auto r = MakeRequest("GET", "/api/v1/torrents/search/");
  ResponseRecorder missing;
  async::RunSync(handler.SearchTorrents(missing, r));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "IMDB ID is required\n");
  EXPECT_EQ(missing.header.Get("Content-Type"), "text/plain; charset=utf-8");

  // Alloha fails, TMDB finds no series for "serial".
  fake.set("/", 200, R"({"status":"error"})");
  // The reply does hold a series, yet the lookup reports no results: for this step the type serial
  // does not select tv_results.
  fake.set("/3/find/tt6", 200, R"({"tv_results":[{"name":"S","original_name":"S","first_air_date":"2020"}]})");
  auto w = byIMDb("tt6", "type=serial");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "failed to get title from TMDB: no results found for IMDB ID: tt6\n");
  // Without a title the search stops early, so the index must not have been asked.
  EXPECT_TRUE(index().empty());

  // The title lookup works again, so the next failure can only come from the index reply, which is
  // not JSON.
  fake.set("/", 200, R"({"status":"success","data":{"name":"S"}})");
  fake.set(kIndexPath, 200, "oops");
  auto bad = byIMDb("tt6");
  EXPECT_EQ(bad.status, 500);
  // rfind with position 0 tests for a prefix. The rest of the text belongs to the parser and is
  // left unchecked.
  EXPECT_EQ(bad.body.rfind("failed to parse response: ", 0), 0u) << bad.body;
}

// Searches by title answer 200 even when nothing is found, with results as null, where the IMDb
// search answers 404. Parameters that were not given are echoed as empty strings but left out of
// the index query.
TEST_F(TorrentsHandlerTest, TitleSearches) {
  fake.set(kIndexPath, 200, "{}");
  auto movies = call(&TorrentsHandler::SearchMovies, "/api/v1/torrents/movies?originalTitle=Orig");
  EXPECT_EQ(movies.status, 200);
  EXPECT_EQ(movies.body,
            R"({"success":true,"data":{"originalTitle":"Orig","results":null,"title":"","total":0,"type":"movie",)"
            R"("year":""}})"
            "\n");
  EXPECT_EQ(index().back().query, "apikey=index-key&category%5B%5D=2000&is_serial=1&title_original=Orig");

  auto anime = call(&TorrentsHandler::SearchAnime, "/api/v1/torrents/anime?title=Naruto&year=2002");
  EXPECT_NE(anime.body.find(R"("type":"anime","year":"2002")"), std::string::npos) << anime.body;
  EXPECT_EQ(index().back().query, "apikey=index-key&category%5B%5D=5070&is_serial=5&title=Naruto&year=2002");

  fake.set(kIndexPath, 200, results({torrentJSON("Show Сезон 2", "s", 4)}));
  size_t before = index().size();
  // A negative season is sent to the index here, unlike in the IMDb search. Both requests get the
  // same torrent from the fake, and the answer still lists it once.
  auto series = call(&TorrentsHandler::SearchSeries, "/api/v1/torrents/series?title=Show&season=-2");
  EXPECT_EQ(series.body, R"({"success":true,"data":{"originalTitle":"","results":[)" +
                             written("Show Сезон 2", "s", 4, "Unknown") +
                             R"(],"season":-2,"title":"Show","total":1,"type":"series","year":""}})" + "\n");
  ASSERT_EQ(index().size(), before + 2);  // one hit: the fallback ran
  // The first of the two requests carries the season, so it is read by position and not with
  // back().
  EXPECT_EQ(index()[before].query, "apikey=index-key&category%5B%5D=5000&is_serial=2&season=-2&title=Show");

  auto noSeason = call(&TorrentsHandler::SearchSeries, "/api/v1/torrents/series?title=Show&season=x");
  EXPECT_EQ(noSeason.body.find(R"("season")"), std::string::npos) << noSeason.body;
  EXPECT_EQ(index().back().query.find("season="), std::string::npos);

  // Present but empty titles count as missing, and a year alone is not enough. The four methods
  // share one signature, so the list of pointers has a single type.
  for (auto op : {&TorrentsHandler::SearchMovies, &TorrentsHandler::SearchSeries, &TorrentsHandler::SearchAnime,
                  &TorrentsHandler::GetAvailableSeasons}) {
    auto w = call(op, "/api/v1/torrents/x?title=&originalTitle=&year=2000");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "Title or original title is required\n");
  }
}

// Seasons are gathered from two sources: the list in the torrent's data gives 0 and 2, and S03 in
// a title gives 3. Total counts the seasons, and season 0 is kept.
TEST_F(TorrentsHandlerTest, Seasons) {
  fake.set(kIndexPath, 200,
           results({torrentJSON("Show Season", "a", 1, R"({"seasons":[0,2]})"),
                    torrentJSON("Show S03", "b", 1, R"({"types":["serial"]})")}));
  auto w = call(&TorrentsHandler::GetAvailableSeasons, "/api/v1/torrents/seasons?title=Show&year=2010");
  EXPECT_EQ(w.body, R"({"success":true,"data":{"originalTitle":"","seasons":[0,2,3],"title":"Show","total":3,)"
                    R"("year":"2010"}})"
                    "\n");

  // Finding nothing is still a success: 200 with seasons as null and a total of 0.
  fake.set(kIndexPath, 200, "{}");
  auto none = call(&TorrentsHandler::GetAvailableSeasons, "/api/v1/torrents/seasons?originalTitle=X");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"success":true,"data":{"originalTitle":"X","seasons":null,"title":"","total":0,"year":""}})"
                       "\n");
}

TEST_F(TorrentsHandlerTest, FreeTextSearch) {
  // One title names a season, one is a plain film and one carries the type tvshow, so each search
  // type keeps a different share of them.
  fake.set(kIndexPath, 200,
           results({torrentJSON("Show Сезон 1", "a", 1), torrentJSON("Film", "b", 2),
                    torrentJSON("Typed", "c", 3, R"({"types":["tvshow"]})")}));
  struct Case {
    const char* query;
    const char* sent;
    const char* data;
  };
  // A missing type means movie. Types serial and Movie send no category or is_serial, though they
  // still filter the results. The data column holds just the piece of the body that tells the case
  // apart.
  const std::vector<Case> cases = {
      {"query=a+b", "apikey=index-key&category%5B%5D=2000&is_serial=1&query=a+b", R"("query":"a b","results":[)"},
      {"query=x&type=serial", "apikey=index-key&query=x", R"("total":2,"type":"serial","year":"")"},
      {"query=x&type=tv&year=1999", "apikey=index-key&category%5B%5D=5000&is_serial=2&query=x&year=1999",
       R"("total":2,"type":"tv","year":"1999")"},
      {"query=x&type=series", "apikey=index-key&category%5B%5D=5000&is_serial=2&query=x", R"("type":"series")"},
      {"query=x&type=anime", "apikey=index-key&category%5B%5D=5070&is_serial=5&query=x",
       R"("results":null,"total":0,"type":"anime")"},
      {"query=x&type=Movie", "apikey=index-key&query=x", R"("total":2,"type":"Movie")"},
  };
  for (const auto& c : cases) {
    auto w = call(&TorrentsHandler::SearchByQuery, std::string("/api/v1/torrents/search?") + c.query);
    EXPECT_EQ(w.status, 200) << c.query;
    EXPECT_EQ(index().back().query, c.sent) << c.query;
    EXPECT_NE(w.body.find(c.data), std::string::npos) << c.query << "\n" << w.body;
  }

  auto movie = call(&TorrentsHandler::SearchByQuery, "/api/v1/torrents/search?query=Film");
  // Of the three torrents the film search keeps just Film; the one with a season and the one typed
  // tvshow are dropped.
  EXPECT_EQ(movie.body, R"({"success":true,"data":{"query":"Film","results":[)" + written("Film", "b", 2, "Unknown") +
                            R"(],"total":1,"type":"movie","year":""}})" + "\n");

  auto missing = call(&TorrentsHandler::SearchByQuery, "/api/v1/torrents/search?type=movie");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Query is required\n");
}

// The key travels in the index address as apikey, so an error that quoted the full address would
// show it to the caller. The text must name the address without its query.
TEST_F(TorrentsHandlerTest, IndexDownAnswers500WithoutTheKey) {
  const std::string closed = fv::testing::ClosedURL();
  // Just the index is unreachable; the other two addresses still point at the fake, so the failure
  // has one possible source.
  services::TorrentService down(closed, "index-key", "alloha-token", fake.url(), fake.url());
  TorrentsHandler h(&down, &tmdb);
  auto r = MakeRequest("GET", "/api/v1/torrents/search?query=x");
  ResponseRecorder w;
  async::RunSync(h.SearchByQuery(w, r));
  EXPECT_EQ(w.status, 500);
  // The text after the last colon comes from the failed connection and can differ between systems,
  // so the check stops before it.
  EXPECT_EQ(w.body.rfind("failed to search torrents: Get \"" + closed + kIndexPath + "\": ", 0), 0u) << w.body;
  EXPECT_EQ(w.body.find("index-key"), std::string::npos);
}

}  // namespace
}  // namespace fv::handlers
