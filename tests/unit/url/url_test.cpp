/*
 * Checks the percent-escaping, HTML-escaping and query-string functions against expected outputs
 * written out by hand. The per-byte tests run all 256 byte values through the escapers and the
 * table behind them, building each expected result from a list of bytes that stay as they are. The
 * other tests walk small tables of texts, and one of them also decodes each escaped form to show
 * that the round trip loses nothing. The tests share only constants and a small formatting helper,
 * so they can run in any order.
 */
#include "pkg/url/url.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace fv::url {
namespace {

// The buffer holds exactly "%", two digits and the terminator, so 0x0A gives "%0A". Taking an
// unsigned char matters: a negative char would be widened to int and print more than two digits.
std::string pct(unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  return buf;
}

// Reference outputs for every byte: these stay as they are, a blank is special, all other
// bytes become "%" and two upper-case hex digits.
constexpr std::string_view kFormPlain = "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
constexpr std::string_view kSegmentPlain = "$&+-.0123456789:=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";

TEST(Escape, EveryByteMatchesReference) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) {
    unsigned char c = static_cast<unsigned char>(b);
    // Built with an explicit length, so byte 0 is a one-byte text that must become "%00", not an
    // empty one.
    std::string in(1, static_cast<char>(c));
    std::string form = c == ' ' ? "+" : kFormPlain.find(static_cast<char>(c)) != std::string_view::npos ? in : pct(c);
    // A blank has no case of its own here: it is not in the list, so a segment gets "%20" where a
    // form gets "+".
    std::string seg = kSegmentPlain.find(static_cast<char>(c)) != std::string_view::npos ? in : pct(c);
    EXPECT_EQ(QueryEscape(in), form) << "byte " << b;
    EXPECT_EQ(PathEscape(in), seg) << "byte " << b;
  }
}

