// The list operations of TorrentService: quality and season numbers read out of titles,
// content-type and option filters, sorting and grouping. They keep no state; the patterns
// are compiled once and RE2 matching is safe from many threads.

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/json/time.h"
#include "pkg/services/torrent/internal.h"
#include "pkg/services/torrent/torrent.h"
#include "pkg/services/torrent/unicode.h"

namespace fv::services {

using models::TorrentResult;
using models::TorrentSearchOptions;
using torrent_internal::contains;
using torrent_internal::containsAny;
using torrent_internal::matchesSeason;
using torrent_internal::qualityMeetsMaximum;
using torrent_internal::qualityMeetsMinimum;
using torrent_internal::titleNumbers;

namespace {

// ---------------------------------------------------------------------------------------
// Patterns

RE2::Options patternOptions() {
  RE2::Options o;  // UTF-8, leftmost-first, "." without line breaks
  // Stops RE2 from writing pattern and matching errors to its log; a pattern that fails to compile
  // then just never matches.
  o.set_log_errors(false);
  return o;
}

// Has two number groups, of which one match fills exactly one: "S02" or "Сезон: 2" sets the first,
// "3 сезон" the second. titleNumbers depends on this count and order of groups.
const RE2& seasonPattern() {
  static const RE2 re(R"((?i)(?:s|сезон)[\s:]*(\d+)|(\d+)\s*сезон)", patternOptions());
  return re;
}
const RE2& seriesWordPattern() {
  static const RE2 re("(?i)(сезон|серии|series|season|эпизод)", patternOptions());
  return re;
}
const RE2& animePattern() {
  static const RE2 re("(?i)anime", patternOptions());
  return re;
}
// The unescaped dot stands for any one character, so "Dolby Vision" and "dolby.vision" both match.
const RE2& hdrPattern() {
  static const RE2 re("(?i)(hdr|dolby.vision|dv)", patternOptions());
  return re;
}
// Here the dot is escaped and matches only itself: "h.265" is found through it.
const RE2& hevcPattern() {
  static const RE2 re(R"((?i)(hevc|h\.265|x265))", patternOptions());
  return re;
}

// Searches anywhere in the text, not for a full match, and hands RE2 a view without copying.
bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// pattern has no ignore-case flag, so it must be written in capitals to fit the upper-cased title;
// label is what callers see.
struct QualityLabel {
  const char* pattern;
  const char* label;
};

// Tried in this order on the upper-cased title; the first that matches names the quality.
constexpr std::array<QualityLabel, 6> kQualityLabels = {{
    {"2160P|4K", "4K"},
    {"1440P", "1440p"},
    {"1080P", "1080p"},
    {"720P", "720p"},
    {"480P", "480p"},
    {"360P", "360p"},
}};

// Entry i belongs to kQualityLabels[i], and ExtractQuality relies on that. The pointers are needed
// because an RE2 can be neither copied nor moved into a vector.
const std::vector<std::unique_ptr<RE2>>& qualityPatterns() {
  static const std::vector<std::unique_ptr<RE2>> res = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const auto& q : kQualityLabels) v.push_back(std::make_unique<RE2>(q.pattern, patternOptions()));
    return v;
  }();
  return res;
}

struct Rank {
  const char* label;
  int rank;
};

// "2160p" and "4K" share rank 6, so either spelling meets a limit given in the other.
constexpr std::array<Rank, 7> kRanks = {{
    {"360p", 1},
    {"480p", 2},
    {"720p", 3},
    {"1080p", 4},
    {"1440p", 5},
    {"2160p", 6},
    {"4K", 6},
}};

// qualityRank gives the rank of a label (ignoring case), nullopt for an unranked one.
std::optional<int> qualityRank(std::string_view label) {
  for (const auto& r : kRanks) {
    if (EqualFold(label, r.label)) return r.rank;
  }
  return std::nullopt;
}

