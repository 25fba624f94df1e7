/*
 * Reads JSON texts into records, free-form values and trees, and checks the outcome mostly by
 * writing it back to text and comparing that, or the error message, with one expected string.
 * Tables of inputs drive the loops, and a new record for each row keeps members of one row from
 * merging into the next. Unmarshal takes a whole document and refuses trailing data, DecodeFirst
 * takes the first value and ignores what follows, and Parse builds a tree. FirstValueWatch gets
 * similar texts in pieces and must tell, from state carried between calls, when the first value is
 * decided.
 */
#include "pkg/json/reader.h"

#include <gtest/gtest.h>

#include "pkg/json/writer.h"
#include "tests/unit/json/sample_records.h"

namespace fv::json {
namespace {

using samples::Genre;
using samples::Sample;

// Long runs of two-byte letters are checked several bytes at a time; a broken sequence at any
// offset in such a run must still become U+FFFD, in the writer and in the reader.
TEST(Utf8, BrokenSequenceAnywhereInCyrillicText) {
  // Ten letters of two bytes each, 20 bytes in all, so the even offsets are exactly the boundaries
  // between letters. The loop over offsets below relies on this.
  const std::string word =
      "\xd0\x91\xd0\xbe\xd0\xb9\xd1\x86\xd0\xbe\xd0\xb2\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9";  // Бойцовский
  struct Defect {
    std::string bytes;
    // In these rows the count equals the number of bytes in the defect: a broken sequence is
    // replaced byte by byte, not as one unit. E2 80 with no third byte therefore gives two
    // replacements, and E0 80 80 gives three.
    int replacements;  // how many U+FFFD it becomes
  };
  const Defect defects[] = {
      {"\x80", 1},          // a continuation byte alone
      {"\xd0", 1},          // a lead byte without its continuation
      {"\xc0\x80", 2},      // overlong forms
      {"\xc1\xbf", 2},      // (C0 and C1 never start a sequence)
      {"\xd0\xd0", 2},      // a lead byte where a continuation belongs
      {"\xe0\x80\x80", 3},  // a three-byte lead that is not followed by its own
      {"\xe2\x80", 2},      // a three-byte sequence cut short by the next letter
  };
  for (const auto& d : defects) {
    // The step of two puts the defect between letters, from 0 up to and including 20, the end of
    // the word. An odd offset would split a letter and add broken bytes of its own, and the
    // expected counts would no longer hold.
    for (size_t at = 0; at <= word.size(); at += 2) {
      // The second copy of the word keeps valid text after the defect even when it sits at offset
      // 20. The byte after a defect is thus a lead byte, D0 or D1, so a lone D0 or a cut E2 80
      // cannot be completed by what follows it.
      std::string text = word.substr(0, at) + d.bytes + word.substr(at) + word;
      std::string fixed = word.substr(0, at);
      for (int k = 0; k < d.replacements; ++k) fixed += "\xef\xbf\xbd";
      fixed += word.substr(at) + word;
      // The writer and the reader repair differently, hence two expected texts: the writer puts
      // out the six ASCII characters of the escape, while the reader stores the three bytes EF BF
      // BD.
      std::string escaped = word.substr(0, at);
      for (int k = 0; k < d.replacements; ++k) escaped += "\\ufffd";
      escaped += word.substr(at) + word;

      std::string out;
      WriteString(out, text);
      EXPECT_EQ(out, "\"" + escaped + "\"") << "defect at " << at;
      std::string read;
      ASSERT_TRUE(Unmarshal("\"" + text + "\"", read));
      EXPECT_EQ(read, fixed) << "defect at " << at;
      // Object keys must get the same repair as string values. The map holds one entry, so its
      // first key is the repaired text.
      std::map<std::string, int64_t> keyed;
      ASSERT_TRUE(Unmarshal("{\"" + text + "\":1}", keyed));
      EXPECT_EQ(keyed.begin()->first, fixed) << "defect at " << at;
    }
  }
  // The control case: 40 bytes of intact letters must pass through with nothing escaped or
  // replaced, which shows that the repairs above come from the defects alone.
  std::string out;
  WriteString(out, word + word);
  EXPECT_EQ(out, "\"" + word + word + "\"");
}

// One field of each kind, decoded from a value: "error" fails the whole document.
struct BoolDoc {
  // The name that error texts put before the field path, as in "IntDoc.v" below. It need not match
  // the C++ type: EdgeRecord calls itself "Record", and its expected errors say so.
  static constexpr std::string_view kName = "BoolDoc";
  bool v = false;
  static constexpr auto Fields() { return std::tuple{F("v", &BoolDoc::v)}; }
};
struct FloatDoc {
  static constexpr std::string_view kName = "FloatDoc";
  double v = 0;
  static constexpr auto Fields() { return std::tuple{F("v", &FloatDoc::v)}; }
};
struct IntDoc {
  static constexpr std::string_view kName = "IntDoc";
  int64_t v = 0;
  static constexpr auto Fields() { return std::tuple{F("v", &IntDoc::v)}; }
};
struct ListDoc {
  static constexpr std::string_view kName = "ListDoc";
  // A List keeps null apart from empty: null is written back as null and [] as []. The std::vector
  // in Mixed below makes no such difference and is written as [] when nothing was read into it.
  List<int64_t> v;
  static constexpr auto Fields() { return std::tuple{F("v", &ListDoc::v)}; }
};
struct StrDoc {
  static constexpr std::string_view kName = "StrDoc";
  std::string v;
  static constexpr auto Fields() { return std::tuple{F("v", &StrDoc::v)}; }
};

// Wraps the value as member v of an object, reads it into a new D and writes it back. A failure
// becomes the plain word "error", so the table that uses this checks whether a field takes a
// value, not how the refusal is worded.
template <class D>
std::string roundTrip(const std::string& value) {
  D d;
  auto st = Unmarshal("{\"v\":" + value + "}", d);
  if (!st) return "error";
  return Marshal(d);
}

TEST(Reader, ValuesIntoTypedFields) {
  struct Case {
    std::string value, b, f, i, l, s;
  };
  // Integers are judged by spelling as well as size: 1.0 and 1e3 are whole numbers but fail in an
  // int64_t, and 9223372036854775807 fits while one more does not. As doubles those two round to
  // the same value and are written alike. The sign of -0 survives in a double but not in an
  // integer. A null leaves the field at its default, and inside a list it becomes a zero element,
  // so [1,null,3] gives [1,0,3].
  const Case cases[] = {
      {"1", "error", R"({"v":1})", R"({"v":1})", "error", "error"},
      {"-0", "error", R"({"v":-0})", R"({"v":0})", "error", "error"},
      {"1.0", "error", R"({"v":1})", "error", "error", "error"},
      {"1e3", "error", R"({"v":1000})", "error", "error", "error"},
      {"9223372036854775807", "error", R"({"v":9223372036854776000})", R"({"v":9223372036854775807})", "error",
       "error"},
      {"9223372036854775808", "error", R"({"v":9223372036854776000})", "error", "error", "error"},
      {"\"5\"", "error", "error", "error", "error", R"({"v":"5"})"},
      {"null", R"({"v":false})", R"({"v":0})", R"({"v":0})", R"({"v":null})", R"({"v":""})"},
      {"true", R"({"v":true})", "error", "error", "error", "error"},
      {"[1]", "error", "error", "error", R"({"v":[1]})", "error"},
      {"{}", "error", "error", "error", "error", "error"},
      {"\"\\u00e9\"", "error", "error", "error", "error", "{\"v\":\"\xc3\xa9\"}"},
      {"\"a\\u0000b\"", "error", "error", "error", "error", R"({"v":"a\u0000b"})"},
      {"\"\\ud800\"", "error", "error", "error", "error", "{\"v\":\"\xef\xbf\xbd\"}"},
      {"1E400", "error", "error", "error", "error", "error"},
      {"[]", "error", "error", "error", R"({"v":[]})", "error"},
      {"[1,null,3]", "error", "error", "error", R"({"v":[1,0,3]})", "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundTrip<BoolDoc>(c.value), c.b) << c.value;
    EXPECT_EQ(roundTrip<FloatDoc>(c.value), c.f) << c.value;
    EXPECT_EQ(roundTrip<IntDoc>(c.value), c.i) << c.value;
    EXPECT_EQ(roundTrip<ListDoc>(c.value), c.l) << c.value;
    EXPECT_EQ(roundTrip<StrDoc>(c.value), c.s) << c.value;
  }
}

TEST(Reader, LongNumbersReadToTheNearestDouble) {
  // Mantissas longer than 16 digits, where a fast conversion lands an ulp off and the value
  // written back then differs from the one read.
  struct Case {
    const char* text;
    // The shortest digits that still read back to the same double, which is why
    // 7609.62444912575574563 comes back as 7609.624449125756.
    const char* written;
  };
  // The last two rows differ only in the final written digit, 9 against 7, yet are distinct
  // doubles. A conversion that is off by the smallest step would show up here as a changed digit.
  const Case cases[] = {
      {"9399.971053206289", "9399.971053206289"},
      {"7609.62444912575574563", "7609.624449125756"},
      {"172.00196723235029594", "172.0019672323503"},
      {"1.2345677777777779e+86", "1.2345677777777779e+86"},
      {"123456777777777777777777777777777777777777777767777777777777777777777777777777777777890",
       "1.2345677777777777e+86"},
  };
  for (const auto& c : cases) {
    FloatDoc d;
    ASSERT_TRUE(Unmarshal(std::string("{\"v\":") + c.text + "}", d)) << c.text;
    EXPECT_EQ(Marshal(d), std::string("{\"v\":") + c.written + "}") << c.text;
    // The same text is read once more as a bare top-level value, so the free-form Value must round
    // exactly as a double field does.
    Value v;
    ASSERT_TRUE(Unmarshal(c.text, v));
    EXPECT_EQ(Marshal(v), c.written) << c.text;
  }
}

TEST(Reader, InvalidUtf8InTextsBecomesReplacement) {
  StrDoc d;
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
  // the letter b would be read as part of it. The lone lead byte C3 stands right before the
  // closing quote: it must be replaced without swallowing the quote, or the string would have no
  // end.
  ASSERT_TRUE(Unmarshal(std::string("{\"v\":\"a\xff"
                                    "b\xc3\"}"),
                        d));
  EXPECT_EQ(d.v,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

TEST(Reader, KeysIgnoreCaseLaterWins) {
  struct Case {
    std::string doc, want;
  };
  // Position in the document decides, not how exactly the key matches: an exact "poster_path" is
  // overwritten by a later "Poster_Path", and the other way round. Only case is ignored;
  // "posterpath" without its underscore is an unknown key, and unknown members are skipped
  // together with what they hold.
  const Case cases[] = {
      {R"({"poster_path":"a"})", "a"},
      {R"({"Poster_Path":"b"})", "b"},
      {R"({"POSTER_PATH":"c"})", "c"},
      {R"({"poster_path":"a","Poster_Path":"b"})", "b"},
      {R"({"Poster_Path":"b","poster_path":"a"})", "a"},
      {R"({"posterpath":"x"})", ""},
      {R"({"unknown":{"deep":[1,2]},"poster_path":"k"})", "k"},
  };
  for (const auto& c : cases) {
    Sample s;
    ASSERT_TRUE(Unmarshal(c.doc, s)) << c.doc;
    EXPECT_EQ(s.PosterPath, c.want) << c.doc;
  }
}

TEST(Reader, WrongTypeFailsWithPath) {
  Sample s;
  // The name before the path is that of the innermost record, Genre, while the path starts at the
  // outermost field, giving "Genre.genres.id". The index within the list is not part of the path.
  auto st = Unmarshal(R"({"genres":[{"id":"x"}]})", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field Genre.genres.id of type int64");
  IntDoc d;
  // A number that an integer cannot hold is quoted by its own text, "number 2.5", whereas a value
  // of the wrong kind, like the string above, is named by its kind alone.
  auto bad = Unmarshal(R"({"v":2.5})", d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number 2.5 into Go struct field IntDoc.v of type int64");
}

// Containers inside containers, for the paths of error texts and for what follows a value
// that is read whole.
struct Mixed {
  std::map<std::string, Genre> ByName;
  std::vector<std::vector<Genre>> Rows;
  // Any sits between containers and plain fields so that the members after it show whether reading
  // goes on at the right place once a nested value has been consumed.
  Value Any;
  int64_t ID = 0;
  std::optional<Genre> Main;
  static constexpr std::string_view kName = "Mixed";
  static constexpr auto Fields() {
    // The order of the tuple is the order of the output, whatever the order of the input: the
    // first row gives any, id, byName, rows and gets byName, rows, any, id back. Members marked
    // kOmitEmpty leave no trace when empty, while an empty byName and rows are still written as {}
    // and [].
    return std::tuple{F("byName", &Mixed::ByName), F("rows", &Mixed::Rows), F("any", &Mixed::Any, kOmitEmpty),
                      F("id", &Mixed::ID), F("main", &Mixed::Main, kOmitEmpty)};
  }
};

TEST(Reader, NestedContainersAndTheirErrorPaths) {
  struct Case {
    std::string doc, want;  // want: the text written back, or the error
  };
  // The record named in an error changes with depth. In [[1]] the number stands where a Genre
  // should begin, so the field belongs to Mixed; with {"id":true} the reader is already inside a
  // Genre, and that name is used with the path rows.id. A null map entry creates a default Genre
  // under its key, and "main" followed by "Main" fills one object, keeping id 1 and adding the
  // name.
  const Case cases[] = {
      {R"({"any":{"a":[1,{"b":null}],"c":"d"},"id":5,"byName":{"x":{"id":1},"y":null},"rows":[[{"id":2}],[]]})",
       R"({"byName":{"x":{"id":1,"name":""},"y":{"id":0,"name":""}},"rows":[[{"id":2,"name":""}],[]],)"
       R"("any":{"a":[1,{"b":null}],"c":"d"},"id":5})"},
      {R"({"main":{"id":1},"Main":{"name":"n"}})", R"({"byName":{},"rows":[],"id":0,"main":{"id":1,"name":"n"}})"},
      {R"({"rows":[[1]]})", "json: cannot unmarshal number into Go struct field Mixed.rows of type models.Genre"},
      {R"({"rows":[[{"id":true}]]})", "json: cannot unmarshal bool into Go struct field Genre.rows.id of type int64"},
      {R"({"byName":{"x":{"id":"1"}}})",
       "json: cannot unmarshal string into Go struct field Genre.byName.id of type int64"},
      {R"({"byName":[]})", "json: cannot unmarshal array into Go struct field Mixed.byName of type map"},
      {R"({"main":{"name":{}}})", "json: cannot unmarshal object into Go struct field Genre.main.name of type string"},
      {R"([{"id":1}])", "json: cannot unmarshal array into Go value of type models.Mixed"},
      // a syntax error anywhere is reported before a wrong type met earlier
      {R"({"id":"x","rows":[}])", "invalid character '}' looking for beginning of value"},
      {R"({"id":"x","any":{"a":[1,)", "unexpected end of JSON input"},
      {R"({"id":"x"} y)", "invalid character 'y' after top-level value"},
  };
  for (const auto& c : cases) {
    Mixed m;
    auto st = Unmarshal(c.doc, m);
    // One column holds either outcome. If a row succeeds where an error is expected, or the
    // reverse, the failure output shows what was really produced.
    EXPECT_EQ(st ? Marshal(m) : st.error().message(), c.want) << c.doc;
  }
}

TEST(Reader, SyntaxErrorsAndTrailingData) {
  IntDoc d;
  EXPECT_EQ(Unmarshal("", d).error().message(), "unexpected end of JSON input");
  EXPECT_EQ(Unmarshal("{\"v\":", d).error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(Unmarshal("{\"v\":1} x", d));
  // Blanks after the value are not trailing data, so the line feed passes where the x in the line
  // before fails.
  EXPECT_TRUE(Unmarshal("{\"v\":1} \n", d));
  // a stream read takes the first value and ignores the rest
  ASSERT_TRUE(DecodeFirst("{\"v\":4} trailing garbage", d));
  // The record still held 1 from the earlier reads, so 4 proves that this call stored its value
  // and did not merely return success.
  EXPECT_EQ(d.v, 4);
}

TEST(Reader, AnyValueAndTimes) {
  // A class local to a function may not have static data members, so this one has no kName.
  // Records whose name appears in expected errors, such as IntDoc and Mixed, are declared at
  // namespace scope.
  struct Doc {
    Value Size;
    Time At;
    static constexpr auto Fields() { return std::tuple{F("Size", &Doc::Size), F("at", &Doc::At)}; }
  };
  Doc d;
  // The key "size" reaches the field "Size" through case folding. A free-form value holds a number
  // as a double even when it is written as an integer, hence IsDouble for 1024.
  ASSERT_TRUE(Unmarshal(R"({"size":1024,"at":"2025-01-31T09:05:07.12+01:00"})", d));
  ASSERT_TRUE(d.Size.IsDouble());
  EXPECT_EQ(d.Size.AsDouble(), 1024.0);
  // The offset is taken off and the time is written in UTC: 09:05:07.12 at +01:00 becomes
  // 08:05:07.12Z. The fraction keeps its two digits, with no zeros added.
  EXPECT_EQ(d.At.RFC3339(), "2025-01-31T08:05:07.12Z");
  Doc e;
  ASSERT_TRUE(Unmarshal(R"({"Size":"1.5 GB"})", e));
  EXPECT_EQ(e.Size.AsString(), "1.5 GB");
  Doc n;
  ASSERT_TRUE(Unmarshal(R"({"Size":null})", n));
  EXPECT_TRUE(n.Size.IsNull());
}

// The watch settles exactly when DecodeFirst of what has arrived can no longer change: the
// first value is whole, or the syntax is already broken; never on a prefix that could still
// go on (a number, an open string, blanks).
TEST(FirstValueWatch, SettlesOnceTheFirstValueIsDecided) {
  struct Case {
    std::vector<std::string> pieces;
    int settlesAt;  // index of the piece after which it settles; -1 for never
  };
  // In the third row the brace and the escaped quote lie inside a text, so they neither close the
  // object nor end the string; only the last piece, index 3, does both. A number is open until
  // another byte comes: "123" stays undecided, and "12", "3", " " settles at the blank. In the
  // last row the backslash ends one piece and the quote it escapes is the next, so the watch must
  // remember a pending escape between calls.
  const Case cases[] = {
      {{R"({"v":1})"}, 0},
      {{R"({"v":1} garbage)"}, 0},
      {{"  \n", "{", R"("v":"a}b\"})", R"("})"}, 3},
      {{"[1,[2,", "3]]"}, 1},
      {{R"("text)", R"( more")"}, 1},
      {{"123"}, -1},
      {{"12", "3", " "}, 2},
      {{"tr", "ue"}, 1},  // a literal cannot go on
      {{"", "  "}, -1},
      {{"{", "]"}, 1},
      {{"<html>"}, 0},
      // what the parser refuses but the decoder reads does not settle it before the end
      {{R"({"title":"x\ud800y","overview":")", std::string(300000, 'o'), "\"}"}, 2},
      {{R"({"a":"\udc00","b":"\ud800\u0041",)", R"("o":")" + std::string(100000, 'o'), "\"", "}"}, 3},
      {{R"({"x":1e4000000000,"y":[0.0e99999999999],"o":")", std::string(100000, 'o'), "\"}"}, 2},
      {{R"({"t":"a\)", R"(")", R"(","v":1})"}, 2},  // an escape split between pieces
  };
  for (const auto& c : cases) {
    FirstValueWatch watch;
    std::string seen;
    int settled = -1;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      seen += c.pieces[i];
      // Keeps the index of the first piece that settled the watch. Later pieces are still fed, but
      // they cannot move the index once it is set.
      if (watch.Feed(c.pieces[i]) && settled < 0) settled = static_cast<int>(i);
    }
    EXPECT_EQ(settled, c.settlesAt) << seen;
  }
}

// Texts, digits and blanks are passed over in bulk: cutting a text anywhere, and a byte that
// ends or breaks a run at any offset, must settle the watch exactly as one piece does.
TEST(FirstValueWatch, AnyCutGivesTheAnswerOfOnePiece) {
  // Forty plain letters give a run long enough to be passed over in bulk after the byte under
  // test, wherever that byte falls.
  const std::string longText(40, 'o');
  const std::string cyr = "\xd0\x91\xd0\xbe\xd0\xb9\xd1\x86\xd0\xbe\xd0\xb2";
  std::vector<std::string> docs = {
      R"({"page": 1, "results": [{"id": 550, "title": ")" + cyr + longText + R"(", "vote": 8.4e+01}]})",
      R"(  [12345678901234567890 ,  -0.000123E-10,"a\"b\\c\u00e9",true,  false ,null ]   )",
      R"({"a":")" + longText + R"(")",      // an open object: never settled
      "1234567890123456789",                 // a number ends only at the next byte
      "1234567890123456789 ",
      R"({"a":"\ud800\udc00"})",
      R"({"a" : [ 1 , 2 ] x)",
  };
  // a byte that breaks a text, at every offset of a long one
  for (size_t at = 0; at <= 17; ++at) {
    // Of these six shapes, the first three break or end the text at the chosen offset: a raw
    // control byte, a quote that leaves stray letters behind it, and an unknown escape. The fourth
    // closes properly at that offset. The last two do the same for runs of digits and of blanks.
    // Offsets 0 to 17 reach past 8 and past 16 bytes, where an error in counting a block would
    // show.
    docs.push_back(R"({"t":")" + std::string(at, 'o') + "\x01" + longText + R"("})");
    docs.push_back(R"({"t":")" + std::string(at, 'o') + "\"" + longText + R"("})");
    docs.push_back(R"({"t":")" + std::string(at, 'o') + "\\q" + longText + R"("})");
    docs.push_back(R"({"t":")" + std::string(at, 'o') + "\"}");
    docs.push_back("[" + std::string(at, '7') + "x]");
    docs.push_back("[" + std::string(at, ' ') + "1" + std::string(at, ' ') + "]");
  }
  for (const auto& doc : docs) {
    FirstValueWatch whole;
    // The expected answer comes from the watch itself, fed in one piece, so this loop proves
    // agreement between ways of cutting and not that the answer is right. The right answers are
    // set by the hand-written table above and by the checks after this loop.
    const bool expected = whole.Feed(doc);
    // Both ends are included, so the first or the second piece may be empty; an empty piece must
    // not disturb the state.
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
      FirstValueWatch split;
      const bool first = split.Feed(std::string_view(doc).substr(0, cut));
      const bool second = split.Feed(std::string_view(doc).substr(cut));
      // Either piece may hold the deciding byte. For {"a" : [ 1 , 2 ] x that byte is the x, and a
      // cut right after it settles the first piece and leaves the second empty.
      EXPECT_EQ(first || second, expected) << doc << " cut at " << cut;
    }
    FirstValueWatch bytes;
    bool settled = false;
    // Here the last answer counts, not the first true one. A document with blanks or letters after
    // the deciding byte passes only if Feed goes on returning true once it has settled.
    for (char c : doc) settled = bytes.Feed(std::string_view(&c, 1));
    EXPECT_EQ(settled, expected) << doc << " byte by byte";
  }
  // the control byte is an error wherever it sits; the quote ends the top-level text
  for (size_t at = 0; at <= 17; ++at) {
    // Each watch takes part in one check, because settled state would carry over into the next.
    // The byte 1F is the highest control value below the blank, so it tests the edge of what a
    // text may hold unescaped.
    FirstValueWatch broken, ended, open;
    EXPECT_TRUE(broken.Feed("\"" + std::string(at, 'o') + "\x1f" + longText)) << at;
    EXPECT_TRUE(ended.Feed("\"" + std::string(at, 'o') + "\"")) << at;
    EXPECT_FALSE(open.Feed("\"" + std::string(at, 'o') + cyr + longText)) << at;
  }
}

