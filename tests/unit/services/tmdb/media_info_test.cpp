#include "pkg/services/tmdb/tmdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support/fake_http_server.h"

namespace fv::services {
namespace {

using fv::testing::FakeServer;

constexpr const char* kKey = "k&ey secret";  // needs escaping, must never show

class MediaInfoTest : public ::testing::Test {
 protected:
  FakeServer tmdb;
  TMDBService svc{kKey, tmdb.url()};
};

TEST_F(MediaInfoTest, SendsKeyAndLanguageAndEscapesTheID) {
  tmdb.set("/movie/a%3Fb%23c%2Fd", 200, R"({"title":"x"})");
  tmdb.set("/tv/7", 200, R"({"name":"y"})");
  ASSERT_TRUE(svc.GetMediaInfoRussian("a?b#c/d", "movie"));
  ASSERT_TRUE(svc.GetMediaInfoRussian("7", "tv"));
  auto reqs = tmdb.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/movie/a%3Fb%23c%2Fd?api_key=k%26ey+secret&language=ru-RU");
  EXPECT_EQ(reqs[1].target, "/tv/7?api_key=k%26ey+secret&language=ru-RU");
  EXPECT_EQ(reqs[0].header("Authorization"), "<absent>");
}

TEST_F(MediaInfoTest, TakesOnlyTextMembers) {
  struct Case {
    const char* name;
    std::string type, body, title, poster;
  };
  const std::vector<Case> cases = {
      {"film", "movie", R"({"title":"Бойцовский клуб","name":"n","poster_path":"/p.jpg"})", "Бойцовский клуб",
       "/p.jpg"},
      {"series uses name", "tv", R"({"title":"t","name":"Во все тяжкие","poster_path":"/s.jpg"})", "Во все тяжкие",
       "/s.jpg"},
      {"null poster", "movie", R"({"title":"t","poster_path":null})", "t", ""},
      {"non-text members", "movie", R"({"title":5,"poster_path":{"a":1}})", "", ""},
      {"missing members", "tv", R"({"id":1})", "", ""},
      {"later of two keys", "movie", R"({"title":"a","title":"b"})", "b", ""},
      {"JSON null", "movie", "null", "", ""},
  };
  for (const auto& c : cases) {
    tmdb.set("/" + c.type + "/1", 200, c.body);
    auto info = svc.GetMediaInfoRussian("1", c.type);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    EXPECT_EQ(info->ID, "1") << c.name;
    EXPECT_EQ(info->MediaType, c.type) << c.name;
    EXPECT_EQ(info->Title, c.title) << c.name;
    EXPECT_EQ(info->PosterPath, c.poster) << c.name;
  }
}

TEST_F(MediaInfoTest, Errors) {
  struct Case {
    const char* name;
    int status;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"not found", 404, "{}", "TMDB API error: status 404"},
      {"server error", 500, "oops", "TMDB API error: status 500"},
      {"not JSON", 200, "<html>", "failed to parse TMDB response: "},
      {"empty body", 200, "", "failed to parse TMDB response: "},
      {"array", 200, "[1,2]", "failed to parse TMDB response: json: cannot unmarshal array"},
      {"text", 200, R"("x")", "failed to parse TMDB response: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    tmdb.set("/movie/2", c.status, c.body);
    auto info = svc.GetMediaInfoRussian("2", "movie");
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().message().rfind(c.want, 0), 0u) << c.name << ": " << info.error().message();
  }
}

TEST_F(MediaInfoTest, BodyCutOffIsAReadError) {
  tmdb.route("/movie/3", [](const fv::testing::SeenRequest&) { return fv::testing::Reply{200, R"({"title":)", true}; });
  auto info = svc.GetMediaInfoRussian("3", "movie");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message().rfind("failed to read response body: ", 0), 0u) << info.error().message();
}

TEST(MediaInfo, NoAnswerNamesTheAddressWithoutTheKey) {
  const std::string base = fv::testing::ClosedURL();
  TMDBService svc{kKey, base};
  auto info = svc.GetMediaInfoRussian("550", "movie");
  ASSERT_FALSE(info);
  const std::string& msg = info.error().message();
  EXPECT_EQ(msg.rfind("failed to fetch from TMDB: Get \"" + base + "/movie/550?api_key=&language=ru-RU\": ", 0), 0u)
      << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("k%26ey"), std::string::npos) << msg;
}

TEST(MediaInfo, BoundedByTheServiceTimeLimit) {
  fv::testing::TestServer tmdb([](fv::testing::Conn& c, const fv::testing::SeenRequest&) {
    c.Stall();
    return false;
  });
  TMDBService svc{kKey, tmdb.URL(""), std::chrono::milliseconds(200)};
  auto info = svc.GetMediaInfoRussian("550", "tv");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "failed to fetch from TMDB: Get \"" + tmdb.URL("/tv/550?api_key=&language=ru-RU") +
                                        "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

}  // namespace
}  // namespace fv::services
