#include "pkg/database/connection.h"

#include <gtest/gtest.h>

#include "tests/unit/mongo/standin.h"

namespace fv::database {
namespace {

const mongo::Global driver;

// Each test leaves no client behind, so the next one starts from "never connected".
class Connection : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(Disconnect()); }
};

TEST_F(Connection, DisconnectWithoutClientSucceeds) {
  EXPECT_TRUE(Disconnect());
  EXPECT_TRUE(Disconnect());
}

TEST_F(Connection, UnparsableURIsFailAtOnceWithTheDriversText) {
  struct Case {
    const char* uri;
    const char* text;  // a part of the driver's message
  };
  for (const Case& c : {Case{"", "Invalid URI Schema"}, Case{"mysql://127.0.0.1", "Invalid URI Schema"},
                        Case{"mongodb://127.0.0.1:notaport", "Invalid host string"}}) {
    auto db = Connect(c.uri, "database");
    ASSERT_FALSE(db) << c.uri;
    EXPECT_NE(db.error().message().find(c.text), std::string::npos) << c.uri << ": " << db.error().message();
  }
}

TEST_F(Connection, ConnectPingsAndGivesTheNamedDatabase) {
  auto db = Connect(testing::MongoStandIn::Shared().URI(), "fenvale");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(db->Valid());
  EXPECT_EQ(db->Name(), "fenvale");
  auto coll = db->Coll("favorites");
  ASSERT_TRUE(coll.InsertOne(mongo::Doc().Append("userId", "u")));
  auto found = coll.FindOne(mongo::Doc().Append("userId", "u"));
  EXPECT_TRUE(found) << found.error().message();

  EXPECT_TRUE(Disconnect());
  // The handle outlives the client; its operations now fail instead of crashing.
  auto after = coll.FindOne(mongo::Doc());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "client is disconnected");
}

// The URI has no selection time-out of its own, so this runs into the 10-second limit.
TEST_F(Connection, UnreachableServerFailsWhenThePingGivesUp) {
  const int port = testing::FreePort();
  auto db = Connect("mongodb://127.0.0.1:" + std::to_string(port), "database");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << db.error().message();
  // The client made before the failed ping is kept and closes cleanly.
  EXPECT_TRUE(Disconnect());
}

}  // namespace
}  // namespace fv::database
