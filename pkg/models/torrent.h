#pragma once

// The torrent-search records: the torrent index's answer (read only), the torrent the server
// answers, the search answer, and the options of a search by IMDb identifier. None is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/json/json.h"

namespace fv::models {

// RedAPITorrentInfo is the index's extra data on a torrent. Its keys are lower-case.
struct RedAPITorrentInfo {
  json::Value Quality;  // the index sends a number (1080) or a text ("WEB-DL")
  std::vector<std::string> Voices;
  std::vector<std::string> Types;
  std::vector<int64_t> Seasons;

  static constexpr std::string_view kName = "RedAPITorrentInfo";
  static constexpr auto Fields() {
    return std::tuple{json::F("quality", &RedAPITorrentInfo::Quality, json::kOmitEmpty),
                      json::F("voices", &RedAPITorrentInfo::Voices, json::kOmitEmpty),
                      json::F("types", &RedAPITorrentInfo::Types, json::kOmitEmpty),
                      json::F("seasons", &RedAPITorrentInfo::Seasons, json::kOmitEmpty)};
  }
};

// RedAPITorrent is one torrent as the index describes it. Its keys are capitalised.
struct RedAPITorrent {
  std::string Title;
  std::string Tracker;
  json::Value Size;  // a number of bytes or a text such as "1.4 GB"
  int64_t Seeders = 0;
  int64_t Peers = 0;
  std::string MagnetUri;
  std::string PublishDate;
  std::string CategoryDesc;
  std::string Details;
  std::optional<RedAPITorrentInfo> Info;

  static constexpr std::string_view kName = "RedAPITorrent";
  static constexpr auto Fields() {
    return std::tuple{json::F("Title", &RedAPITorrent::Title),
                      json::F("Tracker", &RedAPITorrent::Tracker),
                      json::F("Size", &RedAPITorrent::Size),
                      json::F("Seeders", &RedAPITorrent::Seeders),
                      json::F("Peers", &RedAPITorrent::Peers),
                      json::F("MagnetUri", &RedAPITorrent::MagnetUri),
                      json::F("PublishDate", &RedAPITorrent::PublishDate),
                      json::F("CategoryDesc", &RedAPITorrent::CategoryDesc),
                      json::F("Details", &RedAPITorrent::Details),
                      json::F("Info", &RedAPITorrent::Info, json::kOmitEmpty)};
  }
};

// RedAPIResponse is the index's answer.
struct RedAPIResponse {
  std::vector<RedAPITorrent> Results;

  static constexpr std::string_view kName = "RedAPIResponse";
  static constexpr auto Fields() { return std::tuple{json::F("Results", &RedAPIResponse::Results)}; }
};

// TorrentResult is one torrent as the server answers it. MagnetLink goes out as "magnet",
// Voice (singular) carries the index's voices.
struct TorrentResult {
  std::string Title;
  std::string Tracker;
  std::string Size;
  int64_t Seeders = 0;
  int64_t Peers = 0;
  int64_t Leechers = 0;
  std::string Quality;
  std::vector<std::string> Voice;
  std::vector<std::string> Types;
  std::vector<int64_t> Seasons;
  std::string Category;
  std::string MagnetLink;
  std::string TorrentLink;
  std::string Details;
  std::string PublishDate;
  std::string AddedDate;
  std::string Source;

  static constexpr std::string_view kName = "TorrentResult";
  static constexpr auto Fields() {
    return std::tuple{json::F("title", &TorrentResult::Title),
                      json::F("tracker", &TorrentResult::Tracker),
                      json::F("size", &TorrentResult::Size),
                      json::F("seeders", &TorrentResult::Seeders),
                      json::F("peers", &TorrentResult::Peers),
                      json::F("leechers", &TorrentResult::Leechers),
                      json::F("quality", &TorrentResult::Quality),
                      json::F("voice", &TorrentResult::Voice, json::kOmitEmpty),
                      json::F("types", &TorrentResult::Types, json::kOmitEmpty),
                      json::F("seasons", &TorrentResult::Seasons, json::kOmitEmpty),
                      json::F("category", &TorrentResult::Category),
                      json::F("magnet", &TorrentResult::MagnetLink),
                      json::F("torrent_link", &TorrentResult::TorrentLink, json::kOmitEmpty),
                      json::F("details", &TorrentResult::Details, json::kOmitEmpty),
                      json::F("publish_date", &TorrentResult::PublishDate),
                      json::F("added_date", &TorrentResult::AddedDate, json::kOmitEmpty),
                      json::F("source", &TorrentResult::Source)};
  }
};

// TorrentSearchResponse is a search answer. Results stays unfilled (written as null) when a
// search found nothing, except where a merge of two searches built the list.
struct TorrentSearchResponse {
  std::string Query;
  json::List<TorrentResult> Results;
  int64_t Total = 0;

  static constexpr std::string_view kName = "TorrentSearchResponse";
  static constexpr auto Fields() {
    return std::tuple{json::F("query", &TorrentSearchResponse::Query),
                      json::F("results", &TorrentSearchResponse::Results),
                      json::F("total", &TorrentSearchResponse::Total)};
  }
};

// TorrentSearchOptions are the options of a search by IMDb identifier (no JSON form). An
// unset optional means "not given"; season 0 and a false flag are given values.
struct TorrentSearchOptions {
  std::optional<int64_t> Season;
  std::vector<std::string> Quality;
  std::string MinQuality;
  std::string MaxQuality;
  std::vector<std::string> ExcludeQualities;
  std::optional<bool> HDR;
  std::optional<bool> HEVC;
  std::string SortBy;
  std::string SortOrder;
  bool GroupByQuality = false;
  bool GroupBySeason = false;
  std::string ContentType;
};

}  // namespace fv::models
