/*
 * Checks the HTML pages that wrap third-party video players, and the calls that find the player's
 * address. The small builders for page, frame, fragment and overlay are compared with exact text.
 * The Alloha and Vibix cases set up a fake server, point the configuration at it and run the page
 * call to its end; outcome() then flattens the result so that a table can compare success, error
 * kind and text. The expected pages are put together with the same builders, so a change in markup
 * shows in the builder tests first.
 */
#include "pkg/services/players/players.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/services/players/internal.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services::players {
namespace {

TEST(PlayerPage, OneLineAroundTheFragment) {
  // The fragment goes into the body as it is, so any escaping has to be done by whoever builds it.
  EXPECT_EQ(playerPage("Alloha Player", "<b>x</b>"),
            "<!DOCTYPE html><html><head><meta charset='utf-8'/><title>Alloha Player</title>"
            "<style>html,body{margin:0;height:100%;}</style></head><body><b>x</b></body></html>");
}

TEST(PlayerPage, FrameElements) {
  // The address stands inside a double-quoted attribute. A bare quote would end it early, so
  // quotes become &#34; and &#39;, and &, < and > are escaped as well.
  EXPECT_EQ(allohaFrame("https://p.example/v?a=1&b=\"2\"<'>"),
            "<iframe src=\"https://p.example/v?a=1&amp;b=&#34;2&#34;&lt;&#39;&gt;\" allowfullscreen "
            "style=\"border:none;width:100%;height:100%\"></iframe>");
  // Close to the Alloha frame but not the same: this one loads lazily and its style ends with a
  // semicolon.
  EXPECT_EQ(lumexVibixFrame("https://l.example/p?x=1&imdb_id=tt1"),
            "<iframe src=\"https://l.example/p?x=1&amp;imdb_id=tt1\" allowfullscreen loading=\"lazy\" "
            "style=\"border:none;width:100%;height:100%;\"></iframe>");
}

TEST(AllohaFragment, SeasonEpisodeAndTranslation) {
  // src goes in already escaped, which is why the expected addresses below are written with &amp;.
  auto frame = [](const std::string& src) {
    return "<iframe src=\"" + src + "\" allowfullscreen style=\"border:none;width:100%;height:100%\"></iframe>";
  };
  struct Case {
    std::string name, iframe, season, episode, translation, want;
  };
  // Season and episode count only as a pair; if either is missing the address stays bare, even
  // when a translation is given. An empty translation becomes 66. The first parameter is joined
  // with "?" or, if the address already has a query, with "&". Values are form-encoded: "1 2"
  // gives "1+2" and "a&b" gives "a%26b". Text that is already HTML is returned whole, backslashes
  // included, since reducing those is a separate step.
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
  // A backslash is dropped only when a quote follows directly. In a\\"b the first backslash is
  // followed by another and stays, the second goes with its quote, which leaves a\"b. Paths such
  // as C:\path\n are untouched.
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

// Splits at line feeds and keeps what follows the last one, so n feeds give n + 1 entries and an
// empty text gives a single empty entry.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // With no further line feed the piece runs to the end of the text.
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(OverlayPage, FortyThreeLinesWithEscapedValues) {
  std::string page = getPlayerWithControlsHTML("https://v.example/embed/tv/tt1/1/2?a=1&b=2", "A <b> & \"c\"");
  auto ls = lines(page);
  // 43 lines with no line feed at the end, so the page holds 42 of them. The assertion also keeps
  // the fixed indexes below in range.
  ASSERT_EQ(ls.size(), 43u);
  EXPECT_NE(page.back(), '\n');
  EXPECT_EQ(ls[0], "<!DOCTYPE html>");
  EXPECT_EQ(ls[3], "<meta charset='utf-8'/>");
  EXPECT_EQ(ls[4], "<title>A &lt;b&gt; &amp; &#34;c&#34;</title>");
  // Title and address are both escaped before they go into the page: here "&b=2" turns into
  // "&amp;b=2".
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
    // Index 4 is the title line and 19 the iframe line, the two places where the arguments go in.
    if (i == 4 || i == 19) continue;
    // The message counts lines from one, as an editor does, while i counts from zero.
    EXPECT_EQ(la[i], lb[i]) << "line " << i + 1;
  }
}

using fv::testing::FakeServer;
using fv::testing::Reply;
using fv::testing::SeenRequest;

// What a player page call gave: the page, or the kind and text of its failure.
struct Outcome {
  bool ok;
  PlayerErrorKind kind;
  std::string text;
};

Outcome outcome(const PlayerResult<std::string>& res) {
  // A success has no kind; kUpstream merely fills the field, so tests look at kind only after a
  // failure.
  if (res) return {true, PlayerErrorKind::kUpstream, res.value()};
  return {false, res.error().kind, res.error().message};
}

// One row for the Alloha and Vibix tables: what the fake server answers, then what the page call
// must make of it.
struct CallCase {
  const char* name;
  int status;
  std::string body;
  bool cut;  // the body breaks off
  bool ok;
  PlayerErrorKind kind;
  std::string text;  // the page, or the error message
};

// The Alloha address comes with the configuration; each test gives its stand-in's.
class AllohaTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a test may still replace the address afterwards.
  void SetUp() override { cfg.Outside.AllohaAPIBaseURL = fake.url(); }

