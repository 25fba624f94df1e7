/*
 * Runs the withdrawal of reactions against a local HTTP server and captures standard output,
 * because that is where failures show. A gate in the server's handler holds the answers back until
 * the test opens it, so overlap and cancellation don't depend on timing. The opening has to come
 * from another thread or from a step posted to the loop, since the test's own thread is busy
 * running the coroutine.
 */
#include "pkg/services/auth/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/run.h"
#include "tests/unit/services/auth/cancel.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::FakeServer;
using fv::testing::Gate;
using Reaction = AuthService::WithdrawnReaction;

// The space in the third id tests the encoding: the query carries anime_a+b, while the printed
// line keeps anime_a b.
const std::vector<Reaction> kThree = {{"movie", "550", "fire"}, {"tv", "1399", "nice"}, {"anime", "a b", "bore"}};

// Calls made side by side may arrive in any order, so the targets are sorted before they are
// compared.
std::vector<std::string> sortedTargets(FakeServer& cub) {
  std::vector<std::string> out;
  for (const auto& r : cub.requests()) out.push_back(r.target);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Withdrawals, RunSideBySideAndEachOutcomeIsOnlyPrinted) {
  FakeServer cub;
  Gate gate;
  cub.route("/api/reactions/set", [&](const fv::testing::SeenRequest& req) {
    gate.Pass();
    if (req.query.find("movie_550") != std::string::npos) return fv::testing::Reply{200, "{}"};
    return fv::testing::Reply{500, "down"};
  });
  // The answers wait until all three calls are open at once.
  std::thread opener([&] {
    // If the calls ran one after another, this wait would give up after kGateLimit and the gate
    // would open anyway, so the test would fail on Most() being 1 instead of hanging.
    gate.WaitFor(kThree.size());
    gate.Open();
  });
  ::testing::internal::CaptureStdout();
  async::RunSync(AuthService::withdrawReactions(cub.url() + "/api", kThree, kWithdrawLimit));
  const std::string out = ::testing::internal::GetCapturedStdout();
  opener.join();

  EXPECT_EQ(gate.Most(), kThree.size()) << "the withdrawals waited for each other";
  EXPECT_EQ(sortedTargets(cub), (std::vector<std::string>{"/api/reactions/set?mediaId=anime_a+b&type=remove",
                                                          "/api/reactions/set?mediaId=movie_550&type=remove",
                                                          "/api/reactions/set?mediaId=tv_1399&type=remove"}));
  // A 200 prints nothing; a failure prints one line naming the service, with the whole body.
  EXPECT_EQ(out.find("movie_550"), std::string::npos) << out;
  EXPECT_NE(out.find("❌ Cub reactions service answered status 500 withdrawing tv_1399 (nice): down\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("❌ Cub reactions service answered status 500 withdrawing anime_a b (bore): down\n"),
            std::string::npos)
      << out;
}

TEST(Withdrawals, NoAnswerIsPrintedAndEndsTheWithdrawal) {
  ::testing::internal::CaptureStdout();
  async::RunSync(AuthService::withdrawReactions(fv::testing::ClosedURL(), {kThree[0]}, kWithdrawLimit));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The rest of the line depends on the system's error text, so only the start is compared: rfind
  // with position 0 matches nowhere else.
  EXPECT_EQ(out.rfind("❌ Failed to withdraw reaction movie_550 (fire) from the Cub reactions service: ", 0), 0u) << out;
}

TEST(Withdrawals, ACancelledDeletionStillWaitsForEveryOne) {
  FakeServer cub;
  Gate gate;
  cub.route("/reactions/set", [&](const fv::testing::SeenRequest&) {
    gate.Pass();
    return fv::testing::Reply{500, "late"};
  });
  size_t passedAtReturn = 0;
  bool reachedNextStep = false;
  // Everything comes in as a parameter, because parameters are kept in the coroutine's frame while
  // captures stay in the lambda object. The references are to locals that outlive RunCancelled.
  auto deletion = [](std::string url, Gate& g, size_t& passed, bool& next) -> async::Task<void> {
    co_await AuthService::withdrawReactions(std::move(url), kThree, kWithdrawLimit);
    passed = g.Passed();
    // The step after the withdrawals is the request's own again: cancelled, it ends here.
    co_await async::OffLoop([] {});
    next = true;
  };
  ::testing::internal::CaptureStdout();
  // The cancel is sent only when all three requests are held at the gate, and the gate opens only
  // after it, so no withdrawal can have ended before the cancel.
  const bool aborted = fv::testing::RunCancelled(
      deletion(cub.url(), gate, passedAtReturn, reachedNextStep), [&] { gate.WaitFor(kThree.size()); },
      [&] { gate.Open(); });
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(aborted);
  EXPECT_FALSE(reachedNextStep);
  EXPECT_EQ(passedAtReturn, kThree.size()) << "the deletion went on before its withdrawals had ended";
  size_t lines = 0;
  // Each withdrawal still prints its own failure after the cancel, so three lines are counted.
  for (size_t p = out.find("answered status 500"); p != std::string::npos; p = out.find("answered status 500", p + 1))
    ++lines;
  EXPECT_EQ(lines, kThree.size()) << out;
}

}  // namespace
}  // namespace fv::services
