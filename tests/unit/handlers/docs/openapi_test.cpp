/*
 * Checks the OpenAPI document built by getOpenAPISpecWithURL, both as marshalled text and as a
 * tree of nodes parsed back from that text. The tree is built once and shared by the tests, which
 * read it through small lookup helpers: one kind returns null for an absent key, the other records
 * a test failure and hands back an empty node. Tests that pin an exact list are paired with loops
 * over the whole tree, so an added operation, schema or security entry shows up as well as a lost
 * one. Key order counts in many comparisons, because members are kept in the order they were
 * written.
 */
#include "pkg/handlers/docs/docs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/json/json.h"

namespace fv::handlers {
namespace {

using json::Node;
using Kind = json::Node::Kind;

// The written document, parsed with its members in written order.
const Node& document() {
  // A function-local static is built on first use and lives until the program ends, so references
  // and pointers into the tree stay valid in every test. The tests must therefore only read it.
  static const Node doc = [] {
    // Going through Marshal and Parse means the tests see what a client would receive, including
    // key order and number types, rather than the fields of the C++ structs.
    auto parsed = json::Parse(json::Marshal(getOpenAPISpecWithURL("/")));
    EXPECT_TRUE(parsed) << parsed.error().message();
    // The error text on the line above is only evaluated when the check fails, so error() is not
    // called on a good parse. After a failed parse the tests get a default node, and their lookups
    // then report missing keys instead of dereferencing an empty result.
    return parsed ? *parsed : Node{};
  }();
  return doc;
}

// Scans the members in order and returns the first match, or null when the key is absent. Absence
// is a valid answer here, so tests use this helper to assert that a key is not written. The
// pointer refers into n and lives only as long as it.
const Node* get(const Node& n, std::string_view key) {
  for (const auto& m : n.members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// at follows a chain of keys; a missing one fails the test.
const Node& at(const Node& n, std::initializer_list<std::string_view> keys) {
  // Static because the function returns a reference: a local node would be gone by the time the
  // caller read it.
  static const Node missing;
  const Node* cur = &n;
  std::string path;
  for (auto k : keys) {
    // The key is added before the lookup, so the message ends with the key that was not found.
    // With keys info and title and no title present, it reads "missing /info/title".
    path += "/" + std::string(k);
    cur = get(*cur, k);
    if (!cur) {
      // ADD_FAILURE does not stop the test. The caller goes on with an empty node, so one missing
      // key can cause further failures after the first; the first message is the one to read.
      ADD_FAILURE() << "missing " << path;
      return missing;
    }
  }
  return *cur;
}

// Keeps written order and repeated keys, so comparing the result with a vector checks order,
// spelling and count at once. Comparing it as a set gives up the first and last of these.
std::vector<std::string> keys(const Node& n) {
  std::vector<std::string> out;
  for (const auto& m : n.members) out.push_back(m.first);
  return out;
}

// Both shortcuts return references into the shared tree, which is what lets the loops below
// iterate over their members directly.
const Node& paths() { return at(document(), {"paths"}); }
const Node& schemas() { return at(document(), {"components", "schemas"}); }

// Finds a parameter by its name alone; its "in" value is not compared, so the first of two
// parameters with the same name would be returned. Null means either that the operation has no
// parameters key or that no entry matches.
const Node* parameter(const Node& op, std::string_view name) {
  const Node* params = get(op, "parameters");
  if (!params) return nullptr;
  for (const auto& p : params->items) {
    const Node* n = get(p, "name");
    if (n && n->s == name) return &p;
  }
  return nullptr;
}

// Pins the outer frame of the document. The key lists are compared as vectors, so moving
// "components" before "paths" would fail even though it is the same JSON object to a parser.
TEST(OpenAPIDocument, TopLevelFrame) {
  const Node& d = document();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"openapi", "info", "servers", "paths", "components"}));
  EXPECT_EQ(at(d, {"openapi"}).s, "3.0.0");
  EXPECT_EQ(keys(at(d, {"info"})), (std::vector<std::string>{"title", "description", "version", "contact"}));
  EXPECT_EQ(at(d, {"info", "title"}).s, "Fenvale API");
  EXPECT_EQ(at(d, {"info", "version"}).s, "2.0.0");
  EXPECT_EQ(at(d, {"info", "description"}).s,
            "Современный API для поиска фильмов и сериалов с интеграцией TMDB и поддержкой авторизации");
  EXPECT_EQ(at(d, {"info", "contact", "name"}).s, "API Support");
  EXPECT_TRUE(at(d, {"info", "contact", "url"}).s.starts_with("https://"));
  EXPECT_EQ(keys(at(d, {"components"})), (std::vector<std::string>{"securitySchemes", "schemas"}));
  // Marshals the struct member directly instead of using the parsed tree. The expected text has
  // type, scheme, bearerFormat, which is not alphabetical, so this object must keep its own field
  // order, unlike the operations, whose keys are sorted.
  EXPECT_EQ(json::Marshal(getOpenAPISpecWithURL("/").Components.SecuritySchemes),
            R"({"bearerAuth":{"type":"http","scheme":"bearer","bearerFormat":"JWT"}})");
}

// Compares the set of paths first, then visits each operation to count methods and tags. A new
// route needs changes in the path list, the totals and the tag table together.
TEST(OpenAPIDocument, HasThe45PathsAnd48Operations) {
  const std::set<std::string> want = {
      "/api/v1/health",
      "/api/v1/search/multi",
      "/api/v1/categories",
      "/api/v1/categories/{id}/movies",
      "/api/v1/categories/{id}/media",
      "/api/v1/players/alloha/{imdb_id}",
      "/api/v1/players/lumex/{imdb_id}",
      "/api/v1/players/vibix/{imdb_id}",
      "/api/v1/players/vidsrc/{media_type}/{imdb_id}",
      "/api/v1/players/vidlink/movie/{imdb_id}",
      "/api/v1/players/vidlink/tv/{tmdb_id}",
      "/api/v1/players/vidsrc-parse/{media_type}/{imdb_id}",
      "/api/v1/players/vidlink-parse/movie/{imdb_id}",
      "/api/v1/players/vidlink-parse/tv/{tmdb_id}",
      "/api/v1/torrents/search/{imdbId}",
      "/api/v1/reactions/{mediaType}/{mediaId}/counts",
      "/api/v1/images/{size}/{path}",
      "/api/v1/auth/register",
      "/api/v1/auth/verify",
      "/api/v1/auth/resend-code",
      "/api/v1/auth/login",
      "/api/v1/auth/profile",
      "/api/v1/movies/search",
      "/api/v1/movies/popular",
      "/api/v1/movies/top-rated",
      "/api/v1/movies/upcoming",
      "/api/v1/movies/now-playing",
      "/api/v1/movies/{id}",
      "/api/v1/movies/{id}/recommendations",
      "/api/v1/movies/{id}/similar",
      "/api/v1/movies/{id}/external-ids",
      "/api/v1/favorites",
      "/api/v1/favorites/{id}",
      "/api/v1/favorites/{id}/check",
      "/api/v1/tv/search",
      "/api/v1/tv/popular",
      "/api/v1/tv/top-rated",
      "/api/v1/tv/on-the-air",
      "/api/v1/tv/airing-today",
      "/api/v1/tv/{id}",
      "/api/v1/tv/{id}/recommendations",
      "/api/v1/tv/{id}/similar",
      "/api/v1/tv/{id}/external-ids",
      "/api/v1/auth/google/login",
      "/api/v1/auth/google/callback",
  };
  // Guards the list above: a set drops repeats, so a path pasted twice would leave fewer than 45
  // entries. The test stops here rather than compare against a wrong list.
  ASSERT_EQ(want.size(), 45u);
  auto got = keys(paths());
  // Path order is deliberately left out of this comparison by turning the keys into a set. The
  // size check on the vector below then catches a path written twice, which the set would hide.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), 45u);

  size_t ops = 0;
  std::map<std::string, int> tags;
  for (const auto& [path, item] : paths().members) {
    for (const auto& [method, op] : item.members) {
      ++ops;
      EXPECT_TRUE(method == "get" || method == "post" || method == "put" || method == "delete") << path << method;
      const Node& t = at(op, {"tags"});
      // Must be an ASSERT, because the next statement reads items[0], which does not exist in an
      // empty list.
      ASSERT_EQ(t.items.size(), 1u) << path << " " << method;
      ++tags[t.items[0].s];
      EXPECT_FALSE(at(op, {"summary"}).s.empty());
      EXPECT_FALSE(at(op, {"description"}).s.empty());
      // An operation must not carry an operationId at all; an empty one would fail too, since only
      // a null result passes.
      EXPECT_EQ(get(op, "operationId"), nullptr);
      // Keys of an operation, as present, in byte order.
      auto k = keys(op);
      // Sorting is checked on whichever keys are present, since parameters, requestBody and
      // security are optional. A typical passing order is description, parameters, responses,
      // summary, tags.
      EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << path << " " << method;
    }
  }
  // 48 follows from the 45 paths: the profile path has three methods and the favorites/{id} path
  // has two, which adds 2 + 1 to one operation per path. The tag counts below add up to the same
  // 48.
  EXPECT_EQ(ops, 48u);
  EXPECT_EQ(tags, (std::map<std::string, int>{{"Health", 1},
                                              {"Search", 1},
                                              {"Categories", 3},
                                              {"Players", 9},
                                              {"Torrents", 1},
                                              {"Reactions", 1},
                                              {"Images", 1},
                                              {"Authentication", 9},
                                              {"Movies", 9},
                                              {"Favorites", 4},
                                              {"TV Series", 9}}));
  // These are the two paths with more than one method. Comparing vectors also fixes the order of
  // the methods, which is alphabetical.
  EXPECT_EQ(keys(at(paths(), {"/api/v1/auth/profile"})), (std::vector<std::string>{"delete", "get", "put"}));
  EXPECT_EQ(keys(at(paths(), {"/api/v1/favorites/{id}"})), (std::vector<std::string>{"delete", "post"}));
}

// Collects each operation that has a security key and compares the result with the expected set in
// both directions, so protection that is dropped and protection that is added by mistake both
// fail.
TEST(OpenAPIDocument, SecurityOnExactlyTheSevenProtectedOperations) {
  const std::set<std::string> want = {
      "get /api/v1/auth/profile",         "put /api/v1/auth/profile",
      "delete /api/v1/auth/profile",      "get /api/v1/favorites",
      "post /api/v1/favorites/{id}",      "delete /api/v1/favorites/{id}",
      "get /api/v1/favorites/{id}/check",
  };
  std::set<std::string> got;
  for (const auto& [path, item] : paths().members) {
    for (const auto& [method, op] : item.members) {
      const Node* sec = get(op, "security");
      // Public operations must leave the key out. An empty security array would still be collected
      // here and would fail both the text check and the final set comparison.
      if (!sec) continue;
      got.insert(method + " " + path);
      // The inner empty array is the scope list of bearerAuth, and it has to be written out as []
      // rather than null or left out.
      EXPECT_EQ(json::Marshal(json::NodeToValue(*sec)), R"([{"bearerAuth":[]}])") << method << " " << path;
    }
  }
  EXPECT_EQ(got, want);
}

// Tells three states apart for "required": true, false, and not written. OpenAPI treats the last
// two alike, but the document text differs, so the table records which form each parameter uses.
TEST(OpenAPIDocument, RequiredIsTrueFalseOrAbsentAsDocumented) {
  struct Case {
    const char* path;
    const char* method;
    const char* param;
    const char* want;  // "true", "false" or "absent"
  };
  const std::vector<Case> cases = {
      {"/api/v1/search/multi", "get", "query", "true"},
      {"/api/v1/search/multi", "get", "page", "absent"},
      {"/api/v1/categories/{id}/media", "get", "id", "true"},
      {"/api/v1/categories/{id}/media", "get", "type", "false"},
      {"/api/v1/categories/{id}/media", "get", "page", "false"},
      {"/api/v1/categories/{id}/media", "get", "language", "false"},
      {"/api/v1/players/vidsrc/{media_type}/{imdb_id}", "get", "season", "false"},
      {"/api/v1/players/vidsrc/{media_type}/{imdb_id}", "get", "episode", "false"},
      {"/api/v1/players/vidsrc-parse/{media_type}/{imdb_id}", "get", "episode", "false"},
      {"/api/v1/players/vidlink/tv/{tmdb_id}", "get", "season", "true"},
      {"/api/v1/players/vidlink-parse/tv/{tmdb_id}", "get", "episode", "true"},
      {"/api/v1/torrents/search/{imdbId}", "get", "type", "true"},
      {"/api/v1/torrents/search/{imdbId}", "get", "season", "false"},
      {"/api/v1/movies/search", "get", "query", "true"},
      {"/api/v1/movies/search", "get", "page", "absent"},
      {"/api/v1/movies/search", "get", "language", "absent"},
      {"/api/v1/movies/search", "get", "year", "absent"},
      {"/api/v1/movies/popular", "get", "page", "absent"},
      {"/api/v1/tv/{id}", "get", "id", "true"},
      {"/api/v1/tv/{id}", "get", "language", "absent"},
      {"/api/v1/favorites/{id}", "post", "id", "true"},
      {"/api/v1/favorites/{id}", "delete", "type", "false"},
      {"/api/v1/favorites/{id}/check", "get", "type", "false"},
      {"/api/v1/auth/google/callback", "get", "state", "true"},
      {"/api/v1/auth/google/callback", "get", "code", "true"},
  };
  for (const auto& c : cases) {
    const Node& op = at(paths(), {c.path, c.method});
    const Node* p = parameter(op, c.param);
    // ASSERT, because p is dereferenced on the next line. It ends the whole test, so later table
    // rows are not tried after a missing parameter.
    ASSERT_NE(p, nullptr) << c.path << " " << c.param;
    const Node* req = get(*p, "required");
    // The order of the conditions matters: null is ruled out before kind is read, and kind before
    // b. A string "true" in the document gives "not a boolean", which matches no wanted value and
    // so fails.
    std::string got = !req ? "absent" : req->kind != Kind::Bool ? "not a boolean" : req->b ? "true" : "false";
    EXPECT_EQ(got, c.want) << c.method << " " << c.path << " " << c.param;
  }

  // Every path parameter is required true; no page, language or year has a required key
  // outside the categories' media operation.
  for (const auto& [path, item] : paths().members) {
    for (const auto& [method, op] : item.members) {
      const Node* params = get(op, "parameters");
      if (!params) continue;
      for (const auto& p : params->items) {
        const std::string& name = at(p, {"name"}).s;
        if (at(p, {"in"}).s == "path") {
          // Comparing marshalled text separates the boolean from a string, since a string would
          // come out with quotes around it. If the key is missing, at has already reported it.
          EXPECT_EQ(json::Marshal(json::NodeToValue(at(p, {"required"}))), "true") << path << " " << name;
        }
        if ((name == "page" || name == "language" || name == "year") && path != "/api/v1/categories/{id}/media") {
          EXPECT_EQ(get(p, "required"), nullptr) << path << " " << name;
        }
      }
    }
  }
}

// Parameter order is part of what is written, so the names are compared as vectors. The second
// half checks the schemas of the shared parameters wherever they occur.
TEST(OpenAPIDocument, ParameterOrderAndDefaultsKeepTheirJSONTypes) {
  // Gathers parameter names in document order. An operation without a parameters key gives an
  // empty list, so this helper cannot tell a missing key from an empty array; the google/login
  // check below uses get for that.
  auto names = [](const Node& op) {
    std::vector<std::string> out;
    if (const Node* ps = get(op, "parameters")) {
      for (const auto& p : ps->items) out.push_back(at(p, {"name"}).s);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(at(paths(), {"/api/v1/movies/search", "get"})), (V{"query", "page", "language", "year"}));
  EXPECT_EQ(names(at(paths(), {"/api/v1/tv/search", "get"})), (V{"query", "page", "language"}));
  EXPECT_EQ(names(at(paths(), {"/api/v1/movies/{id}", "get"})), (V{"id", "language"}));
  EXPECT_EQ(names(at(paths(), {"/api/v1/tv/{id}/external-ids", "get"})), (V{"id"}));
  EXPECT_EQ(names(at(paths(), {"/api/v1/players/vidsrc-parse/{media_type}/{imdb_id}", "get"})),
            (V{"media_type", "imdb_id", "season", "episode"}));
  EXPECT_EQ(names(at(paths(), {"/api/v1/players/vidlink-parse/tv/{tmdb_id}", "get"})),
            (V{"tmdb_id", "season", "episode"}));
  EXPECT_EQ(names(at(paths(), {"/api/v1/categories/{id}/media", "get"})), (V{"id", "type", "page", "language"}));
  EXPECT_EQ(get(at(paths(), {"/api/v1/auth/google/login", "get"}), "parameters"), nullptr);

  // The checks in the loop run only when a name matches, so they would pass unnoticed if the
  // parameters disappeared. The two counters show that the expected number was really visited.
  int pages = 0, languages = 0;
  for (const auto& [path, item] : paths().members) {
    for (const auto& [method, op] : item.members) {
      const Node* params = get(op, "parameters");
      if (!params) continue;
      for (const auto& p : params->items) {
        const std::string& name = at(p, {"name"}).s;
        const Node& schema = at(p, {"schema"});
        if (name == "page") {
          ++pages;
          EXPECT_EQ(json::Marshal(json::NodeToValue(schema)), R"({"default":1,"type":"integer"})") << path;
          // Checks the parsed kind as well as the text, so that the default is held as an integer
          // and not as a double or a string.
          EXPECT_EQ(at(schema, {"default"}).kind, Kind::Int) << path;
        } else if (name == "language") {
          ++languages;
          EXPECT_EQ(json::Marshal(json::NodeToValue(schema)), R"({"default":"ru-RU","type":"string"})") << path;
        } else if (name == "year") {
          // Year has no sensible fixed default, so the key must be absent, not null or zero.
          EXPECT_EQ(get(schema, "default"), nullptr);
        }
      }
    }
  }
  EXPECT_EQ(pages, 16);      // 14 of the catalogue, multi-search, the category media
  EXPECT_EQ(languages, 17);  // 16 of the catalogue, the category media
}

// Searches the marshalled text itself, so key order, array order and escaping count along with the
// values. This covers details that lookups in the parsed tree would not notice.
TEST(OpenAPIDocument, ExactFragmentsAsWritten) {
  const std::string body = json::Marshal(getOpenAPISpecWithURL("/"));
  // Neighbouring raw strings with no comma between them join into one fragment; a comma ends it. A
  // comma lost between two entries would merge them into one text that is not found, and a line
  // split must not add or drop a character.
  const std::vector<std::string> fragments = {
      // The verify body: "required" in its given order, properties sorted (code first).
      R"("/api/v1/auth/verify":{"post":{"description":"Подтверждение email пользователя с помощью кода",)"
      R"("requestBody":{"content":{"application/json":{"schema":{"properties":{"code":{"description":"6-значный код )"
      R"(верификации","example":"830517","type":"string"},"email":{"description":"Email пользователя",)"
      R"("example":"user@example.com","format":"email","type":"string"}},"required":["email","code"],)"
      R"("type":"object"}}},"required":true},"responses":{"200":{"content":{"application/json":{"schema":)"
      R"({"properties":{"message":{"type":"string"},"success":{"type":"boolean"}},"type":"object"}}},)"
      R"("description":"Email успешно подтвержден"},"400":{"description":"Неверный или истекший код"}},)"
      R"("summary":"Подтверждение email","tags":["Authentication"]}})",
      // A multi-search page: required absent, the default an integer.
      R"({"description":"Номер страницы","in":"query","name":"page","schema":{"default":1,"type":"integer"}})",
      // Empty media-type objects; description-only responses.
      R"("responses":{"200":{"content":{"image/*":{}},"description":"Изображение"}})",
      R"("200":{"content":{"text/html":{}},"description":"HTML со встроенным Vibix плеером"},)"
      R"("404":{"description":"Фильм не найден"},"503":{"description":"VIBIX_TOKEN не настроен"}})",
      // Register: 201 and 409, no 200.
      R"("responses":{"201":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/AuthResponse"}}},)"
      R"("description":"Пользователь успешно зарегистрирован"},"409":{"description":"Пользователь с таким email уже )"
      R"(существует"}})",
      // Google login: exactly 302 and 400.
      R"("/api/v1/auth/google/login":{"get":{"description":"Редирект на страницу авторизации Google",)"
      R"("responses":{"302":{"description":"Redirect to Google"},"400":{"description":"OAuth не сконфигурирован"}},)"
      R"("summary":"Google OAuth: начало","tags":["Authentication"]}})",
      // Profile update: no request body.
      R"("put":{"description":"Обновление информации о пользователе","responses":{"200":{"description":)"
      R"("Профиль успешно обновлен"}},"security":[{"bearerAuth":[]}],"summary":"Обновить профиль пользователя",)"
      R"("tags":["Authentication"]})",
      // Categories: an array of references.
      R"("schema":{"items":{"$ref":"#/components/schemas/Category"},"type":"array"})",
      R"("summary":"Health Check")",
  };
  // Each fragment is searched from the start of the body, so the order of this list means nothing
  // and a fragment that occurs several times passes like one that occurs once.
  for (const auto& f : fragments) EXPECT_NE(body.find(f), std::string::npos) << f;
  // Texts are raw UTF-8, never \u escapes.
  EXPECT_EQ(body.find("\\u"), std::string::npos);
}

// Compares whole descriptions, sample addresses included. The samples have to agree with the path
// parameters: the vidsrc series address uses an IMDb ID with its tt prefix, while the vidlink TV
// address uses the bare TMDB number 94997, followed in both cases by /1/1.
TEST(OpenAPIDocument, PlayerDescriptionsNameTheEmbedHosts) {
  const Node& vidsrc = at(paths(), {"/api/v1/players/vidsrc/{media_type}/{imdb_id}", "get", "description"});
  EXPECT_EQ(vidsrc.s,
            "Возвращает HTML-страницу с iframe Vidsrc.to. Использует IMDb ID для фильмов и сериалов. Пример URL для "
            "фильма: https://vidsrc.to/embed/movie/tt1234567, для сериала: https://vidsrc.to/embed/tv/tt6385540/1/1");
  const Node& vidlinkTV = at(paths(), {"/api/v1/players/vidlink/tv/{tmdb_id}", "get", "description"});
  EXPECT_EQ(vidlinkTV.s,
            "Возвращает HTML-страницу с iframe Vidlink.pro для сериалов. Использует TMDB ID (без префикса tt). "
            "Пример URL: https://vidlink.pro/tv/94997/1/1");
  const Node& parse = at(paths(), {"/api/v1/players/vidlink-parse/movie/{imdb_id}", "get", "description"});
  EXPECT_EQ(parse.s,
            "Возвращает HTML-страницу с кастомным Video.js плеером. Автоматически извлекает m3u8/mp4 ссылку из "
            "Vidlink.pro через клиентский парсинг. Использует IMDb ID для фильмов.");
}

// Visits the whole tree, so an optional field that is written as null instead of being left out
// fails wherever it is added.
TEST(OpenAPIDocument, TreesHoldNoNullAndNoFraction) {
  // A std::function is used because the lambda calls itself by name, which it captures by
  // reference. The where argument grows on the way down, giving places such as /info/title, with
  // [] for an array element; the index is not recorded.
  std::function<void(const Node&, const std::string&)> walk = [&](const Node& n, const std::string& where) {
    EXPECT_NE(n.kind, Kind::Null) << where;
    EXPECT_NE(n.kind, Kind::Double) << where;
    for (const auto& i : n.items) walk(i, where + "[]");
    for (const auto& [k, v] : n.members) walk(v, where + "/" + k);
  };
  walk(document(), "");
}

TEST(OpenAPIDocument, The19Schemas) {
  const std::vector<std::string> want = {
      "APIResponse",
      "AuthResponse",
      "Category",
      "EpisodeMetadata",
      "ExternalIDs",
      "Genre",
      "LoginRequest",
      "Movie",
      "MovieSearchResponse",
      "Player",
      "Reaction",
      "ReactionCounts",
      "RegisterRequest",
      "SeasonMetadata",
      "TVSearchResponse",
      "TVSeries",
      "Torrent",
      "User",
      "WebTorrentMetadata",
  };
  // The comparison is by byte, where capitals come before small letters: V is below o, so TVSeries
  // precedes Torrent. TVSearchResponse precedes TVSeries because a is below r at the fifth letter.
  EXPECT_EQ(keys(schemas()), want);  // written sorted by byte ("TVSeries" before "Torrent")

  // Filled in the loop and read after it. Asking for a name that was never stored inserts a zero,
  // so a missing schema shows up as a wrong count and not as a crash.
  std::map<std::string, size_t> propertyCounts;
  for (const auto& [name, s] : schemas().members) {
    EXPECT_EQ(at(s, {"type"}).s, "object") << name;
    propertyCounts[name] = at(s, {"properties"}).members.size();
    auto k = keys(s);
    // Only the two request bodies list required properties. A schema that gains such a list has to
    // be added to this condition, since the other branch demands exactly properties and type.
    if (name == "RegisterRequest" || name == "LoginRequest") {
      EXPECT_EQ(k, (std::vector<std::string>{"properties", "required", "type"})) << name;
    } else {
      EXPECT_EQ(k, (std::vector<std::string>{"properties", "type"})) << name;
    }
    for (const auto& [prop, p] : at(s, {"properties"}).members) {
      // In a schema, "required" is a list of names beside "properties", while on a parameter it is
      // a boolean. This keeps the parameter form from slipping into a property.
      EXPECT_EQ(get(p, "required"), nullptr) << name << "." << prop;
      // A property is described either by its own type or by a reference to another schema, as
      // user is in AuthResponse; one with neither would say nothing about its value.
      EXPECT_TRUE(get(p, "type") != nullptr || get(p, "$ref") != nullptr) << name << "." << prop;
    }
  }
  EXPECT_EQ(propertyCounts["Movie"], 12u);
  EXPECT_EQ(propertyCounts["TVSeries"], 14u);
  EXPECT_EQ(propertyCounts["WebTorrentMetadata"], 11u);
  EXPECT_EQ(propertyCounts["ExternalIDs"], 7u);
  EXPECT_EQ(propertyCounts["User"], 7u);

  auto text = [](const Node& n) { return json::Marshal(json::NodeToValue(n)); };
  // The list keeps its given order: sorted, name would come before password. Property names, by
  // contrast, are sorted throughout.
  EXPECT_EQ(text(at(schemas(), {"RegisterRequest", "required"})), R"(["email","password","name"])");
  EXPECT_EQ(text(at(schemas(), {"LoginRequest", "required"})), R"(["email","password"])");
  EXPECT_EQ(text(at(schemas(), {"RegisterRequest", "properties", "password"})),
            R"({"example":"kestrel7904","minLength":6,"type":"string"})");
  // Unlike registration, login states no minLength. Comparing the full text means that adding one
  // here would fail.
  EXPECT_EQ(text(at(schemas(), {"LoginRequest", "properties", "password"})),
            R"({"example":"kestrel7904","type":"string"})");
  // Compares the two example addresses with each other, so the example can be changed as long as
  // both schemas change together.
  EXPECT_EQ(at(schemas(), {"RegisterRequest", "properties", "email", "example"}).s,
            at(schemas(), {"LoginRequest", "properties", "email", "example"}).s);
  EXPECT_EQ(text(at(schemas(), {"AuthResponse", "properties", "user"})), R"({"$ref":"#/components/schemas/User"})");
  EXPECT_EQ(text(at(schemas(), {"User", "properties", "email"})), R"({"type":"string"})");
  EXPECT_EQ(text(at(schemas(), {"User", "properties", "favorites"})), R"({"items":{"type":"string"},"type":"array"})");
  EXPECT_EQ(text(at(schemas(), {"User", "properties", "created_at"})), R"({"format":"date-time","type":"string"})");
  EXPECT_EQ(text(at(schemas(), {"ExternalIDs", "properties", "tvdb_id"})), R"({"type":"integer"})");
  EXPECT_EQ(text(at(schemas(), {"WebTorrentMetadata", "properties", "type"})),
            R"({"enum":["movie","tv"],"type":"string"})");
  EXPECT_EQ(text(at(schemas(), {"Reaction", "properties", "type"})), R"({"type":"string"})");
  EXPECT_EQ(text(at(schemas(), {"ReactionCounts", "properties"})),
            R"({"dislike":{"type":"integer"},"like":{"type":"integer"},"love":{"type":"integer"}})");
  EXPECT_EQ(text(at(schemas(), {"TVSearchResponse", "properties", "results"})),
            R"({"items":{"$ref":"#/components/schemas/TVSeries"},"type":"array"})");
  EXPECT_EQ(get(at(schemas(), {"TVSeries", "properties"}), "adult"), nullptr);
  // These ids are integers, while the User id checked after the loop is a string, so the two kinds
  // cannot share one common id definition.
  for (const char* s : {"Movie", "TVSeries", "Category", "ExternalIDs", "WebTorrentMetadata", "Genre"}) {
    EXPECT_EQ(at(schemas(), {s, "properties", "id", "type"}).s, "integer") << s;
  }
  EXPECT_EQ(at(schemas(), {"User", "properties", "id", "type"}).s, "string");
}

// Walks the whole document, so references inside responses, arrays and other schemas are all
// followed back to the list of schema names.
TEST(OpenAPIDocument, EveryReferenceResolves) {
  std::set<std::string> names;
  for (const auto& [name, s] : schemas().members) names.insert(name);
  int refs = 0;
  std::function<void(const Node&)> walk = [&](const Node& n) {
    if (const Node* r = get(n, "$ref")) {
      ++refs;
      // A reference object must hold nothing else, because OpenAPI 3.0 ignores keys written beside
      // $ref.
      EXPECT_EQ(n.members.size(), 1u) << r->s;
      const std::string prefix = "#/components/schemas/";
      // Inside the lambda, ASSERT returns from this call only, and it needs the void return type.
      // The bad node's children are skipped, while the walk goes on with its siblings.
      ASSERT_TRUE(r->s.starts_with(prefix)) << r->s;
      // Removes the prefix and looks up the rest: "#/components/schemas/User" leaves "User". The
      // match is exact, including case.
      EXPECT_TRUE(names.count(r->s.substr(prefix.size()))) << r->s;
    }
    for (const auto& i : n.items) walk(i);
    for (const auto& [k, v] : n.members) walk(v);
  };
  walk(document());
  // Keeps the test from passing on a tree where no references were found. It is a lower bound, so
  // adding references needs no change here.
  EXPECT_GT(refs, 20);
}

}  // namespace
}  // namespace fv::handlers