  FakeServer fake;
  config::Config cfg;
  // Built from the address of cfg before any test has filled it in. The service reads the settings
  // through that pointer at call time, so later changes to cfg take effect. cfg has to stay
  // declared first: members are built in order and destroyed in reverse.
  PlayersService svc{&cfg};
};

TEST_F(AllohaTest, AnswersAndTheirKinds) {
  cfg.AllohaToken = "tok&en";
  // A reply of the wrong shape, such as a list for data, is kBadAnswer, while a well-formed one
  // without a usable address is kNotFound. The status is compared by case, so "Success" is not a
  // success. In the fragment row, JSON decoding turns \\\" into \", and the reduction then leaves
  // a plain quote.
  const std::vector<CallCase> cases = {
      {"player address",
       200,
       R"({"status":"success","data":{"iframe":"https://a.tv/p"}})",
       false,
       true,
       {},
       playerPage("Alloha Player", allohaFrame("https://a.tv/p?season=1&episode=2&translation=66"))},
      {"html fragment, quotes reduced",
       200,
       R"({"status":"success","data":{"iframe":"<div a=\\\"x\\\" b=\\\"y\\\"></div>"}})",
       false,
       true,
       {},
       playerPage("Alloha Player", R"(<div a="x" b="y"></div>)")},
      {"refusal", 404, "{}", false, false, PlayerErrorKind::kBadAnswer, "Alloha API error: 404"},
      {"server error", 500, "{}", false, false, PlayerErrorKind::kBadAnswer, "Alloha API error: 500"},
      {"not JSON", 200, "<html>", false, false, PlayerErrorKind::kBadAnswer, "Invalid JSON from Alloha"},
      {"data a list", 200, R"({"status":"success","data":[]})", false, false, PlayerErrorKind::kBadAnswer,
       "Invalid JSON from Alloha"},
      {"status in capitals", 200, R"({"status":"Success","data":{"iframe":"https://a.tv/p"}})", false, false,
       PlayerErrorKind::kNotFound, "Video not found"},
      {"empty iframe", 200, R"({"status":"success","data":{"iframe":""}})", false, false, PlayerErrorKind::kNotFound,
       "Video not found"},
      {"no data", 200, R"({"status":"success"})", false, false, PlayerErrorKind::kNotFound, "Video not found"},
      {"body cut off", 200, R"({"status":)", true, false, PlayerErrorKind::kUpstream, "Failed to read Alloha response"},
  };
  for (const auto& c : cases) {
    // Replaces the previous row's answer. The handler refers to c, which is good only for this
    // turn of the loop.
    fake.route("/", [&](const SeenRequest&) { return Reply{c.status, c.body, c.cut}; });
    // Season 1 and episode 2 with no translation, hence the "translation=66" in the first expected
    // page.
    auto got = outcome(async::RunSync(svc.AllohaPage("tt1 2&", "1", "2", "")));
    EXPECT_EQ(got.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.kind, c.kind) << c.name;
    }
    EXPECT_EQ(got.text, c.text) << c.name;
  }
  for (const auto& r : fake.requests()) EXPECT_EQ(r.target, "/?token=tok&en&imdb=tt1+2%26");
}

TEST_F(AllohaTest, MissingTokenAndNoAnswer) {
  // The token is checked before anything is sent, which the empty request log confirms.
  auto missing = outcome(async::RunSync(svc.AllohaPage("tt1", "", "", "")));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.kind, PlayerErrorKind::kNotConfigured);
  EXPECT_EQ(missing.text, "Server misconfiguration: ALLOHA_TOKEN missing");
  EXPECT_TRUE(fake.requests().empty()) << "no call without a token";

  // With a token set the call gets as far as connecting, so the failure changes from
  // kNotConfigured to kUpstream.
  cfg.AllohaToken = "t";
  cfg.Outside.AllohaAPIBaseURL = fv::testing::ClosedURL();
  auto unreachable = outcome(async::RunSync(svc.AllohaPage("tt1", "", "", "")));
  EXPECT_FALSE(unreachable.ok);
  EXPECT_EQ(unreachable.kind, PlayerErrorKind::kUpstream);
  EXPECT_EQ(unreachable.text, "Failed to fetch from Alloha API");
}

