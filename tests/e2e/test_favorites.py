"""Favourites against the real binary, with MongoDB and TMDB stood in: adding (with the TMDB
lookup), removing, checking and listing, what is stored, and the error answers."""

import concurrent.futures
import datetime
import re
import struct
import threading
import uuid

import bson
import pytest
import requests
from bson.raw_bson import RawBSONDocument

import harness
from helpers import access_token, assert_json, assert_plain

TOKEN = "tmdb-key-must-stay-secret"


def new_user():
    return uuid.uuid4().hex[:24]


class Client:
    """Requests of one signed-in user."""

    def __init__(self, server, user_id=None):
        self.server = server
        self.user_id = user_id or new_user()
        self.headers = {"Authorization": "Bearer " + access_token(self.user_id)}

    def call(self, method, path, params=None):
        return requests.request(method, self.server.url + "/api/v1" + path, params=params, headers=self.headers,
                                timeout=30)

    def add(self, media_id, media_type=None):
        return self.call("POST", "/favorites/" + media_id, params=type_param(media_type))

    def remove(self, media_id, media_type=None):
        return self.call("DELETE", "/favorites/" + media_id, params=type_param(media_type))

    def check(self, media_id, media_type=None):
        return self.call("GET", "/favorites/" + media_id + "/check", params=type_param(media_type))

    def list(self):
        return self.call("GET", "/favorites")

    def stored(self):
        return list(self.server.db()["favorites"].find({"userId": self.user_id}))


def type_param(media_type):
    return None if media_type is None else {"type": media_type}


# One server for the module, on a TMDB stand-in; nothing it prints may show the key.
pytestmark = pytest.mark.module_server("tmdb", env={"TMDB_ACCESS_TOKEN": TOKEN}, secrets=(TOKEN,))


# -- access ----------------------------------------------------------------------------------


@pytest.mark.parametrize("method,path", [
    ("GET", "/favorites"),
    ("POST", "/favorites/550"),
    ("DELETE", "/favorites/550"),
    ("GET", "/favorites/550/check"),
])
def test_every_route_needs_a_token(server, tmdb, method, path):
    r = requests.request(method, server.url + "/api/v1" + path, timeout=30)
    assert r.status_code == 401
    r = requests.request(method, server.url + "/api/v1" + path, timeout=30,
                         headers={"Authorization": "Bearer " + access_token(new_user(), "another-secret")})
    assert r.status_code == 401
    assert tmdb.requests == []


# -- the main path ---------------------------------------------------------------------------


def test_add_check_list_remove(server, tmdb):
    tmdb.set("/movie/550", {"id": 550, "title": "Бойцовский клуб", "poster_path": "/pB8BM7pdSp6B6Ih7QZ4DrQ3PmJK.jpg"})
    me = Client(server)

    assert_json(me.add("550"), '{"success":true,"message":"Added to favorites successfully"}')
    # One GET of the details, the key and the language in the query, nothing in the headers.
    [req] = tmdb.api_requests()
    assert (req.method, req.api_path, req.raw_query) == ("GET", "/movie/550", "api_key=%s&language=ru-RU" % TOKEN)
    assert "Authorization" not in req.headers

    assert_json(me.check("550"), '{"success":true,"data":{"isFavorite":true}}')

    r = me.list()
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    body = r.json()
    assert list(body) == ["success", "data", "message"]
    assert body["success"] is True and body["message"] == "Favorites retrieved successfully"
    [fav] = body["data"]
    assert list(fav) == ["id", "userId", "mediaId", "mediaType", "title", "posterPath", "createdAt"]
    assert re.fullmatch(r"[0-9a-f]{24}", fav["id"])
    assert fav["userId"] == me.user_id
    assert (fav["mediaId"], fav["mediaType"], fav["title"]) == ("550", "movie", "Бойцовский клуб")
    assert fav["posterPath"] == tmdb.image_url + "/w500/pB8BM7pdSp6B6Ih7QZ4DrQ3PmJK.jpg"
    created = datetime.datetime.fromisoformat(fav["createdAt"].replace("Z", "+00:00"))
    assert abs((datetime.datetime.now(datetime.timezone.utc) - created).total_seconds()) < 120

    # The stored document: the user id as a text, a date, nothing else.
    [doc] = me.stored()
    assert list(doc) == ["_id", "userId", "mediaId", "mediaType", "title", "posterPath", "createdAt"]
    assert str(doc["_id"]) == fav["id"]
    assert isinstance(doc["userId"], str) and isinstance(doc["createdAt"], datetime.datetime)

    assert_json(me.remove("550"), '{"success":true,"message":"Removed from favorites successfully"}')
    assert_json(me.check("550"), '{"success":true,"data":{"isFavorite":false}}')
    assert_json(me.list(), '{"success":true,"data":[],"message":"Favorites retrieved successfully"}')
    assert me.stored() == []
    assert len(tmdb.api_requests()) == 1, "only adding asks TMDB"