// digitsValue reads decimal digits; beyond the 64-bit range it stops at the largest value.
int64_t digitsValue(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, so v never overflows. At v = 922337203685477580 a 7 still fits and
    // gives the largest value exactly; an 8 makes the bound one smaller and returns kMax.
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

// seasonSet: a torrent's season list (any value) and its positive title numbers.
std::set<int64_t> seasonSet(const TorrentResult& t, const std::vector<int64_t>& numbers) {
  // The set removes duplicates, so a season named in both the list and the title counts once.
  std::set<int64_t> out(t.Seasons.begin(), t.Seasons.end());
  for (int64_t n : numbers) {
    if (n > 0) out.insert(n);
  }
  return out;
}

// Torrents with equal seeders end up in no particular order, as std::sort is not stable.
void sortBySeedersDesc(std::vector<TorrentResult>& list) {
  std::sort(list.begin(), list.end(),
            [](const TorrentResult& a, const TorrentResult& b) { return a.Seeders > b.Seeders; });
}

// dateKey gives the instant of a torrent's publication date; a date that does not parse
// counts as the zero time, 0001-01-01T00:00:00Z.
json::Time dateKey(const TorrentResult& t) { return json::ParseRFC3339(t.PublishDate).value_or(json::Time()); }

}  // namespace

// ---------------------------------------------------------------------------------------

std::string TorrentService::ExtractQuality(std::string_view title) {
  // Upper-casing makes "4k" and "1080p" fit the patterns. The table order decides between several
  // hits: a title with both 1080p and 2160p gives "4K".
  const std::string upper = UpperCase(title);
  const auto& patterns = qualityPatterns();
  for (size_t i = 0; i < kQualityLabels.size(); ++i) {
    if (matches(*patterns[i], upper)) return kQualityLabels[i].label;
  }
  return "Unknown";
}

// Collects numbers in title order, duplicates and zeros included: "Сезон 2 / 3 сезон" gives 2,
// then 3. FindAndConsume moves the start of in behind each match, which is what ends the loop.
std::vector<int64_t> torrent_internal::titleNumbers(std::string_view title) {
  std::vector<int64_t> out;
  re2::StringPiece in(title.data(), title.size());
  re2::StringPiece after, before;
  // The pattern cannot match the empty text, so each round consumes at least one byte.
  while (RE2::FindAndConsume(&in, seasonPattern(), &after, &before)) {
    // RE2 gives a group that took no part in the match a null data pointer, which tells the two
    // branches apart.
    const re2::StringPiece& digits = after.data() != nullptr ? after : before;
    out.push_back(digitsValue(std::string_view(digits.data(), digits.size())));
  }
  return out;
}

// True as soon as one pair is equal ignoring case; an empty list on either side gives false.
bool torrent_internal::containsAny(const std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const auto& e : list) {
    for (const auto& item : items) {
      if (EqualFold(e, item)) return true;
    }
  }
  return false;
}

bool torrent_internal::contains(const std::vector<std::string>& list, std::string_view item) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return EqualFold(e, item); });
}

// Trusts a torrent's own types when it has some and falls back to the title only when it has none.
// An empty contentType keeps everything.
std::vector<TorrentResult> TorrentService::FilterByContentType(const std::vector<TorrentResult>& torrents,
                                                               const std::string& contentType) {
  if (contentType.empty()) return torrents;
  const bool movie = contentType == "movie";
  const bool series = contentType == "serial" || contentType == "series" || contentType == "tv";
  const bool anime = contentType == "anime";
  static const std::vector<std::string> kMovieTypes = {"movie", "multfilm", "documovie"};
  static const std::vector<std::string> kSeriesTypes = {"serial", "multserial", "docuserial", "tvshow"};
  static const std::vector<std::string> kAnimeTypes = {"anime"};

  std::vector<TorrentResult> kept;
  for (const auto& t : torrents) {
    bool keep;
    if (!t.Types.empty()) {
      // The title is not consulted here: a torrent whose types fit no requested group is dropped,
      // even if its title would fit.
      keep = (movie && containsAny(t.Types, kMovieTypes)) || (series && containsAny(t.Types, kSeriesTypes)) ||
             (anime && containsAny(t.Types, kAnimeTypes));
    } else {
      const std::string text = LowerCase(t.Title);
      if (movie) {
        // A film is recognised by absence: a title with none of the series words counts as one.
        keep = !matches(seriesWordPattern(), text);
      } else if (series) {
        keep = matches(seriesWordPattern(), text);
      } else if (anime) {
        // The category must match exactly, whereas the word "anime" is found in any case.
        keep = t.Category == "TV/Anime" || matches(animePattern(), text);
      } else {
        // An unlisted content type gives no title test to apply, so an untyped torrent stays.
        keep = true;
      }
    }
    if (keep) kept.push_back(t);
  }
  return kept;
}

