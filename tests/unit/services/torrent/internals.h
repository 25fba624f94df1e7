/*
 * Forwards calls to helpers that TorrentService keeps private, so tests can check the quality,
 * season, size and sort rules without running a search. Each wrapper passes its arguments on
 * unchanged and returns what the helper returned. It compiles only while TorrentService grants
 * this struct access, so its name and namespace must keep matching that grant.
 */
#pragma once

// The unit tests' view of TorrentService's private helpers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/services/torrent/torrent.h"

namespace fv::services {

struct TorrentServiceInternals {
  using List = std::vector<models::TorrentResult>;

  static bool qualityMeetsMinimum(std::string_view q, std::string_view m) {
    return TorrentService::qualityMeetsMinimum(q, m);
  }
  static bool qualityMeetsMaximum(std::string_view q, std::string_view m) {
    return TorrentService::qualityMeetsMaximum(q, m);
  }
  static bool matchesSeason(int64_t season, const models::TorrentResult& t) {
    return TorrentService::matchesSeason(season, t);
  }
  static List filterBySeason(const List& list, int64_t season) { return TorrentService::filterBySeason(list, season); }
  // Takes a changeable list and gives back a reference, so pass a named list that outlives the use
  // of the result.
  static List& sortTorrents(List& list, const std::string& by, const std::string& order) {
    return TorrentService::sortTorrents(list, by, order);
  }
  static bool compareSizes(std::string_view a, std::string_view b) { return TorrentService::compareSizes(a, b); }
  static bool containsAny(const std::vector<std::string>& list, const std::vector<std::string>& items) {
    return TorrentService::containsAny(list, items);
  }
  static std::vector<int64_t> titleNumbers(std::string_view title) { return TorrentService::titleNumbers(title); }
  // Goes through a service object, unlike the other wrappers, which call static helpers.
  static std::vector<models::TorrentResult> parse(const TorrentService& s,
                                                  const std::vector<models::RedAPITorrent>& in) {
    return s.parseRedAPIResults(in);
  }
};

}  // namespace fv::services
