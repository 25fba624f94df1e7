#include "pkg/textproto/textproto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fv::textproto {
namespace {

TEST(IsTokenByte, EveryByte) {
  const std::string_view token = "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~";
  for (int b = 0; b < 256; ++b) {
    const bool want = b != 0 && token.find(static_cast<char>(b)) != std::string_view::npos;
    EXPECT_EQ(IsTokenByte(static_cast<unsigned char>(b)), want) << "byte " << b;
  }
}

// Header names compare without case, but only ASCII letters fold: a byte past 0x7F or a
// near-letter never matches another.
TEST(EqualFold, AsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CONNECTION", "connection", true},
      {"", "", true},
      {"Date", "Dates", false},
      {"Date", "Datf", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é stay apart
      {"Ä", "Ä", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(HTTPDate, GMTFormOfHeadersAndCookies) {
  EXPECT_EQ(HTTPDate(1'136'214'245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(HTTPDate(951'782'400), "Tue, 29 Feb 2000 00:00:00 GMT");  // leap day
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(301), "Moved Permanently");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace fv::textproto
