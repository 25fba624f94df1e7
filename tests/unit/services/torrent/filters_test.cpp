/*
 * Exercises the torrent service's title reading, filters, sorting and grouping as in-memory
 * functions, with no server involved. Small builders make a TorrentResult with only the fields a
 * test needs, the code under test transforms a list of them, and projections such as titles,
 * qualities and seeders reduce the result to one field that is compared in order. Many tests are
 * tables of cases run in a loop, with the input or case name printed on failure. Each test builds
 * its own lists, so none depends on another having run.
 */
#include "pkg/services/torrent/torrent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/services/torrent/internal.h"

namespace fv::services {
namespace {

using models::TorrentResult;
using models::TorrentSearchOptions;
namespace In = torrent_internal;
using List = std::vector<TorrentResult>;

// Base of the other builders: every field but the title keeps its default. Tests rely on this, for
// example to get a torrent with no Types or no Seasons, where the code must fall back on the
// title.
TorrentResult titled(std::string title) {
  TorrentResult t;
  t.Title = std::move(title);
  return t;
}

TorrentResult typed(std::string title, std::vector<std::string> types) {
  TorrentResult t = titled(std::move(title));
  t.Types = std::move(types);
  return t;
}

// The title is built from q before q is moved into Quality; the other way round it could lose the
// label.
TorrentResult quality(std::string q) {
  TorrentResult t = titled("t " + q);
  t.Quality = std::move(q);
  return t;
}

// Keeps the order of the list, so comparing the result checks order and duplicates as well as
// which torrents were kept.
std::vector<std::string> titles(const List& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.Title);
  return out;
}

std::vector<std::string> qualities(const List& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.Quality);
  return out;
}

// A case of the option filters: the options, and what they keep of the list (in order).
struct FilterCase {
  // Printed when the case fails, to tell the rows of a table apart.
  const char* name;
  TorrentSearchOptions options;
  // Holds qualities or titles, depending on which projection the test applies to the filtered
  // list.
  std::vector<std::string> kept;
};

// opts gives the options that fill sets.
template <class Fill>
TorrentSearchOptions opts(Fill fill) {
  // Starts from default options, so whatever fill does not touch stays unset and filters nothing.
  // A case therefore tests just the options it names.
  TorrentSearchOptions o;
  fill(o);
  return o;
}

// The label comes from a fixed order of labels searched for anywhere in the title, ignoring case.
// With "Dune 720p then 1080p" the search for 1080p succeeds before 720p is tried, so the position
// in the title does not matter.
TEST(ExtractQuality, LabelsInPriorityOrder) {
  struct Case {
    const char* title;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"Dune 2160p WEB-DL", "4K"},
      {"Dune 4K HDR", "4K"},
      {"Dune 4k", "4K"},
      {"Dune 1080p and 720p", "1080p"},
      {"Dune 720p then 1080p", "1080p"},  // the order of the labels, not of the title
      {"Dune 1440P", "1440p"},
      {"dune.480p.x264", "480p"},
      {"dune 360p", "360p"},
      {"Dune.x1080pHD", "1080p"},  // found inside longer words too
      {"Dune WEB-DL", "Unknown"},
      {"", "Unknown"},
      {"Дюна 1080р", "Unknown"},    // a Cyrillic р is not a P
      {"Dune 4\u212a", "Unknown"},  // the Kelvin sign stays itself when upper-cased
      {"Сезон 1 720p", "720p"},
      {"ǆ 480p", "480p"},
  };
  for (const auto& c : cases) EXPECT_EQ(TorrentService::ExtractQuality(c.title), c.label) << c.title;
}

// Reference digits of the season pattern, read as numbers.
TEST(TitleNumbers, SeasonPatternMatches) {
  // A number too large for int64_t is held at this maximum, not dropped or wrapped: the 20-digit
  // season below exceeds the 19-digit limit and reads as kMax.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* title;
    std::vector<int64_t> numbers;
  };
  // A number counts when it follows an s or the Russian word for season, or comes before that
  // word. The s need not start a word, so "DTS 5.1" gives 5, while "Season 3" gives nothing
  // because its digit follows an n. Only the season part of "S01E05" is read. Repeats and zeros
  // are kept, in title order.
  const std::vector<Case> cases = {
      {"Show S01E05", {1}},
      {"Сезон 2", {2}},
      {"2 сезон", {2}},
      {"s:3", {3}},
      {"DTS 5.1", {5}},
      {"Season 3", {}},
      {"СЕЗОН 4", {4}},
      {"S01-S03", {1, 3}},
      {"s 07 and 8 сезон", {7, 8}},
      {"Dts", {}},
      {"Sons of Anarchy S1", {1}},
      {"ſ9", {9}},
      {"S99999999999999999999", {kMax}},
      {"S00 s0", {0, 0}},
      {"S02 S02", {2, 2}},
      {"сезон:\t12", {12}},
  };
  for (const auto& c : cases) EXPECT_EQ(In::titleNumbers(c.title), c.numbers) << c.title;
}

