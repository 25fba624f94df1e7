"""The catalogue routes (search, lists, details, multi-search, categories) against the real
binary, with TMDB stood in: what the server asks TMDB for, and what it answers."""

import json

import pytest
import requests

import harness

TOKEN = "tmdb-token-must-stay-secret"
EMPTY_PAGE = {"page": 1, "results": [], "total_pages": 0, "total_results": 0}


# One server for the module, on a TMDB stand-in; nothing it prints may show the token.
pytestmark = pytest.mark.module_server("tmdb", env={"TMDB_ACCESS_TOKEN": TOKEN}, secrets=(TOKEN,))


def get(server, path, params=None):
    return requests.get(server.url + "/api/v1" + path, params=params, timeout=30)


# -- what is sent to TMDB ------------------------------------------------------------------

# (route, query of the request, TMDB path after /3, exact query sent)
SENT = [
    # film lists: page, lang/language, region
    ("/movies/popular", None, "/movie/popular", "language=ru-RU&page=1"),
    ("/movies/popular", {"lang": "en"}, "/movie/popular", "language=en-US&page=1"),
    ("/movies/popular", {"lang": "ru", "language": "en"}, "/movie/popular", "language=ru-RU&page=1"),
    ("/movies/popular", {"lang": "", "language": "en"}, "/movie/popular", "language=en-US&page=1"),
    ("/movies/popular", {"lang": "EN"}, "/movie/popular", "language=EN&page=1"),
    ("/movies/popular", {"language": "de"}, "/movie/popular", "language=de&page=1"),
    ("/movies/popular", {"page": "abc"}, "/movie/popular", "language=ru-RU&page=1"),
    ("/movies/popular", {"page": "2.5"}, "/movie/popular", "language=ru-RU&page=1"),
    ("/movies/popular", {"page": "0"}, "/movie/popular", "language=ru-RU&page=0"),
    ("/movies/popular", {"page": "-3"}, "/movie/popular", "language=ru-RU&page=-3"),
    ("/movies/popular", {"page": "+4"}, "/movie/popular", "language=ru-RU&page=4"),
    ("/movies/popular", {"page": ["1", "7"]}, "/movie/popular", "language=ru-RU&page=1"),
    ("/movies/popular", {"page": "99999999999999999999"}, "/movie/popular", "language=ru-RU&page=1"),
    ("/movies/popular", {"region": "RU"}, "/movie/popular", "language=ru-RU&page=1&region=RU"),
    ("/movies/top-rated", {"page": "2", "region": "a b"}, "/movie/top_rated", "language=ru-RU&page=2&region=a+b"),
    ("/movies/upcoming", {"lang": "en", "region": "US"}, "/movie/upcoming", "language=en-US&page=1&region=US"),
    ("/movies/now-playing", None, "/movie/now_playing", "language=ru-RU&page=1"),
    # film search
    ("/movies/search", {"query": "star wars"}, "/search/movie",
     "include_adult=false&language=ru-RU&page=1&query=star+wars"),
    ("/movies/search", {"query": "Ёж & co/?", "year": "1999", "region": "DE", "page": "3", "lang": "en"},
     "/search/movie",
     "include_adult=false&language=en-US&page=3&query=%D0%81%D0%B6+%26+co%2F%3F&region=DE&year=1999"),
    ("/movies/search", {"query": "x", "year": "0"}, "/search/movie", "include_adult=false&language=ru-RU&page=1&query=x"),
    ("/movies/search", {"query": "x", "year": "abc"}, "/search/movie",
     "include_adult=false&language=ru-RU&page=1&query=x"),
    ("/movies/search", {"query": "x", "year": "-1"}, "/search/movie",
     "include_adult=false&language=ru-RU&page=1&query=x"),
    # film details and the rest
    ("/movies/550", {"lang": "en"}, "/movie/550", "language=en-US"),
    ("/movies/-5", None, "/movie/-5", "language=ru-RU"),
    ("/movies/+007", None, "/movie/7", "language=ru-RU"),
    ("/movies/550/recommendations", {"page": "2"}, "/movie/550/recommendations", "language=ru-RU&page=2"),
    ("/movies/550/similar", {"language": "fr"}, "/movie/550/similar", "language=fr&page=1"),
    ("/movies/550/external-ids", {"lang": "en", "page": "2"}, "/movie/550/external_ids", ""),
    # series: no region, first_air_date_year on the search
    ("/tv/popular", {"region": "RU", "lang": "en"}, "/tv/popular", "language=en-US&page=1"),
    ("/tv/top-rated", {"page": "5"}, "/tv/top_rated", "language=ru-RU&page=5"),
    ("/tv/on-the-air", None, "/tv/on_the_air", "language=ru-RU&page=1"),
    ("/tv/airing-today", {"lang": "ru"}, "/tv/airing_today", "language=ru-RU&page=1"),
    ("/tv/search", {"query": "game", "first_air_date_year": "2011"}, "/search/tv",
     "first_air_date_year=2011&include_adult=false&language=ru-RU&page=1&query=game"),
    ("/tv/search", {"query": "game", "year": "2011", "region": "US"}, "/search/tv",
     "include_adult=false&language=ru-RU&page=1&query=game"),
    ("/tv/1399", None, "/tv/1399", "language=ru-RU"),
    ("/tv/1399/recommendations", {"page": "0"}, "/tv/1399/recommendations", "language=ru-RU&page=0"),
    ("/tv/1399/similar", {"lang": "en"}, "/tv/1399/similar", "language=en-US&page=1"),
    ("/tv/1399/external-ids", None, "/tv/1399/external_ids", ""),
    # multi-search: language alone, unchanged
    ("/search/multi", {"query": "matrix"}, "/search/multi", "include_adult=false&language=ru-RU&page=1&query=matrix"),
    ("/search/multi", {"query": "matrix", "lang": "en"}, "/search/multi",
     "include_adult=false&language=ru-RU&page=1&query=matrix"),
    ("/search/multi", {"query": "matrix", "language": "en", "page": "2"}, "/search/multi",
     "include_adult=false&language=en&page=2&query=matrix"),
    ("/search/multi", {"query": "matrix", "language": "de"}, "/search/multi",
     "include_adult=false&language=de&page=1&query=matrix"),
    # categories: discover by genre, language alone
    ("/categories/28/movies", None, "/discover/movie",
     "language=ru-RU&page=1&sort_by=popularity.desc&with_genres=28"),
    ("/categories/28/media", {"type": "movie", "page": "3"}, "/discover/movie",
     "language=ru-RU&page=3&sort_by=popularity.desc&with_genres=28"),
    ("/categories/18/media", {"type": "tv", "lang": "en"}, "/discover/tv",
     "language=ru-RU&page=1&sort_by=popularity.desc&with_genres=18"),
    ("/categories/18/movies", {"type": "tv", "language": "en-US"}, "/discover/tv",
     "language=en-US&page=1&sort_by=popularity.desc&with_genres=18"),
    ("/categories/-4/media", {"type": ""}, "/discover/movie",
     "language=ru-RU&page=1&sort_by=popularity.desc&with_genres=-4"),
]


