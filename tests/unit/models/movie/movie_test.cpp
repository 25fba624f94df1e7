/*
 * Pins the JSON form of the movie, series, search, external-id and genre records. Sample documents
 * are read into a record by decode and, for the form tests, written back with Marshal, so reading
 * rules, field order and omission are checked in one go. The expected texts are compared byte for
 * byte: a field that is renamed, moved or newly written breaks them. Further tests cover key case,
 * wrong types and lists that were never filled.
 */
#include "pkg/models/movie.h"

#include <gtest/gtest.h>

#include <string>

namespace fv::models {
namespace {

template <class T>
T decode(const std::string& text) {
  // Value-initialized, so fields the text does not name keep their zero values; the expected
  // outputs rely on that.
  T out{};
  auto st = json::Unmarshal(text, out);
  // gtest evaluates the streamed part only when the expectation fails, so error() is not called on
  // a successful result. After a failure the record is still returned and the test goes on.
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// A list entry of TMDB: no detail fields, null texts, a whole-number rating.
TEST(MovieRecord, ListEntryWritesNullsAndLeavesDetailsOut) {
  auto m = decode<Movie>(R"({"id":550,"title":"Бойцовский клуб","original_title":"Fight Club","overview":"",
      "poster_path":null,"backdrop_path":"/b.jpg","release_date":"1999-10-15","genre_ids":[18,53],
      "vote_average":7.0,"vote_count":26280,"popularity":61.416,"adult":false,"video":false,
      "original_language":"en","runtime":0,"belongs_to_collection":null,"extra":{"x":1}})");
  // The null poster comes back as empty text, the rating 7.0 is written as 7, and the genres that
  // were not given become null. The zero runtime and the null collection are dropped, as is the
  // unknown key "extra", which does not make reading fail.
  EXPECT_EQ(json::Marshal(m),
            R"({"id":550,"title":"Бойцовский клуб","original_title":"Fight Club","overview":"","poster_path":"",)"
            R"("backdrop_path":"/b.jpg","release_date":"1999-10-15","genre_ids":[18,53],"genres":null,)"
            R"("vote_average":7,"vote_count":26280,"popularity":61.416,"adult":false,"video":false,)"
            R"("original_language":"en"})");
}

TEST(MovieRecord, DetailFieldsInDeclaredOrder) {
  // The keys stand in a different order from the record's, with id last, so the output can only
  // match if writing follows the declared order and not the order of reading.
  auto m = decode<Movie>(R"({"spoken_languages":[{"english_name":"English","iso_639_1":"en","name":"English"}],
      "production_countries":[{"iso_3166_1":"US","name":"United States of America"}],
      "production_companies":[{"id":508,"logo_path":null,"name":"Regency","origin_country":"US"}],
      "belongs_to_collection":{"id":10,"name":"Star Wars","poster_path":"/p.jpg","backdrop_path":null},
      "imdb_id":"tt0137523","homepage":"http://x/?a=1&b=<2>","tagline":"t","status":"Released",
      "revenue":100853753,"budget":63000000,"runtime":139,"genres":[{"id":18,"name":"драма"}],"id":550})");
  EXPECT_EQ(json::Marshal(m),
            R"({"id":550,"title":"","original_title":"","overview":"","poster_path":"","backdrop_path":"",)"
            R"("release_date":"","genre_ids":null,"genres":[{"id":18,"name":"драма"}],"vote_average":0,)"
            R"("vote_count":0,"popularity":0,"adult":false,"video":false,"original_language":"",)"
            R"("runtime":139,"budget":63000000,"revenue":100853753,"status":"Released","tagline":"t",)"
            R"("homepage":"http://x/?a=1\u0026b=\u003c2\u003e","imdb_id":"tt0137523",)"
            R"("belongs_to_collection":{"id":10,"name":"Star Wars","poster_path":"/p.jpg","backdrop_path":""},)"
            R"("production_companies":[{"id":508,"logo_path":"","name":"Regency","origin_country":"US"}],)"
            R"("production_countries":[{"iso_3166_1":"US","name":"United States of America"}],)"
            R"("spoken_languages":[{"english_name":"English","iso_639_1":"en","name":"English"}]})");
}

// An empty list of an omitted field is left out as well; an empty genres list stays [].
TEST(MovieRecord, EmptyListsOfOmittedFieldsAreLeftOut) {
  auto m = decode<Movie>(R"({"genres":[],"genre_ids":[],"production_companies":[],"spoken_languages":[]})");
  std::string out = json::Marshal(m);
  // These two lists are written in any state, as [] when empty and as null when not set, so a
  // reader of the JSON can tell the two apart.
  EXPECT_NE(out.find(R"("genre_ids":[],"genres":[])"), std::string::npos) << out;
  EXPECT_EQ(out.find("production_companies"), std::string::npos) << out;
  EXPECT_EQ(out.find("spoken_languages"), std::string::npos) << out;
}

TEST(MovieRecord, KeysInOtherLetterCaseFillFields) {
  // Keys are matched without regard to letter case: "ID", "Poster_Path" and "VOTE_AVERAGE" each
  // reach their field.
  auto m = decode<Movie>(R"({"ID":7,"Poster_Path":"/p.jpg","VOTE_AVERAGE":8.25,"Genre_IDs":[1]})");
  EXPECT_EQ(m.ID, 7);
  EXPECT_EQ(m.PosterPath, "/p.jpg");
  // 8.25 has an exact binary form, so comparing doubles for equality is sound here.
  EXPECT_EQ(m.VoteAverage, 8.25);
  // The list is optional, and the assertion must come before the dereference below.
  ASSERT_TRUE(m.GenreIDs.has_value());
  EXPECT_EQ(*m.GenreIDs, std::vector<int64_t>{1});
}

TEST(MovieRecord, WrongTypeFailsWholeDocument) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each text has a single defect, so each refusal has one cause. The last one lacks its closing
  // brace, which shows that fields read before the end do not make a cut document acceptable.
  const Case cases[] = {
      {"text for integer", R"({"id":"550"})"},      {"number for text", R"({"title":5})"},
      {"object for list", R"({"genre_ids":{}})"},   {"fraction for integer", R"({"runtime":1.5})"},
      {"text for boolean", R"({"adult":"false"})"}, {"truncated", R"({"id":550,"title":"x")"},
  };
  for (const auto& c : cases) {
    Movie m;
    EXPECT_FALSE(json::Unmarshal(c.text, m).has_value()) << c.name;
  }
}