// The record the edge cases are read into: one field of each kind a record can hold.
struct EdgeRecord {
  int64_t ID = 0;
  std::string Title;
  double Score = 0;
  List<int> Tags;
  // Coll and Rec hold the same type but treat null differently: a null empties the optional, while
  // a plain record ignores it and keeps what was read before, such as id 1. When either is given
  // twice, the members merge.
  std::optional<Genre> Coll;
  Genre Rec;
  std::optional<std::map<std::string, int>> Meta;
  bool OK = false;
  static constexpr std::string_view kName = "Record";
  static constexpr auto Fields() {
    return std::tuple{F("id", &EdgeRecord::ID),     F("title", &EdgeRecord::Title), F("score", &EdgeRecord::Score),
                      F("tags", &EdgeRecord::Tags), F("coll", &EdgeRecord::Coll),   F("rec", &EdgeRecord::Rec),
                      F("meta", &EdgeRecord::Meta), F("ok", &EdgeRecord::OK)};
  }
};

// Nested gives a document whose skipped member zz holds levels containers opened by open.
std::string Nested(const std::string& open, int levels) {
  // Anything other than a single bracket counts as the opening of an object with a key, such as
  // {"a": with its colon. Such an opening needs a value after it, which an array does not.
  const bool objects = open != "[";
  std::string doc = "{\"zz\":";
  // For objects the innermost {} counts as one level, so there is one opening fewer. With levels
  // 2, arrays give [[]] and objects give {"a":{}}.
  for (int i = 0; i < levels - (objects ? 1 : 0); ++i) doc += open;
  if (objects) doc += "{}";
  // For objects levels must be at least 1: zero would make the count negative, and the cast would
  // turn it into a huge length.
  doc.append(static_cast<size_t>(levels - (objects ? 1 : 0)), objects ? '}' : ']');
  // The title after the skipped member shows that the skip ended at the right bracket, since it is
  // read only if the reader is back at the level of the record.
  return doc + ",\"title\":\"a\"}";
}

