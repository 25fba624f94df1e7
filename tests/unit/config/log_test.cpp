/*
 * Checks that text given to the logger cannot break a log line or send control bytes to a
 * terminal. Tables of inputs run through EscapeLogText directly, then through Log with standard
 * error captured, to show that the escaping also holds in the written line. Readable UTF-8 must
 * pass unchanged, while control characters and invalid bytes appear as visible escapes.
 */
#include "pkg/config/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace fv::config {
namespace {

using namespace std::string_literals;

// Case is one text given to the logger and what the log shows of it.
struct Case {
  const char* name;
  std::string in, want;
};

TEST(EscapeLogText, ControlsAndBrokenUTF8AreWrittenOut) {
  // Some literals are split, as in "\x9b" "31m", because a hex escape takes in every hex digit
  // that follows. The C1 rows mark the border: U+0085 is written out, U+00A0 is kept.
  const Case cases[] = {
      {"plain ASCII kept", "/api/v1/players/alloha/tt0133093?x=1", "/api/v1/players/alloha/tt0133093?x=1"},
      {"Cyrillic and emoji kept", "/фильм/🔗", "/фильм/🔗"},
      {"backslash and quote kept", R"(a\b"c)", R"(a\b"c)"},
      {"line feed", "tt1\n2025/01/01 00:00:00 forged", R"(tt1\n2025/01/01 00:00:00 forged)"},
      {"carriage return and tab", "a\rb\tc", R"(a\rb\tc)"},
      {"escape sequence", "\x1b[2K\x1b[31mred", R"(\x1b[2K\x1b[31mred)"},
      {"NUL in the middle", "a\0b"s, R"(a\x00b)"},
      {"other C0 and DEL", "\x01\x07\x08\x0b\x0c\x1f\x7f", R"(\x01\x07\x08\x0b\x0c\x1f\x7f)"},
      {"C1 control sequence introducer", "a\xc2\x9b" "31mb", R"(a\xc2\x9b31mb)"},
      {"C1 next line and first non-C1", "\xc2\x85|\xc2\xa0", "\\xc2\\x85|\xc2\xa0"},
      {"lone 8-bit CSI byte", "a\x9b" "31m", R"(a\x9b31m)"},
      {"invalid bytes", "\xff\xfe", R"(\xff\xfe)"},
      {"cut multi-byte character at the end", "ф\xd1", "ф\\xd1"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\xe0\x80\xaf)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::string got = EscapeLogText(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // ch is unsigned so that the bytes of Cyrillic text, all above 0x7F, pass the lower bound.
    for (unsigned char ch : got) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << c.name;
  }
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  EXPECT_EQ(CountCodePoints("фильм"), 5u);
  // The three characters take 3, 4 and 1 bytes, so a byte count would give 8.
  EXPECT_EQ(CountCodePoints("│🔗a"), 3u);
}

TEST(Logger, OneLinePerCallWhateverTheText) {
  // The dot matches no line break and regex_match must cover the whole output, so a raw break
  // inside the text fails the match.
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  const Case cases[] = {
      {"plain", "Processing imdb_id: tt1", "Processing imdb_id: tt1"},
      {"a final line break ends the line", "done\n", "done"},
      {"forged line", "tt1\n2025/01/01 00:00:00 Successfully served", R"(tt1\n2025/01/01 00:00:00 Successfully served)"},
      {"terminal sequence", "x\x1b[2J\ry", R"(x\x1b[2J\ry)"},
      {"NUL", "a\0b"s, R"(a\x00b)"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Log(c.in);
    const std::string out = ::testing::internal::GetCapturedStderr();
    std::smatch m;
    // ASSERT is needed because m[1] holds the logged text only after a match.
    ASSERT_TRUE(std::regex_match(out, m, stamped)) << c.name << ": " << out;
    EXPECT_EQ(m[1].str(), c.want) << c.name;
  }

  ::testing::internal::CaptureStderr();
  LogPrintf("Route vars: %s", "map[imdb_id:tt1\r\n]");
  // Only the end is compared, since the time stamp in front varies.
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with(" Route vars: map[imdb_id:tt1\\r\\n]\n"));
}

TEST(Logger, PrintlnEscapesEveryLineBreakOfItsText) {
  ::testing::internal::CaptureStdout();
  Println("Reaction sent to cub.red: movie_1\n - fire\n");
  // Unlike Log, which takes one final line break as the end of the line, Println escapes that one
  // too and then adds its own.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Reaction sent to cub.red: movie_1\\n - fire\\n\n");
}

}  // namespace
}  // namespace fv::config
