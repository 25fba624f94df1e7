/*
 * Checks how answers of the index become torrents, and how searches build their requests, merge a
 * second answer and report failures. The first tests decode JSON with no network. The rest run a
 * search to its end with RunSync against one fake HTTP server, which plays the index, Alloha and
 * TMDB on different paths. A test sets the replies, runs the search and then reads the recorded
 * requests, whose count and order matter as much as the result. Requests pile up within a test, so
 * tests with several searches compare against an earlier count or look at the last entry.
 */
#include "pkg/services/torrent/torrent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/json/json.h"
#include "pkg/models/torrent.h"
#include "pkg/services/torrent/internal.h"
#include "tests/unit/services/torrent/index_answers.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::FakeServer;
using fv::testing::kIndexPath;
using fv::testing::Reply;
using fv::testing::results;
using fv::testing::SeenRequest;
using fv::testing::torrentJSON;
using models::TorrentResult;
using models::TorrentSearchOptions;

// The tests look for this text both in request queries, where it must appear, and in error
// messages, where it must not.
constexpr const char* kKey = "index-key-123";
constexpr const char* kToken = "alloha-token-456";

// Decodes a body and maps its torrents without a service. A failed decode is recorded with EXPECT,
// because ASSERT returns void and would not compile in a function that returns a value.
std::vector<TorrentResult> parse(const std::string& body) {
  models::RedAPIResponse resp;
  auto st = json::Unmarshal(body, resp);
  // The error may be read only when the decode failed, hence the condition around the message.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return torrent_internal::parseRedAPIResults(resp.Results);
}

// Size and quality accept several JSON types. A size that is neither number nor text becomes
// empty. Quality comes from Info first, a number gaining a "p"; when Info gives nothing usable it
// is read from the title, and failing that it is "Unknown".
TEST(RedAPIRecords, SizeAndQualityAsNumberOrText) {
  struct Case {
    const char* torrent;
    const char* size;
    const char* quality;
  };
  // Numeric sizes are written without fraction or exponent: 1e21, too large for int64, becomes a 1
  // with 21 zeros, and -0.4 rounds to zero but keeps its sign. For "A 1080p" with an Info quality
  // of 720 the result is "720p", so Info wins over the title.
  const std::vector<Case> cases = {
      {R"({"Title":"A 720p","Size":1048576})", "1048576", "720p"},
      {R"({"Title":"A","Size":"1.4 GB"})", "1.4 GB", "Unknown"},
      {R"({"Title":"A","Size":null})", "", "Unknown"},
      {R"({"Title":"A"})", "", "Unknown"},
      {R"({"Title":"A","Size":true})", "", "Unknown"},
      {R"({"Title":"A","Size":{"b":1}})", "", "Unknown"},
      {R"({"Title":"A","Size":[1]})", "", "Unknown"},
      {R"({"Title":"A","Size":2.5})", "2", "Unknown"},  // halves to even
      {R"({"Title":"A","Size":3.5})", "4", "Unknown"},
      {R"({"Title":"A","Size":1e21})", "1000000000000000000000", "Unknown"},
      {R"({"Title":"A","Size":-0.4})", "-0", "Unknown"},
      {R"({"Title":"A 1080p","Info":{"quality":720}})", "", "720p"},
      {R"({"Title":"A","Info":{"quality":2160.0}})", "", "2160p"},
      {R"({"Title":"A","Info":{"quality":"WEB-DL"}})", "", "WEB-DL"},
      {R"({"Title":"A 4k","Info":{"quality":""}})", "", "4K"},
      {R"({"Title":"A 4k","Info":{"quality":null}})", "", "4K"},
      {R"({"Title":"A 4k","Info":{"quality":false}})", "", "4K"},
      {R"({"Title":"A 480p","Info":{}})", "", "480p"},
      {R"({"Title":"A 480p","Info":null})", "", "480p"},
  };
  for (const auto& c : cases) {
    auto got = parse(std::string(R"({"Results":[)") + c.torrent + "]}");
    // Must stop the test on a mismatch, since the next lines index the first element.
    ASSERT_EQ(got.size(), 1u) << c.torrent;
    EXPECT_EQ(got[0].Size, c.size) << c.torrent;
    EXPECT_EQ(got[0].Quality, c.quality) << c.torrent;
  }
}

