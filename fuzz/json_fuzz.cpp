// The lenient reader over records of every field kind: it must fail cleanly, never crash,
// and what it reads must write back out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/json/json.h"

namespace {

using namespace fv::json;

struct Inner {
  int64_t ID = 0;
  std::string Name;
  static constexpr std::string_view kName = "Inner";
  static constexpr auto Fields() { return std::tuple{F("id", &Inner::ID), F("name", &Inner::Name)}; }
};

struct Outer {
  int64_t ID = 0;
  double Vote = 0;
  bool Adult = false;
  std::string Title;
  List<int64_t> GenreIDs;
  List<Inner> Genres;
  std::optional<Inner> Collection;
  Value Any;
  Time When;
  std::map<std::string, int64_t> Counts;
  static constexpr std::string_view kName = "Outer";
  static constexpr auto Fields() {
    return std::tuple{F("id", &Outer::ID),
                      F("vote_average", &Outer::Vote),
                      F("adult", &Outer::Adult),
                      F("title", &Outer::Title),
                      F("genre_ids", &Outer::GenreIDs),
                      F("genres", &Outer::Genres),
                      F("collection", &Outer::Collection, kOmitEmpty),
                      F("any", &Outer::Any, kOmitEmpty),
                      F("when", &Outer::When),
                      F("counts", &Outer::Counts)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outer o;
  if (Unmarshal(text, o)) {
    std::string out = Marshal(o);
    Outer again;
    // what the writer wrote, the reader must read
    if (!Unmarshal(out, again)) __builtin_trap();
  }
  Outer first;
  (void)DecodeFirst(text, first);
  Value v;
  (void)Unmarshal(text, v);
  return 0;
}