TEST(Escape, TextsMatchReference) {
  struct Case {
    std::string text, form, segment, html;
  };
  const Case cases[] = {
      {"star wars", "star+wars", "star%20wars", "star wars"},
      {"a+b", "a%2Bb", "a+b", "a+b"},
      {"a&b=c", "a%26b%3Dc", "a&b=c", "a&amp;b=c"},
      {"мир", "%D0%BC%D0%B8%D1%80", "%D0%BC%D0%B8%D1%80", "мир"},
      {"tt0133093", "tt0133093", "tt0133093", "tt0133093"},
      {"1/2", "1%2F2", "1%2F2", "1/2"},
      {"?#", "%3F%23", "%3F%23", "?#"},
      {"~._-", "~._-", "~._-", "~._-"},
      {"a b+c", "a+b%2Bc", "a%20b+c", "a b+c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.text), c.form) << c.text;
    EXPECT_EQ(PathEscape(c.text), c.segment) << c.text;
    // The suffix puts all five special characters through every row, so the html column lists only
    // what the text itself needs.
    EXPECT_EQ(HTMLEscape(c.text + "<>\"'&"), c.html + "&lt;&gt;&#34;&#39;&amp;") << c.text;
    // Decoding gives the text back.
    EXPECT_EQ(QueryUnescape(c.form).value_or("<bad>"), c.text);
    EXPECT_EQ(PathUnescape(c.segment).value_or("<bad>"), c.text);
  }
}

TEST(Escape, HTMLQuoteForms) {
  struct Case {
    std::string text;
    HTMLQuotes quotes;
    std::string want;
  };
  // The double-named form leaves single quotes alone. Text that is already escaped is escaped
  // again, so "&amp;" becomes "&amp;amp;".
  const Case cases[] = {
      {R"(<a href="x?a=1&b='2'">)", HTMLQuotes::kNumeric, "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;"},
      {R"(<a href="x?a=1&b='2'">)", HTMLQuotes::kDoubleNamed, "&lt;a href=&quot;x?a=1&amp;b='2'&quot;&gt;"},
      {"&amp;", HTMLQuotes::kDoubleNamed, "&amp;amp;"},
      {"мир", HTMLQuotes::kNumeric, "мир"},
      {"", HTMLQuotes::kDoubleNamed, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLEscape(c.text, c.quotes), c.want) << c.text;
}

// The one table behind the escapes also decides which bytes the client lets through in each
// part of an address it parses.
TEST(ShouldEscape, PartsOfAnAddress) {
  struct Case {
    Encoding mode;
    std::string_view kept;
  };
  const std::string_view alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Letters and digits are kept in every mode, so the rows list only the punctuation. A whole path
  // keeps ",", "/" and ";", which a single segment must escape.
  const Case cases[] = {
      {Encoding::kPath, "-_.~$&+,/:;=@"},          {Encoding::kPathSegment, "-_.~$&+:=@"},
      {Encoding::kQueryComponent, "-_.~"},         {Encoding::kUserPassword, "-_.~$&+,;="},
      {Encoding::kFragment, "-_.~$&+,/:;=?@!()*"}, {Encoding::kHost, "-_.~!$&'()*+,;=:[]<>\""},
      {Encoding::kZone, "-_.~!$&'()*+,;=:[]<>\""},
  };
  for (const auto& c : cases) {
    for (int b = 0; b < 256; ++b) {
      const char ch = static_cast<char>(b);
      const bool kept =
          b != 0 && (alnum.find(ch) != std::string_view::npos || c.kept.find(ch) != std::string_view::npos);
      EXPECT_EQ(ShouldEscape(static_cast<unsigned char>(b), c.mode), !kept)
          << "mode " << static_cast<int>(c.mode) << " byte " << b;
    }
  }
}

TEST(Escape, URLPathKeepsSlashesEscapesQuestionMark) {
  EXPECT_EQ(EscapeURLPath("/api/v1/a b"), "/api/v1/a%20b");
  EXPECT_EQ(EscapeURLPath("/a?b#c"), "/a%3Fb%23c");
  EXPECT_EQ(EscapeURLPath("/x;y,z:@&=+$"), "/x;y,z:@&=+$");
  EXPECT_EQ(EscapeURLPath("/100%"), "/100%25");
}

TEST(EncodeQuery, SortsKeysByByteAndEscapes) {
  std::map<std::string, std::string> q = {
      {"query", "star wars"}, {"page", "1"}, {"language", "ru-RU"}, {"include_adult", "false"}, {"category[]", "5000"}};
  EXPECT_EQ(EncodeQuery(q), "category%5B%5D=5000&include_adult=false&language=ru-RU&page=1&query=star+wars");

  // "B" (0x42) sorts before "b" (0x62), the values of one key keep their given order, and a key
  // without values leaves no trace, not even a stray "&".
  std::map<std::string, std::vector<std::string>> multi = {{"b", {"2", "1"}}, {"B", {"x y"}}, {"a", {}}};
  EXPECT_EQ(EncodeQuery(multi), "B=x+y&b=2&b=1");
  EXPECT_EQ(EncodeQuery(std::map<std::string, std::string>{}), "");
}

TEST(Unescape, RejectsBadEscapes) {
  // In "%%41" the first "%" is followed by "%4", which is not hex, so the whole text is refused
  // although "%41" alone would decode.
  for (std::string_view bad : {"%", "%4", "%zz", "a%g0", "%%41"}) {
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
  }
  EXPECT_EQ(QueryUnescape("a+b%2b").value(), "a b+");
  EXPECT_EQ(PathUnescape("a+b%2b").value(), "a+b+");
  EXPECT_EQ(PathUnescape("%e2%82%ac").value(), "€");
}

TEST(ParseQuery, SplitsOnAmpersandAndSkipsBadPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string raw;
    Pairs want;
  };
  // Results keep the input order and repeated keys. Splitting comes before decoding, so "%26" ends
  // up as "&" inside a value, and only the first "=" divides a pair. Empty pieces vanish, but "=v"
  // stays with an empty key.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=star+wars&x=%26", {{"q", "star wars"}, {"x", "&"}}},
      {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},  // a pair holding ";" is dropped whole
      {"bad=%zz&k%=v&ok=1", {{"ok", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace fv::url