// Keys match whatever their case ("results", "title", "TRACKER") and unknown keys are skipped. The
// numeric quality 1080 comes out as "1080p", and the publish date keeps its text, fraction and
// offset included.
TEST(RedAPIRecords, MappingAndJSONForm) {
  auto got = parse(R"({"results":[
    {"title":"Show S01 1080p","TRACKER":"rt","Size":"2 GB","Seeders":12,"Peers":3,"MagnetUri":"magnet:?xt=1",
     "PublishDate":"2024-05-01T10:00:00.5+03:00","CategoryDesc":"TV","Details":"https://d/1","Unknown":1,
     "Info":{"quality":1080,"voices":["A","B"],"types":["serial"],"seasons":[1,2]}},
    {"Title":"Bare","Seeders":0}]})");
  ASSERT_EQ(got.size(), 2u);
  const TorrentResult& a = got[0];
  EXPECT_EQ(a.Title, "Show S01 1080p");
  EXPECT_EQ(a.Tracker, "rt");
  EXPECT_EQ(a.Seeders, 12);
  EXPECT_EQ(a.Peers, 3);
  // The answer carries no leecher count; it stays zero and is not worked out from seeders and
  // peers.
  EXPECT_EQ(a.Leechers, 0);
  EXPECT_EQ(a.Voice, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(a.Seasons, (std::vector<int64_t>{1, 2}));
  // Compares the whole text, so the order of the keys is checked along with their values.
  EXPECT_EQ(json::Marshal(a),
            R"({"title":"Show S01 1080p","tracker":"rt","size":"2 GB","seeders":12,"peers":3,"leechers":0,)"
            R"("quality":"1080p","voice":["A","B"],"types":["serial"],"seasons":[1,2],"category":"TV",)"
            R"("magnet":"magnet:?xt=1","details":"https://d/1","publish_date":"2024-05-01T10:00:00.5+03:00",)"
            R"("source":"RedAPI"})");
  // Without the optional data only the always-written keys remain.
  EXPECT_EQ(json::Marshal(got[1]),
            R"({"title":"Bare","tracker":"","size":"","seeders":0,"peers":0,"leechers":0,"quality":"Unknown",)"
            R"("category":"","magnet":"","publish_date":"","source":"RedAPI"})");
}

// Outside size and quality the types are strict. One misfit, such as seeders given as text or as
// 1.5, rejects the whole body, so a single bad torrent also costs its neighbours.
TEST(RedAPIRecords, WrongTypeFailsTheWholeAnswer) {
  for (const char* body : {R"({"Results":[{"Seeders":"5"}]})", R"({"Results":[{"Info":{"seasons":["1"]}}]})",
                           R"({"Results":{"Title":"x"}})", R"({"Results":[{"Info":{"voices":"A"}}]})",
                           R"({"Results":[{"Seeders":1.5}]})"}) {
    models::RedAPIResponse resp;
    EXPECT_FALSE(json::Unmarshal(body, resp).has_value()) << body;
  }
}

// Results is optional: null means it was not filled, [] that it was filled with nothing. The
// search tests below rely on the same difference through has_value().
TEST(TorrentSearchResponseJSON, UnfilledResultsAreNull) {
  models::TorrentSearchResponse resp;
  EXPECT_EQ(json::Marshal(resp), R"({"query":"","results":null,"total":0})");
  resp.Results.emplace();
  EXPECT_EQ(json::Marshal(resp), R"({"query":"","results":[],"total":0})");
}

// ---------------------------------------------------------------------------------------
// Searches against a local stand-in of the index, Alloha and TMDB.

bool hasParam(const SeenRequest& r, const std::string& pair) {
  // Ampersands around both sides make only a whole pair match: "season=2" is found in
  // "a=1&season=2" but not in "season=20". The query is compared as sent, so the pair must be
  // given percent-encoded.
  return ("&" + r.query + "&").find("&" + pair + "&") != std::string::npos;
}

// Each test gets its own fixture, and with it a server that has no replies set and no requests
// recorded.
class TorrentSearchTest : public ::testing::Test {
 protected:
  // Must be declared before svc, whose initializer reads the server's address; members are built
  // in the order of declaration.
  FakeServer fake;
  // The index and Alloha share one base address and are told apart by path: Alloha is asked at
  // "/", the index at kIndexPath. TMDB lives under "/3".
  TorrentService svc{fake.url(), kKey, kToken, fake.url(), fake.url() + "/3"};
  // The title lookup takes the token from this client but the address from svc, so nothing has to
  // listen at the address given here.
  TMDBService tmdb{"tmdb-token", "http://127.0.0.1:1/unused"};

  // Returns a list by value, so call it again after a further search to see the new requests.
  std::vector<SeenRequest> index() { return fake.requestsTo(kIndexPath); }

  // Sets Alloha's success answer. The names are pasted into the JSON unescaped, so they must not
  // contain quotes or backslashes.
  void allohaFinds(const std::string& name, const std::string& original, int year) {
    fake.set("/", 200,
             R"({"status":"success","data":{"name":")" + name + R"(","original_name":")" + original + R"(","year":)" +
                 std::to_string(year) + "}}");
  }
};

