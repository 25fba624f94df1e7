// The named schemas of the OpenAPI document (components.schemas). Written by hand; they are
// the documented shapes, not the record types the routes return.

#include "pkg/handlers/docs/openapi_build.h"

namespace fv::handlers::openapi {

namespace {

// These helpers keep a table row down to a key and its type. One helper serves many schemas, so a
// format, example or enum needed by a single field is written out in place, as the type field of
// WebTorrentMetadata does.
Value str() { return type("string"); }
Value integer() { return type("integer"); }
// For values that may have a fraction, such as vote_average and popularity; counts and ids use
// integer(), which in JSON Schema rules out 7.5.
Value number() { return type("number"); }
Value boolean() { return type("boolean"); }
// Only for full timestamps: date-time means an RFC 3339 value such as 2024-05-01T12:00:00Z, which
// a bare 2024-05-01 does not match. User's created_at and updated_at use it, while release_date
// and first_air_date stay plain strings.
Value dateTime() { return Object{{"type", "string"}, {"format", "date-time"}}; }
// Shared by RegisterRequest and LoginRequest, so together with kExamplePassword both examples show
// the same account.
Value exampleEmail() { return Object{{"type", "string"}, {"format", "email"}, {"example", kExampleEmail}}; }

// It must keep at least 6 characters, or the RegisterRequest example would break the minLength
// beside it; the present value has 11. The text is published with the document.
constexpr std::string_view kExamplePassword = "kestrel7904";

// resultsPage is one page of search results of the named item schema.
Value resultsPage(std::string_view item) {
  // The item is referred to by name, not copied in: resultsPage("Movie") makes results an array of
  // references to the Movie schema. The name must therefore match a key of the table in
  // openAPISchemas exactly; a misspelt one still compiles.
  return object(
      {{"page", integer()}, {"results", arrayOf(ref(item))}, {"total_pages", integer()}, {"total_results", integer()}});
}

}  // namespace

// The table is laid out like the document it writes.
// clang-format off
Object openAPISchemas() {
  // Each key is the name that ref() uses elsewhere, so renaming a schema means changing its
  // references too. Order does not matter to them: AuthResponse refers to User before User is
  // listed. The two request bodies are spelled out with Object because they carry a required list
  // next to properties; each name in that list has to match a property key. Key style is part of
  // the documented shape and differs between schemas, as with poster_path in Movie and posterPath
  // in WebTorrentMetadata. The whole table is built anew on each call.
  return {
      {"APIResponse", object({{"success", boolean()}, {"data", type("object")}, {"message", str()}, {"error", str()}})},

      {"RegisterRequest",
       Object{{"type", "object"},
              {"properties",
               Object{{"email", exampleEmail()},
                      {"password", Object{{"type", "string"}, {"minLength", 6}, {"example", kExamplePassword}}},
                      {"name", Object{{"type", "string"}, {"example", "Иван Петров"}}}}},
              {"required", Array{"email", "password", "name"}}}},

      {"LoginRequest",
       Object{{"type", "object"},
              {"properties",
               Object{{"email", exampleEmail()},
                      {"password", Object{{"type", "string"}, {"example", kExamplePassword}}}}},
              {"required", Array{"email", "password"}}}},

      {"AuthResponse", object({{"token", str()}, {"user", ref("User")}})},

      {"User", object({{"id", str()},
                       {"email", str()},
                       {"name", str()},
                       {"avatar", str()},
                       {"favorites", arrayOf(str())},
                       {"created_at", dateTime()},
                       {"updated_at", dateTime()}})},

      {"Movie", object({{"id", integer()},
                        {"title", str()},
                        {"original_title", str()},
                        {"overview", str()},
                        {"poster_path", str()},
                        {"backdrop_path", str()},
                        {"release_date", str()},
                        {"vote_average", number()},
                        {"vote_count", integer()},
                        {"popularity", number()},
                        {"adult", boolean()},
                        {"original_language", str()}})},

      {"MovieSearchResponse", resultsPage("Movie")},

      {"TVSeries", object({{"id", integer()},
                           {"name", str()},
                           {"original_name", str()},
                           {"overview", str()},
                           {"poster_path", str()},
                           {"backdrop_path", str()},
                           {"first_air_date", str()},
                           {"vote_average", number()},
                           {"vote_count", integer()},
                           {"popularity", number()},
                           {"original_language", str()},
                           {"number_of_seasons", integer()},
                           {"number_of_episodes", integer()},
                           {"status", str()}})},

      {"TVSearchResponse", resultsPage("TVSeries")},

      {"Category", object({{"id", integer()}, {"name", str()}, {"description", str()}})},

      {"Player", object({{"url", str()}, {"title", str()}, {"quality", str()}, {"type", str()}})},

      {"Torrent", object({{"title", str()},
                          {"size", str()},
                          {"seeds", integer()},
                          {"peers", integer()},
                          {"magnet", str()},
                          {"hash", str()}})},

      {"Reaction", object({{"type", str()}, {"count", integer()}})},

      {"ReactionCounts", object({{"like", integer()}, {"dislike", integer()}, {"love", integer()}})},

      {"ExternalIDs", object({{"id", integer()},
                              {"imdb_id", str()},
                              {"tvdb_id", integer()},
                              {"wikidata_id", str()},
                              {"facebook_id", str()},
                              {"instagram_id", str()},
                              {"twitter_id", str()}})},

      {"WebTorrentMetadata", object({{"id", integer()},
                                     {"title", str()},
                                     {"type", Object{{"type", "string"}, {"enum", Array{"movie", "tv"}}}},
                                     {"year", integer()},
                                     {"posterPath", str()},
                                     {"backdropPath", str()},
                                     {"overview", str()},
                                     {"runtime", integer()},
                                     {"genres", arrayOf(ref("Genre"))},
                                     {"seasons", arrayOf(ref("SeasonMetadata"))},
                                     {"episodes", arrayOf(ref("EpisodeMetadata"))}})},

      {"SeasonMetadata",
       object({{"seasonNumber", integer()}, {"name", str()}, {"episodes", arrayOf(ref("EpisodeMetadata"))}})},

      {"EpisodeMetadata", object({{"episodeNumber", integer()},
                                  {"seasonNumber", integer()},
                                  {"name", str()},
                                  {"overview", str()},
                                  {"runtime", integer()},
                                  {"stillPath", str()}})},

      {"Genre", object({{"id", integer()}, {"name", str()}})},
  };
}

// clang-format on

}  // namespace fv::handlers::openapi