TEST(Reader, EdgeCasesReadAsTheReferenceDecoderReadsThem) {
  struct Case {
    std::string about, doc, want;  // want: the record written back, or the error text
  };
  // Null clears a list, an optional record and an optional map, but leaves a text, a number, a
  // boolean and a plain record as they were. Given twice, records and maps merge while a list is
  // replaced, so [1,2] then [3] leaves [3]. The replacement character is spelled in octal because
  // such an escape stops after three digits; in hex, the A that follows it in one row would be
  // taken into the escape.
  const Case cases[] = {
      {"lone high surrogate", "{\"title\":\"x\\ud800z\"}", "{\"id\":0,\"title\":\"x\357\277\275z\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"lone low surrogate", "{\"title\":\"x\\udc00z\"}", "{\"id\":0,\"title\":\"x\357\277\275z\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"high surrogate then a letter escape", "{\"title\":\"x\\ud800\\u0041z\"}", "{\"id\":0,\"title\":\"x\357\277\275Az\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"two high surrogates", "{\"title\":\"\\ud800\\ud800\"}", "{\"id\":0,\"title\":\"\357\277\275\357\277\275\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"a valid pair", "{\"title\":\"\\ud83d\\ude00\"}", "{\"id\":0,\"title\":\"\360\237\230\200\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"the last valid pair", "{\"title\":\"\\udbff\\udfff\"}", "{\"id\":0,\"title\":\"\364\217\277\277\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"a lone surrogate in a skipped member", "{\"zz\":\"\\ud800\",\"title\":\"a\"}", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"a lone surrogate in a key", "{\"ti\\ud800tle\":\"a\",\"title\":\"b\"}", "{\"id\":0,\"title\":\"b\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"32 nested arrays under a skipped member", "{\"zz\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],\"title\":\"a\"}", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"33 nested arrays under a skipped member", "{\"zz\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],\"title\":\"a\"}", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"9,998 nested arrays under a skipped member", Nested("[", 9998), "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"9,999 nested arrays under a skipped member (10,000 levels with the record)", Nested("[", 9999), "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"10,000 nested arrays under a skipped member (10,001 levels: past the limit)", Nested("[", 10000), "invalid character '[' exceeded max depth"},
      {"200 nested objects under a skipped member", Nested("{\"a\":", 200), "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"1e400 in a skipped member", "{\"zz\":1e400,\"title\":\"a\"}", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"-1e400 in a skipped member", "{\"zz\":-1e400,\"title\":\"a\"}", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"1e400 into a float", "{\"score\":1e400,\"title\":\"oooooooooooooooooooooooooooooooooooooooo\"}", "json: cannot unmarshal number 1e400 into Go struct field Record.score of type float64"},
      {"1e2 into an integer", "{\"id\":1e2}", "json: cannot unmarshal number 1e2 into Go struct field Record.id of type int64"},
      {"1.5 into an integer", "{\"id\":1.5}", "json: cannot unmarshal number 1.5 into Go struct field Record.id of type int64"},
      {"2^63 into an integer", "{\"id\":9223372036854775808}", "json: cannot unmarshal number 9223372036854775808 into Go struct field Record.id of type int64"},
      {"-0 into an integer", "{\"id\":-0}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"-0 into a float", "{\"score\":-0}", "{\"id\":0,\"title\":\"\",\"score\":-0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"null after a list", "{\"tags\":[1,2],\"tags\":null}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"null after a pointer to a record", "{\"coll\":{\"id\":1},\"coll\":null}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"null after a record", "{\"rec\":{\"id\":1},\"rec\":null}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":1,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"null after a map", "{\"meta\":{\"a\":1},\"meta\":null}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"null after a text", "{\"title\":\"a\",\"title\":null}", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"null after an integer", "{\"id\":5,\"id\":null}", "{\"id\":5,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"null after a boolean", "{\"ok\":true,\"ok\":null}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":true}"},
      {"a record given twice merges", "{\"rec\":{\"id\":1},\"rec\":{\"name\":\"n\"}}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":1,\"name\":\"n\"},\"meta\":null,\"ok\":false}"},
      {"a pointer to a record given twice merges", "{\"coll\":{\"id\":1},\"coll\":{\"name\":\"n\"}}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":{\"id\":1,\"name\":\"n\"},\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"a map given twice merges", "{\"meta\":{\"a\":1},\"meta\":{\"b\":2}}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":{\"a\":1,\"b\":2},\"ok\":false}"},
      {"a list given twice is replaced", "{\"tags\":[1,2],\"tags\":[3]}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":[3],\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"keys ignoring case, the last wins", "{\"TITLE\":\"a\",\"Title\":\"b\"}", "{\"id\":0,\"title\":\"b\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"a key with the long s", "{\"\305\277core\":2}", "{\"id\":0,\"title\":\"\",\"score\":2,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"a key with the Kelvin sign", "{\"o\342\204\252\":true}", "{\"id\":0,\"title\":\"\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":true}"},
      {"text after the first value", "{\"title\":\"a\"} x", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"a second value after the first", "{\"title\":\"a\"}{\"title\":\"b\"}", "{\"id\":0,\"title\":\"a\",\"score\":0,\"tags\":null,\"coll\":null,\"rec\":{\"id\":0,\"name\":\"\"},\"meta\":null,\"ok\":false}"},
      {"cut after a member", "{\"title\":\"a\"", "unexpected EOF"},
      {"cut inside a text", "{\"title\":\"a", "unexpected EOF"},
      {"empty input", "", "EOF"},
      {"a trailing comma", "{\"title\":\"a\",}", "invalid character '}' looking for beginning of object key string"},
      {"a single-quoted text", "{\"title\":'a'}", "invalid character '\\'' looking for beginning of value"},
      {"an array for the record", "[1,2]", "json: cannot unmarshal array into Go value of type models.Record"},
      {"a number for a text", "{\"title\":5}", "json: cannot unmarshal number into Go struct field Record.title of type string"},
      {"a text inside a list of integers", "{\"tags\":[1,\"a\"]}", "json: cannot unmarshal string into Go struct field Record.tags of type int"},
      {"a text for a boolean", "{\"ok\":\"true\"}", "json: cannot unmarshal string into Go struct field Record.ok of type bool"},
      {"an object for a list", "{\"tags\":{}}", "json: cannot unmarshal object into Go struct field Record.tags of type []int"},
      {"a bad escape", "{\"title\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"a control character in a text", "{\"title\":\"a\011b\"}", "invalid character '\\t' in string literal"},
      {"leading zero", "{\"id\":01}", "invalid character '1' after object key:value pair"},
      {"plus sign", "{\"id\":+1}", "invalid character '+' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    EdgeRecord r;
    // Reading by DecodeFirst is what lets the rows with text or a second value after the object
    // succeed. It also sets the wording for cut input: "unexpected EOF" inside a value and "EOF"
    // when there is none.
    auto st = DecodeFirst(c.doc, r);
    EXPECT_EQ(st ? Marshal(r) : st.error().message(), c.want) << c.about;
  }
}

// The same faults read as a whole document, and the other places the reference decoder's
// scanner names: each error names the byte that is wrong and what was expected there.
TEST(Reader, SyntaxErrorsNameTheFaultyByteAndItsPlace) {
  struct Case {
    std::string doc, want;
  };
  // The byte named is the first one that cannot continue the text. In 01 the zero is already a
  // whole number, so the fault is the 1 after a finished pair. In tru} the brace is named together
  // with the letter that was due. In "1 2" the second number is at fault because a comma or a
  // bracket belongs there.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"title\":\"a\"", "unexpected end of JSON input"},
      {"{\"title\":\"a", "unexpected end of JSON input"},
      {"{\"title\"}", "invalid character '}' after object key"},
      {"{\"title\":\"a\" \"ok\":true}", "invalid character '\"' after object key:value pair"},
      {"{\"tags\":[1 2]}", "invalid character '2' after array element"},
      {"{\"title\":\"a\",}", "invalid character '}' looking for beginning of object key string"},
      {"{\"title\":'a'}", "invalid character '\\'' looking for beginning of value"},
      {"{\"title\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"title\":\"\\u12x4\"}", "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"title\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {"{\"id\":01}", "invalid character '1' after object key:value pair"},
      {"{\"id\":+1}", "invalid character '+' looking for beginning of value"},
      {"{\"id\":-}", "invalid character '}' in numeric literal"},
      {"{\"id\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"id\":1e}", "invalid character '}' in exponent of numeric literal"},
      {"{\"ok\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"ok\":fals}", "invalid character '}' in literal false (expecting 'e')"},
      {"{\"coll\":nul}", "invalid character '}' in literal null (expecting 'l')"},
      {"{\"title\":\"a\"} x", "invalid character 'x' after top-level value"},
      {"{\"title\":\"a\"}{}", "invalid character '{' after top-level value"},
      // a byte past ASCII is named as the code point of its value
      {"{\"title\":\xff}", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"{\"title\":\x80}", "invalid character '\\u0080' looking for beginning of value"},
      {"{\"title\":\x01}", "invalid character '\\x01' looking for beginning of value"},
      // a syntax error after a lone surrogate is still found where it is
      {"{\"zz\":\"\\ud800\",\"title\":x}", "invalid character 'x' looking for beginning of value"},
      // the syntax error wins over a wrong type met before it, and over a number out of range
      {"{\"title\":5,\"ok\":x}", "invalid character 'x' looking for beginning of value"},
      {"{\"score\":1e400,\"ok\":x}", "invalid character 'x' looking for beginning of value"},
      {Nested("[", 10000), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    EdgeRecord r;
    auto st = Unmarshal(c.doc, r);
    EXPECT_EQ(st ? Marshal(r) : st.error().message(), c.want) << c.doc;
  }
  // a stream read of a cut value, or of nothing, says so as a stream decoder does
  EdgeRecord r;
  // An open array makes the end unexpected, while blanks alone count as no value at all and give
  // the plain "EOF".
  EXPECT_EQ(DecodeFirst("{\"tags\":[1,", r).error().message(), "unexpected EOF");
  EXPECT_EQ(DecodeFirst(" \n", r).error().message(), "EOF");
}

// A number that no field of its type can take is named by its own text; an any value takes
// numbers as floats, so it fails on one beyond their range, and a skipped member never does.
struct RangeDoc {
  Value Any;
  List<double> Scores;
  // The errors expected below say "Doc.any" and "Doc.scores" because of this name, not because of
  // the alias in the test.
  static constexpr std::string_view kName = "Doc";
  static constexpr auto Fields() { return std::tuple{F("any", &RangeDoc::Any), F("scores", &RangeDoc::Scores)}; }
};

TEST(Reader, NumbersOutOfRangeFailOnlyWhereAFieldTakesThem) {
  using Doc = RangeDoc;
  struct Case {
    std::string doc, want;
  };
  // In the first row x and y match no field, so their huge numbers are checked for syntax and
  // passed over, even inside nested containers. The same number fails once a field takes it. The
  // error then gives the type of the element, float64, and the path stops at the field however
  // deep in the value the number lies.
  const Case cases[] = {
      {R"({"x":1e400,"y":[-1e400,{"z":1E999}],"any":2})", R"({"any":2,"scores":null})"},
      {R"({"any":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Doc.any of type float64"},
      {R"({"any":{"a":[1,-1e400]}})", "json: cannot unmarshal number -1e400 into Go struct field Doc.any of type float64"},
      {R"({"scores":[1,1e400]})", "json: cannot unmarshal number 1e400 into Go struct field Doc.scores of type float64"},
      {R"({"scores":[1.5,2]})", R"({"any":null,"scores":[1.5,2]})"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto st = Unmarshal(c.doc, d);
    EXPECT_EQ(st ? Marshal(d) : st.error().message(), c.want) << c.doc;
  }
  // a long number split across the input keeps all its text in the error
  IntDoc i;
  // A one and 300 zeros, 301 digits: within the range of a double but far beyond int64_t. The
  // error must quote the digits in full.
  const std::string big = "1" + std::string(300, '0');
  EXPECT_EQ(Unmarshal("{\"v\":" + big + "}", i).error().message(),
            "json: cannot unmarshal number " + big + " into Go struct field IntDoc.v of type int64");
  Value v;
  // With no record around the value there is no field to name, so the text says "Go value" in
  // place of "Go struct field".
  EXPECT_EQ(Unmarshal("1e400", v).error().message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
}

// An exponent that does not fit 32 bits is read as the decoder reads it: the number is out
// of range (or zero), named by its own text where a field fails to take it.
TEST(Reader, ExponentsBeyond32Bits) {
  // The output when nothing but the title has been set. It serves both the rows whose number is
  // skipped and those whose number is read into score as zero.
  const std::string empty = R"({"id":0,"title":"a","score":0,"tags":null,"coll":null,"rec":{"id":0,"name":""},"meta":null,"ok":false})";
  struct Case {
    std::string doc, want;
  };
  // The sign and the mantissa decide what a huge exponent means: 1e-4000000000 is zero,
  // 1e4000000000 is out of range, and 0.0e99999999999 is zero because the mantissa is. An integer
  // field refuses even the one that comes to zero, since it takes no exponent. Where a document
  // holds several such numbers, the error must quote the one its field refused: 7e5000000000 for
  // score, not the skipped 1e4000000000 before it. Digits inside a string stay plain text.
  const Case cases[] = {
      {R"({"zz":1e4000000000,"title":"a"})", empty},
      {R"({"zz":1e-4000000000,"title":"a"})", empty},
      {R"({"zz":0.0e99999999999,"title":"a"})", empty},
      {R"({"zz":[-1E+000000000000000004000000000,{"y":2e9999999999}],"title":"a"})", empty},
      {R"({"score":1e-4000000000,"title":"a"})", empty},
      {R"({"score":0.0e99999999999,"title":"a"})", empty},
      {R"({"score":1e4000000000,"title":"a"})",
       "json: cannot unmarshal number 1e4000000000 into Go struct field Record.score of type float64"},
      {R"({"score":-2.5E+4000000000})",
       "json: cannot unmarshal number -2.5E+4000000000 into Go struct field Record.score of type float64"},
      {R"({"id":1e-4000000000})", "json: cannot unmarshal number 1e-4000000000 into Go struct field Record.id of type int64"},
      // numbers before and between the clamped ones keep their place
      {R"({"tags":[1,2],"zz":1e4000000000,"id":3,"score":7e5000000000})",
       "json: cannot unmarshal number 7e5000000000 into Go struct field Record.score of type float64"},
      {R"({"title":"1e4000000000","zz":1e-4000000000,"score":1.5})",
       R"({"id":0,"title":"1e4000000000","score":1.5,"tags":null,"coll":null,"rec":{"id":0,"name":""},"meta":null,"ok":false})"},
      {R"({"title":"x\ud800","score":1e4000000000})",
       "json: cannot unmarshal number 1e4000000000 into Go struct field Record.score of type float64"},
      // a syntax error still wins, found where it is
      {R"({"score":1e4000000000,"ok":x})", "invalid character 'x' looking for beginning of value"},
      {R"({"zz":1e40000000000.5})", "invalid character '.' after object key:value pair"},
      {R"({"zz":1e4000000000e1})", "invalid character 'e' after object key:value pair"},
  };
  for (const auto& c : cases) {
    EdgeRecord r;
    auto st = Unmarshal(c.doc, r);
    EXPECT_EQ(st ? Marshal(r) : st.error().message(), c.want) << c.doc;
    // A second, empty record is needed because reading again into the first would merge with what
    // it holds. Both calls share one expectation because no row here is cut short or has data
    // after a complete document, the two cases where their results differ.
    EdgeRecord first;
    st = DecodeFirst(c.doc, first);
    EXPECT_EQ(st ? Marshal(first) : st.error().message(), c.want) << c.doc;
  }
  Value v;
  EXPECT_EQ(Unmarshal("1e4000000000", v).error().message(),
            "json: cannot unmarshal number 1e4000000000 into Go value of type float64");
  RangeDoc d;
  EXPECT_EQ(Unmarshal(R"({"any":[1,-1e4000000000]})", d).error().message(),
            "json: cannot unmarshal number -1e4000000000 into Go struct field Doc.any of type float64");
  // the tree keeps each number's own text
  auto tree = Parse(R"({"a":1e-4000000000,"b":[3,1E0000000000000000002]})");
  ASSERT_TRUE(tree) << tree.error().message();
  // Stops the test on a wrong count, because the lines below index both members directly.
  ASSERT_EQ(tree->members.size(), 2u);
  EXPECT_EQ(tree->members[0].second.s, "1e-4000000000");
  EXPECT_EQ(tree->members[0].second.d, 0.0);
  EXPECT_EQ(tree->members[1].second.items[1].s, "1E0000000000000000002");
  // Behind its leading zeros the exponent is 2, so the value is 100. A reader that judged the size
  // of an exponent by its number of digits would call this out of range.
  EXPECT_EQ(tree->members[1].second.items[1].d, 100.0);
  EXPECT_EQ(Parse(R"({"a":[0,1e4000000000]})").error().message(),
            "json: cannot unmarshal number 1e4000000000 into Go value of type float64");
}

// Any-value fields and parsed trees nested as deep as the reader allows are built and taken
// apart without recursion, on a small stack as well.
TEST(Reader, DeepAnyValuesAndTrees) {
  struct Doc {
    Value Any;
    static constexpr auto Fields() { return std::tuple{F("any", &Doc::Any)}; }
  };
  // 9,999 nested arrays. As the member of a record they reach 10,000 levels, the deepest the
  // reader accepts.
  std::string deep = std::string(9999, '[') + std::string(9999, ']');
  {
    // The block ends the life of this record before the tree is built, so the deep value is
    // destroyed here and its teardown is part of the test.
    Doc d;
    ASSERT_TRUE(Unmarshal("{\"any\":" + deep + "}", d));
    const Value* at = &d.Any;
    int levels = 0;
    // Walks down with a pointer, so the check itself needs no recursion either. It stops at the
    // innermost array, which is empty.
    while (at->IsArray() && !at->AsArray().empty()) {
      at = &at->AsArray().front();
      ++levels;
    }
    // The count is of steps from one array to the next, one less than the number of arrays: [[]]
    // would give 1, and 9,999 arrays give 9,998.
    EXPECT_EQ(levels, 9998);
  }
  auto tree = Parse(deep);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->kind, Node::Kind::Array);
  EXPECT_TRUE(Parse("[" + deep + "]"));  // 10,000 levels
  // Two more brackets make 10,001 levels, one past the limit, so the opening bracket is reported
  // as the fault.
  EXPECT_EQ(Parse("[[" + deep + "]]").error().message(), "invalid character '[' exceeded max depth");
  // the value of an object given twice: the later member wins
  Doc twice;
  // Unlike the fields of a record, keys of a free-form object keep their case, so "A" and "a" are
  // separate members. The later "a" replaces the 1 with [3] and does not merge. The output puts
  // "A" first, in byte order, though "a" came first in the input.
  ASSERT_TRUE(Unmarshal(R"({"any":{"a":1,"A":2,"a":[3]}})", twice));
  EXPECT_EQ(Marshal(twice.Any), R"({"A":2,"a":[3]})");
}

}  // namespace
}  // namespace fv::json