@pytest.mark.parametrize("route,params,api_path,query", SENT)
def test_query_sent_to_tmdb(server, tmdb, route, params, api_path, query):
    tmdb.set(api_path, EMPTY_PAGE if "external" not in api_path else {"id": 1})
    r = get(server, route, params)
    assert r.status_code == 200, r.text
    reqs = tmdb.api_requests()
    assert len(reqs) == 1
    req = reqs[0]
    assert req.api_path == api_path
    assert req.raw_query == query
    assert ("?" in req.target) == (query != "")
    assert req.headers["Authorization"] == "Bearer " + TOKEN
    assert req.headers["Accept"] == "application/json"


# -- 400 answers ---------------------------------------------------------------------------

BAD_REQUESTS = [
    ("/movies/search", None, "Query parameter is required"),
    ("/movies/search", {"query": ""}, "Query parameter is required"),
    ("/tv/search", {"first_air_date_year": "2011"}, "Query parameter is required"),
    ("/search/multi", {"language": "en"}, "Query parameter is required"),
    ("/search/multi", {"query": ""}, "Query parameter is required"),
    ("/movies/abc", None, "Invalid movie ID"),
    ("/movies/1.5/similar", None, "Invalid movie ID"),
    ("/movies/12a/recommendations", None, "Invalid movie ID"),
    ("/movies/99999999999999999999/external-ids", None, "Invalid movie ID"),
    ("/movies/%2012", None, "Invalid movie ID"),
    ("/tv/1.5", None, "Invalid TV show ID"),
    ("/tv/abc/recommendations", None, "Invalid TV show ID"),
    ("/tv/x/similar", None, "Invalid TV show ID"),
    ("/tv/0x10/external-ids", None, "Invalid TV show ID"),
    ("/categories/abc/media", {"type": "bad"}, "Invalid category ID"),
    ("/categories/abc/movies", None, "Invalid category ID"),
    ("/categories/28/media", {"type": "TV"}, "Media type must be 'movie' or 'tv'"),
    ("/categories/28/movies", {"type": "series"}, "Media type must be 'movie' or 'tv'"),
]


