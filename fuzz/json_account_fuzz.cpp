// The account and personal-list records: request bodies, tokens, reactions, counts and the
// title data of a favourite read from JSON; stored users, favourites and reactions read
// from documents (given as extended JSON) and written out as JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz/records.h"
#include "pkg/models/favorite.h"
#include "pkg/models/response.h"
#include "pkg/models/user.h"
#include "pkg/mongo/mongo.h"

namespace {

using fv::fuzz::Check;

// Stored reads a document into T. A record that reads must store and read back to the same
// document, and its JSON form must be a document the reader takes.
template <class T>
void Stored(std::string_view text) {
  auto doc = fv::mongo::Doc::FromJSON(text);
  if (!doc) return;
  T first;
  if (!fv::mongo::FromDoc(*doc, first)) return;
  fv::mongo::Doc stored = fv::mongo::ToDoc(first);
  T again;
  Check(static_cast<bool>(fv::mongo::FromDoc(stored, again)), "a stored record reads back");
  Check(fv::mongo::ToDoc(again).ToJSON() == stored.ToJSON(), "storing what was read back gives the same document");
  std::string out = fv::json::Marshal(first);
  Check(static_cast<bool>(fv::json::Parse(out)), "the JSON form of a stored record is JSON");
  if constexpr (std::is_same_v<T, fv::models::User>) {
    fv::models::AuthResponse answer{"t", "r", first};
    Check(static_cast<bool>(fv::json::Parse(fv::json::Marshal(answer))), "a sign-in answer is JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace fv::models;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (fv::fuzz::Pick(data[0], 15)) {
    case 0:
      fv::fuzz::RoundTrip<RefreshToken>(text);
      break;
    case 1:
      fv::fuzz::RoundTrip<TokenPair>(text);
      break;
    case 2:
      fv::fuzz::RoundTrip<RegisterRequest>(text);
      break;
    case 3:
      fv::fuzz::RoundTrip<LoginRequest>(text);
      break;
    case 4:
      fv::fuzz::RoundTrip<VerifyEmailRequest>(text);
      break;
    case 5:
      fv::fuzz::RoundTrip<ResendCodeRequest>(text);
      break;
    case 6:
      fv::fuzz::RoundTrip<RefreshTokenRequest>(text);
      break;
    case 7:
      fv::fuzz::RoundTrip<MediaInfo>(text);
      break;
    case 8:
      fv::fuzz::RoundTrip<Reaction>(text);
      break;
    case 9:
      fv::fuzz::RoundTrip<ReactionCounts>(text);
      break;
    case 10:
      fv::fuzz::RoundTrip<APIResponse>(text);
      break;
    case 11:
      Stored<User>(text);
      break;
    case 12:
      Stored<Favorite>(text);
      break;
    case 13:
      Stored<Reaction>(text);
      break;
    default:
      Stored<RefreshToken>(text);
      break;
  }
  return 0;
}
