#include "pkg/services/players/players.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/services/players/internal.h"

namespace fv::services::players {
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

}  // namespace
}  // namespace fv::services::players