TEST(FilterByContentType, TypedAndUntypedTorrents) {
  TorrentResult animeCategory = titled("Naruto");
  // The two categories differ only in letter case. The anime filter keeps "TV/Anime" and drops
  // "tv/anime", so the category is matched exactly, although types and titles are matched ignoring
  // case.
  animeCategory.Category = "TV/Anime";
  TorrentResult animeCategoryOther = titled("Naruto 2");
  animeCategoryOther.Category = "tv/anime";
  const List all = {
      typed("cartoon", {"Multfilm"}),
      typed("show", {"serial"}),
      typed("doc", {"documovie"}),
      typed("docs show", {"DocuSerial"}),
      typed("anime typed", {"ANIME"}),
      typed("tv show", {"tvshow"}),
      titled("Film 1080p"),
      titled("Show Сезон 1"),
      titled("Show Season 2"),
      titled("Show серии 1-4"),
      titled("SERİES"),
      titled("Some ANIME"),
      animeCategory,
      animeCategoryOther,
  };
  struct Case {
    const char* contentType;
    std::vector<std::string> kept;
  };
  // Types decide when a torrent has them; otherwise the title does. An untyped title with a season
  // or series word goes to the series types, and one without goes to movie, so "Some ANIME" and
  // "Naruto" are kept by both movie and anime. "anime typed" has a type that movie does not accept
  // and is dropped there.
  const std::vector<Case> cases = {
      {"movie", {"cartoon", "doc", "Film 1080p", "Some ANIME", "Naruto", "Naruto 2"}},
      {"serial", {"show", "docs show", "tv show", "Show Сезон 1", "Show Season 2", "Show серии 1-4", "SERİES"}},
      {"series", {"show", "docs show", "tv show", "Show Сезон 1", "Show Season 2", "Show серии 1-4", "SERİES"}},
      {"tv", {"show", "docs show", "tv show", "Show Сезон 1", "Show Season 2", "Show серии 1-4", "SERİES"}},
      {"anime", {"anime typed", "Some ANIME", "Naruto"}},
      // Not a known content type (the comparison is exact): typed dropped, untyped kept.
      {"TV",
       {"Film 1080p", "Show Сезон 1", "Show Season 2", "Show серии 1-4", "SERİES", "Some ANIME", "Naruto", "Naruto 2"}},
      {"Movie",
       {"Film 1080p", "Show Сезон 1", "Show Season 2", "Show серии 1-4", "SERİES", "Some ANIME", "Naruto", "Naruto 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(TorrentService::FilterByContentType(all, c.contentType)), c.kept) << c.contentType;
  }
  // An empty content type switches the filter off and keeps typed torrents too, unlike an unknown
  // type such as "TV", which drops them.
  EXPECT_EQ(titles(TorrentService::FilterByContentType(all, "")), titles(all));
}

// Both bounds are inclusive and compare ranks, not text. If either side is empty or has no rank,
// both checks pass, so an unrecognised label never removes a torrent through a bound.
TEST(QualityBounds, RankedAndUnrankedLabels) {
  struct Case {
    const char* quality;
    const char* bound;
    bool meetsMin;
    bool meetsMax;
  };
  const std::vector<Case> cases = {
      {"1080p", "720p", true, false}, {"720p", "720p", true, true}, {"480p", "720p", false, true},
      {"4K", "2160p", true, true},  // same rank
      {"2160P", "4k", true, true},    {"1440p", "4K", false, true}, {"Unknown", "720p", true, true},
      {"1080p", "", true, true},      {"", "1080p", true, true},    {"WEB-DL", "BDRip", true, true},
      {"360p", "480P", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(In::qualityMeetsMinimum(c.quality, c.bound), c.meetsMin) << c.quality << " >= " << c.bound;
    EXPECT_EQ(In::qualityMeetsMaximum(c.quality, c.bound), c.meetsMax) << c.quality << " <= " << c.bound;
  }
}

TEST(FilterTorrents, QualityOptions) {
  // The qualities are deliberately out of rank order, so the expected lists also show that
  // filtering keeps the input order. "4K" and "2160p" share a rank for the bounds but are distinct
  // labels for Quality and ExcludeQualities: a minimum of 4k keeps both, while excluding 4k leaves
  // "2160p".
  const List all = {quality("1080p"), quality("720p"),    quality("4K"), quality("2160p"),
                    quality("480p"),  quality("Unknown"), quality("")};
  using Case = FilterCase;
  const std::vector<Case> cases = {
      {"no option", {}, {"1080p", "720p", "4K", "2160p", "480p", "Unknown", ""}},
      {"quality ignores case", opts([](auto& o) { o.Quality = {"1080P"}; }), {"1080p"}},
      {"quality pieces are not trimmed",
       opts([](auto& o) {
         // The leading space makes the second piece equal to no label, so "720p" is not kept.
         o.Quality = {"1080p", " 720p"};
       }),
       {"1080p"}},
      {"empty quality piece matches empty quality",
       opts([](auto& o) {
         // An empty piece is a real value to match, whereas a list with no pieces, as in the first
         // case, means no quality filter.
         o.Quality = {"4k", ""};
       }),
       {"4K", ""}},
      {"min 720p", opts([](auto& o) { o.MinQuality = "720p"; }), {"1080p", "720p", "4K", "2160p", "Unknown", ""}},
      {"max 1080p", opts([](auto& o) { o.MaxQuality = "1080p"; }), {"1080p", "720p", "480p", "Unknown", ""}},
      {"min 4k", opts([](auto& o) { o.MinQuality = "4k"; }), {"4K", "2160p", "Unknown", ""}},
      {"unranked bound keeps all",
       opts([](auto& o) { o.MinQuality = "best"; }),
       {"1080p", "720p", "4K", "2160p", "480p", "Unknown", ""}},
      {"exclude",
       opts([](auto& o) {
         // "UNKNOWN" removes the "Unknown" label but not the empty quality, which is a separate
         // value here.
         o.ExcludeQualities = {"4k", "UNKNOWN"};
       }),
       {"1080p", "720p", "2160p", "480p", ""}},
      {"min and max",
       opts([](auto& o) {
         // 480p fails the minimum, 4K and 2160p fail the maximum, and the two unranked qualities
         // pass both.
         o.MinQuality = "720p";
         o.MaxQuality = "1080p";
       }),
       {"1080p", "720p", "Unknown", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(qualities(TorrentService::FilterTorrents(all, &c.options)), c.kept) << c.name;
  // Null options are accepted and behave like default ones: nothing is filtered.
  EXPECT_EQ(qualities(TorrentService::FilterTorrents(all, nullptr)), qualities(all));
}

TEST(FilterTorrents, HDRHEVCAndSeason) {
  TorrentResult listed = titled("Show pack");
  // The title carries no number, so a match on season 5 can only come from this list.
  listed.Seasons = {4, 5};
  TorrentResult zero = titled("Show specials");
  zero.Seasons = {0};
  const List all = {titled("Film HDR10"),
                    titled("Film DVDRip"),
                    titled("Film Dolby Vision"),
                    titled("Film x265"),
                    titled("Film H.265 hdr"),
                    titled("Film H265"),
                    titled("Show DTS 5.1"),
                    titled("Show S05E01"),
                    listed,
                    zero,
                    titled("Show S00E01")};
  using Case = FilterCase;
  // HDR, HEVC and Season have three situations: unset keeps everything, while true, false or a
  // number filters. False keeps exactly the torrents that true would drop. "x265" and "H.265"
  // count as HEVC but "H265" does not. A season matches through either Seasons or the title's
  // numbers, which is how season 0 finds both "Show specials" and "Show S00E01".
  const std::vector<Case> cases = {
      {"hdr true (dv matches inside DVDRip)",
       opts([](auto& o) { o.HDR = true; }),
       {"Film HDR10", "Film DVDRip", "Film Dolby Vision", "Film H.265 hdr"}},
      {"hdr false",
       opts([](auto& o) { o.HDR = false; }),
       {"Film x265", "Film H265", "Show DTS 5.1", "Show S05E01", "Show pack", "Show specials", "Show S00E01"}},
      {"hevc true", opts([](auto& o) { o.HEVC = true; }), {"Film x265", "Film H.265 hdr"}},
      {"hevc false and hdr true",
       opts([](auto& o) {
         // Options combine, so a torrent must pass both: "Film H.265 hdr" passes HDR but is
         // dropped as HEVC.
         o.HEVC = false;
         o.HDR = true;
       }),
       {"Film HDR10", "Film DVDRip", "Film Dolby Vision"}},
      {"season 5 (DTS 5.1 counts)", opts([](auto& o) { o.Season = 5; }), {"Show DTS 5.1", "Show S05E01", "Show pack"}},
      {"season 0 is a given season", opts([](auto& o) { o.Season = 0; }), {"Show specials", "Show S00E01"}},
      {"season -1 matches nothing", opts([](auto& o) { o.Season = -1; }), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(TorrentService::FilterTorrents(all, &c.options)), c.kept) << c.name;
}

// Here 0 means no season filter, unlike Season = 0 in FilterTorrents, which selects season 0. A
// caller cannot swap one for the other without handling that value.
TEST(FilterBySeason, ZeroKeepsAllOthersMatch) {
  TorrentResult listed = titled("pack");
  listed.Seasons = {2};
  const List all = {titled("Show S01"), titled("Show S02E03"), listed, titled("no season")};
  EXPECT_EQ(titles(In::filterBySeason(all, 0)), titles(all));
  EXPECT_EQ(titles(In::filterBySeason(all, 2)), (std::vector<std::string>{"Show S02E03", "pack"}));
  EXPECT_TRUE(In::filterBySeason(all, 7).empty());
  EXPECT_TRUE(In::matchesSeason(1, titled("Show S01")));
  // The English word is not part of the season pattern, so this title has no number to match.
  EXPECT_FALSE(In::matchesSeason(1, titled("Season 1")));
}

// True when some element of one list equals some element of the other as a whole, ignoring case in
// Cyrillic as well as Latin. A prefix is not enough, and an empty list on either side gives false.
TEST(ContainsAny, IgnoresCase) {
  EXPECT_TRUE(In::containsAny({"Serial", "x"}, {"y", "SERIAL"}));
  EXPECT_TRUE(In::containsAny({"Сериал"}, {"сериал"}));
  EXPECT_FALSE(In::containsAny({"serial"}, {"serials"}));
  EXPECT_FALSE(In::containsAny({}, {"a"}));
  EXPECT_FALSE(In::containsAny({"a"}, {}));
}

TorrentResult seeded(std::string title, int64_t seeders) {
  TorrentResult t = titled(std::move(title));
  t.Seeders = seeders;
  return t;
}

// The size doubles as the title, copied before the string is moved into Size.
TorrentResult sized(std::string size) {
  TorrentResult t = titled(size);
  t.Size = std::move(size);
  return t;
}

// The date doubles as the title, so titles() can read the sorted dates back.
TorrentResult dated(std::string date) {
  TorrentResult t = titled(date);
  t.PublishDate = std::move(date);
  return t;
}

std::vector<int64_t> seeders(const List& list) {
  std::vector<int64_t> out;
  for (const auto& t : list) out.push_back(t.Seeders);
  return out;
}

TEST(SortTorrents, BySeeders) {
  struct Case {
    const char* by;
    const char* order;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"", "", {9, 5, 5, 1, 0}},           {"seeders", "desc", {9, 5, 5, 1, 0}},
      {"seeders", "asc", {0, 1, 5, 5, 9}}, {"seeders", "ASC", {9, 5, 5, 1, 0}},  // only exactly "asc" ascends
      {"peers", "asc", {0, 1, 5, 5, 9}},                                         // an unknown key sorts by seeders
      {"", "asc", {0, 1, 5, 5, 9}},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case because the sort changes the list in place; otherwise a case would
    // start from the previous order. "a" and "e" tie at 5 seeders.
    List list = {seeded("a", 5), seeded("b", 1), seeded("c", 9), seeded("d", 0), seeded("e", 5)};
    List& out = In::sortTorrents(list, c.by, c.order);
    // The returned reference is the caller's own list, not a copy.
    EXPECT_EQ(&out, &list);
    EXPECT_EQ(seeders(list), c.want) << c.by << " " << c.order;
    // Equal keys may end in either order, but nothing is lost or repeated.
    std::vector<std::string> names = titles(list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  }
}

TEST(SortTorrents, BySizeWithUnreadableSizesAsZero) {
  // Ascending by the size read as a whole number; the unreadable ones count as 0.
  List list = {sized("100"), sized("1.4 GB"), sized("5"), sized(""), sized("-3"), sized("99999999999999999999"),
               sized("+7"),  sized("0"),      sized(" 5")};
  In::sortTorrents(list, "size", "asc");
  ASSERT_EQ(list.size(), 9u);
  // The sign is read, so -3 sorts below the unreadable sizes that count as 0.
  EXPECT_EQ(list[0].Size, "-3");
  std::vector<std::string> zeros;
  // Positions 1 to 5 hold the real "0" and four unreadable sizes. A leading space or a unit makes
  // a size unreadable, but a leading plus does not: "+7" lands between 5 and 100. These five tie,
  // so they are sorted as text before comparing.
  for (size_t i = 1; i < 6; ++i) zeros.push_back(list[i].Size);
  std::sort(zeros.begin(), zeros.end());
  EXPECT_EQ(zeros, (std::vector<std::string>{"", " 5", "0", "1.4 GB", "99999999999999999999"}));
  EXPECT_EQ(list[6].Size, "5");
  EXPECT_EQ(list[7].Size, "+7");
  EXPECT_EQ(list[8].Size, "100");

  In::sortTorrents(list, "size", "desc");
  // Only the ends are checked, since the ties in the middle have no fixed order.
  EXPECT_EQ(list.front().Size, "100");
  EXPECT_EQ(list.back().Size, "-3");

  // As text "10" would come before "9"; the comparison is numeric.
  EXPECT_TRUE(In::compareSizes("9", "10"));
  EXPECT_FALSE(In::compareSizes("10", "9"));
  // Both sides are 0, and the comparison is strict. Returning true for equal keys would break the
  // ordering that std::sort requires.
  EXPECT_FALSE(In::compareSizes("0", "junk"));
  EXPECT_TRUE(In::compareSizes("-9223372036854775808", "junk"));
  EXPECT_TRUE(In::compareSizes("junk", "9223372036854775807"));
  EXPECT_FALSE(In::compareSizes("junk", "9223372036854775808"));  // out of range: 0
}

TEST(SortTorrents, ByDateWithFractionsAndOffsets) {
  List list = {
      dated("2024-01-01T00:00:00.5Z"),    dated("yesterday"),
      dated("2024-01-01T00:00:00.25Z"),
      dated("2024-01-01T01:00:00+02:00"),  // 2023-12-31T23:00Z
      dated("2300-06-01T00:00:00Z"),
      dated("2024-02-30T00:00:00Z"),  // no such day: unreadable
      dated("2024-01-01T00:00:00Z"),      dated("1999-12-31T23:59:59.999999999-05:00"),
  };
  // Dates are compared as instants, not text. 01:00 at +02:00 is 23:00Z on the previous day, so it
  // precedes midnight Z, and .25 of a second precedes .5. The year 2300 lies beyond what signed
  // 64-bit nanoseconds since 1970 can hold (2262), so a sort key of that form would overflow.
  In::sortTorrents(list, "date", "asc");
  std::vector<std::string> got = titles(list);
  // The two unreadable dates come first, in either order.
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ(got,
            (std::vector<std::string>{"2024-02-30T00:00:00Z", "yesterday", "1999-12-31T23:59:59.999999999-05:00",
                                      "2024-01-01T01:00:00+02:00", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.25Z",
                                      "2024-01-01T00:00:00.5Z", "2300-06-01T00:00:00Z"}));

  In::sortTorrents(list, "date", "desc");
  EXPECT_EQ(list.front().PublishDate, "2300-06-01T00:00:00Z");
  EXPECT_EQ(list[1].PublishDate, "2024-01-01T00:00:00.5Z");
}

TEST(SortTorrents, UnreadableDatesCountAsTheFirstInstantOfYearOne) {
  // The two readable dates lie on either side of the start of year one. The unreadable one must
  // land between them, which rules out treating it as 1970 or as the smallest possible value.
  List list = {dated("0001-01-01T00:00:01Z"), dated("not a date"), dated("0000-06-01T00:00:00Z")};
  In::sortTorrents(list, "date", "asc");
  EXPECT_EQ(titles(list), (std::vector<std::string>{"0000-06-01T00:00:00Z", "not a date", "0001-01-01T00:00:01Z"}));
}

TEST(GroupByQuality, KeysAndOrder) {
  TorrentResult a = quality("2160p");
  a.Seeders = 1;
  TorrentResult b = quality("4K");
  b.Seeders = 7;
  TorrentResult c = quality("");
  TorrentResult d = quality("Unknown");
  TorrentResult e = quality("1080p");
  // "2160p" is filed under "4K" and an empty quality under "unknown", which stays apart from the
  // literal label "Unknown".
  auto groups = TorrentService::GroupByQuality({a, b, c, d, e});
  std::vector<std::string> keys;
  // Keys are collected before the lookups below, because operator[] on a standard map inserts a
  // missing key.
  for (const auto& [k, v] : groups) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1080p", "4K", "Unknown", "unknown"}));
  // Within a group the torrents run from most to fewest seeders, the reverse of their input order
  // here.
  EXPECT_EQ(seeders(groups["4K"]), (std::vector<int64_t>{7, 1}));
  EXPECT_EQ(groups["unknown"].size(), 1u);
  EXPECT_EQ(groups["Unknown"].size(), 1u);
  EXPECT_TRUE(TorrentService::GroupByQuality({}).empty());
  // No groups must serialise as an empty object, not as null.
  EXPECT_EQ(json::Marshal(TorrentService::GroupByQuality({})), "{}");
}

TEST(GroupBySeason, KeysDuplicatesAndOrder) {
  auto torrent = [](std::string title, std::vector<int64_t> seasons, std::string magnet, int64_t seeders) {
    TorrentResult t = titled(std::move(title));
    t.Seasons = std::move(seasons);
    t.MagnetLink = std::move(magnet);
    t.Seeders = seeders;
    return t;
  };
  const List all = {
      torrent("pack", {1, 2}, "m1", 3),  torrent("again S01", {}, "m1", 10),  // same magnet as "pack" in season 1
      torrent("Show S10", {}, "m2", 4),  torrent("zero", {0}, "m3", 1),        torrent("minus", {-1}, "m4", 1),
      torrent("none a", {}, "same", 1),  torrent("none b S00", {}, "same", 2),  // title number 0 does not count
      torrent("both S02", {2}, "m5", 9),  // season 2 from the list and from the title
  };
  // A torrent joins a group for each season in its list and each positive number in its title.
  // Within a season the first torrent with a given magnet wins, even with fewer seeders: "pack"
  // (3) keeps "again S01" (10) out of season 1. "both S02" names season 2 twice but appears once.
  auto groups = TorrentService::GroupBySeason(all);
  std::vector<std::string> keys;
  for (const auto& [k, v] : groups) keys.push_back(k);
  // Keys sort as text, so season 10 comes before season 2 and the minus sign before the digits.
  // Seasons 0 and -1 get groups because they come from the Seasons list.
  EXPECT_EQ(keys, (std::vector<std::string>{"Неизвестно", "Сезон -1", "Сезон 0", "Сезон 1", "Сезон 10", "Сезон 2"}));
  EXPECT_EQ(titles(groups["Сезон 1"]), (std::vector<std::string>{"pack"}));
  EXPECT_EQ(titles(groups["Сезон 2"]), (std::vector<std::string>{"both S02", "pack"}));  // by seeders
  // Torrents without a season are not deduplicated: both share the magnet "same" and both stay,
  // ordered by seeders.
  EXPECT_EQ(titles(groups["Неизвестно"]), (std::vector<std::string>{"none b S00", "none a"}));
  EXPECT_EQ(titles(groups["Сезон 10"]), (std::vector<std::string>{"Show S10"}));
}

// An empty magnet is compared like any other, so two torrents without one in the same season
// collapse into a single entry.
TEST(GroupBySeason, EmptyMagnetLinksCountAsOne) {
  TorrentResult a = titled("S01 a");
  TorrentResult b = titled("S01 b");
  auto groups = TorrentService::GroupBySeason({a, b});
  EXPECT_EQ(groups["Сезон 1"].size(), 1u);
}

}  // namespace
}  // namespace fv::services