class VibixTest : public ::testing::Test {
 protected:
  FakeServer fake;
  config::Config cfg;
  PlayersService svc{&cfg};
};

TEST_F(VibixTest, AnswersAndTheirKinds) {
  cfg.VibixToken = "vtok";
  cfg.VibixHost = fake.url();
  // The id is part of the path here, not a query value, so its space becomes %20 and not "+", and
  // "?" becomes %3F so as not to begin a query.
  const std::string path = "/api/v1/publisher/videos/imdb/tt1%20%3F";
  // What counts is that id is present and not null, not its value: 0 and false pass, null or a
  // missing id means not found. An iframe_url that is a number fails as invalid JSON, whereas a
  // missing one is kNotFound.
  const std::vector<CallCase> cases = {
      {"player address",
       200,
       R"({"id":0,"iframe_url":"https://v.example/e?a=1&b=2"})",
       false,
       true,
       {},
       playerPage("Vibix Player", lumexVibixFrame("https://v.example/e?a=1&b=2"))},
      {"id false counts",
       200,
       R"({"id":false,"iframe_url":"https://v.example/e"})",
       false,
       true,
       {},
       playerPage("Vibix Player", lumexVibixFrame("https://v.example/e"))},
      {"id null", 200, R"({"id":null,"iframe_url":"https://v.example/e"})", false, false, PlayerErrorKind::kNotFound,
       "Video not found"},
      {"no id", 200, R"({"iframe_url":"https://v.example/e"})", false, false, PlayerErrorKind::kNotFound,
       "Video not found"},
      {"no address", 200, R"({"id":5})", false, false, PlayerErrorKind::kNotFound, "Video not found"},
      {"refusal", 401, "{}", false, false, PlayerErrorKind::kBadAnswer, "Vibix API error: 401"},
      {"address not a text", 200, R"({"id":1,"iframe_url":7})", false, false, PlayerErrorKind::kBadAnswer,
       "Invalid JSON from Vibix"},
      {"body cut off", 200, R"({"id":)", true, false, PlayerErrorKind::kUpstream, "Failed to read Vibix response"},
  };
  for (const auto& c : cases) {
    fake.route(path, [&](const SeenRequest&) { return Reply{c.status, c.body, c.cut}; });
    auto got = outcome(async::RunSync(svc.VibixPage("tt1 ?")));
    EXPECT_EQ(got.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.kind, c.kind) << c.name;
    }
    EXPECT_EQ(got.text, c.text) << c.name;
  }
  auto reqs = fake.requests();
  // One request per row, failed ones included, so nothing is retried.
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].target, path);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer vtok");
  EXPECT_EQ(reqs[0].header("X-CSRF-TOKEN"), "");
}

TEST_F(VibixTest, SettingsAndAddresses) {
  struct Case {
    const char* name;
    std::string token, host;
    PlayerErrorKind kind;
    std::string text;
  };
  // Each row fails one step later than the last: at the token check, when the request is built
  // from an address with a space in its host, and when connecting.
  const std::vector<Case> cases = {
      {"no token", "", fake.url(), PlayerErrorKind::kNotConfigured, "Server misconfiguration: VIBIX_TOKEN missing"},
      {"host does not parse", "t", "http://a b", PlayerErrorKind::kUpstream, "Failed to create request"},
      {"no answer", "t", fv::testing::ClosedURL(), PlayerErrorKind::kUpstream, "Failed to fetch from Vibix API"},
  };
  for (const auto& c : cases) {
    // The same service is used throughout; it picks up the new settings on its next call.
    cfg.VibixToken = c.token;
    cfg.VibixHost = c.host;
    auto got = outcome(async::RunSync(svc.VibixPage("tt1")));
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
  // The first row does name the fake server, so an empty log proves that the missing token stopped
  // the call before it was sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(LumexPage, MissingSettingIsNotConfigured) {
  config::Config cfg;
  PlayersService svc(&cfg);
  // LumexPage gives its result directly, with no coroutine to run, so RunSync is not needed.
  auto got = outcome(svc.LumexPage("tt1"));
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.kind, PlayerErrorKind::kNotConfigured);
  EXPECT_EQ(got.text, "Server misconfiguration: LUMEX_URL missing");
}

}  // namespace
}  // namespace fv::services::players
