#pragma once

// Answers of the torrent index for the tests that stand it in: the results path and the JSON
// of its torrents and result lists.

#include <cstdint>
#include <string>
#include <vector>

namespace fv::testing {

inline constexpr const char* kIndexPath = "/api/v2.0/indexers/all/results";

// torrentJSON is one torrent of an index answer; info is the raw JSON of its Info object.
inline std::string torrentJSON(const std::string& title, const std::string& magnet, int64_t seeders = 1,
                               const std::string& info = "") {
  std::string out =
      R"({"Title":")" + title + R"(","MagnetUri":")" + magnet + R"(","Seeders":)" + std::to_string(seeders);
  if (!info.empty()) out += R"(,"Info":)" + info;
  return out + "}";
}

// results is an index answer holding the torrents.
inline std::string results(const std::vector<std::string>& torrents) {
  std::string out = R"({"Results":[)";
  for (size_t i = 0; i < torrents.size(); ++i) out += (i ? "," : "") + torrents[i];
  return out + "]}";
}

}  // namespace fv::testing