bool torrent_internal::qualityMeetsMinimum(std::string_view quality, std::string_view minimum) {
  auto q = qualityRank(quality);
  auto m = qualityRank(minimum);
  // A label without a rank, such as "Unknown", cannot be compared and passes; the maximum test
  // does the same. Otherwise 1080p against a minimum of 720p is 4 >= 3 and passes.
  if (!q || !m) return true;
  return *q >= *m;
}

bool torrent_internal::qualityMeetsMaximum(std::string_view quality, std::string_view maximum) {
  auto q = qualityRank(quality);
  auto m = qualityRank(maximum);
  if (!q || !m) return true;
  return *m >= *q;
}

// The season list is searched first, which spares the pattern search when it already answers.
// Unlike seasonSet, this also accepts a title number of 0.
bool torrent_internal::matchesSeason(int64_t season, const TorrentResult& torrent) {
  if (std::find(torrent.Seasons.begin(), torrent.Seasons.end(), season) != torrent.Seasons.end()) return true;
  const auto numbers = titleNumbers(torrent.Title);
  return std::find(numbers.begin(), numbers.end(), season) != numbers.end();
}

// A torrent must pass every option that is set; empty texts, empty lists and unset optionals test
// nothing. Null options keep the whole list.
std::vector<TorrentResult> TorrentService::FilterTorrents(const std::vector<TorrentResult>& torrents,
                                                          const TorrentSearchOptions* options) {
  if (options == nullptr) return torrents;
  const TorrentSearchOptions& o = *options;
  std::vector<TorrentResult> kept;
  for (const auto& t : torrents) {
    // Compares labels, not ranks: asking for "2160p" does not find "4K" here, while the minimum
    // and maximum tests treat them as equal.
    if (!o.Quality.empty() && !contains(o.Quality, t.Quality)) continue;
    if (!o.MinQuality.empty() && !qualityMeetsMinimum(t.Quality, o.MinQuality)) continue;
    if (!o.MaxQuality.empty() && !qualityMeetsMaximum(t.Quality, o.MaxQuality)) continue;
    if (!o.ExcludeQualities.empty() && contains(o.ExcludeQualities, t.Quality)) continue;
    // Three states: unset skips the test, true keeps only titles with the mark, false only those
    // without it. HEVC works alike.
    if (o.HDR && matches(hdrPattern(), t.Title) != *o.HDR) continue;
    if (o.HEVC && matches(hevcPattern(), t.Title) != *o.HEVC) continue;
    if (o.Season && !matchesSeason(*o.Season, t)) continue;
    kept.push_back(t);
  }
  return kept;
}

std::vector<TorrentResult> torrent_internal::filterBySeason(const std::vector<TorrentResult>& torrents,
                                                            int64_t season) {
  // Season 0 means no filter here, whereas FilterTorrents searches for a Season that is set to 0.
  if (season == 0) return torrents;
  std::vector<TorrentResult> kept;
  for (const auto& t : torrents) {
    if (matchesSeason(season, t)) kept.push_back(t);
  }
  return kept;
}

int64_t torrent_internal::parseSize(std::string_view size) {
  // A signed decimal 64-bit integer and nothing else; anything else counts as 0.
  size_t i = 0;
  bool negative = false;
  if (i < size.size() && (size[i] == '+' || size[i] == '-')) {
    negative = size[i] == '-';
    ++i;
  }
  // Catches both an empty text and a lone sign.
  if (i == size.size()) return 0;
  // Accumulate negatively so that the smallest value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (; i < size.size(); ++i) {
    char c = size[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // Dividing before multiplying avoids overflow: at v = -922337203685477580 an 8 still fits and
    // reaches kMin, a 9 returns 0.
    if (v < (kMin + d) / 10) return 0;
    v = v * 10 - d;
  }
  if (!negative) {
    // kMin has no positive counterpart, so negating it would overflow; 9223372036854775808 without
    // a minus counts as 0.
    if (v == kMin) return 0;
    return -v;
  }
  return v;
}

