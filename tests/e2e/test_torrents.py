"""Torrent search routes against the real binary, with stand-ins for the RedAPI index, the
Alloha title call and TMDB's find."""

import json

import pytest
import requests

import harness
from fakes.redapi import FakeRedAPI

KEY = "redapi-secret-key-7f3a"
TOKEN = "alloha-secret-token-91c2"
TMDB_TOKEN = "tmdb-secret-token-5d1e"

T = FakeRedAPI.torrent


@pytest.fixture
def server(start_server, index, lookup):
    """A server wired to both stand-ins, in development mode so request lines are printed."""
    env = {**index.env(KEY), **lookup.env(), "ALLOHA_TOKEN": TOKEN, "TMDB_ACCESS_TOKEN": TMDB_TOKEN,
           "NODE_ENV": "development"}
    return start_server(env=env, with_mongo=True)


def get(srv, path, **params):
    return requests.get(srv.url + path, params=params, timeout=20)


def magnets(results):
    return [t["magnet"] for t in results or []]


def assert_no_secret(srv, *texts):
    for text in texts + (srv.stdout_text(), srv.stderr_text()):
        for secret in (KEY, TOKEN, TMDB_TOKEN):
            assert secret not in text, (secret, text)


# -- route 21: search by IMDb identifier


def test_imdb_search_sends_sorted_query_with_key_and_category(server, index, lookup):
    lookup.alloha_finds("Дюна", "Dune", 2021)
    index.answer([T("Dune 2021 1080p", magnet="m1", seeders=5, size=1048576, info={"quality": 1080}),
                  T("Dune 2021 720p", magnet="m2", seeders=9, size="1.4 GB")])
    r = get(server, "/api/v1/torrents/search/tt1160419")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"

    assert [a.raw_query for a in lookup.alloha_requests] == ["token=%s&imdb=tt1160419" % TOKEN]
    assert lookup.tmdb_requests == []
    [sent] = index.requests
    assert sent.raw_query == ("apikey=%s&category%%5B%%5D=2000&imdb=tt1160419&is_serial=1"
                              "&query=%%D0%%94%%D1%%8E%%D0%%BD%%D0%%B0&title_original=Dune&year=2021" % KEY)

    body = r.json()
    assert list(body) == ["success", "data"]
    data = body["data"]
    assert list(data) == ["grouped", "imdbId", "results", "total", "type"]
    assert data["imdbId"] == "tt1160419" and data["type"] == "movie" and data["grouped"] is False
    assert data["total"] == 2
    assert magnets(data["results"]) == ["m2", "m1"]  # seeders, most first
    first = data["results"][0]
    assert list(first) == ["title", "tracker", "size", "seeders", "peers", "leechers", "quality", "category",
                           "magnet", "details", "publish_date", "source"]
    assert first["size"] == "1.4 GB" and first["quality"] == "720p" and first["source"] == "RedAPI"
    assert data["results"][1]["size"] == "1048576" and data["results"][1]["quality"] == "1080p"
    assert_no_secret(server, r.text)


def test_imdb_search_options_from_the_query(server, index, lookup):
    lookup.alloha_finds("Film")
    movie = {"types": ["movie"]}
    index.answer([T("A 1080p HDR", "a", 1, info=movie), T("B 720p", "b", 2, info=movie),
                  T("C 1080p x265", "c", 3, info=movie), T("D 2160p", "d", 4, info=movie),
                  T("E DVDRip 480p", "e", 5, info=movie)])
    cases = [
        ({}, ["e", "d", "c", "b", "a"]),
        ({"hdr": "yes"}, ["e", "d", "c", "b", "a"]),
        ({"hdr": "0"}, ["d", "c", "b"]),
        ({"hdr": "True", "hevc": "f"}, ["e", "a"]),
        ({"quality": "1080p, 720p"}, ["c", "a"]),
        ({"quality": "1080P,720p"}, ["c", "b", "a"]),
        ({"excludeQualities": "4k"}, ["e", "c", "b", "a"]),
        ({"minQuality": "720p", "maxQuality": "1080p"}, ["c", "b", "a"]),
        ({"sortBy": "seeders", "sortOrder": "asc"}, ["a", "b", "c", "d", "e"]),
        ({"sortOrder": "ASC"}, ["e", "d", "c", "b", "a"]),
    ]
    for params, want in cases:
        r = get(server, "/api/v1/torrents/search/tt1", **params)
        assert r.status_code == 200, (params, r.text)
        assert magnets(r.json()["data"]["results"]) == want, params