def test_empty_list_is_an_array_and_lists_are_per_user(server, tmdb):
    tmdb.set("/movie/1", {"title": "A"})
    me, other = Client(server), Client(server)
    assert_json(me.list(), '{"success":true,"data":[],"message":"Favorites retrieved successfully"}')
    assert other.add("1").status_code == 200
    assert_json(me.list(), '{"success":true,"data":[],"message":"Favorites retrieved successfully"}')
    assert_json(me.check("1"), '{"success":true,"data":{"isFavorite":false}}')
    # Another user's removal leaves mine alone.
    assert me.add("1").status_code == 200
    assert other.remove("1").status_code == 200
    assert_json(me.check("1"), '{"success":true,"data":{"isFavorite":true}}')


def test_adding_again_keeps_the_first_document_but_still_asks_tmdb(server, tmdb):
    tmdb.set("/movie/603", {"title": "Матрица", "poster_path": "/old.jpg"})
    me = Client(server)
    assert me.add("603").status_code == 200
    [first] = me.stored()

    tmdb.set("/movie/603", {"title": "Другое", "poster_path": "/new.jpg"})
    assert_json(me.add("603"), '{"success":true,"message":"Added to favorites successfully"}')
    assert me.stored() == [first]

    # The lookup runs first, so a TMDB failure fails even a title that is already there.
    tmdb.set("/movie/603", status=503, body={"status_message": "down"})
    assert_plain(me.add("603"), 500, "Failed to fetch media information: TMDB API error: status 503")
    assert me.stored() == [first]
    assert len(tmdb.api_requests()) == 3


def test_movie_and_tv_of_one_id_are_two_favourites(server, tmdb):
    tmdb.set("/movie/42", {"title": "Фильм 42", "name": "not this"})
    tmdb.set("/tv/42", {"name": "Сериал 42", "title": "not this", "poster_path": "/tv.jpg"})
    me = Client(server)
    assert me.add("42").status_code == 200
    assert me.add("42", "tv").status_code == 200
    assert [r.api_path for r in tmdb.api_requests()] == ["/movie/42", "/tv/42"]
    got = sorted((d["mediaType"], d["title"], d["posterPath"]) for d in me.stored())
    assert got == [("movie", "Фильм 42", ""), ("tv", "Сериал 42", tmdb.image_url + "/w500/tv.jpg")]

    # No type and an empty type both mean "movie".
    assert me.remove("42", "").status_code == 200
    assert_json(me.check("42"), '{"success":true,"data":{"isFavorite":false}}')
    assert_json(me.check("42", "tv"), '{"success":true,"data":{"isFavorite":true}}')


@pytest.mark.parametrize("media_type", ["TV", "Movie", "anime", " movie"])
def test_other_media_types_are_refused(server, tmdb, media_type):
    me = Client(server)
    for r in (me.add("1", media_type), me.remove("1", media_type), me.check("1", media_type)):
        assert_plain(r, 400, "Media type must be 'movie' or 'tv'")
    assert tmdb.requests == []
    assert me.stored() == []


# (TMDB's answer for /movie/7, stored title, stored poster address; None = the image base)
STORED = [
    ({"title": "T", "poster_path": None}, "T", ""),
    ({"title": "T", "poster_path": "/p.jpg"}, "T", "/w500/p.jpg"),
    ({"title": "T", "poster_path": "p.jpg"}, "T", "p.jpg"),
    ({"title": 7, "poster_path": 5}, "", ""),
    ({"id": 7}, "", ""),
    ("null", "", ""),
]


@pytest.mark.parametrize("answer,title,poster", STORED)
def test_what_is_stored_from_tmdbs_answer(server, tmdb, answer, title, poster):
    tmdb.set("/movie/7", answer)
    me = Client(server)
    assert me.add("7").status_code == 200
    [doc] = me.stored()
    if poster.startswith("/w500/"):
        poster = tmdb.image_url + poster
    assert (doc["title"], doc["posterPath"]) == (title, poster)


@pytest.mark.parametrize("status,body,text", [
    (404, {"status_code": 34}, "Failed to fetch media information: TMDB API error: status 404"),
    (401, {"status_code": 7}, "Failed to fetch media information: TMDB API error: status 401"),
    (200, "<html>not json</html>", "Failed to fetch media information: failed to parse TMDB response: "),
    (200, [1, 2], "Failed to fetch media information: failed to parse TMDB response: "),
])
def test_tmdb_failures_answer_500_and_store_nothing(server, tmdb, status, body, text):
    tmdb.set("/movie/13", status=status, body=body)
    me = Client(server)
    r = me.add("13")
    assert r.status_code == 500 and r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.text.startswith(text) and r.text.endswith("\n"), r.text
    if text.endswith("status %d" % status):
        assert r.text == text + "\n"
    assert me.stored() == []


