// Account deletion: withdraw the user's reactions at Cub, then delete the account, its
// favourites and its reactions.

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "pkg/config/log.h"
#include "pkg/services/auth/auth.h"
#include "pkg/services/reactions/reactions.h"
#include "pkg/url/url.h"

namespace fv::services {

namespace {

// withdrawReaction asks Cub to drop one reaction, as a removal by the user would. The
// outcome only shows as a line on standard output. client outlives the call: the deletion
// waits for every withdrawal before it lets the client go.
async::Task<void> withdrawReaction(httpclient::Client& client, std::string baseURL, AuthService::WithdrawnReaction r) {
  const std::string id = cubID(r.MediaType, r.MediaID);
  const std::string url =
      baseURL + "/reactions/set?mediaId=" + url::QueryEscape(id) + "&type=" + url::QueryEscape("remove");
  auto resp = co_await client.Get(url);
  if (!resp) {
    config::Println("❌ Failed to withdraw reaction " + id + " (" + r.Type +
                    ") from the Cub reactions service: " + resp.error().message());
    co_return;
  }
  if (resp->status != 200) {
    config::Println("❌ Cub reactions service answered status " + std::to_string(resp->status) + " withdrawing " + id +
                    " (" + r.Type + "): " + resp->body);
  }
}

// withdrawAll runs the withdrawals side by side and waits for every one.
async::Task<void> withdrawAll(std::string baseURL, std::vector<AuthService::WithdrawnReaction> reactions,
                              std::chrono::milliseconds limit) {
  httpclient::Client client(limit);
  tasks::Group withdrawals(co_await async::kCurrentExecutor);
  for (auto& r : reactions) withdrawals.Spawn(withdrawReaction(client, baseURL, std::move(r)));
  co_await withdrawals.Wait();
}

}  // namespace

async::Task<void> AuthService::withdrawReactions(std::string cubBaseURL, std::vector<WithdrawnReaction> reactions,
                                                 std::chrono::milliseconds limit) {
  // Shielded: a client that goes away must not leave the group, and the client its tasks
  // share, behind while they still run; the withdrawals are meant to finish anyway.
  co_await async::Shielded(withdrawAll(std::move(cubBaseURL), std::move(reactions), limit));
}

async::Task<Status> AuthService::DeleteAccount(const std::string& userID) const {
  auto id = ObjectIDFromHex(userID);
  if (!id) co_return Error::Wrap("invalid user ID format: ", id.error());

  const mongo::Doc byUser = mongo::Doc().Append("userId", userID);
  const auto reactions = db.Coll(kReactionsCollection);
  auto docs = co_await async::OffLoop([&] { return reactions.Find(byUser); });
  if (!docs) co_return Error::Wrap("failed to find user reactions: ", docs.error());
  std::vector<WithdrawnReaction> found;
  found.reserve(docs->size());
  for (const auto& d : *docs) {
    WithdrawnReaction r;
    auto st = mongo::FromDoc(d, r);
    if (!st) co_return Error::Wrap("failed to decode user reactions: ", st.error());
    found.push_back(std::move(r));
  }

  if (!found.empty()) co_await withdrawReactions(cubBaseURL, std::move(found), kWithdrawLimit);

  const auto coll = users();
  auto delUser = co_await async::OffLoop([&] { return coll.DeleteOne(mongo::Doc().Append("_id", *id)); });
  if (!delUser) co_return Error::Wrap("failed to delete user: ", delUser.error());
  const auto favorites = db.Coll("favorites");
  auto delFavorites = co_await async::OffLoop([&] { return favorites.DeleteMany(byUser); });
  if (!delFavorites) co_return Error::Wrap("failed to delete user favorites: ", delFavorites.error());
  auto delReactions = co_await async::OffLoop([&] { return reactions.DeleteMany(byUser); });
  if (!delReactions) co_return Error::Wrap("failed to delete user reactions: ", delReactions.error());
  co_return Status{};
}

}  // namespace fv::services
