// The path items of the OpenAPI document. They are written by hand: they describe the API as
// documented, not as derived from the route table or the record types.

#include <string>

#include "pkg/handlers/docs/openapi_build.h"

namespace fv::handlers::openapi {

namespace {

std::string join(std::initializer_list<std::string_view> parts) {
  // This string owns its characters, so the views in parts need to stay valid only during the
  // call. An empty list gives an empty string.
  std::string out;
  // Pieces are appended in list order, and a domain may be listed twice, as in the vidsrc
  // description, which shows one film address and one series address.
  for (auto p : parts) out += p;
  // The result goes into Operation::description, the one text field there that is a std::string.
  // The tag and summary are only views, so text put together at run time has no owner if it is
  // stored in them.
  return out;
}

// Parameters that recur with the same keys.
Value page(std::string_view description = {}) {
  // Required::Absent makes param() leave the "required" key out, which OpenAPI reads as optional,
  // and an empty description drops that key too. So page() gives name "page", in "query" and a
  // schema of type integer with default 1, and nothing else, while page("Номер страницы") adds the
  // description. The category media entry calls inQuery itself because it writes "required": false
  // explicitly, which this helper cannot do.
  return inQuery("page", Object{{"type", "integer"}, {"default", 1}}, Required::Absent, description);
}
// Builds the optional language parameter on the same pattern as page(): the search entries pass a
// description, the other callers pass none and get no "description" key.
Value language(std::string_view description = {}) {
  // The default is documentation only and sets nothing in the handlers. It has to be kept equal by
  // hand to what they fall back to: GetMediaByCategory, for instance, uses "ru-RU" when the query
  // has no language, so changing one side alone makes the document disagree with the answers.
  return inQuery("language", Object{{"type", "string"}, {"default", "ru-RU"}}, Required::Absent, description);
}
// Shared by four operations: the category media list and the adding, removing and checking of a
// favourite. A change to the values or the default here therefore shows up in all four. The
// torrent search has a "type" parameter as well, but writes its own, since that one is required
// and also accepts "serial".
Value mediaTypeQuery() {
  // The two enum values and the default mirror GetMediaByCategory, which takes a missing type as
  // "movie" and answers 400 to anything but "movie" or "tv". Unlike page() and language(), this
  // parameter uses Required::False, so the document carries an explicit "required": false.
  return inQuery("type", Object{{"type", "string"}, {"enum", Array{"movie", "tv"}}, {"default", "movie"}},
                 Required::False, "Тип медиа: movie или tv");
}
// The name "id" has to equal the {id} placeholder in the path key, because OpenAPI ties a path
// parameter to its place in the path by name alone. Renaming one means renaming the other in all
// four film entries that use this helper: the details, recommendations, similar films and external
// ids.
Value movieID() { return inPath("id", type("integer"), "ID фильма в TMDB"); }
// Differs from movieID() only in its description. The name and the integer type are the same, so
// the text is what tells a reader that the number is a series id and not a film id.
Value tvID() { return inPath("id", type("integer"), "ID сериала в TMDB"); }
// Typed as a string, unlike the integer ids of the film and series entries, so generated clients
// will pass it as text. The id alone does not say whether it belongs to a film or a series, which
// is why each of the three operations that use it also lists mediaTypeQuery().
Value favoriteID() { return inPath("id", type("string"), "ID медиа"); }

// Gives the complete parameter list of both the vidsrc and the vidsrc-parse entries, so an edit
// here changes the two together. It returns an Array, the type of Operation::parameters, and is
// assigned to that field directly, whereas the helpers that return a single Value are placed
// inside a braced list.
Array vidsrcParams() {
  // The first two names must match {media_type} and {imdb_id} in both path keys. Season and
  // episode stay Required::False because one list covers films and series, and OpenAPI 3.0 cannot
  // make a parameter required only when another has a certain value; the condition is therefore
  // told in their descriptions. A film needs just movie/tt1234567 in the path, while a series adds
  // the query, as in tv/tt6385540?season=1&episode=1.
  return {
      inPath("media_type", Object{{"type", "string"}, {"enum", Array{"movie", "tv"}}},
             "Тип контента: movie (фильм) или tv (сериал)"),
      inPath("imdb_id", type("string"), "IMDb ID, например tt6385540 (с префиксом tt)"),
      inQuery("season", type("integer"), Required::False, "Номер сезона (обязательно для TV)"),
      inQuery("episode", type("integer"), Required::False, "Номер серии (обязательно для TV)"),
  };
}
// Gives the complete parameter list of the vidlink and vidlink-parse series entries. It is kept
// apart from vidsrcParams() because the title is named by a TMDB number here, and because these
// paths serve series only.
Array vidlinkTVParams() {
  // With no film case to allow for, season and episode can be Required::True, which matches the
  // 400 response that both entries document for a missing tmdb_id, season or episode. The id is an
  // integer, such as 94997, and its name must equal the {tmdb_id} placeholder. A complete request
  // has the form tv/94997?season=1&episode=1.
  return {
      inPath("tmdb_id", type("integer"), "TMDB ID сериала, например 94997 (числовой идентификатор без префикса)"),
      inQuery("season", type("integer"), Required::True, "Номер сезона (обязательно)"),
      inQuery("episode", type("integer"), Required::True, "Номер серии (обязательно)"),
  };
}
// Describes the only parameter of the two vidlink film entries. It returns one Value, so the
// callers wrap it in braces to make the parameter list.
Value vidlinkMovieParam() {
  // The type has to be string: an IMDb id such as tt1234567 starts with letters, and one such as
  // tt0133093 also has a leading zero that a number would lose. The series entries of the same
  // player take an integer TMDB id instead, so the two parameters are not interchangeable.
  return inPath("imdb_id", type("string"), "IMDb ID фильма, например tt1234567 (с префиксом tt)");
}

// Schema of the short answer documented for confirming an email, sending the code again and
// deleting an account. It is written out in place at each use instead of being a ref() to a named
// schema, so it needs no entry in openAPISchemas(). object() adds only "type" and "properties" and
// no "required" list, so the document does not promise that either field is present.
Value successMessage() { return object({{"success", type("boolean")}, {"message", type("string")}}); }
// Schema of one body property, not a parameter: it has no name, place or "required" key of its
// own. The verify and resend-code bodies file it under the key "email" and name that key in their
// own "required" array, which is where OpenAPI looks for it. Renaming the property in a body means
// changing both places.
Value emailProperty() {
  // The "format" value is a hint to tools and readers and checks nothing on the server. The
  // example comes from kExampleEmail, so the document shows the same address wherever that
  // constant is used.
  return Object{
      {"type", "string"}, {"format", "email"}, {"description", "Email пользователя"}, {"example", kExampleEmail}};
}

// A path item of one GET operation.
Value get(Operation op) { return Object{{"get", operation(std::move(op))}}; }

}  // namespace

// The table is laid out like the document it writes.
// clang-format off
Object openAPIPaths() {
  // Each key is a full path, and each {name} in it needs an inPath parameter of the same name. A
  // path with several methods is one entry holding one operation per method, as
  // /api/v1/auth/profile does with get, put and delete. Designated initializers must follow the
  // field order of Operation, so bearerAuth comes last. Fields not set here keep their defaults,
  // and operation() then omits parameters, requestBody and security: the health entry gets only
  // tags, summary, description and responses. ref() checks nothing, so a schema name must exist in
  // openAPISchemas().
  return {
      // --- health, search, categories ---
      {"/api/v1/health",
       get({.tag = "Health",
            .summary = "Health Check",
            .description = "Проверка работоспособности API",
            .responses = {{"200", withJSON("API работает корректно", ref("APIResponse"))}}})},

      {"/api/v1/search/multi",
       get({.tag = "Search",
            .summary = "Мультипоиск",
            .description = "Поиск фильмов, сериалов и актеров",
            .parameters = {inQuery("query", type("string"), Required::True, "Поисковый запрос"),
                           page("Номер страницы")},
            .responses = {{"200", described("Результаты поиска")}}})},

      {"/api/v1/categories",
       get({.tag = "Categories",
            .summary = "Получить категории",
            .description = "Получение списка категорий фильмов",
            .responses = {{"200", withJSON("Список категорий", arrayOf(ref("Category")))}}})},

      {"/api/v1/categories/{id}/movies",
       get({.tag = "Categories",
            .summary = "Фильмы по категории",
            .description = "Получение фильмов по категории",
            .parameters = {inPath("id", type("integer"), "ID категории")},
            .responses = {{"200", described("Фильмы категории")}}})},

      {"/api/v1/categories/{id}/media",
       get({.tag = "Categories",
            .summary = "Медиа по категории",
            .description = "Получение фильмов или сериалов по категории",
            .parameters = {inPath("id", type("integer"), "ID категории"), mediaTypeQuery(),
                           inQuery("page", Object{{"type", "integer"}, {"default", 1}}, Required::False,
                                   "Номер страницы"),
                           inQuery("language", Object{{"type", "string"}, {"default", "ru-RU"}}, Required::False,
                                   "Язык ответа")},
            .responses = {{"200", described("Медиа по категории")}}})},

      // --- players ---
      {"/api/v1/players/alloha/{imdb_id}",
       get({.tag = "Players",
            .summary = "Плеер Alloha",
            .description = "Получение плеера Alloha по IMDb ID",
            .parameters = {inPath("imdb_id", type("string"), "IMDb ID фильма")},
            .responses = {{"200", described("Данные плеера")}}})},

      {"/api/v1/players/lumex/{imdb_id}",
       get({.tag = "Players",
            .summary = "Плеер Lumex",
            .description = "Получение плеера Lumex по IMDb ID. Не поддерживает выбор сезона/серии - плеер работает "
                           "напрямую с IMDb ID",
            .parameters = {inPath("imdb_id", type("string"), "IMDb ID фильма или сериала (например, tt0133093)")},
            .responses = {{"200", withHTML("HTML со встроенным Lumex плеером")}}})},

      {"/api/v1/players/vibix/{imdb_id}",
       get({.tag = "Players",
            .summary = "Vibix плеер по IMDb ID",
            .description = "Возвращает HTML-страницу с iframe Vibix для указанного IMDb ID. Не поддерживает выбор "
                           "сезона/серии - плеер работает напрямую с IMDb ID",
            .parameters = {inPath("imdb_id", type("string"), "IMDb ID, например tt0133093")},
            .responses = {{"200", withHTML("HTML со встроенным Vibix плеером")},
                          {"404", described("Фильм не найден")},
                          {"503", described("VIBIX_TOKEN не настроен")}}})},

      {"/api/v1/players/vidsrc/{media_type}/{imdb_id}",
       get({.tag = "Players",
            .summary = "Vidsrc плеер (английский)",
            .description = join({"Возвращает HTML-страницу с iframe ", kVidsrcDomainCapitalised,
                                 ". Использует IMDb ID для фильмов и сериалов. Пример URL для фильма: https://",
                                 kVidsrcDomain, "/embed/movie/tt1234567, для сериала: https://", kVidsrcDomain,
                                 "/embed/tv/tt6385540/1/1"}),
            .parameters = vidsrcParams(),
            .responses = {{"200", withHTML("HTML со встроенным Vidsrc плеером")},
                          {"400", described("Отсутствуют обязательные параметры")}}})},

      {"/api/v1/players/vidlink/movie/{imdb_id}",
       get({.tag = "Players",
            .summary = "Vidlink плеер для фильмов (английский)",
            .description = join({"Возвращает HTML-страницу с iframe ", kVidlinkDomainCapitalised,
                                 " для фильмов. Использует IMDb ID. Пример URL: https://", kVidlinkDomain,
                                 "/movie/tt1234567"}),
            .parameters = {vidlinkMovieParam()},
            .responses = {{"200", withHTML("HTML со встроенным Vidlink плеером")},
                          {"400", described("IMDb ID не указан")}}})},

      {"/api/v1/players/vidlink/tv/{tmdb_id}",
       get({.tag = "Players",
            .summary = "Vidlink плеер для сериалов (английский)",
            .description = join({"Возвращает HTML-страницу с iframe ", kVidlinkDomainCapitalised,
                                 " для сериалов. Использует TMDB ID (без префикса tt). Пример URL: https://",
                                 kVidlinkDomain, "/tv/94997/1/1"}),
            .parameters = vidlinkTVParams(),
            .responses = {{"200", withHTML("HTML со встроенным Vidlink плеером")},
                          {"400", described("Отсутствуют обязательные параметры (tmdb_id, season, episode)")}}})},

      // Documented player variants that no route serves.
      {"/api/v1/players/vidsrc-parse/{media_type}/{imdb_id}",
       get({.tag = "Players",
            .summary = "Vidsrc плеер с парсингом (кастомный плеер)",
            .description = join({"Возвращает HTML-страницу с кастомным Video.js плеером. Автоматически извлекает "
                                 "m3u8 ссылку из ",
                                 kVidsrcDomainCapitalised,
                                 " через клиентский парсинг в iframe. Использует IMDb ID для фильмов и сериалов."}),
            .parameters = vidsrcParams(),
            .responses = {{"200", withHTML("HTML с кастомным Video.js плеером и системой парсинга")},
                          {"400", described("Отсутствуют обязательные параметры")}}})},

      {"/api/v1/players/vidlink-parse/movie/{imdb_id}",
       get({.tag = "Players",
            .summary = "Vidlink плеер с парсингом для фильмов (кастомный)",
            .description = join({"Возвращает HTML-страницу с кастомным Video.js плеером. Автоматически извлекает "
                                 "m3u8/mp4 ссылку из ",
                                 kVidlinkDomainCapitalised,
                                 " через клиентский парсинг. Использует IMDb ID для фильмов."}),
            .parameters = {vidlinkMovieParam()},
            .responses = {{"200", withHTML("HTML с кастомным Video.js плеером и системой парсинга")},
                          {"400", described("IMDb ID не указан")}}})},

      {"/api/v1/players/vidlink-parse/tv/{tmdb_id}",
       get({.tag = "Players",
            .summary = "Vidlink плеер с парсингом для сериалов (кастомный)",
            .description = join({"Возвращает HTML-страницу с кастомным Video.js плеером. Автоматически извлекает "
                                 "m3u8/mp4 ссылку из ",
                                 kVidlinkDomainCapitalised,
                                 " через клиентский парсинг. Использует TMDB ID для сериалов."}),
            .parameters = vidlinkTVParams(),
            .responses = {{"200", withHTML("HTML с кастомным Video.js плеером и системой парсинга")},
                          {"400", described("Отсутствуют обязательные параметры (tmdb_id, season, episode)")}}})},

      // --- torrents, reactions, images ---
      {"/api/v1/torrents/search/{imdbId}",
       get({.tag = "Torrents",
            .summary = "Поиск торрентов",
            .description = "Поиск торрентов по IMDB ID",
            .parameters = {inPath("imdbId", type("string"), "IMDB ID фильма или сериала"),
                           inQuery("type", Object{{"type", "string"}, {"enum", Array{"movie", "tv", "serial"}}},
                                   Required::True, "Тип контента: movie (фильм) или tv/serial (сериал)"),
                           inQuery("season", type("integer"), Required::False, "Номер сезона (для сериалов)")},
            .responses = {{"200", described("Результаты поиска торрентов")}}})},

      {"/api/v1/reactions/{mediaType}/{mediaId}/counts",
       get({.tag = "Reactions",
            .summary = "Количество реакций",
            .description = "Получение количества реакций для медиа",
            .parameters = {inPath("mediaType", type("string"), "Тип медиа (movie/tv)"),
                           inPath("mediaId", type("string"), "ID медиа")},
            .responses = {{"200", withJSON("Количество реакций", ref("ReactionCounts"))}}})},

      {"/api/v1/images/{size}/{path}",
       get({.tag = "Images",
            .summary = "Изображения",
            .description = "Прокси для изображений TMDB",
            .parameters = {inPath("size", type("string"), "Размер изображения"),
                           inPath("path", type("string"), "Путь к изображению")},
            .responses = {{"200", withMedia("Изображение", "image/*")}}})},

      // --- authentication ---
      {"/api/v1/auth/register",
       Object{{"post", operation({.tag = "Authentication",
                                  .summary = "Регистрация пользователя",
                                  .description = "Создание нового аккаунта пользователя",
                                  .requestBody = jsonBody(ref("RegisterRequest")),
                                  .responses = {{"201", withJSON("Пользователь успешно зарегистрирован",
                                                                 ref("AuthResponse"))},
                                                {"409", described("Пользователь с таким email уже существует")}}})}}},

      {"/api/v1/auth/verify",
       Object{{"post",
               operation({.tag = "Authentication",
                          .summary = "Подтверждение email",
                          .description = "Подтверждение email пользователя с помощью кода",
                          .requestBody = jsonBody(Object{
                              {"type", "object"},
                              {"properties", Object{{"email", emailProperty()},
                                                    {"code", Object{{"type", "string"},
                                                                    {"description", "6-значный код верификации"},
                                                                    {"example", "830517"}}}}},
                              {"required", Array{"email", "code"}}}),
                          .responses = {{"200", withJSON("Email успешно подтвержден", successMessage())},
                                        {"400", described("Неверный или истекший код")}}})}}},

      {"/api/v1/auth/resend-code",
       Object{{"post", operation({.tag = "Authentication",
                                  .summary = "Повторная отправка кода",
                                  .description = "Повторная отправка кода верификации на email",
                                  .requestBody = jsonBody(Object{{"type", "object"},
                                                                 {"properties", Object{{"email", emailProperty()}}},
                                                                 {"required", Array{"email"}}}),
                                  .responses = {{"200", withJSON("Код отправлен на email", successMessage())},
                                                {"400", described("Email уже подтвержден или пользователь "
                                                                  "не найден")}}})}}},

      {"/api/v1/auth/login",
       Object{{"post", operation({.tag = "Authentication",
                                  .summary = "Авторизация пользователя",
                                  .description = "Получение JWT токена для доступа к приватным эндпоинтам",
                                  .requestBody = jsonBody(ref("LoginRequest")),
                                  .responses = {{"200", withJSON("Успешная авторизация", ref("AuthResponse"))},
                                                {"401", described("Неверный email или пароль")}}})}}},

      {"/api/v1/auth/profile",
       Object{{"get", operation({.tag = "Authentication",
                                 .summary = "Получить профиль пользователя",
                                 .description = "Получение информации о текущем пользователе",
                                 .responses = {{"200", withJSON("Информация о пользователе", ref("User"))}},
                                 .bearerAuth = true})},
              {"put", operation({.tag = "Authentication",
                                 .summary = "Обновить профиль пользователя",
                                 .description = "Обновление информации о пользователе",
                                 .responses = {{"200", described("Профиль успешно обновлен")}},
                                 .bearerAuth = true})},
              {"delete", operation({.tag = "Authentication",
                                    .summary = "Удалить аккаунт пользователя",
                                    .description = "Полное и безвозвратное удаление аккаунта пользователя и всех "
                                                   "связанных с ним данных (избранное, реакции)",
                                    .responses = {{"200", withJSON("Аккаунт успешно удален", successMessage())},
                                                  {"401", described("Неавторизованный запрос")},
                                                  {"500", described("Внутренняя ошибка сервера")}},
                                    .bearerAuth = true})}}},

      // --- movies ---
      {"/api/v1/movies/search",
       get({.tag = "Movies",
            .summary = "Поиск фильмов",
            .description = "Поиск фильмов по названию с поддержкой фильтров",
            .parameters = {inQuery("query", type("string"), Required::True, "Поисковый запрос"),
                           page("Номер страницы"), language("Язык ответа"),
                           inQuery("year", type("integer"), Required::Absent, "Год выпуска")},
            .responses = {{"200", withJSON("Результаты поиска фильмов", ref("MovieSearchResponse"))}}})},

      {"/api/v1/movies/popular",
       get({.tag = "Movies",
            .summary = "Популярные фильмы",
            .description = "Получение списка популярных фильмов",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список популярных фильмов")}}})},

      {"/api/v1/movies/top-rated",
       get({.tag = "Movies",
            .summary = "Топ рейтинг фильмов",
            .description = "Получение списка фильмов с высоким рейтингом",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список фильмов с высоким рейтингом")}}})},

      {"/api/v1/movies/upcoming",
       get({.tag = "Movies",
            .summary = "Скоро в прокате",
            .description = "Получение списка фильмов, которые скоро выйдут в прокат",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список фильмов, которые скоро выйдут")}}})},

      {"/api/v1/movies/now-playing",
       get({.tag = "Movies",
            .summary = "Сейчас в прокате",
            .description = "Получение списка фильмов, которые сейчас в прокате",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список фильмов в прокате")}}})},

      {"/api/v1/movies/{id}",
       get({.tag = "Movies",
            .summary = "Получить фильм по ID",
            .description = "Подробная информация о фильме",
            .parameters = {movieID(), language()},
            .responses = {{"200", withJSON("Информация о фильме", ref("Movie"))}}})},

      {"/api/v1/movies/{id}/recommendations",
       get({.tag = "Movies",
            .summary = "Рекомендации фильмов",
            .description = "Получение рекомендаций фильмов на основе выбранного",
            .parameters = {movieID(), page(), language()},
            .responses = {{"200", described("Рекомендуемые фильмы")}}})},

      {"/api/v1/movies/{id}/similar",
       get({.tag = "Movies",
            .summary = "Похожие фильмы",
            .description = "Получение похожих фильмов",
            .parameters = {movieID(), page(), language()},
            .responses = {{"200", described("Похожие фильмы")}}})},

      {"/api/v1/movies/{id}/external-ids",
       get({.tag = "Movies",
            .summary = "Внешние идентификаторы фильма",
            .description = "Получить внешние ID (IMDb, TVDB, Facebook и др.) для фильма по TMDB ID",
            .parameters = {movieID()},
            .responses = {{"200", withJSON("Внешние идентификаторы фильма", ref("ExternalIDs"))}}})},

      // --- favourites (behind the access token) ---
      {"/api/v1/favorites",
       get({.tag = "Favorites",
            .summary = "Получить избранное",
            .description = "Список избранных фильмов и сериалов пользователя",
            .responses = {{"200", described("Список избранного")}},
            .bearerAuth = true})},

      {"/api/v1/favorites/{id}",
       Object{{"delete", operation({.tag = "Favorites",
                                    .summary = "Удалить из избранного",
                                    .description = "Удаление фильма или сериала из избранного",
                                    .parameters = {favoriteID(), mediaTypeQuery()},
                                    .responses = {{"200", described("Удалено из избранного")}},
                                    .bearerAuth = true})},
              {"post", operation({.tag = "Favorites",
                                  .summary = "Добавить в избранное",
                                  .description = "Добавление фильма или сериала в избранное",
                                  .parameters = {favoriteID(), mediaTypeQuery()},
                                  .responses = {{"200", described("Добавлено в избранное")}},
                                  .bearerAuth = true})}}},

      {"/api/v1/favorites/{id}/check",
       get({.tag = "Favorites",
            .summary = "Проверить избранное",
            .description = "Проверка, находится ли медиа в избранном",
            .parameters = {favoriteID(), mediaTypeQuery()},
            .responses = {{"200", described("Статус избранного")}},
            .bearerAuth = true})},

      // --- TV series ---
      {"/api/v1/tv/search",
       get({.tag = "TV Series",
            .summary = "Поиск сериалов",
            .description = "Поиск сериалов по названию",
            .parameters = {inQuery("query", type("string"), Required::True, "Поисковый запрос"),
                           page("Номер страницы"), language("Язык ответа")},
            .responses = {{"200", withJSON("Результаты поиска сериалов", ref("TVSearchResponse"))}}})},

      {"/api/v1/tv/popular",
       get({.tag = "TV Series",
            .summary = "Популярные сериалы",
            .description = "Получение списка популярных сериалов",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список популярных сериалов")}}})},

      {"/api/v1/tv/top-rated",
       get({.tag = "TV Series",
            .summary = "Топ рейтинг сериалов",
            .description = "Получение списка сериалов с высоким рейтингом",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список сериалов с высоким рейтингом")}}})},

      {"/api/v1/tv/on-the-air",
       get({.tag = "TV Series",
            .summary = "В эфире",
            .description = "Получение списка сериалов, которые сейчас в эфире",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список сериалов в эфире")}}})},

      {"/api/v1/tv/airing-today",
       get({.tag = "TV Series",
            .summary = "Сегодня в эфире",
            .description = "Получение списка сериалов, которые выходят сегодня",
            .parameters = {page(), language()},
            .responses = {{"200", described("Список сериалов, выходящих сегодня")}}})},

      {"/api/v1/tv/{id}",
       get({.tag = "TV Series",
            .summary = "Получить сериал по ID",
            .description = "Подробная информация о сериале",
            .parameters = {tvID(), language()},
            .responses = {{"200", withJSON("Информация о сериале", ref("TVSeries"))}}})},

      {"/api/v1/tv/{id}/recommendations",
       get({.tag = "TV Series",
            .summary = "Рекомендации сериалов",
            .description = "Получение рекомендаций сериалов на основе выбранного",
            .parameters = {tvID(), page(), language()},
            .responses = {{"200", described("Рекомендуемые сериалы")}}})},

      {"/api/v1/tv/{id}/similar",
       get({.tag = "TV Series",
            .summary = "Похожие сериалы",
            .description = "Получение похожих сериалов",
            .parameters = {tvID(), page(), language()},
            .responses = {{"200", described("Похожие сериалы")}}})},

      {"/api/v1/tv/{id}/external-ids",
       get({.tag = "TV Series",
            .summary = "Внешние идентификаторы сериала",
            .description = "Получить внешние ID (IMDb, TVDB, Facebook и др.) для сериала по TMDB ID",
            .parameters = {tvID()},
            .responses = {{"200", withJSON("Внешние идентификаторы сериала", ref("ExternalIDs"))}}})},

      // --- Google sign-in ---
      {"/api/v1/auth/google/login",
       get({.tag = "Authentication",
            .summary = "Google OAuth: начало",
            .description = "Редирект на страницу авторизации Google",
            .responses = {{"302", described("Redirect to Google")}, {"400", described("OAuth не сконфигурирован")}}})},

      {"/api/v1/auth/google/callback",
       get({.tag = "Authentication",
            .summary = "Google OAuth: коллбек",
            .description = "Обработка кода авторизации и выдача JWT",
            .parameters = {inQuery("state", type("string"), Required::True),
                           inQuery("code", type("string"), Required::True)},
            .responses = {{"200", withJSON("Успешная авторизация через Google", ref("AuthResponse"))},
                          {"400", described("Неверный state или ошибка обмена кода")}}})},
  };
}

// clang-format on

}  // namespace fv::handlers::openapi