// Parameters go out sorted by key and form-encoded, a space becoming "+" and a plus "%2B". The
// empty year is left out, and category is sent under the key "category[]".
TEST_F(TorrentSearchTest, IndexRequestQuery) {
  fake.set(kIndexPath, 200, "{}");
  auto resp = async::RunSync(svc.SearchTorrents(
      {{"query", "Ёж & co"}, {"year", ""}, {"category", "5000"}, {"is_serial", "2"}, {"title_original", "a+b"}}));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].query,
            "apikey=index-key-123&category%5B%5D=5000&is_serial=2&query=%D0%81%D0%B6+%26+co&title_original=a%2Bb");
  EXPECT_EQ(resp->Query, "Ёж & co");
  // An answer of {} is a success that leaves the list unfilled rather than empty.
  EXPECT_FALSE(resp->Results.has_value());
  EXPECT_EQ(resp->Total, 0);

  // Without a key no apikey goes out.
  TorrentService keyless(fake.url(), "", kToken, fake.url(), fake.url());
  ASSERT_TRUE(async::RunSync(keyless.SearchTorrents({{"title", "x"}})).has_value());
  EXPECT_EQ(index().back().query, "title=x");
}

// Only the body decides: a 500 with a readable list is a success, while the 502 fails because its
// HTML does not parse.
TEST_F(TorrentSearchTest, IndexAnswerStatusIsNotChecked) {
  fake.set(kIndexPath, 500, results({torrentJSON("A", "m1")}));
  auto resp = async::RunSync(svc.SearchTorrents({{"query", "a"}}));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->Total, 1);

  fake.set(kIndexPath, 502, "<html>bad gateway</html>");
  auto bad = async::RunSync(svc.SearchTorrents({{"query", "a"}}));
  ASSERT_FALSE(bad.has_value());
  // With position 0, rfind can match only at the start, so this is a prefix check. The rest of the
  // message is left open.
  EXPECT_EQ(bad.error().message().rfind("failed to parse response: ", 0), 0u) << bad.error().message();
}

// A large answer is decoded away from the loop; what comes of it must not differ.
TEST_F(TorrentSearchTest, AnswersOfAnySizeDecodeAlike) {
  // Three torrents make a small body. Two thousand, each with at least 100 characters of title,
  // make one of over 200,000 bytes.
  for (size_t count : {3u, 2000u}) {
    std::vector<std::string> torrents;
    for (size_t i = 0; i < count; ++i) {
      torrents.push_back(torrentJSON("Film " + std::to_string(i) + " 1080p " + std::string(100, 'x'),
                                     "magnet:" + std::to_string(i), static_cast<int64_t>(i)));
    }
    const std::string body = results(torrents);
    fake.set(kIndexPath, 200, body);
    auto resp = async::RunSync(svc.SearchTorrents({{"query", "film"}}));
    ASSERT_TRUE(resp.has_value()) << count << ": " << resp.error().message();
    EXPECT_EQ(resp->Query, "film") << count;
    EXPECT_EQ(resp->Total, static_cast<int64_t>(count));
    ASSERT_TRUE(resp->Results.has_value());
    ASSERT_EQ(resp->Results->size(), count);
    // No sorting was asked for, so the last torrent of the answer must still be last: magnet:1999
    // in the large case.
    EXPECT_EQ(resp->Results->back().MagnetLink, "magnet:" + std::to_string(count - 1)) << "order kept";
    EXPECT_EQ(resp->Results->back().Quality, "1080p");
    EXPECT_EQ(resp->Results->back().Seeders, static_cast<int64_t>(count - 1));

    // The same answer cut short of its end is no JSON, small or large.
    fake.set(kIndexPath, 200, body.substr(0, body.size() - 1));
    auto bad = async::RunSync(svc.SearchTorrents({{"query", "film"}}));
    ASSERT_FALSE(bad.has_value()) << count;
    EXPECT_EQ(bad.error().message().rfind("failed to parse response: ", 0), 0u) << bad.error().message();
  }
}