TEST(TVShowRecord, ListEntryAndFinishedSeries) {
  // adult and video are true here and still do not appear in the output, so the series record does
  // not write them. in_production is left out for another reason: it is false, and the test below
  // shows it written when true.
  auto s = decode<TVShow>(R"({"id":1399,"name":"Игра престолов","original_name":"Game of Thrones",
      "first_air_date":"2011-04-17","last_air_date":null,"genre_ids":[10765],"vote_average":8.0,
      "vote_count":1,"popularity":2.5,"original_language":"en","origin_country":["US"],
      "in_production":false,"adult":true,"video":true})");
  EXPECT_EQ(json::Marshal(s), R"({"id":1399,"name":"Игра престолов","original_name":"Game of Thrones","overview":"",)"
                              R"("poster_path":"","backdrop_path":"","first_air_date":"2011-04-17","last_air_date":"",)"
                              R"("genre_ids":[10765],"genres":null,"vote_average":8,"vote_count":1,"popularity":2.5,)"
                              R"("original_language":"en","origin_country":["US"]})");
}

TEST(TVShowRecord, DetailFieldsInDeclaredOrder) {
  // The detail keys come in roughly the reverse of the written order, and null texts are placed
  // inside the nested season and creator entries as well.
  auto s = decode<TVShow>(R"({"seasons":[{"air_date":"2011-04-17","episode_count":10,"id":3624,"name":"S1",
      "overview":"","poster_path":null,"season_number":1}],"episode_run_time":[60],
      "created_by":[{"id":9813,"credit_id":"c","name":"David","gender":2,"profile_path":null}],
      "spoken_languages":[{"english_name":"English","iso_639_1":"en","name":"English"}],
      "production_countries":[{"iso_3166_1":"GB","name":"UK"}],
      "production_companies":[{"id":76043,"logo_path":"/l.png","name":"R","origin_country":"US"}],
      "networks":[{"id":49,"logo_path":"/n.png","name":"HBO","origin_country":"US"}],"languages":["en"],
      "in_production":true,"homepage":"h","type":"Scripted","status":"Ended","number_of_seasons":8,
      "number_of_episodes":73,"id":1})");
  // Nulls inside list entries follow the rule of the top level: profile_path and the season's
  // poster_path come out as empty text, and the season's empty overview is kept rather than
  // dropped.
  EXPECT_EQ(json::Marshal(s),
            R"({"id":1,"name":"","original_name":"","overview":"","poster_path":"","backdrop_path":"",)"
            R"("first_air_date":"","last_air_date":"","genre_ids":null,"genres":null,"vote_average":0,)"
            R"("vote_count":0,"popularity":0,"original_language":"","origin_country":null,)"
            R"("number_of_episodes":73,"number_of_seasons":8,"status":"Ended","type":"Scripted",)"
            R"("homepage":"h","in_production":true,"languages":["en"],)"
            R"("networks":[{"id":49,"logo_path":"/n.png","name":"HBO","origin_country":"US"}],)"
            R"("production_companies":[{"id":76043,"logo_path":"/l.png","name":"R","origin_country":"US"}],)"
            R"("production_countries":[{"iso_3166_1":"GB","name":"UK"}],)"
            R"("spoken_languages":[{"english_name":"English","iso_639_1":"en","name":"English"}],)"
            R"("created_by":[{"id":9813,"credit_id":"c","name":"David","gender":2,"profile_path":""}],)"
            R"("episode_run_time":[60],)"
            R"("seasons":[{"air_date":"2011-04-17","episode_count":10,"id":3624,"name":"S1","overview":"",)"
            R"("poster_path":"","season_number":1}]})");
}