def test_tmdb_out_of_reach_names_the_address_without_the_key(start_server):
    base = harness.closed_url() + "/3"
    srv = start_server(env={"TMDB_API_BASE_URL": base, "TMDB_ACCESS_TOKEN": TOKEN})
    me = Client(srv)
    r = me.add("550")
    assert r.status_code == 500
    prefix = ('Failed to fetch media information: failed to fetch from TMDB: '
              'Get "%s/movie/550?api_key=&language=ru-RU": ' % base)
    assert r.text.startswith(prefix), r.text
    assert TOKEN not in r.text
    assert me.stored() == []
    assert TOKEN not in srv.stdout_text() + srv.stderr_text()


def test_reserved_characters_in_the_id_stay_in_the_path_segment(server, tmdb):
    tmdb.set("/movie/a%3Fb%23c", {"title": "odd"})
    me = Client(server)
    assert me.add("a%3Fb%23c").status_code == 200  # the id a?b#c, escaped by the caller
    [req] = tmdb.api_requests()
    assert req.path == "/3/movie/a%3Fb%23c"
    assert req.args == {"api_key": TOKEN, "language": "ru-RU"}
    [doc] = me.stored()
    assert doc["mediaId"] == "a?b#c"
    assert_json(me.check("a%3Fb%23c"), '{"success":true,"data":{"isFavorite":true}}')


def test_concurrent_first_additions_make_one_document(server, tmdb):
    me = Client(server)
    ids = [str(800 + i) for i in range(10)]
    for mid in ids:
        tmdb.set("/movie/" + mid, {"title": "Race " + mid})
    for mid in ids:
        # Eight additions of one title released together, so their lookups and insertions
        # interleave.
        gate = threading.Barrier(8)

        def add(_):
            gate.wait(10)
            return me.add(mid)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(add, range(8)))
        assert [(r.status_code, r.text) for r in answers] == [
            (200, '{"success":true,"message":"Added to favorites successfully"}\n')] * 8
    assert sorted(d["mediaId"] for d in me.stored()) == ids


def test_unique_index_is_created_at_start_up(server):
    indexes = server.db()["favorites"].index_information()
    assert any(info.get("unique") and [k for k, _ in info["key"]] == ["userId", "mediaId", "mediaType"]
               for info in indexes.values()), indexes


# Last in this module: it stops the MongoDB stand-in (the fixture restarts it, empty).
def test_database_failures_answer_500_with_their_prefix(mongo, start_server, tmdb):
    tmdb.set("/movie/5", {"title": "T"})
    srv = start_server(env=dict(tmdb.env(), TMDB_ACCESS_TOKEN=TOKEN))
    me = Client(srv)
    mongo.stop()
    try:
        for r, prefix in [
            (me.list(), "Failed to get favorites: "),
            (me.add("5"), "Failed to add to favorites: "),
            (me.remove("5"), "Failed to remove from favorites: "),
            (me.check("5"), "Failed to check favorite status: "),
        ]:
            assert r.status_code == 500, (prefix, r.text)
            assert r.text.startswith(prefix) and len(r.text) > len(prefix) + 1, r.text
    finally:
        mongo.start()


# -- stored dates far from now ---------------------------------------------------------------


def stored_favourite(user_id, media_id, created_ms):
    """A favourite document with createdAt at exactly the given milliseconds since 1970, as raw
    BSON (a datetime would round to its microseconds on the way)."""
    placeholder = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)
    raw = bson.encode({"userId": user_id, "mediaId": media_id, "mediaType": "movie", "title": "t",
                       "posterPath": "", "createdAt": placeholder})
    key = b"\x09createdAt\x00"
    at = raw.index(key) + len(key)
    return RawBSONDocument(raw[:at] + struct.pack("<q", created_ms) + raw[at + 8:])


def test_dates_of_any_year_from_1_to_9999_come_back_as_stored(server):
    me = Client(server)
    cases = [
        ("1", -62135596799999, "0001-01-01T00:00:00.001Z"),
        ("1600", -11661708554877, "1600-06-15T12:30:45.123Z"),
        ("1677", -9223372036855, "1677-09-21T00:12:43.145Z"),
        ("2262", 9223372036855, "2262-04-11T23:47:16.855Z"),
        ("2500", 16725225600000, "2500-01-01T00:00:00Z"),
        ("9999", 253402300799999, "9999-12-31T23:59:59.999Z"),
    ]
    favorites = server.db()["favorites"]
    for media_id, ms, _ in cases:
        favorites.insert_one(stored_favourite(me.user_id, media_id, ms))
    r = me.list()
    assert r.status_code == 200
    got = [(f["mediaId"], f["createdAt"]) for f in r.json()["data"]]
    assert got == [(media_id, text) for media_id, _, text in cases]
    assert_json(me.check("1600"), '{"success":true,"data":{"isFavorite":true}}')