// The key travels in the query of the request, so an error that quoted the full URL would reveal
// it. Both a failed connection and a broken-off body are checked.
TEST_F(TorrentSearchTest, IndexFailuresNeverShowTheKey) {
  const std::string closed = fv::testing::ClosedURL();
  TorrentService unreachable(closed, kKey, kToken, closed, closed);
  auto resp = async::RunSync(unreachable.SearchTorrents({{"query", "a"}}));
  ASSERT_FALSE(resp.has_value());
  const std::string msg = resp.error().message();
  // The message names the address and path but stops before the query.
  EXPECT_EQ(msg.rfind("failed to search torrents: Get \"" + closed + kIndexPath + "\": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find(kKey), std::string::npos) << msg;

  // Here the request gets through but the body breaks off. The text received is also incomplete
  // JSON, yet the read error is the one reported, with its own prefix.
  fake.route(kIndexPath, [](const SeenRequest&) { return Reply{200, R"({"Results":[)", true}; });
  auto cut = async::RunSync(svc.SearchTorrents({{"query", "a"}}));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message().rfind("failed to read response: ", 0), 0u) << cut.error().message();
  EXPECT_EQ(cut.error().message().find(kKey), std::string::npos);
}

// A title found by Alloha is enough for the index search. The media type "movie" adds category
// 2000 and is_serial=1, and the id is sent along as imdb.
TEST_F(TorrentSearchTest, TitleLookupAllohaFirst) {
  allohaFinds("Дюна", "Dune", 2021);
  fake.set(kIndexPath, 200, results({torrentJSON("Dune 1080p", "m1")}));
  auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt 1&2", "movie", nullptr));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto alloha = fake.requestsTo("/");
  ASSERT_EQ(alloha.size(), 1u);
  // The id is encoded for the query, so its "&" cannot start a new parameter.
  EXPECT_EQ(alloha[0].query, "token=alloha-token-456&imdb=tt+1%262");
  EXPECT_EQ(fake.requests().size(), 2u);  // Alloha and the index; TMDB is not asked
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index()[0].query,
            "apikey=index-key-123&category%5B%5D=2000&imdb=tt+1%262&is_serial=1&query=%D0%94%D1%8E%D0%BD%D0%B0"
            "&title_original=Dune&year=2021");
  // The response carries the title that was looked up, not the id the caller passed.
  EXPECT_EQ(resp->Query, "Дюна");
  EXPECT_EQ(resp->Total, 1);
}