def test_imdb_search_season_values(server, index, lookup):
    lookup.alloha_finds("Show", "Orig", 2008)
    serial = {"types": ["serial"]}
    index.answer([T("Show S02E01", "a", 1, info=serial), T("Show S02E02", "b", 2, info=serial),
                  T("Show S02E03", "c", 3, info=serial), T("Show S02E04", "d", 4, info=serial),
                  T("Show S02E05", "e", 5, info=serial)])
    cases = [("2", 2, "2"), ("+2", 2, "2"), ("0", 0, None), ("-1", -1, None), ("abc", None, None)]
    for value, reported, sent in cases:
        before = len(index.requests)
        r = get(server, "/api/v1/torrents/search/tt2", type="tv", season=value)
        first = index.requests[before]
        assert first.args.get("season") == sent, value
        assert first.args["category[]"] == "5000" and first.args["is_serial"] == "2"
        data = r.json()["data"] if r.status_code == 200 else r.json()
        if reported is None:
            assert "season" not in data, value
        else:
            assert data["season"] == reported, value


def test_title_lookup_falls_back_to_tmdb_find(server, index, lookup):
    lookup.alloha_fails()
    lookup.tmdb_finds("tt3", movies=[("Матрица", "The Matrix", "1999-03-30")],
                      tv=[("Сериал", "Show", "2019-05-03")])
    index.answer([T("Anything 1080p", "m", 1, info={"types": ["serial", "movie"]})])

    r = get(server, "/api/v1/torrents/search/tt3", type="series")
    assert r.status_code == 200, r.text
    assert index.requests[-1].args["query"] == "Сериал"
    assert index.requests[-1].args["year"] == "2019"
    find = lookup.tmdb_requests[-1]
    assert find.path == "/3/find/tt3"
    assert find.raw_query == "external_source=imdb_id&language=ru-RU"
    assert find.headers["Authorization"] == "Bearer " + TMDB_TOKEN
    assert find.headers["Accept"] == "application/json"

    r = get(server, "/api/v1/torrents/search/tt3", type="movie")
    assert index.requests[-1].args["title_original"] == "The Matrix"

    # "serial" picks no list of the find answer, although tv_results has one.
    before = len(index.requests)
    r = get(server, "/api/v1/torrents/search/tt3", type="serial")
    assert r.status_code == 500
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.text == "failed to get title from TMDB: no results found for IMDB ID: tt3\n"
    assert len(index.requests) == before
    # Alloha was asked first every time.
    assert len(lookup.alloha_requests) == 3 and len(lookup.tmdb_requests) == 3
    assert_no_secret(server, r.text)


def test_season_fallback_merges_and_drops_repeated_magnets(server, index, lookup):
    lookup.alloha_finds("Show", "", 0)
    serial = {"types": ["serial"]}

    def answer(req):
        if "season" in req.args:
            return [T("Show S02E01", "m1", 5, info=serial), T("Show S02E01 repack", "m1", 4, info=serial),
                    T("Show S02E02", "m2", 3, info=serial)]
        return [T("Show S02 pack", "m1", 9, info=serial), T("Show S03", "m3", 8, info=serial),
                T("Show Сезон 2 серии 1-4", "m4", 1), T("Show 2 сезон", "", 1), T("Show S02 hdr", "", 1)]

    index.answer_by(answer)
    r = get(server, "/api/v1/torrents/search/tt4", type="tv", season="2")
    assert r.status_code == 200
    first, fallback = index.requests
    assert first.args["season"] == "2"
    assert "season" not in fallback.args
    assert fallback.raw_query == "apikey=%s&category%%5B%%5D=5000&imdb=tt4&is_serial=2&query=Show" % KEY
    data = r.json()["data"]
    assert magnets(data["results"]) == ["m1", "m2", "m4", ""]
    assert data["total"] == 4 and data["season"] == 2


def test_film_search_with_season_has_no_fallback(server, index, lookup):
    lookup.alloha_finds("Film")
    index.answer([])
    r = get(server, "/api/v1/torrents/search/tt5", type="movie", season="1")
    assert r.status_code == 404
    assert len(index.requests) == 1


def test_nothing_found_answers_bare_404(server, index, lookup):
    lookup.alloha_finds("Nothing")
    index.answer([])
    r = get(server, "/api/v1/torrents/search/tt6")
    assert r.status_code == 404
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == ('{"error":"No torrents found for this IMDB ID","grouped":false,"imdbId":"tt6",'
                      '"results":null,"total":0,"type":"movie"}\n')

    # The season fallback ran: its merged list is written as [].
    r = get(server, "/api/v1/torrents/search/tt6", type="tv", season="0")
    assert r.status_code == 404
    assert r.text == ('{"error":"No torrents found for this IMDB ID","grouped":false,"imdbId":"tt6",'
                      '"results":[],"season":0,"total":0,"type":"tv"}\n')

    r = get(server, "/api/v1/torrents/search/tt6", groupByQuality="true")
    assert r.status_code == 404
    assert r.text == ('{"error":"No torrents found for this IMDB ID","grouped":true,"groups":{},"imdbId":"tt6",'
                      '"total":0,"type":"movie"}\n')