@pytest.mark.parametrize("route,params,message", BAD_REQUESTS)
def test_bad_requests(server, tmdb, route, params, message):
    r = get(server, route, params)
    assert r.status_code == 400
    assert r.text == message + "\n"
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert tmdb.requests == []


def test_search_route_is_not_an_id(server, tmdb):
    tmdb.set("/search/movie", EMPTY_PAGE)
    tmdb.set("/search/tv", EMPTY_PAGE)
    assert get(server, "/movies/search", {"query": "a"}).status_code == 200
    assert get(server, "/tv/search", {"query": "a"}).status_code == 200
    assert [r.api_path for r in tmdb.api_requests()] == ["/search/movie", "/search/tv"]


# -- 500 answers ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "route,api_path",
    [
        ("/movies/1", "/movie/1"),
        ("/tv/1/similar", "/tv/1/similar"),
        ("/movies/popular", "/movie/popular"),
        ("/search/multi?query=x", "/search/multi"),
        ("/categories/28/media?type=tv", "/discover/tv"),
        ("/movies/1/external-ids", "/movie/1/external_ids"),
    ],
)
def test_tmdb_refusal_is_500_with_status(server, tmdb, route, api_path):
    for status in (404, 401, 422, 500):
        tmdb.set(api_path, {"status_message": "nope"}, status=status)
        r = requests.get(server.url + "/api/v1" + route, timeout=30)
        assert r.status_code == 500
        assert r.text == "TMDB API error: %d\n" % status
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"


def test_undecodable_tmdb_answer_is_500_with_reader_error(server, tmdb):
    tmdb.set("/movie/1", "<html>oops</html>", content_type="text/html")
    r = get(server, "/movies/1")
    assert r.status_code == 500
    assert r.text.startswith("invalid character '<'"), r.text

    tmdb.set("/movie/1", {"id": "one"})
    r = get(server, "/movies/1")
    assert r.status_code == 500
    assert r.text.startswith("json: cannot unmarshal string into Go struct field"), r.text


def test_tmdb_answer_judged_without_waiting_for_its_rest(server, tmdb):
    # Each answer holds its connection open with most of its body unsent until the module ends;
    # a server that waited for the rest would not answer.
    tmdb.set_stalled("/movie/5", 500, b'{"status_message":"')
    r = get(server, "/movies/5")
    assert (r.status_code, r.text) == (500, "TMDB API error: 500\n")

    tmdb.set_stalled("/movie/7", 200, b'{"id":7,"title":"T"} and then')
    r = get(server, "/movies/7")
    assert r.status_code == 200, r.text
    assert r.json()["data"]["id"] == 7 and r.json()["data"]["title"] == "T"


def test_category_list_fails_when_either_genre_list_fails(server, tmdb):
    tmdb.set("/genre/movie/list", {"genres": [{"id": 1, "name": "a"}]})
    tmdb.set("/genre/tv/list", status=503, body={})
    r = get(server, "/categories")
    assert r.status_code == 500
    assert r.text == "TMDB API error: 503\n"