// A year of 0 counts as unknown and is left out, as is the empty name, so only the original title
// describes the show. Anime maps to category 5070 and is_serial=5.
TEST_F(TorrentSearchTest, AllohaYearZeroSendsNoYear) {
  allohaFinds("", "Orig", 0);  // success even with an empty name
  fake.set(kIndexPath, 200, "{}");
  ASSERT_TRUE(async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt1", "anime", nullptr)).has_value());
  EXPECT_EQ(index()[0].query, "apikey=index-key-123&category%5B%5D=5070&imdb=tt1&is_serial=5&title_original=Orig");
}

// Alloha reports its failure in the body with HTTP status 200, and that is enough to turn to TMDB.
// The year is the first four characters of the date: 1999-03-30 gives 1999.
TEST_F(TorrentSearchTest, TitleLookupFallsBackToTMDBFind) {
  fake.set("/", 200, R"({"status":"error","error_info":"not found"})");
  // Both lists are filled, so only the media type decides which one is used: "movie" takes the
  // first, "tv" and "series" the second.
  fake.set("/3/find/tt0133093", 200,
           R"({"movie_results":[{"title":"Матрица","original_title":"The Matrix","release_date":"1999-03-30"}],)"
           R"("tv_results":[{"name":"Сериал","original_name":"Show","first_air_date":"2019-05-03"}]})");
  fake.set(kIndexPath, 200, "{}");

  struct Case {
    const char* mediaType;
    const char* indexQuery;  // "" when the lookup fails
  };
  const std::vector<Case> cases = {
      {"movie",
       "apikey=index-key-123&category%5B%5D=2000&imdb=tt0133093&is_serial=1&query=%D0%9C%D0%B0%D1%82%D1%80%D0%B8%D1%86%"
       "D0%"
       "B0&title_original=The+Matrix&year=1999"},
      {"tv",
       "apikey=index-key-123&category%5B%5D=5000&imdb=tt0133093&is_serial=2&query=%D0%A1%D0%B5%D1%80%D0%B8%D0%B0%D0%BB"
       "&title_original=Show&year=2019"},
      {"series",
       "apikey=index-key-123&category%5B%5D=5000&imdb=tt0133093&is_serial=2&query=%D0%A1%D0%B5%D1%80%D0%B8%D0%B0%D0%BB"
       "&title_original=Show&year=2019"},
      {"serial", ""},  // picks no list of the find answer
      {"anime", ""},
  };
  for (const auto& c : cases) {
    // Earlier cases have left their requests in the log, so each case counts from here.
    size_t before = index().size();
    auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt0133093", c.mediaType, nullptr));
    if (std::string(c.indexQuery).empty()) {
      ASSERT_FALSE(resp.has_value()) << c.mediaType;
      EXPECT_EQ(resp.error().message(), "failed to get title from TMDB: no results found for IMDB ID: tt0133093");
      // A failed title lookup ends the search before the index is asked.
      EXPECT_EQ(index().size(), before) << c.mediaType;
    } else {
      ASSERT_TRUE(resp.has_value()) << c.mediaType << ": " << resp.error().message();
      ASSERT_EQ(index().size(), before + 1) << c.mediaType;
      EXPECT_EQ(index().back().query, c.indexQuery) << c.mediaType;
    }
  }
  auto finds = fake.requestsTo("/3/find/tt0133093");
  // One find request per case: even media types that pick no list ask TMDB before they fail.
  ASSERT_EQ(finds.size(), cases.size());
  EXPECT_EQ(finds[0].query, "external_source=imdb_id&language=ru-RU");
  EXPECT_EQ(finds[0].header("Authorization"), "Bearer tmdb-token");
  EXPECT_EQ(finds[0].header("Accept"), "application/json");
  EXPECT_EQ(fake.requestsTo("/").size(), cases.size());  // Alloha asked every time first
}

// An unusable Alloha answer is not an error of its own; the outcome then rests on what TMDB finds.
TEST_F(TorrentSearchTest, TitleLookupFailures) {
  struct Case {
    const char* name;
    int allohaStatus;
    const char* allohaBody;
    int findStatus;
    const char* findBody;
    const char* error;  // "" for success; else the start of the message
  };
  const std::vector<Case> cases = {
      {"alloha not JSON, find ok", 200, "<html>", 200,
       R"({"movie_results":[{"title":"T","original_title":"O","release_date":"201"}]})", ""},
      {"alloha wrong shape, find ok", 200, R"({"status":"success","data":[]})", 200,
       R"({"movie_results":[{"title":"T","original_title":"O","release_date":""}]})", ""},
      {"alloha 500", 500, R"({"status":"success","data":{"name":"A"}})", 200, "{}", ""},
      {"find empty", 404, "", 200, R"({"movie_results":[],"tv_results":[]})",
       "failed to get title from TMDB: no results found for IMDB ID: tt9"},
      {"find not JSON", 404, "", 401, "denied", "failed to get title from TMDB: "},
  };
  fake.set(kIndexPath, 200, "{}");
  for (const auto& c : cases) {
    // Both replies are replaced before each search, so nothing carries over from the previous case
    // except the recorded requests.
    fake.set("/", c.allohaStatus, c.allohaBody);
    fake.set("/3/find/tt9", c.findStatus, c.findBody);
    auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt9", "movie", nullptr));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(resp.has_value()) << c.name << ": " << resp.error().message();
    } else {
      ASSERT_FALSE(resp.has_value()) << c.name;
      EXPECT_EQ(resp.error().message().rfind(c.error, 0), 0u) << c.name << ": " << resp.error().message();
    }
  }
  // A release date shorter than four characters gives no year.
  EXPECT_EQ(index()[0].query, "apikey=index-key-123&category%5B%5D=2000&imdb=tt9&is_serial=1&query=T&title_original=O");
  // Alloha's status 500 is not looked at: its success answer is used.
  EXPECT_EQ(index()[2].query, "apikey=index-key-123&category%5B%5D=2000&imdb=tt9&is_serial=1&query=A");
}

TEST_F(TorrentSearchTest, TMDBUnreachableIsTheClientsError) {
  const std::string closed = fv::testing::ClosedURL();
  // The index stays reachable while Alloha and TMDB are not. Alloha's failure is passed over and
  // the caller gets TMDB's.
  TorrentService svc2(fake.url(), kKey, kToken, closed, closed + "/3");
  auto resp = async::RunSync(svc2.SearchTorrentsByIMDbID(tmdb, "tt1", "movie", nullptr));
  ASSERT_FALSE(resp.has_value());
  const std::string msg = resp.error().message();
  // This URL is shown with its query, which holds no token: the TMDB token travels in the
  // Authorization header.
  EXPECT_EQ(msg.rfind("failed to get title from TMDB: Get \"" + closed +
                          "/3/find/tt1?external_source=imdb_id&language=ru-RU\": ",
                      0),
            0u)
      << msg;
  EXPECT_EQ(msg.find(kToken), std::string::npos);
  EXPECT_EQ(msg.find("tmdb-token"), std::string::npos);
}