def test_grouped_answers(server, index, lookup):
    lookup.alloha_finds("Show")
    serial = {"types": ["serial"]}
    index.answer([T("Show S01 1080p", "a", 1, info=serial), T("Show S01 720p", "b", 7, info=serial),
                  T("Show S10 2160p", "c", 3, info=serial), T("Show pack", "d", 2, info=serial),
                  T("Show S02", "e", 4, info={"types": ["serial"], "quality": 2160})])

    both = get(server, "/api/v1/torrents/search/tt7", type="tv", groupByQuality="true", groupBySeason="true")
    data = both.json()["data"]
    assert list(data) == ["grouped", "groups", "imdbId", "total", "type"]
    groups = data["groups"]
    assert list(groups) == ["Неизвестно", "Сезон 1", "Сезон 10", "Сезон 2"]
    assert {k: {q: magnets(v) for q, v in g.items()} for k, g in groups.items()} == {
        "Неизвестно": {"Unknown": ["d"]},
        "Сезон 1": {"1080p": ["a"], "720p": ["b"]},
        "Сезон 10": {"4K": ["c"]},
        "Сезон 2": {"4K": ["e"]},
    }
    # Keys in byte order, as the raw text shows.
    assert both.text.index('"1080p"') < both.text.index('"720p"')

    quality = get(server, "/api/v1/torrents/search/tt7", type="tv", groupByQuality="true").json()["data"]
    assert list(quality["groups"]) == ["1080p", "4K", "720p", "Unknown"]
    assert magnets(quality["groups"]["4K"]) == ["e", "c"]

    season = get(server, "/api/v1/torrents/search/tt7", type="tv", groupBySeason="true").json()["data"]
    assert magnets(season["groups"]["Сезон 1"]) == ["b", "a"]

    plain = get(server, "/api/v1/torrents/search/tt7", type="tv", groupByQuality="True").json()["data"]
    assert plain["grouped"] is False and "groups" not in plain and len(plain["results"]) == 5


def test_imdb_search_failures(server, index, lookup):
    lookup.alloha_finds("Film")
    index.answer_raw(status=502, body="<html>bad gateway</html>")
    r = get(server, "/api/v1/torrents/search/tt8")
    assert r.status_code == 500
    assert r.text.startswith("failed to parse response: ")

    # An error status with a JSON body is read as usual.
    index.answer([T("Film 1080p", "m", 1)], status=503)
    assert get(server, "/api/v1/torrents/search/tt8").status_code == 200

    index.answer_cut()
    r = get(server, "/api/v1/torrents/search/tt8")
    assert r.status_code == 500
    assert r.text.startswith("failed to read response: ")
    assert_no_secret(server, r.text)


# -- routes 22 to 25: searches by title and the season list


def test_title_searches(server, index, lookup):
    index.answer([T("Film 1080p", "f", 3, info={"types": ["movie"]}), T("Show Сезон 1", "s", 2),
                  T("Naruto", "n", 1, CategoryDesc="TV/Anime")])

    r = get(server, "/api/v1/torrents/movies", originalTitle="Dune", year="2021")
    assert r.status_code == 200
    assert index.requests[-1].raw_query == (
        "apikey=%s&category%%5B%%5D=2000&is_serial=1&title_original=Dune&year=2021" % KEY)
    data = r.json()["data"]
    assert list(data) == ["originalTitle", "results", "title", "total", "type", "year"]
    assert data["title"] == "" and data["type"] == "movie" and magnets(data["results"]) == ["f", "n"]

    r = get(server, "/api/v1/torrents/anime", title="Наруто")
    assert index.requests[-1].raw_query == (
        "apikey=%s&category%%5B%%5D=5070&is_serial=5&title=%%D0%%9D%%D0%%B0%%D1%%80%%D1%%83%%D1%%82%%D0%%BE" % KEY)
    assert magnets(r.json()["data"]["results"]) == ["n"]

    before = len(index.requests)
    r = get(server, "/api/v1/torrents/series", title="Show", season="1")
    data = r.json()["data"]
    assert data["season"] == 1 and data["type"] == "series" and magnets(data["results"]) == ["s"]
    sent = index.requests[before:]
    assert [q.args.get("season") for q in sent] == ["1", None]  # three hits: the fallback ran

    index.answer([])
    r = get(server, "/api/v1/torrents/movies", title="Nothing")
    assert r.status_code == 200
    assert r.text == ('{"success":true,"data":{"originalTitle":"","results":null,"title":"Nothing","total":0,'
                      '"type":"movie","year":""}}\n')

    for path in ("movies", "series", "anime", "seasons"):
        r = get(server, "/api/v1/torrents/" + path, year="2000", title="")
        assert r.status_code == 400
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert r.text == "Title or original title is required\n"