// A strict less-than, as std::sort requires. Sizes that are not plain integers, such as "1.5 GB",
// all count as 0 and so as equal.
bool torrent_internal::compareSizes(std::string_view a, std::string_view b) { return parseSize(a) < parseSize(b); }

// Sorts in place and returns the same vector. Unknown keys sort by seeders, and any order but
// "asc" is descending.
std::vector<TorrentResult>& torrent_internal::sortTorrents(std::vector<TorrentResult>& torrents,
                                                           const std::string& sortBy, const std::string& sortOrder) {
  const std::string key = sortBy.empty() ? "seeders" : sortBy;
  const std::string order = sortOrder.empty() ? "desc" : sortOrder;
  const bool asc = order == "asc";
  if (key == "date") {
    // Parse each date once; the comparisons then only look at the keys.
    std::vector<std::pair<json::Time, TorrentResult>> keyed;
    keyed.reserve(torrents.size());
    // The torrents are moved out here and moved back after the sort, so the vector holds emptied
    // entries in between.
    for (auto& t : torrents) keyed.emplace_back(dateKey(t), std::move(t));
    std::sort(keyed.begin(), keyed.end(),
              [asc](const auto& a, const auto& b) { return asc ? a.first < b.first : b.first < a.first; });
    for (size_t i = 0; i < keyed.size(); ++i) torrents[i] = std::move(keyed[i].second);
  } else if (key == "size") {
    std::sort(torrents.begin(), torrents.end(), [asc](const TorrentResult& a, const TorrentResult& b) {
      // Descending swaps the arguments instead of negating the result; a negated less-than would
      // be true for equal sizes and break std::sort's ordering rule.
      return asc ? compareSizes(a.Size, b.Size) : compareSizes(b.Size, a.Size);
    });
  } else {
    std::sort(torrents.begin(), torrents.end(), [asc](const TorrentResult& a, const TorrentResult& b) {
      return asc ? a.Seeders < b.Seeders : a.Seeders > b.Seeders;
    });
  }
  return torrents;
}

// Groups by label as it stands, with two exceptions: an empty one becomes "unknown", and "2160p"
// joins "4K".
TorrentGroups TorrentService::GroupByQuality(const std::vector<TorrentResult>& torrents) {
  TorrentGroups groups;
  for (const auto& t : torrents) {
    std::string key = t.Quality;
    if (key.empty()) {
      key = "unknown";
    } else if (key == "2160p") {
      key = "4K";
    }
    groups[key].push_back(t);
  }
  for (auto& [key, list] : groups) sortBySeedersDesc(list);
  return groups;
}

// A torrent covering several seasons is copied into each of their groups: seasons 1 and 2 put it
// under "Сезон 1" and "Сезон 2".
TorrentGroups TorrentService::GroupBySeason(const std::vector<TorrentResult>& torrents) {
  TorrentGroups groups;
  // The magnet links each season group already holds.
  std::map<std::string, std::unordered_set<std::string>> seen;
  for (const auto& t : torrents) {
    const auto seasons = seasonSet(t, titleNumbers(t.Title));
    if (seasons.empty()) {
      // Torrents without a season are collected here without the check for repeated links.
      groups["Неизвестно"].push_back(t);
      continue;
    }
    for (int64_t s : seasons) {
      std::string key = "Сезон " + std::to_string(s);
      // insert reports false for a link this season already holds, so the first torrent in input
      // order stays, even if a later one has more seeders. The same link may still appear under
      // another season.
      if (!seen[key].insert(t.MagnetLink).second) continue;
      groups[key].push_back(t);
    }
  }
  // Sorting comes last, once every group is complete.
  for (auto& [key, list] : groups) sortBySeedersDesc(list);
  return groups;
}

}  // namespace fv::services