// Of the five torrents, m1 falls below 1080p, m3 is HDR and m4 has a season in its title, so it is
// no film. That leaves m2 with 1 seeder and m5 with 3, in ascending order.
TEST_F(TorrentSearchTest, OptionsFilterThenSort) {
  allohaFinds("Film", "", 0);
  fake.set(kIndexPath, 200,
           results({torrentJSON("Film 720p", "m1", 5), torrentJSON("Film 1080p", "m2", 1),
                    torrentJSON("Film 2160p HDR", "m3", 9), torrentJSON("Film Season 1 1080p", "m4", 50),
                    torrentJSON("Film 1080p x265", "m5", 3)}));
  TorrentSearchOptions o;
  o.ContentType = "movie";
  o.MinQuality = "1080p";
  o.HDR = false;
  o.SortBy = "seeders";
  o.SortOrder = "asc";
  auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt1", "movie", &o));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_TRUE(resp->Results.has_value());
  std::vector<std::string> titles;
  for (const auto& t : *resp->Results) titles.push_back(t.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Film 1080p", "Film 1080p x265"}));
  EXPECT_EQ(resp->Total, 2);
  EXPECT_EQ(index().size(), 1u);  // a film search has no season fallback

  // Nothing left after filtering: the list stays unfilled.
  o.Quality = {"480p"};
  // The earlier options still apply, and no torrent in the answer is 480p.
  auto none = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt1", "movie", &o));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Results.has_value());
  EXPECT_EQ(none->Total, 0);
}

// Three hits for season 2 are few enough for a second request without the season. Its torrents are
// then narrowed to season 2 by title, which drops "Show S03" and accepts "Сезон 2" as well as "2
// сезон".
TEST_F(TorrentSearchTest, SeasonFallbackMergesWithoutDuplicates) {
  allohaFinds("Show", "Orig", 2019);
  // The reply depends on the season parameter and not on a call count, so it fits whichever
  // request arrives.
  fake.route(kIndexPath, [](const SeenRequest& r) {
    if (hasParam(r, "season=2")) {
      return Reply{200, results({torrentJSON("Show S02E01", "m1", 5), torrentJSON("Show S02E01 copy", "m1", 4),
                                 torrentJSON("Show S02E02", "m2", 3)})};
    }
    return Reply{200, results({torrentJSON("Show S02 pack", "m1", 9), torrentJSON("Show S03", "m3", 8),
                               torrentJSON("Show S02E05", "m4", 1), torrentJSON("Show Сезон 2", "", 1),
                               torrentJSON("Show 2 сезон", "", 1)})};
  });
  TorrentSearchOptions o;
  o.Season = 2;
  o.SortBy = "seeders";
  o.SortOrder = "desc";
  auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt2", "tv", &o));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto reqs = index();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request is this one without its season; the other parameters stay the same.
  EXPECT_EQ(reqs[0].query,
            "apikey=index-key-123&category%5B%5D=5000&imdb=tt2&is_serial=2&query=Show&season=2&title_original=Orig"
            "&year=2019");
  EXPECT_EQ(reqs[1].query,
            "apikey=index-key-123&category%5B%5D=5000&imdb=tt2&is_serial=2&query=Show&title_original=Orig&year=2019");
  std::vector<std::string> magnets;
  // An empty magnet is compared like any other link, so of the two torrents without one a single
  // entry remains.
  for (const auto& t : *resp->Results) magnets.push_back(t.MagnetLink);
  // The first answer filtered and sorted, then the fallback's season-2 hits; of the torrents
  // that share a magnet (the copy of m1, the pack, the second empty link) the first stays.
  EXPECT_EQ(magnets, (std::vector<std::string>{"m1", "m2", "m4", ""}));
  // Total counts the merged list after duplicates are removed, not the eight torrents received.
  EXPECT_EQ(resp->Total, 4);
}

// The fallback needs a season, one of the types tv, series or serial, and fewer than five hits:
// four hits lead to a second request, five do not.
TEST_F(TorrentSearchTest, SeasonFallbackRules) {
  allohaFinds("Show", "", 0);
  struct Case {
    const char* name;
    const char* mediaType;
    std::optional<int64_t> season;
    int firstHits;
    size_t wantRequests;
    bool seasonSent;
  };
  // Zero and negative seasons are not sent to the index, but they still count as a given season
  // and so allow the fallback.
  const std::vector<Case> cases = {
      {"tv, season 0: no season key, fallback keeps all", "tv", 0, 3, 2, false},
      {"series, negative season", "series", -1, 0, 2, false},
      {"serial, season 1", "serial", 1, 4, 2, true},
      {"tv, five hits: no fallback", "tv", 1, 5, 1, true},
      {"movie with a season: no fallback", "movie", 1, 0, 1, true},
      {"anime with a season: no fallback", "anime", 1, 0, 1, true},
      {"tv without season: no fallback", "tv", std::nullopt, 0, 1, false},
  };
  for (const auto& c : cases) {
    const int hits = c.firstHits;
    // The handler stays installed after this pass of the loop ends, so it holds its own copy of
    // the count.
    fake.route(kIndexPath, [hits](const SeenRequest&) {
      std::vector<std::string> list;
      for (int i = 0; i < hits; ++i) {
        std::string title = "Show S01E0" + std::to_string(i + 1);
        // Each torrent has its own magnet, so removing duplicates cannot lower the number of hits.
        list.push_back(torrentJSON(title, "first" + std::to_string(i)));
      }
      return Reply{200, results(list)};
    });
    size_t before = index().size();
    TorrentSearchOptions o;
    o.Season = c.season;
    auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt3", c.mediaType, &o));
    ASSERT_TRUE(resp.has_value()) << c.name;
    auto reqs = index();
    ASSERT_EQ(reqs.size() - before, c.wantRequests) << c.name;
    // The second request never carries a season, so whether one was sent is read from the first
    // request of the case.
    EXPECT_EQ(reqs[before].query.find("season=") != std::string::npos, c.seasonSent) << c.name;
    if (c.wantRequests == 2) {
      EXPECT_EQ(reqs[before + 1].query.find("season="), std::string::npos) << c.name;
      EXPECT_TRUE(hasParam(reqs[before + 1], "category%5B%5D=5000")) << c.name;
      // The merged list is a filled list even when empty.
      EXPECT_TRUE(resp->Results.has_value()) << c.name;
    }
  }
}

TEST_F(TorrentSearchTest, SeasonZeroFallbackAppendsEveryNewMagnet) {
  allohaFinds("Show", "", 0);
  // Season 0 is not sent, so both requests are the same: the second call is the fallback.
  auto calls = std::make_shared<int>(0);
  // The counter sits behind a shared pointer, so copies of the handler count together and the
  // lambda can raise it without being mutable.
  fake.route(kIndexPath, [calls](const SeenRequest&) {
    const std::string specials = R"({"types":["serial"],"seasons":[0]})";
    if ((*calls)++ == 0) {
      return Reply{200,
                   results({torrentJSON("Specials 1", "a", 3, specials), torrentJSON("Specials 2", "b", 2, specials),
                            torrentJSON("Specials 3", "c", 1, specials)})};
    }
    return Reply{200, results({torrentJSON("Other 1", "a"), torrentJSON("Other 2", "x"), torrentJSON("Other 3", "y"),
                               torrentJSON("Other 4", "")})};
  });
  TorrentSearchOptions o;
  o.ContentType = "tv";
  o.Season = 0;
  auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt4", "tv", &o));
  ASSERT_TRUE(resp.has_value());
  std::vector<std::string> magnets;
  for (const auto& t : *resp->Results) magnets.push_back(t.MagnetLink);
  // "Other 1" is dropped because magnet "a" is already there. The other three are added although
  // their titles name no season: for season 0 the fallback's answer is not narrowed.
  EXPECT_EQ(magnets, (std::vector<std::string>{"a", "b", "c", "x", "y", ""}));
  EXPECT_EQ(resp->Total, 6);
}

// An error in the second request is swallowed: the caller gets what the first one found, and no
// sign of the failure.
TEST_F(TorrentSearchTest, FailedFallbackKeepsTheFirstResults) {
  allohaFinds("Show", "", 0);
  fake.route(kIndexPath, [](const SeenRequest& r) {
    if (r.query.find("season=") == std::string::npos) return Reply{200, "not json"};
    return Reply{200, results({torrentJSON("Show S01", "a")})};
  });
  TorrentSearchOptions o;
  o.Season = 1;
  auto resp = async::RunSync(svc.SearchTorrentsByIMDbID(tmdb, "tt5", "series", &o));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // Two requests show that the fallback was really tried and the single hit is not just the result
  // of skipping it.
  EXPECT_EQ(index().size(), 2u);
  EXPECT_EQ(resp->Total, 1);
}

// Searches by title send "title" instead of "query" and filter the answer by kind. Info types
// decide where present; otherwise the title does, so "Film Season 1" is no film although its type
// is not given.
TEST_F(TorrentSearchTest, TitleSearches) {
  fake.set(kIndexPath, 200,
           results({torrentJSON("Film", "m1", 1, R"({"types":["movie"]})"), torrentJSON("Film Season 1", "m2"),
                    torrentJSON("Naruto anime", "m3"), torrentJSON("Cartoon", "m4", 1, R"({"types":["anime"]})")}));
  auto movies = async::RunSync(svc.SearchMovies("Фильм", "", "2020"));
  ASSERT_TRUE(movies.has_value());
  EXPECT_EQ(index().back().query,
            "apikey=index-key-123&category%5B%5D=2000&is_serial=1&title=%D0%A4%D0%B8%D0%BB%D1%8C%D0%BC&year=2020");
  // The response repeats only the "query" parameter, which these searches do not send.
  EXPECT_EQ(movies->Query, "");
  EXPECT_EQ(movies->Total, 2);  // "Film" and "Naruto anime"

  auto anime = async::RunSync(svc.SearchAnime("", "Naruto", ""));
  ASSERT_TRUE(anime.has_value());
  EXPECT_EQ(index().back().query, "apikey=index-key-123&category%5B%5D=5070&is_serial=5&title_original=Naruto");
  // The first of these is recognised by the word in its title, the second by its type alone.
  EXPECT_EQ(anime->Total, 2);  // "Naruto anime" and "Cartoon"

  fake.set(kIndexPath, 200, "{}");
  auto none = async::RunSync(svc.SearchMovies("x", "", ""));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Results.has_value());

  const std::string closed = fv::testing::ClosedURL();
  TorrentService down(closed, kKey, kToken, closed, closed);
  // A failure of the first request is returned even for a series with a season; only a failed
  // fallback is passed over.
  auto failed = async::RunSync(down.SearchSeries("x", "", "", 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("failed to search torrents: ", 0), 0u);
}

// The first answer gives one hit, so the fallback runs. From its four torrents "a" is a duplicate
// and "b" is of season 1, which leaves "c" and "d" for the serial filter.
TEST_F(TorrentSearchTest, SeriesSearchFallbackThenSerialFilter) {
  const std::string serial = R"({"types":["serial"]})";
  fake.route(kIndexPath, [serial](const SeenRequest& r) {
    if (hasParam(r, "season=2")) return Reply{200, results({torrentJSON("Show S02E01", "a", 1, serial)})};
    return Reply{200, results({torrentJSON("Show S02E01", "a", 1, serial), torrentJSON("Show S01E01", "b", 1, serial),
                               torrentJSON("Show S02 pack", "c", 1, serial),
                               torrentJSON("Film S2", "d", 1, R"({"types":["movie"]})")})};
  });
  auto resp = async::RunSync(svc.SearchSeries("Show", "", "", 2));
  ASSERT_TRUE(resp.has_value());
  auto reqs = index();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request again differs only in the missing season.
  EXPECT_EQ(reqs[0].query, "apikey=index-key-123&category%5B%5D=5000&is_serial=2&season=2&title=Show");
  EXPECT_EQ(reqs[1].query, "apikey=index-key-123&category%5B%5D=5000&is_serial=2&title=Show");
  std::vector<std::string> magnets;
  for (const auto& t : *resp->Results) magnets.push_back(t.MagnetLink);
  // "Film S2" is of season 2 by its title but not a series: the serial filter drops it.
  EXPECT_EQ(magnets, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(resp->Total, 2);

  // Season 0 is sent, and five hits mean no fallback.
  fake.set(kIndexPath, 200,
           results({torrentJSON("S1", "1"), torrentJSON("S2", "2"), torrentJSON("S3", "3"), torrentJSON("S4", "4"),
                    torrentJSON("S5", "5")}));
  size_t before = index().size();
  ASSERT_TRUE(async::RunSync(svc.SearchSeries("Show", "", "", 0)).has_value());
  ASSERT_EQ(index().size(), before + 1);
  // This differs from the search by IMDb id, which leaves season 0 out of the request.
  EXPECT_TRUE(hasParam(index().back(), "season=0"));
}

// Seasons are gathered from Info and from titles, then returned once each in numeric order. The
// first torrent gives 0 and 2, "S03" gives 3 in two titles, and "Сезон 10" gives 10, which sorts
// after 3 as a number though not as text.
TEST_F(TorrentSearchTest, AvailableSeasons) {
  fake.set(kIndexPath, 200,
           results({torrentJSON("Show Season", "a", 1, R"({"seasons":[0,2]})"),
                    torrentJSON("Show S03", "b", 1, R"({"types":["serial"]})"),
                    torrentJSON("Show S00 S03 Сезон 10", "c"), torrentJSON("Film", "d", 1, R"({"types":["movie"]})")}));
  auto seasons = async::RunSync(svc.GetAvailableSeasons("Show", "", ""));
  ASSERT_TRUE(seasons.has_value());
  EXPECT_EQ(*seasons, (std::vector<int64_t>{0, 2, 3, 10}));
  EXPECT_EQ(index().size(), 1u);  // no season: no fallback
  EXPECT_EQ(index()[0].query.find("season="), std::string::npos);

  fake.set(kIndexPath, 200, "{}");
  auto none = async::RunSync(svc.GetAvailableSeasons("Show", "", ""));
  ASSERT_TRUE(none.has_value());
  // Finding no torrents is a success with an empty list, not an error.
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace fv::services