def test_season_list(server, index, lookup):
    index.answer([T("Show Season pack", "a", 1, info={"seasons": [0, 2]}),
                  T("Show S03", "b", 1, info={"types": ["serial"]}), T("Film", "c", 1, info={"types": ["movie"]})])
    r = get(server, "/api/v1/torrents/seasons", title="Show", originalTitle="Show", year="2010")
    assert r.status_code == 200
    assert r.text == ('{"success":true,"data":{"originalTitle":"Show","seasons":[0,2,3],"title":"Show","total":3,'
                      '"year":"2010"}}\n')
    [sent] = index.requests
    assert "season" not in sent.args

    index.answer([])
    r = get(server, "/api/v1/torrents/seasons", originalTitle="X")
    assert r.json()["data"] == {"originalTitle": "X", "seasons": None, "title": "", "total": 0, "year": ""}


# -- route 26: free-text search


def test_free_text_search(server, index, lookup):
    index.answer([T("Show Сезон 1", "s", 2), T("Film", "f", 3), T("Typed", "t", 1, info={"types": ["tvshow"]})])
    cases = [
        ({"query": "a b"}, "apikey=%s&category%%5B%%5D=2000&is_serial=1&query=a+b" % KEY, "movie", ["f"]),
        ({"query": "x", "type": "serial"}, "apikey=%s&query=x" % KEY, "serial", ["s", "t"]),
        ({"query": "x", "type": "tv", "year": "1999"},
         "apikey=%s&category%%5B%%5D=5000&is_serial=2&query=x&year=1999" % KEY, "tv", ["s", "t"]),
        ({"query": "x", "type": "anime"}, "apikey=%s&category%%5B%%5D=5070&is_serial=5&query=x" % KEY, "anime", []),
    ]
    for params, sent, type_, want in cases:
        r = get(server, "/api/v1/torrents/search", **params)
        assert r.status_code == 200
        assert index.requests[-1].raw_query == sent, params
        data = r.json()["data"]
        assert list(data) == ["query", "results", "total", "type", "year"]
        assert data["type"] == type_ and data["query"] == params["query"]
        assert data["year"] == params.get("year", "")
        assert magnets(data["results"]) == want and data["total"] == len(want)
        if not want:
            assert data["results"] is None

    r = get(server, "/api/v1/torrents/search", type="movie")
    assert r.status_code == 400
    assert r.text == "Query is required\n"


# -- secrets


def test_key_and_tokens_never_shown(start_server, lookup):
    closed = harness.closed_url()
    srv = start_server(env={"REDAPI_BASE_URL": closed, "REDAPI_KEY": KEY, "ALLOHA_TOKEN": TOKEN,
                            "TMDB_ACCESS_TOKEN": TMDB_TOKEN, "NODE_ENV": "development", **lookup.env()})
    lookup.alloha_finds("Film")
    answers = []
    for path in ("/api/v1/torrents/search/tt9", "/api/v1/torrents/search?query=x",
                 "/api/v1/torrents/movies?title=x", "/api/v1/torrents/seasons?title=x"):
        r = requests.get(srv.url + path, timeout=20)
        assert r.status_code == 500, path
        assert r.text.startswith('failed to search torrents: Get "%s/api/v2.0/indexers/all/results": ' % closed), r.text
        answers.append(r.text)

    # The title lookup failing everywhere: Alloha and TMDB out of reach.
    srv2 = start_server(env={"REDAPI_BASE_URL": closed, "REDAPI_KEY": KEY, "ALLOHA_TOKEN": TOKEN,
                             "TMDB_ACCESS_TOKEN": TMDB_TOKEN, "ALLOHA_API_BASE_URL": closed,
                             "TMDB_API_BASE_URL": closed + "/3"})
    r = requests.get(srv2.url + "/api/v1/torrents/search/tt9", timeout=20)
    assert r.status_code == 500
    assert r.text.startswith('failed to get title from TMDB: Get "%s/3/find/tt9?external_source=imdb_id'
                             '&language=ru-RU": ' % closed), r.text
    answers.append(r.text)
    assert_no_secret(srv, *answers)
    assert_no_secret(srv2, *answers)
    assert "/api/v1/torrents/search/tt9" in srv.stdout_text()  # the request lines were printed