TEST(PageRecords, ResultsNeverFilledAreNull) {
  // A list that was not filled is written as null, not as [], in all four response records.
  EXPECT_EQ(json::Marshal(TMDBResponse{}), R"({"page":0,"results":null,"total_pages":0,"total_results":0})");
  EXPECT_EQ(json::Marshal(TMDBTVResponse{}), R"({"page":0,"results":null,"total_pages":0,"total_results":0})");
  EXPECT_EQ(json::Marshal(MultiSearchResponse{}), R"({"page":0,"results":null,"total_pages":0,"total_results":0})");
  EXPECT_EQ(json::Marshal(GenresResponse{}), R"({"genres":null})");

  // A page that arrived with an empty list keeps it as [], so a search without hits stays distinct
  // from a record that was never filled.
  auto page = decode<TMDBResponse>(R"({"page":2,"results":[],"total_pages":5,"total_results":90})");
  EXPECT_EQ(json::Marshal(page), R"({"page":2,"results":[],"total_pages":5,"total_results":90})");
}

TEST(MultiSearchResultRecord, MovieAndSeriesShapes) {
  // One record serves both media types. The popularity 1e2 checks exponent notation, which is
  // written back as plain 100.
  auto movie = decode<MultiSearchResult>(R"({"id":11,"media_type":"movie","title":"Star Wars",
      "original_title":"Star Wars","overview":"o","poster_path":null,"backdrop_path":"/b",
      "release_date":"1977-05-25","genre_ids":[12],"vote_average":8.2,"vote_count":3,"popularity":1e2,
      "adult":false,"original_language":"en"})");
  // The series fields name, original_name, first_air_date and origin_country are empty here and
  // therefore left out.
  EXPECT_EQ(json::Marshal(movie),
            R"({"id":11,"media_type":"movie","title":"Star Wars","original_title":"Star Wars","overview":"o",)"
            R"("poster_path":"","backdrop_path":"/b","release_date":"1977-05-25","genre_ids":[12],)"
            R"("vote_average":8.2,"vote_count":3,"popularity":100,"adult":false,"original_language":"en"})");

  auto tv = decode<MultiSearchResult>(R"({"id":12,"media_type":"tv","name":"N","original_name":"ON",
      "first_air_date":"2000-01-01","origin_country":["RU"]})");
  // The reverse case: title, original_title and release_date disappear, while the shared fields
  // are written with their zero values, such as adult as false and genre_ids as null.
  EXPECT_EQ(json::Marshal(tv),
            R"({"id":12,"media_type":"tv","name":"N","original_name":"ON","overview":"","poster_path":"",)"
            R"("backdrop_path":"","first_air_date":"2000-01-01","genre_ids":null,"vote_average":0,)"
            R"("vote_count":0,"popularity":0,"adult":false,"original_language":"","origin_country":["RU"]})");
}

TEST(ExternalIDsRecord, TVDBLeftOutWhenZero) {
  auto movie = decode<ExternalIDs>(R"({"id":550,"imdb_id":"tt0137523","wikidata_id":"Q190050",
      "facebook_id":null,"instagram_id":"i","twitter_id":"t","tvdb_id":null})");
  // A null tvdb_id reads as 0 and is dropped, while the null facebook_id reads as empty text and
  // stays in the output.
  EXPECT_EQ(json::Marshal(movie),
            R"({"id":550,"imdb_id":"tt0137523","wikidata_id":"Q190050","facebook_id":"","instagram_id":"i",)"
            R"("twitter_id":"t"})");
  auto tv = decode<ExternalIDs>(R"({"id":1399,"imdb_id":"tt0944947","tvdb_id":121361})");
  // When set, tvdb_id takes its declared place between imdb_id and wikidata_id rather than going
  // to the end.
  EXPECT_EQ(json::Marshal(tv), R"({"id":1399,"imdb_id":"tt0944947","tvdb_id":121361,"wikidata_id":"","facebook_id":"",)"
                               R"("instagram_id":"","twitter_id":""})");
}

TEST(GenresRecord, ReadsList) {
  auto g = decode<GenresResponse>(R"({"genres":[{"id":28,"name":"боевик"},{"id":12,"name":"приключения"}]})");
  EXPECT_EQ(json::Marshal(g), R"({"genres":[{"id":28,"name":"боевик"},{"id":12,"name":"приключения"}]})");
}

}  // namespace
}  // namespace fv::models
