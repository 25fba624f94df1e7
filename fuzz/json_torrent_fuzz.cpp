// The lenient reader over the torrent records: the index's answer and the server's own
// search answer. An index answer that reads is also mapped onto the server's records.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/records.h"
#include "pkg/models/torrent.h"
#include "pkg/services/torrent/internal.h"

namespace {

void mapIndexAnswer(std::string_view text) {
  fv::models::RedAPIResponse answer;
  if (!fv::json::Unmarshal(text, answer)) return;
  auto mapped = fv::services::torrent_internal::parseRedAPIResults(answer.Results);
  fv::fuzz::Check(mapped.size() == answer.Results.size(), "every index torrent maps onto one result");
  for (size_t i = 0; i < mapped.size(); ++i) {
    fv::fuzz::Check(mapped[i].Title == answer.Results[i].Title, "the mapping keeps order and title");
    fv::fuzz::Check(!mapped[i].Quality.empty(), "a mapped torrent always has a quality");
  }
  (void)fv::json::Marshal(mapped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace fv::models;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (fv::fuzz::Pick(data[0], 5)) {
    case 0:
      fv::fuzz::RoundTrip<RedAPIResponse>(text);
      mapIndexAnswer(text);
      break;
    case 1:
      fv::fuzz::RoundTrip<RedAPITorrent>(text);
      break;
    case 2:
      fv::fuzz::RoundTrip<RedAPITorrentInfo>(text);
      break;
    case 3:
      fv::fuzz::RoundTrip<TorrentResult>(text);
      break;
    default:
      fv::fuzz::RoundTrip<TorrentSearchResponse>(text);
      break;
  }
  return 0;
}
