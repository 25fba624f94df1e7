// The torrent title rules: quality labels, season numbers, the content-type and option
// filters, sorting and grouping, and the Unicode case rules they rest on.
//
// Input: the options on the first line, tab-separated (season, sort key, sort order,
// content type, wanted qualities joined by ",", minimum, maximum, excluded qualities, HDR and
// HEVC as 0/1 or empty); then one torrent a line (title, seeders, size, publish date, magnet
// link, types joined by ",", seasons joined by ",", quality, category).

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "pkg/models/torrent.h"
#include "pkg/services/torrent/internal.h"
#include "pkg/services/torrent/torrent.h"
#include "pkg/services/torrent/unicode.h"

namespace {

using namespace fv;
using fv::fuzz::Check;
using models::TorrentResult;
namespace In = services::torrent_internal;
using services::TorrentService;

// n separators give n + 1 pieces, empty ones included: "a,,b" gives "a", "" and "b", and "" gives
// one empty piece, so the result is never empty. The pieces are views into the caller's buffer and
// hold only as long as it does.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// A line may have fewer fields than the format names; what is missing reads as empty, so short
// inputs still run.
std::string_view field(const std::vector<std::string_view>& f, size_t i) { return i < f.size() ? f[i] : ""; }

// from_chars leaves v alone when it can't parse or the value overflows, so "", "abc" and a number
// too large give 0. "12x" gives 12 and "-3" gives -3.
int64_t number(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The empty case is handled apart because split gives one empty piece for "", which would turn "no
// list" into a list holding an empty string.
std::vector<std::string> texts(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (auto p : split(s, ',')) out.emplace_back(p);
  return out;
}

// Three states: empty leaves the option unset, "0" is false and any other text is true.
std::optional<bool> flag(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s != "0";
}

// Checks the shape only: each lead byte must be followed by as many continuation bytes as it
// announces. Which code point they spell is not looked at.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The top bits of the lead byte give the length: 0xD0 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte such as 0x80 fits none and
    // gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A subsequence in order: every kept torrent is one of the input's, in the input's order.
bool keptInOrder(const std::vector<TorrentResult>& kept, const std::vector<TorrentResult>& all) {
  // j only moves forward, and steps past each match, so two equal torrents in kept need two in
  // all. Taking the earliest match leaves the longest remainder to search.
  size_t j = 0;
  for (const auto& k : kept) {
    while (j < all.size() && !(all[j].Title == k.Title && all[j].MagnetLink == k.MagnetLink)) ++j;
    if (j == all.size()) return false;
    ++j;
  }
  return true;
}

// A multiset ignores order but counts duplicates, so comparing two of them shows a lost or doubled
// torrent. Input lines are cut at '\n', so it can't occur inside a field and the joined parts
// can't run into each other.
std::multiset<std::string> identities(const std::vector<TorrentResult>& list) {
  std::multiset<std::string> out;
  for (const auto& t : list) out.insert(t.Title + '\n' + t.MagnetLink + '\n' + std::to_string(t.Seeders));
  return out;
}

// "2160p" is left out on purpose: ExtractQuality has to answer "4K" for it, as the group check
// below also expects.
const std::set<std::string> kLabels = {"4K", "1440p", "1080p", "720p", "480p", "360p", "Unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bounds the cost of one run, since the list is filtered, sorted and grouped many times below.
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = fv::fuzz::Lines(text);
  // lines[0] exists even for empty input, because Lines gives at least one piece.
  auto opt = split(lines[0], '\t');

  models::TorrentSearchOptions o;
  // An empty field leaves Season unset, while text that isn't a number asks for season 0.
  if (!field(opt, 0).empty()) o.Season = number(field(opt, 0));
  o.SortBy = std::string(field(opt, 1));
  o.SortOrder = std::string(field(opt, 2));
  o.ContentType = std::string(field(opt, 3));
  o.Quality = texts(field(opt, 4));
  o.MinQuality = std::string(field(opt, 5));
  o.MaxQuality = std::string(field(opt, 6));
  o.ExcludeQualities = texts(field(opt, 7));
  o.HDR = flag(field(opt, 8));
  o.HEVC = flag(field(opt, 9));

  std::vector<TorrentResult> list;
  // An empty line also makes a torrent, with an empty title; lines after the 64th torrent are
  // ignored.
  for (size_t i = 1; i < lines.size() && list.size() < 64; ++i) {
    auto f = split(lines[i], '\t');
    TorrentResult t;
    t.Title = std::string(field(f, 0));
    t.Seeders = number(field(f, 1));
    t.Size = std::string(field(f, 2));
    t.PublishDate = std::string(field(f, 3));
    t.MagnetLink = std::string(field(f, 4));
    t.Types = texts(field(f, 5));
    for (const auto& s : texts(field(f, 6))) t.Seasons.push_back(number(s));
    // A missing quality field is taken from the title, but one that is present and empty stays
    // empty, so both kinds reach the filters.
    t.Quality = f.size() > 7 ? std::string(field(f, 7)) : TorrentService::ExtractQuality(t.Title);
    t.Category = std::string(field(f, 8));
    list.push_back(std::move(t));
  }

  for (const auto& t : list) {
    Check(kLabels.count(TorrentService::ExtractQuality(t.Title)) == 1, "ExtractQuality gives one of its labels");
    auto numbers = In::titleNumbers(t.Title);
    for (int64_t n : numbers) Check(n >= 0, "a season number in a title is never negative");
    // Season 0 and 1 are tried on each torrent, with the season asked for, or 2 when none was.
    for (int64_t s : {int64_t{0}, int64_t{1}, o.Season.value_or(2)}) {
      bool want = std::find(t.Seasons.begin(), t.Seasons.end(), s) != t.Seasons.end() ||
                  std::find(numbers.begin(), numbers.end(), s) != numbers.end();
      Check(In::matchesSeason(s, t) == want, "a season matches by the season list or a number in the title");
    }
    Check(In::qualityMeetsMinimum(t.Quality, "") && In::qualityMeetsMaximum(t.Quality, ""),
          "an unranked bound lets every quality through");

    std::string upper = services::UpperCase(t.Title), lower = services::LowerCase(t.Title);
    Check(validUTF8(upper) && validUTF8(lower), "case mapping gives valid UTF-8");
    Check(services::EqualFold(t.Title, t.Title), "EqualFold is reflexive");
    Check(services::EqualFold(t.Title, t.Category) == services::EqualFold(t.Category, t.Title),
          "EqualFold is symmetric");
  }

  Check(identities(TorrentService::FilterTorrents(list, nullptr)) == identities(list), "no options keep all");
  auto filtered = TorrentService::FilterTorrents(list, &o);
  Check(keptInOrder(filtered, list), "the option filter keeps a subsequence");
  if (o.Season) {
    // With Season as the only option set, no other filter can drop a torrent, so the exact count
    // can be compared.
    models::TorrentSearchOptions only;
    only.Season = o.Season;
    auto bySeason = TorrentService::FilterTorrents(list, &only);
    size_t want = std::count_if(list.begin(), list.end(),
                                [&](const TorrentResult& t) { return In::matchesSeason(*o.Season, t); });
    Check(bySeason.size() == want, "the season filter keeps exactly the matching torrents");
  }
  for (const char* type : {"", "movie", "serial", "series", "tv", "anime", "other"}) {
    auto kept = TorrentService::FilterByContentType(list, type);
    Check(keptInOrder(kept, list), "the content-type filter keeps a subsequence");
    if (*type == '\0') Check(kept.size() == list.size(), "an empty content type keeps all");
  }

  // The empty key must sort like "seeders", and an empty order like "desc". For size and date only
  // the set of torrents is checked, not the order.
  for (const char* by : {"seeders", "size", "date", ""}) {
    for (const char* order : {"asc", "desc", ""}) {
      auto sorted = list;
      In::sortTorrents(sorted, by, order);
      Check(identities(sorted) == identities(list), "sorting keeps every torrent");
      std::string key = *by ? by : "seeders";
      if (key == "seeders") {
        bool asc = std::string_view(order) == "asc";
        for (size_t i = 1; i < sorted.size(); ++i) {
          // Equal neighbours pass either way, so the order among ties is left open.
          Check(asc ? sorted[i - 1].Seeders <= sorted[i].Seeders : sorted[i - 1].Seeders >= sorted[i].Seeders,
                "the seeders sort is ordered");
        }
      }
    }
  }
  // Here key and order are raw input text, so names that the sort doesn't know are tried too.
  auto custom = list;
  In::sortTorrents(custom, o.SortBy, o.SortOrder);
  Check(identities(custom) == identities(list), "sorting by any key keeps every torrent");

  size_t grouped = 0;
  for (const auto& [key, group] : TorrentService::GroupByQuality(list)) {
    Check(!key.empty() && key != "2160p", "quality groups are named, 2160p under 4K");
    for (size_t i = 1; i < group.size(); ++i) Check(group[i - 1].Seeders >= group[i].Seeders, "most seeders first");
    // A torrent dropped, or put in two groups, would shift this total away from the list's size.
    grouped += group.size();
  }
  Check(grouped == list.size(), "every torrent is in one quality group");

  const std::string unknown = "Неизвестно", season = "Сезон ";
  for (const auto& [key, group] : TorrentService::GroupBySeason(list)) {
    // rfind with position 0 tests for a prefix without searching the rest of the key.
    Check(key == unknown || key.rfind(season, 0) == 0, "season groups are named for a season or unknown");
    std::set<std::string> magnets;
    for (const auto& t : group) {
      // insert reports false for a link already in the set. The unknown group is exempt, so
      // repeated links, empty ones among them, may stay there.
      if (key != unknown) Check(magnets.insert(t.MagnetLink).second, "a season group holds a magnet link once");
    }
    for (size_t i = 1; i < group.size(); ++i) Check(group[i - 1].Seeders >= group[i].Seeders, "most seeders first");
  }
  return 0;
}
