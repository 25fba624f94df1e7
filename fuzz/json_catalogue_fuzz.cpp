// The lenient reader over the catalogue records TMDB answers are read into.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/records.h"
#include "pkg/models/movie.h"

// Runs one input through the round-trip check for a single catalogue record type. The first byte
// picks the type and the remaining bytes are the JSON text, so one corpus covers all eight
// records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist before data[0] is read; a one-byte input gives an empty text.
  if (size == 0) return 0;
  using namespace fv::models;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // An index of 7 lands in the default: '9' gives 9 % 8 = 1, a TVShow.
  switch (fv::fuzz::Pick(data[0], 8)) {
    case 0:
      fv::fuzz::RoundTrip<Movie>(text);
      break;
    case 1:
      fv::fuzz::RoundTrip<TVShow>(text);
      break;
    case 2:
      fv::fuzz::RoundTrip<TMDBResponse>(text);
      break;
    case 3:
      fv::fuzz::RoundTrip<TMDBTVResponse>(text);
      break;
    case 4:
      fv::fuzz::RoundTrip<MultiSearchResponse>(text);
      break;
    case 5:
      fv::fuzz::RoundTrip<GenresResponse>(text);
      break;
    case 6:
      fv::fuzz::RoundTrip<ExternalIDs>(text);
      break;
    default:
      fv::fuzz::RoundTrip<MultiSearchResult>(text);
      break;
  }
  return 0;
}