def test_unreachable_tmdb_error_names_address_not_token(start_server):
    base = harness.closed_url() + "/3"
    srv = start_server(env={"TMDB_API_BASE_URL": base, "TMDB_ACCESS_TOKEN": TOKEN})
    r = requests.get(srv.url + "/api/v1/movies/search", params={"query": "star wars"}, timeout=30)
    assert r.status_code == 500
    prefix = 'Get "%s/search/movie?include_adult=false&language=ru-RU&page=1&query=star+wars": ' % base
    assert r.text.startswith(prefix), r.text
    assert len(r.text) > len(prefix) + 1  # the cause follows
    assert TOKEN not in r.text
    r = requests.get(srv.url + "/api/v1/categories", timeout=30)
    assert r.status_code == 500
    assert r.text.startswith('Get "%s/genre/movie/list?language=ru-RU": ' % base), r.text
    assert TOKEN not in srv.stdout_text() + srv.stderr_text()


# -- the JSON of the records ---------------------------------------------------------------

def test_movie_page_json(server, tmdb):
    tmdb.set("/movie/popular", {
        "page": 1, "total_pages": 500, "total_results": 10000, "dates": {"maximum": "x"},
        "results": [{
            "id": 550, "title": "Бойцовский клуб <18+> & co", "original_title": "Fight Club", "overview": "o",
            "Poster_Path": "/p.jpg", "backdrop_path": None, "release_date": "1999-10-15", "genre_ids": [18],
            "vote_average": 7.0, "vote_count": 100, "popularity": 61.5, "adult": False, "video": False,
            "original_language": "en", "runtime": 0, "unknown_key": [1, 2],
        }],
    })
    r = get(server, "/movies/popular")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == (
        '{"success":true,"data":{"page":1,"results":[{"id":550,'
        '"title":"Бойцовский клуб \\u003c18+\\u003e \\u0026 co","original_title":"Fight Club","overview":"o",'
        '"poster_path":"/p.jpg","backdrop_path":"","release_date":"1999-10-15","genre_ids":[18],"genres":null,'
        '"vote_average":7,"vote_count":100,"popularity":61.5,"adult":false,"video":false,'
        '"original_language":"en"}],"total_pages":500,"total_results":10000}}\n')


def test_page_without_results_key_writes_null(server, tmdb):
    tmdb.set("/tv/popular", {"page": 3})
    r = get(server, "/tv/popular")
    assert r.text == '{"success":true,"data":{"page":3,"results":null,"total_pages":0,"total_results":0}}\n'


def test_large_tmdb_answer_with_lone_surrogates_is_read_whole(server, tmdb):
    overview = "o" * 300000
    tmdb.set("/movie/12", '{"id":12,"title":"x\\ud800y","zz":[1e4000000000,"\\udc00"],"overview":"%s"}' % overview)
    r = get(server, "/movies/12")
    assert r.status_code == 200, r.text[:200]
    data = r.json()["data"]
    assert data["title"] == "x\ufffdy"
    assert data["overview"] == overview


def test_movie_detail_json(server, tmdb):
    tmdb.set("/movie/11", {
        "id": 11, "title": "T", "genres": [{"id": 12, "name": "приключения"}], "runtime": 121,
        "budget": 0, "revenue": 775398007, "status": "Released", "tagline": "", "homepage": None,
        "imdb_id": "tt0076759", "vote_average": 8.2,
        "belongs_to_collection": {"id": 10, "name": "Star Wars", "poster_path": None, "backdrop_path": "/b"},
        "production_companies": [], "production_countries": [{"iso_3166_1": "US", "name": "USA"}],
        "spoken_languages": None,
    })
    r = get(server, "/movies/11")
    data = r.json()["data"]
    assert list(data.keys()) == [
        "id", "title", "original_title", "overview", "poster_path", "backdrop_path", "release_date", "genre_ids",
        "genres", "vote_average", "vote_count", "popularity", "adult", "video", "original_language", "runtime",
        "revenue", "status", "imdb_id", "belongs_to_collection", "production_countries"]
    assert data["genre_ids"] is None
    assert data["belongs_to_collection"] == {"id": 10, "name": "Star Wars", "poster_path": "", "backdrop_path": "/b"}
    assert data["vote_average"] == 8.2


def test_movie_detail_without_details_leaves_them_out(server, tmdb):
    tmdb.set("/movie/2", {"id": 2, "runtime": 0, "belongs_to_collection": None, "genre_ids": [1, 2]})
    r = get(server, "/movies/2")
    assert r.text == (
        '{"success":true,"data":{"id":2,"title":"","original_title":"","overview":"","poster_path":"",'
        '"backdrop_path":"","release_date":"","genre_ids":[1,2],"genres":null,"vote_average":0,"vote_count":0,'
        '"popularity":0,"adult":false,"video":false,"original_language":""}}\n')


