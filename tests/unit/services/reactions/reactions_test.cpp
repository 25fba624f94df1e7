/*
 * Exercises the reactions service against a local HTTP fake that plays Cub, together with its pure
 * helpers: the accepted types, the Cub identifier and the parser of Cub's counts. Services are
 * built over a default-constructed database, so database calls fail and the tests can see what is
 * still sent to Cub in that case. Forwards run on one shared task runner, apart from the call that
 * starts them, while async::RunSync drives a call to its result. Stdout and the requests recorded
 * by the fake serve as evidence where a call returns nothing.
 */
#include "pkg/services/reactions/reactions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/async/run.h"
#include "pkg/json/json.h"
#include "pkg/tasks/tasks.h"
#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::ClosedURL;
using fv::testing::FakeServer;

// forwards runs the services' Cub calls; a test awaits it before it looks at what Cub saw.
tasks::Runner& forwards() {
  // A function-local static is built on first use and outlives every service made here, so a
  // forward can still finish on it after its service is gone.
  static tasks::Runner runner;
  return runner;
}

// The service talks to Cub at cubURL; it has no database.
std::unique_ptr<ReactionsService> serviceFor(const std::string& cubURL) {
  return NewReactionsService(mongo::Database{}, cubURL, &forwards());
}

TEST(ReactionTypes, ExactlyTheFiveInOrder) {
  // Comparing whole vectors pins the order as well as the content: an added, dropped or moved type
  // fails here.
  EXPECT_EQ(std::vector<std::string_view>(validReactions.begin(), validReactions.end()),
            (std::vector<std::string_view>{"fire", "nice", "think", "bore", "shit"}));
  for (auto t : validReactions) EXPECT_TRUE(isValidReactionType(t)) << t;
  // The match is exact, so case and surrounding blanks count. "remove" is the word sent to Cub for
  // a removal, yet it is not a type a user may set.
  for (auto t : {"Fire", "FIRE", "", " fire", "fire ", "wow", "remove"}) EXPECT_FALSE(isValidReactionType(t)) << t;
}

TEST(CubID, MediaTypeUnderscoreID) {
  EXPECT_EQ(cubID("movie", "550"), "movie_550");
  // The blank stays as it is: the identifier is built raw, and escaping happens later, when it
  // goes into an address.
  EXPECT_EQ(cubID("anime", "a b"), "anime_a b");
}

TEST(ParseCubCounts, AppliesEntriesInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the counts as JSON
  };
  // Counts start at zero and a known entry assigns instead of adding, so fire 3 followed by fire 5
  // gives 5, not 8. The five keys are written in a fixed order, which lets whole strings be
  // compared.
  const std::vector<Case> cases = {
      {"all five",
       R"({"result":[{"type":"fire","counter":1},{"type":"nice","counter":2},{"type":"think","counter":3},)"
       R"({"type":"bore","counter":4},{"type":"shit","counter":5}]})",
       R"({"fire":1,"nice":2,"think":3,"bore":4,"shit":5})"},
      {"later entry wins, unknown ignored",
       R"({"result":[{"type":"fire","counter":3},{"type":"wow","counter":9},{"type":"fire","counter":5}]})",
       R"({"fire":5,"nice":0,"think":0,"bore":0,"shit":0})"},
      {"type case counts", R"({"result":[{"type":"Fire","counter":3}]})",
       R"({"fire":0,"nice":0,"think":0,"bore":0,"shit":0})"},
      {"other members ignored", R"({"secuses":true,"result":[{"type":"nice","counter":7,"id":1}],"x":[1]})",
       R"({"fire":0,"nice":7,"think":0,"bore":0,"shit":0})"},
      {"missing result", R"({})", R"({"fire":0,"nice":0,"think":0,"bore":0,"shit":0})"},
      {"null result", R"({"result":null})", R"({"fire":0,"nice":0,"think":0,"bore":0,"shit":0})"},
      {"negative counter", R"({"result":[{"type":"bore","counter":-2}]})",
       R"({"fire":0,"nice":0,"think":0,"bore":-2,"shit":0})"},
  };
  for (const auto& c : cases) {
    auto got = parseCubCounts(c.body);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(json::Marshal(got.value()), c.want) << c.name;
  }
}

TEST(ParseCubCounts, RejectsWhatIsNotACountsAnswer) {
  // A counter has to be written as an integer: 1e2 is refused although it equals 100, and so is
  // the quoted "3". An empty body is an error too, while an object without a result gives zeros.
  for (std::string body :
       {"", "not json", R"({"result":"x"})", R"({"result":[{"type":"fire","counter":2.5}]})",
        R"({"result":[{"type":"fire","counter":1e2}]})", R"({"result":[{"type":"fire","counter":"3"}]})",
        R"({"result":[{"type":1,"counter":3}]})", R"({"result":[5]})", R"([1])"}) {
    EXPECT_FALSE(parseCubCounts(body)) << body;
  }
}

