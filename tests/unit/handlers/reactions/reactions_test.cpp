/*
 * Drives the reactions handler with a fake server in place of the outside reactions service and no
 * database. The fixture builds the service on both and the handler on the service, and the tests
 * then run single operations and compare the recorded answer. Reading counts is the one operation
 * here that succeeds, as it needs only the outside server. The others stop at a check or at the
 * database, whose error text shows that the checks before it were passed.
 */
#include "pkg/handlers/reactions/reactions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/middleware/auth.h"
#include "pkg/tasks/tasks.h"
#include "tests/unit/support/fake_http_server.h"
#include "tests/unit/support/recorder.h"

namespace fv::handlers {
namespace {

using fv::testing::FakeServer;
using fv::testing::MakeRequest;
using fv::testing::ResponseRecorder;

using Op = async::Task<void> (ReactionsHandler::*)(http::ResponseWriter&, http::Request&);

class ReactionsHandlerTest : public ::testing::Test {
 protected:
  // The handler gets a plain pointer to the service, which the fixture owns. As handler is
  // declared after service, it is destroyed first.
  void SetUp() override {
    service = services::NewReactionsService(mongo::Database{}, cub.url(), &runner);  // no database: its steps fail
    handler = NewReactionsHandler(service.get());
  }

  // Both route variables are set even when empty, so an empty text stands for a missing type or
  // ID.
  static http::Request request(const std::string& method, const std::string& target, const std::string& mediaType,
                               const std::string& mediaID, bool signedIn = true) {
    auto r = MakeRequest(method, target);
    r.vars["mediaType"] = mediaType;
    r.vars["mediaId"] = mediaID;
    if (signedIn) r.context[middleware::UserIDKey()] = std::string("0123456789abcdef01234567");
    return r;
  }

  // The closure owns the text and returns a copy on each call, so the body outlives the caller's
  // string and can be read more than once.
  static void withBody(http::Request& r, std::string body) {
    r.bodyReader = [body = std::move(body)]() -> Result<std::string> { return body; };
  }

  FakeServer cub;
  tasks::Runner runner;  // after cub: its forwards end before the stand-in goes
  std::unique_ptr<services::ReactionsService> service;
  std::unique_ptr<ReactionsHandler> handler;
};

// A missing user answers 500 in these operations. The set without a user has an empty type and ID
// as well and still gets the user message, so that check comes first. The counts row is not signed
// in either but is refused for its missing type, as counts ask for no user.
TEST_F(ReactionsHandlerTest, ChecksComeFirstAndInOrder) {
  struct Case {
    const char* name;
    Op op;
    std::string method, mediaType, mediaID;
    bool signedIn;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"mine without user", &ReactionsHandler::GetMyReaction, "GET", "movie", "1", false, 500,
       "User ID not found in context\n"},
      {"set without user", &ReactionsHandler::SetReaction, "POST", "", "", false, 500,
       "User ID not found in context\n"},
      {"remove without user", &ReactionsHandler::RemoveReaction, "DELETE", "movie", "1", false, 500,
       "User ID not found in context\n"},
      {"list without user", &ReactionsHandler::GetMyReactions, "GET", "", "", false, 500,
       "User ID not found in context\n"},
      {"counts without type", &ReactionsHandler::GetReactionCounts, "GET", "", "1", false, 400,
       "Media type and ID are required\n"},
      {"set without id", &ReactionsHandler::SetReaction, "POST", "movie", "", true, 400,
       "Media type and ID are required\n"},
      {"mine without type", &ReactionsHandler::GetMyReaction, "GET", "", "1", true, 400,
       "Media type and ID are required\n"},
      {"remove without id", &ReactionsHandler::RemoveReaction, "DELETE", "movie", "", true, 400,
       "Media type and ID are required\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto r = request(c.method, "/api/v1/reactions/x", c.mediaType, c.mediaID, c.signedIn);
    // The body is valid in each row, so a refusal cannot come from it.
    withBody(r, R"({"type":"fire"})");
    testing::Drive(((*handler).*(c.op))(w, r));
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
}

TEST_F(ReactionsHandlerTest, SetReactionBody) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // every one of these answers 400
  };
  // The rows follow three steps: the body must parse, the type must not be empty, and it must be
  // in the list. A null body or null type parses and counts as empty, giving the second message
  // and not the first. In the last row the key is matched whatever its case and the text after the
  // object is ignored.
  const std::vector<Case> cases = {
      {"empty body", "", "Invalid request body\n"},
      {"not JSON", "fire", "Invalid request body\n"},
      {"type not a text", R"({"type":5})", "Invalid request body\n"},
      {"an array", R"(["fire"])", "Invalid request body\n"},
      {"empty object", "{}", "Reaction type is required\n"},
      {"empty type", R"({"type":""})", "Reaction type is required\n"},
      {"null", "null", "Reaction type is required\n"},
      {"null type", R"({"type":null})", "Reaction type is required\n"},
      {"other case", R"({"type":"Fire"})", "invalid reaction type\n"},
      {"outside the list", R"({"type":"wow","x":1})", "invalid reaction type\n"},
      // A valid type reaches the database; its error is answered 400 as well.
      {"valid type", R"({"type":"nice"})", "client is disconnected\n"},
      {"key in other case, trailing text", R"({"TYPE":"bore"} trailing)", "client is disconnected\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto r = request("POST", "/api/v1/reactions/movie/1", "movie", "1");
    withBody(r, c.body);
    testing::Drive(handler->SetReaction(w, r));
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
  }
  // Forwards run in the background, so the runner is waited for first; otherwise a late one could
  // arrive after the log was checked and go unnoticed.
  runner.Wait();
  EXPECT_TRUE(cub.requests().empty()) << "nothing stored, nothing forwarded";
}

TEST_F(ReactionsHandlerTest, DatabaseFailuresOfReadsAndRemovalAnswer500) {
  struct Case {
    const char* name;
    Op op;
    std::string method, target;
  };
  // The list row has limit=abc and still reaches the database, so an unreadable limit is not
  // refused.
  const std::vector<Case> cases = {
      {"mine", &ReactionsHandler::GetMyReaction, "GET", "/api/v1/reactions/movie/1/my-reaction"},
      {"remove", &ReactionsHandler::RemoveReaction, "DELETE", "/api/v1/reactions/movie/1"},
      {"list", &ReactionsHandler::GetMyReactions, "GET", "/api/v1/reactions/my?limit=abc"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto r = request(c.method, c.target, "movie", "1");
    testing::Drive(((*handler).*(c.op))(w, r));
    EXPECT_EQ(w.status, 500) << c.name;
    EXPECT_EQ(w.body, "client is disconnected\n") << c.name;
  }
}

TEST_F(ReactionsHandlerTest, CountsAreABareObject) {
  // The outside server is asked with type and ID joined by an underscore, tv and 1399 giving
  // tv_1399. Its answer names two kinds only, in another order than the handler's.
  cub.set("/reactions/get/tv_1399", 200, R"({"result":[{"type":"shit","counter":2},{"type":"fire","counter":11}]})");
  ResponseRecorder w;
  auto r = request("GET", "/api/v1/reactions/tv/1399/counts", "tv", "1399", false);
  testing::Drive(handler->GetReactionCounts(w, r));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  // Kinds missing from the outside answer are written as 0, and the keys keep a fixed order that
  // is neither alphabetical nor the one received.
  EXPECT_EQ(w.body, "{\"fire\":11,\"nice\":0,\"think\":0,\"bore\":0,\"shit\":2}\n");
}

}  // namespace
}  // namespace fv::handlers
