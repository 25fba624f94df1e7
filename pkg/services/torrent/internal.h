#pragma once

// Helpers shared by the files of this module; not part of its interface. The unit tests
// reach them here too.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/models/torrent.h"

namespace fv::services::torrent_internal {

// parseRedAPIResults maps index torrents onto the server's records, same length and order:
// a numeric size or quality is written as a whole number ("1080" as "1080p"), a missing
// quality is read out of the title.
std::vector<models::TorrentResult> parseRedAPIResults(const std::vector<models::RedAPITorrent>& torrents);

// qualityMeetsMinimum and qualityMeetsMaximum compare two quality labels by rank ("4K" and
// "2160p" rank alike, case ignored); an unranked label on either side passes.
bool qualityMeetsMinimum(std::string_view quality, std::string_view minimum);
bool qualityMeetsMaximum(std::string_view quality, std::string_view maximum);
// matchesSeason tells whether a torrent names the season in its season list or its title.
bool matchesSeason(int64_t season, const models::TorrentResult& torrent);
// filterBySeason keeps the torrents that name the season; season 0 keeps all.
std::vector<models::TorrentResult> filterBySeason(const std::vector<models::TorrentResult>& torrents, int64_t season);
// sortTorrents sorts in place by "seeders" (the default), "size" or "date", "desc" unless
// sortOrder is "asc", and gives the list back.
std::vector<models::TorrentResult>& sortTorrents(std::vector<models::TorrentResult>& torrents,
                                                 const std::string& sortBy, const std::string& sortOrder);
// compareSizes orders two size texts as signed 64-bit numbers; one that is not counts as 0.
bool compareSizes(std::string_view a, std::string_view b);
// containsAny tells whether any item equals an entry of list, ignoring case.
bool containsAny(const std::vector<std::string>& list, const std::vector<std::string>& items);
// contains tells whether item equals an entry of list, ignoring case.
bool contains(const std::vector<std::string>& list, std::string_view item);
// titleNumbers: the season numbers written in a title, in order (0 and repeats kept).
std::vector<int64_t> titleNumbers(std::string_view title);
// parseSize reads a signed decimal 64-bit number and nothing else; anything else gives 0.
int64_t parseSize(std::string_view size);

}  // namespace fv::services::torrent_internal