TEST(GetReactionCounts, AsksCubByEscapedCubID) {
  FakeServer cub;
  // In the path a blank becomes %20; in the query of the set call below it becomes a plus sign.
  cub.set("/reactions/get/movie_a%20b", 200, R"({"result":[{"type":"think","counter":4}]})");
  auto svc = serviceFor(cub.url());
  EXPECT_EQ(json::Marshal(async::RunSync(svc->GetReactionCounts("movie", "a b"))),
            R"({"fire":0,"nice":0,"think":4,"bore":0,"shit":0})");
  ASSERT_EQ(cub.requests().size(), 1u);
  EXPECT_EQ(cub.requests()[0].target, "/reactions/get/movie_a%20b");
}

TEST(GetReactionCounts, EveryFailureGivesZeros) {
  const std::string zeros = R"({"fire":0,"nice":0,"think":0,"bore":0,"shit":0})";
  FakeServer cub;
  // The 404 and 500 bodies hold a valid count of fire 3, so zeros prove that the status is judged
  // before the body. Only the html case gets as far as the parser.
  cub.set("/reactions/get/movie_404", 404, R"({"result":[{"type":"fire","counter":3}]})");
  cub.set("/reactions/get/movie_500", 500, R"({"result":[{"type":"fire","counter":3}]})");
  cub.set("/reactions/get/movie_html", 200, "<html></html>");
  auto svc = serviceFor(cub.url());
  for (std::string id : {"404", "500", "html"}) {
    EXPECT_EQ(json::Marshal(async::RunSync(svc->GetReactionCounts("movie", id))), zeros) << id;
  }
  auto down = serviceFor(ClosedURL());
  EXPECT_EQ(json::Marshal(async::RunSync(down->GetReactionCounts("movie", "1"))), zeros);
}

TEST(SendReactionToCub, PrintsOneLineOnlyFor200) {
  FakeServer cub;
  // The base address has a path of its own, which must stay in front of /reactions/set, while the
  // printed line shows the host without port or path.
  auto svc = serviceFor(cub.url() + "/api");
  cub.set("/api/reactions/set", 200, "{}");
  ::testing::internal::CaptureStdout();
  async::RunSync(svc->sendReactionToCub("tv_a&b c", "fire"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Reaction sent to 127.0.0.1: tv_a&b c - fire\n");
  ASSERT_EQ(cub.requests().size(), 1u);
  // mediaId comes before type, both form-encoded.
  EXPECT_EQ(cub.requests()[0].target, "/api/reactions/set?mediaId=tv_a%26b+c&type=fire");

  // The same route now fails. Reading the captured output also ends the capture, so each step
  // starts a new one.
  cub.set("/api/reactions/set", 500, "{}");
  ::testing::internal::CaptureStdout();
  async::RunSync(svc->sendReactionToCub("movie_1", "remove"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  auto down = serviceFor(ClosedURL());
  ::testing::internal::CaptureStdout();
  async::RunSync(down->sendReactionToCub("movie_1", "nice"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(SetReaction, InvalidTypeIsRefusedBeforeAnythingElse) {
  FakeServer cub;
  auto svc = serviceFor(cub.url());
  for (auto t : {"Fire", "wow", "remove"}) {
    auto st = async::RunSync(svc->SetReaction("u", "movie", "1", t));
    // Getting this message and not the database's shows that the type is checked before storage is
    // touched.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid reaction type");
  }
  // A valid type reaches the (missing) database, whose error is returned.
  auto st = async::RunSync(svc->SetReaction("u", "movie", "1", "fire"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client is disconnected");
  // Without this wait an empty request list could just mean that a forward had not run yet.
  forwards().Wait();
  EXPECT_TRUE(cub.requests().empty()) << "nothing may be forwarded when nothing was stored";
}

TEST(RemoveReaction, ForwardsRemoveEvenWhenTheDeletionFails) {
  FakeServer cub;
  cub.set("/reactions/set", 200, "{}");
  // The service goes as soon as the removal has answered, while its forward is still under
  // way: the task must own what it uses.
  auto st = async::RunSync([](std::string url) -> async::Task<Status> {
    // The address is a by-value parameter, so the coroutine keeps its own copy across suspensions.
    auto svc = serviceFor(url);
    auto removed = co_await svc->RemoveReaction("u", "movie", "77");
    svc.reset();
    co_return removed;
  }(cub.url()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client is disconnected");
  auto reqs = cub.requests();
  // One request is expected although the deletion failed, in contrast to SetReaction, which
  // forwards nothing after a failed store.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/reactions/set?mediaId=movie_77&type=remove");
}

TEST(GetUserReactions, DatabaseFailureIsAnError) {
  auto svc = serviceFor(ClosedURL());
  // A failed lookup must not look like an empty list or like a user without a reaction.
  EXPECT_FALSE(async::RunSync(svc->GetUserReactions("u", 50)));
  EXPECT_FALSE(async::RunSync(svc->GetMyReaction("u", "movie", "1")));
  EXPECT_FALSE(async::RunSync(svc->EnsureIndexes()));
}

}  // namespace
}  // namespace fv::services