def test_tv_detail_json(server, tmdb):
    tmdb.set("/tv/1399", {
        "id": 1399, "name": "Игра престолов", "first_air_date": "2011-04-17", "in_production": False,
        "number_of_seasons": 8, "origin_country": ["US"], "adult": False, "video": True, "episode_run_time": [],
        "created_by": [{"id": 1, "credit_id": "c", "name": "D", "gender": 2, "profile_path": None}],
        "seasons": [{"air_date": None, "episode_count": 10, "id": 3624, "name": "Сезон 1", "overview": "",
                     "poster_path": "/s.jpg", "season_number": 1}],
        "vote_average": 8.0,
    })
    data = get(server, "/tv/1399").json()["data"]
    assert list(data.keys()) == [
        "id", "name", "original_name", "overview", "poster_path", "backdrop_path", "first_air_date",
        "last_air_date", "genre_ids", "genres", "vote_average", "vote_count", "popularity", "original_language",
        "origin_country", "number_of_seasons", "created_by", "seasons"]
    assert data["seasons"][0]["air_date"] == ""
    raw = get(server, "/tv/1399").text
    assert '"vote_average":8,' in raw


def test_external_ids_json(server, tmdb):
    tmdb.set("/movie/550/external_ids", {"id": 550, "imdb_id": "tt0137523", "wikidata_id": "Q190050",
                                          "facebook_id": None, "instagram_id": "i", "twitter_id": "t",
                                          "tvdb_id": None})
    tmdb.set("/tv/1399/external_ids", {"id": 1399, "imdb_id": "tt0944947", "tvdb_id": 121361})
    assert get(server, "/movies/550/external-ids").text == (
        '{"success":true,"data":{"id":550,"imdb_id":"tt0137523","wikidata_id":"Q190050","facebook_id":"",'
        '"instagram_id":"i","twitter_id":"t"}}\n')
    assert get(server, "/tv/1399/external-ids").text == (
        '{"success":true,"data":{"id":1399,"imdb_id":"tt0944947","tvdb_id":121361,"wikidata_id":"",'
        '"facebook_id":"","instagram_id":"","twitter_id":""}}\n')


def test_multi_search_filters_and_counts(server, tmdb):
    tmdb.set("/search/multi", {
        "page": 2, "total_pages": 7, "total_results": 140,
        "results": [
            {"id": 1, "media_type": "movie", "title": "Матрица", "original_title": "The Matrix",
             "release_date": "1999-03-30", "vote_average": 8.0, "genre_ids": [28]},
            {"id": 2, "media_type": "person", "name": "Keanu Reeves"},
            {"id": 3, "media_type": "tv", "name": "Матрица (сериал)", "first_air_date": "2000-01-01",
             "origin_country": ["US"]},
            {"id": 4, "media_type": "movie", "title": ""},
            {"id": 5, "media_type": "tv", "title": "title but no name"},
            {"id": 6, "media_type": "MOVIE", "title": "wrong case"},
        ],
    })
    r = get(server, "/search/multi", {"query": "матрица"})
    assert r.status_code == 200
    assert r.text == (
        '{"success":true,"data":{"page":2,"results":['
        '{"id":1,"media_type":"movie","title":"Матрица","original_title":"The Matrix","overview":"",'
        '"poster_path":"","backdrop_path":"","release_date":"1999-03-30","genre_ids":[28],"vote_average":8,'
        '"vote_count":0,"popularity":0,"adult":false,"original_language":""},'
        '{"id":3,"media_type":"tv","name":"Матрица (сериал)","overview":"","poster_path":"","backdrop_path":"",'
        '"first_air_date":"2000-01-01","genre_ids":null,"vote_average":0,"vote_count":0,"popularity":0,'
        '"adult":false,"original_language":"","origin_country":["US"]}],'
        '"total_pages":7,"total_results":2}}\n')


