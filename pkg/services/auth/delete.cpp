// Account deletion: withdraw the user's reactions at Cub, then delete the account, its
// favourites and its reactions.

#include <chrono>
#include <cstdio>
#include <vector>

#include "pkg/config/log.h"
#include "pkg/services/auth/auth.h"
#include "pkg/services/reactions/reactions.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

// kWithdrawLimit bounds each withdrawal, so a slow reactions service holds a deletion up
// for at most this long.
constexpr std::chrono::seconds kWithdrawLimit{10};

// storedReaction is what deletion reads of a document of "reactions".
struct storedReaction {
  std::string MediaType;
  std::string MediaID;
  std::string Type;

  static constexpr std::string_view kName = "storedReaction";
  static constexpr auto Fields() {
    return std::tuple{json::F("mediaType", &storedReaction::MediaType), json::F("mediaId", &storedReaction::MediaID),
                      json::F("type", &storedReaction::Type)};
  }
};

// withdrawReaction asks Cub to drop one reaction, as a removal by the user would. The
// outcome only shows as a line on standard output.
void withdrawReaction(httpclient::Client& client, const std::string& baseURL, const storedReaction& r) {
  const std::string id = cubID(r.MediaType, r.MediaID);
  const std::string url =
      baseURL + "/reactions/set?mediaId=" + url::QueryEscape(id) + "&type=" + url::QueryEscape("remove");
  auto resp = client.Get(url);
  if (!resp) {
    config::Println("❌ Failed to withdraw reaction " + id + " (" + r.Type +
                    ") from the Cub reactions service: " + resp.error().message());
    return;
  }
  if (resp->status != 200) {
    config::Println("❌ Cub reactions service answered status " + std::to_string(resp->status) + " withdrawing " + id +
                    " (" + r.Type + "): " + resp->body);
  }
}

}  // namespace

Status AuthService::DeleteAccount(const std::string& userID) const {
  auto id = ObjectIDFromHex(userID);
  if (!id) return Error::Wrap("invalid user ID format: ", id.error());

  const mongo::Doc byUser = mongo::Doc().Append("userId", userID);
  auto reactions = db.Coll(kReactionsCollection);
  auto docs = reactions.Find(byUser);
  if (!docs) return Error::Wrap("failed to find user reactions: ", docs.error());
  std::vector<storedReaction> found;
  found.reserve(docs->size());
  for (const auto& d : *docs) {
    storedReaction r;
    auto st = mongo::FromDoc(d, r);
    if (!st) return Error::Wrap("failed to decode user reactions: ", st.error());
    found.push_back(std::move(r));
  }

  if (!found.empty()) {
    httpclient::Client client(kWithdrawLimit);
    const std::string& base = cubBaseURL;
    // The withdrawals run side by side and the deletion waits for every one; one the runner
    // has no room for runs here.
    tasks::Group withdrawals(runner);
    for (const auto& r : found) {
      withdrawals.Run([&client, &base, &r] { withdrawReaction(client, base, r); });
    }
    withdrawals.Wait();
  }

  auto delUser = users().DeleteOne(mongo::Doc().Append("_id", *id));
  if (!delUser) return Error::Wrap("failed to delete user: ", delUser.error());
  auto delFavorites = db.Coll("favorites").DeleteMany(byUser);
  if (!delFavorites) return Error::Wrap("failed to delete user favorites: ", delFavorites.error());
  auto delReactions = reactions.DeleteMany(byUser);
  if (!delReactions) return Error::Wrap("failed to delete user reactions: ", delReactions.error());
  return {};
}

}  // namespace fv::services
