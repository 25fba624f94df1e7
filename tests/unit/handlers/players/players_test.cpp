#include "pkg/handlers/players/players.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/config/outside.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

TEST(PlayerPage, OneLineAroundTheFragment) {
  EXPECT_EQ(playerPage("Alloha Player", "<b>x</b>"),
            "<!DOCTYPE html><html><head><meta charset='utf-8'/><title>Alloha Player</title>"
            "<style>html,body{margin:0;height:100%;}</style></head><body><b>x</b></body></html>");
}

TEST(PlayerPage, FrameElements) {
  EXPECT_EQ(allohaFrame("https://p.example/v?a=1&b=\"2\"<'>"),
            "<iframe src=\"https://p.example/v?a=1&amp;b=&#34;2&#34;&lt;&#39;&gt;\" allowfullscreen "
            "style=\"border:none;width:100%;height:100%\"></iframe>");
  EXPECT_EQ(lumexVibixFrame("https://l.example/p?x=1&imdb_id=tt1"),
            "<iframe src=\"https://l.example/p?x=1&amp;imdb_id=tt1\" allowfullscreen loading=\"lazy\" "
            "style=\"border:none;width:100%;height:100%;\"></iframe>");
}

TEST(AllohaFragment, SeasonEpisodeAndTranslation) {
  auto frame = [](const std::string& src) {
    return "<iframe src=\"" + src + "\" allowfullscreen style=\"border:none;width:100%;height:100%\"></iframe>";
  };
  struct Case {
    std::string name, iframe, season, episode, translation, want;
  };
  const std::vector<Case> cases = {
      {"joined with ?", "https://a.tv/p", "1", "2", "",
       frame("https://a.tv/p?season=1&amp;episode=2&amp;translation=66")},
      {"joined with &", "https://a.tv/p?x=1", "1", "2", "",
       frame("https://a.tv/p?x=1&amp;season=1&amp;episode=2&amp;translation=66")},
      {"translation given", "https://a.tv/p", "1", "2", "10",
       frame("https://a.tv/p?season=1&amp;episode=2&amp;translation=10")},
      {"only season", "https://a.tv/p", "1", "", "10", frame("https://a.tv/p")},
      {"only episode", "https://a.tv/p", "", "2", "", frame("https://a.tv/p")},
      {"translation alone", "https://a.tv/p", "", "", "10", frame("https://a.tv/p")},
      {"values form-encoded", "https://a.tv/p", "1 2", "a&b", "мир",
       frame("https://a.tv/p?season=1+2&amp;episode=a%26b&amp;translation=%D0%BC%D0%B8%D1%80")},
      {"html fragment kept", "<iframe src=\\\"x\\\"></iframe>", "1", "2", "", "<iframe src=\\\"x\\\"></iframe>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allohaFragment(c.iframe, c.season, c.episode, c.translation), c.want) << c.name;
  }
}

TEST(ReduceBackslashQuotes, OnlyBeforeQuotes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(<a href=\"x\">)", R"(<a href="x">)"},
      {R"(it\'s)", "it's"},
      {R"(a\\"b)", R"(a\"b)"},  // one pass: the pair found is reduced, the result not rescanned
      {R"(a\\'b)", R"(a\'b)"},
      {R"(C:\path\n)", R"(C:\path\n)"},
      {R"(\"\')", R"("')"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reduceBackslashQuotes(c.in), c.want) << c.in;
}

TEST(FormatVars, SortedPairs) {
  EXPECT_EQ(formatVars({}), "map[]");
  EXPECT_EQ(formatVars({{"imdb_id", "tt0133093"}}), "map[imdb_id:tt0133093]");
  EXPECT_EQ(formatVars({{"media_type", "tv"}, {"imdb_id", "tt1"}}), "map[imdb_id:tt1 media_type:tv]");
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(OverlayPage, FortyThreeLinesWithEscapedValues) {
  std::string page = getPlayerWithControlsHTML("https://v.example/embed/tv/tt1/1/2?a=1&b=2", "A <b> & \"c\"");
  auto ls = lines(page);
  ASSERT_EQ(ls.size(), 43u);
  EXPECT_NE(page.back(), '\n');
  EXPECT_EQ(ls[0], "<!DOCTYPE html>");
  EXPECT_EQ(ls[3], "<meta charset='utf-8'/>");
  EXPECT_EQ(ls[4], "<title>A &lt;b&gt; &amp; &#34;c&#34;</title>");
  EXPECT_EQ(ls[19],
            "  <iframe id=\"player-iframe\" src=\"https://v.example/embed/tv/tt1/1/2?a=1&amp;b=2\" allowfullscreen "
            "allow=\"autoplay; encrypted-media; fullscreen; picture-in-picture\"></iframe>");
  EXPECT_EQ(ls[22], "    <button class=\"btn\" id=\"btn-fullscreen\" title=\"Fullscreen\">\u26f6 Fullscreen</button>");
  EXPECT_EQ(ls[42], "</html>");

  // The Vidsrc and Vidlink pages differ only in the title and the address.
  std::string a = getPlayerWithControlsHTML("U1", "Vidsrc Player");
  std::string b = getPlayerWithControlsHTML("U2", "Vidlink Player");
  auto la = lines(a), lb = lines(b);
  ASSERT_EQ(la.size(), lb.size());
  for (size_t i = 0; i < la.size(); ++i) {
    if (i == 4 || i == 19) continue;
    EXPECT_EQ(la[i], lb[i]) << "line " << i + 1;
  }
}

struct RouteCase {
  std::string name;
  std::string target;  // path and query as requested
  std::map<std::string, std::string> vars;
  int status;
  std::string want;  // the error message, or the frame address of the page
};

void runCases(void (PlayersHandler::*op)(http::ResponseWriter&, http::Request&), const std::vector<RouteCase>& cases,
              const std::string& title) {
  config::Config cfg;
  PlayersHandler h(&cfg);
  for (const auto& c : cases) {
    testing::ResponseRecorder rec;
    auto req = testing::MakeRequest("GET", c.target);
    req.vars = c.vars;
    (h.*op)(rec, req);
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
  const std::string base = config::VidsrcBaseURL();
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
  const std::string base = config::VidlinkBaseURL();
  runCases(&PlayersHandler::GetVidlinkMoviePlayer,
           {
               {"movie", "/p", {{"imdb_id", "tt0133093"}}, 200, base + "/movie/tt0133093"},
               {"empty id", "/p", {}, 400, "imdb_id is required"},
           },
           "Vidlink Player");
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
  PlayersHandler h(&cfg);
  struct Case {
    std::string lumexURL, imdbID;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"https://lumex.example/p", "tt1 2&", 200,
       playerPage("Lumex Player", lumexVibixFrame("https://lumex.example/p?imdb_id=tt1+2%26"))},
      {"https://lumex.example/p?k=v", "tt1", 200,
       playerPage("Lumex Player", lumexVibixFrame("https://lumex.example/p?k=v?imdb_id=tt1"))},
      {"", "tt1", 500, "Server misconfiguration: LUMEX_URL missing\n"},
      {"https://lumex.example/p", "", 400, "imdb_id path param is required\n"},
  };
  for (const auto& c : cases) {
    cfg.LumexURL = c.lumexURL;
    testing::ResponseRecorder rec;
    auto req = testing::MakeRequest("GET", "/api/v1/players/lumex/x");
    if (!c.imdbID.empty()) req.vars["imdb_id"] = c.imdbID;
    h.GetLumexPlayer(rec, req);
    EXPECT_EQ(rec.status, c.status) << c.lumexURL;
    EXPECT_EQ(rec.body, c.body) << c.lumexURL;
  }
}

TEST(PlayerGuards, EmptyIdentifierAnswers400BeforeAnyCall) {
  // The settings point nowhere reachable: a call would fail with a 500, not a 400.
  config::Config cfg;
  cfg.AllohaToken = "t";
  cfg.VibixToken = "t";
  cfg.VibixHost = "http://127.0.0.1:1";
  PlayersHandler h(&cfg);
  for (auto op : {&PlayersHandler::GetAllohaPlayer, &PlayersHandler::GetVibixPlayer}) {
    testing::ResponseRecorder rec;
    auto req = testing::MakeRequest("GET", "/api/v1/players/x/");
    (h.*op)(rec, req);
    EXPECT_EQ(rec.status, 400);
    EXPECT_EQ(rec.body, "imdb_id path param is required\n");
  }
}

}  // namespace
}  // namespace fv::handlers