def test_multi_search_only_people_gives_empty_list(server, tmdb):
    tmdb.set("/search/multi", {"page": 1, "total_pages": 3, "total_results": 50,
                               "results": [{"id": 2, "media_type": "person", "name": "P"}]})
    r = get(server, "/search/multi", {"query": "p"})
    assert r.text == '{"success":true,"data":{"page":1,"results":[],"total_pages":3,"total_results":0}}\n'


def test_categories_merge_genres_with_slugs(server, tmdb):
    tmdb.set("/genre/movie/list", {"genres": [
        {"id": 28, "name": "боевик"}, {"id": 18, "name": "драма"}, {"id": 878, "name": "научная фантастика"},
        {"id": 99, "name": "Sci-Fi & Fantasy"}]})
    tmdb.set("/genre/tv/list", {"genres": [
        {"id": 18, "name": "Drama Series"}, {"id": 10759, "name": "Action & Adventure"}]})
    r = get(server, "/categories", {"lang": "en", "language": "en-US"})
    assert r.status_code == 200
    body = r.json()
    assert body["success"] is True
    assert "message" not in body
    got = sorted(body["data"], key=lambda c: c["id"])
    assert got == [
        {"id": 18, "name": "Drama Series", "slug": "Drama-Series"},
        {"id": 28, "name": "боевик", "slug": ""},
        {"id": 99, "name": "Sci-Fi & Fantasy", "slug": "SciFi--Fantasy"},
        {"id": 878, "name": "научная фантастика", "slug": "-"},
        {"id": 10759, "name": "Action & Adventure", "slug": "Action--Adventure"},
    ]
    for c in body["data"]:
        assert list(c.keys()) == ["id", "name", "slug"]
    # Always the Russian lists, whatever the request asked for.
    assert [(q.api_path, q.raw_query) for q in tmdb.api_requests()] == [
        ("/genre/movie/list", "language=ru-RU"), ("/genre/tv/list", "language=ru-RU")]


def test_categories_without_genres_is_null(server, tmdb):
    tmdb.set("/genre/movie/list", {"genres": []})
    tmdb.set("/genre/tv/list", {})
    r = get(server, "/categories")
    assert r.text == '{"success":true,"data":null}\n'


def test_category_media_films_and_series(server, tmdb):
    tmdb.set("/discover/tv", {"page": 1, "total_pages": 1, "total_results": 1, "results": [
        {"id": 5, "name": "Сериал", "first_air_date": "2020-01-01", "origin_country": ["KR"], "title": "x"}]})
    tmdb.set("/discover/movie", {"page": 1, "results": [{"id": 6, "title": "Фильм", "name": "x"}]})
    tv = get(server, "/categories/18/media", {"type": "tv"})
    assert tv.status_code == 200
    body = tv.json()
    assert body["message"] == "Media retrieved successfully"
    show = body["data"]["results"][0]
    assert show["name"] == "Сериал" and show["first_air_date"] == "2020-01-01" and "title" not in show
    assert get(server, "/categories/18/movies", {"type": "tv"}).text == tv.text

    films = get(server, "/categories/18/movies")
    film = films.json()["data"]["results"][0]
    assert film["title"] == "Фильм" and "name" not in film and "video" in film
    assert films.text == get(server, "/categories/18/media").text
    assert films.text.endswith(',"message":"Media retrieved successfully"}\n')


def test_unset_token_still_sends_bearer_header(start_server, tmdb):
    srv = start_server(env=dict(tmdb.env(), TMDB_ACCESS_TOKEN=None))
    tmdb.set("/tv/1", {"id": 1})
    assert requests.get(srv.url + "/api/v1/tv/1", timeout=30).status_code == 200
    # "Bearer " with nothing after it (a trailing blank is not part of a header value on the wire)
    assert tmdb.last().headers["Authorization"].rstrip() == "Bearer"


def test_concurrent_requests_share_the_client(server, tmdb):
    from concurrent.futures import ThreadPoolExecutor

    ids = list(range(1, 41))
    for i in ids:
        tmdb.set("/movie/%d" % i, {"id": i, "title": "film %d" % i}, delay=0.05)

    def fetch(i):
        r = get(server, "/movies/%d" % i)
        return r.status_code, r.json()["data"]["title"]

    with ThreadPoolExecutor(max_workers=16) as pool:
        got = list(pool.map(fetch, ids))
    assert got == [(200, "film %d" % i) for i in ids]
