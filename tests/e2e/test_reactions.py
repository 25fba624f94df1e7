"""Reactions against the real binary, with MongoDB and Cub stood in: setting, changing,
reading, removing and listing a user's reactions, the forwards to Cub with their
standard-output lines, and the public counts asked from Cub."""

import concurrent.futures
import datetime
import json
import re
import uuid

import pytest
import requests

import harness
from helpers import access_token, assert_json, assert_plain

ZEROS = '{"fire":0,"nice":0,"think":0,"bore":0,"shit":0}'


def new_id():
    return uuid.uuid4().hex[:12]


class Client:
    """Requests of one signed-in user."""

    def __init__(self, server):
        self.server = server
        self.user_id = uuid.uuid4().hex[:24]
        self.headers = {"Authorization": "Bearer " + access_token(self.user_id)}

    def call(self, method, path, **kw):
        return requests.request(method, self.server.url + "/api/v1" + path, headers=self.headers, timeout=30, **kw)

    def set(self, media_type, media_id, reaction_type=None, data=None):
        body = data if data is not None else json.dumps({"type": reaction_type})
        return self.call("POST", "/reactions/%s/%s" % (media_type, media_id), data=body)

    def mine(self, media_type, media_id):
        return self.call("GET", "/reactions/%s/%s/my-reaction" % (media_type, media_id))

    def remove(self, media_type, media_id):
        return self.call("DELETE", "/reactions/%s/%s" % (media_type, media_id))

    def list(self, params=None):
        return self.call("GET", "/reactions/my", params=params)

    def stored(self):
        return list(self.server.db()["reactions"].find({"userId": self.user_id}))


def counts(server, media_type, media_id):
    return requests.get(server.url + "/api/v1/reactions/%s/%s/counts" % (media_type, media_id), timeout=30)


SET_OK = '{"success":true,"message":"Reaction set successfully"}'
REMOVED_OK = '{"success":true,"message":"Reaction removed successfully"}'


# One server for the module, on a Cub stand-in.
pytestmark = pytest.mark.module_server("cub")


def sent_line(cub_id, reaction_type):
    return "Reaction sent to 127.0.0.1: %s - %s\n" % (cub_id, reaction_type)


# -- access ----------------------------------------------------------------------------------


@pytest.mark.parametrize("method,path", [
    ("GET", "/reactions/movie/550/my-reaction"),
    ("POST", "/reactions/movie/550"),
    ("DELETE", "/reactions/movie/550"),
    ("GET", "/reactions/my"),
])
def test_user_routes_need_a_token(server, cub, method, path):
    r = requests.request(method, server.url + "/api/v1" + path, data='{"type":"fire"}', timeout=30)
    assert r.status_code == 401
    assert cub.requests == []


def test_post_on_my_list_answers_405(server):
    r = requests.post(server.url + "/api/v1/reactions/my", timeout=30)
    assert (r.status_code, r.text) == (405, "")


# -- counts ----------------------------------------------------------------------------------


def test_counts_are_public_and_come_from_cub(server, cub):
    cub.set_counts("movie_550", [
        {"type": "fire", "counter": 3},
        {"type": "nice", "counter": 1},
        {"type": "wow", "counter": 9},
        {"type": "fire", "counter": 5},
        {"type": "Bore", "counter": 4},
    ])
    assert_json(counts(server, "movie", "550"), '{"fire":5,"nice":1,"think":0,"bore":0,"shit":0}')
    [req] = cub.count_requests()
    assert (req.method, req.raw_path, req.query) == ("GET", "/api/reactions/get/movie_550", "")
    # Nothing is cached: each request asks again.
    cub.set_counts("movie_550", [{"type": "shit", "counter": 2}])
    assert_json(counts(server, "movie", "550"), '{"fire":0,"nice":0,"think":0,"bore":0,"shit":2}')


def test_counts_of_a_free_media_type_and_an_id_with_a_blank(server, cub):
    cub.set_counts("anime_a b", [{"type": "think", "counter": 1}])
    assert_json(counts(server, "anime", "a b"), '{"fire":0,"nice":0,"think":1,"bore":0,"shit":0}')
    [req] = cub.count_requests()
    assert req.raw_path == "/api/reactions/get/anime_a%20b"


@pytest.mark.parametrize("status,body", [
    (404, {"result": [{"type": "fire", "counter": 3}]}),
    (500, "oops"),
    (200, "not json"),
    (200, {"result": "fire"}),
    (200, {"result": [{"type": "fire", "counter": 2.5}]}),
    (200, {"result": [{"type": "fire", "counter": "3"}]}),
    (200, {"result": None}),
    (200, {}),
])
def test_counts_are_zero_whenever_cub_fails(server, cub, status, body):
    cub.set_counts("tv_1", status=status, body=body)
    assert_json(counts(server, "tv", "1"), ZEROS)


def test_counts_with_cub_out_of_reach_are_zero(start_server):
    srv = start_server(env={"CUB_API_BASE_URL": harness.closed_url() + "/api"})
    assert_json(counts(srv, "movie", "550"), ZEROS)


# -- set, change, read -----------------------------------------------------------------------


def test_set_then_change_keeps_one_document_and_forwards_both(server, cub):
    me = Client(server)
    mid = new_id()
    assert_json(me.mine("movie", mid), "{}")

    assert_json(me.set("movie", mid, "fire"), SET_OK)
    assert_json(me.mine("movie", mid), '{"type":"fire"}')
    [first] = me.stored()
    assert_json(me.set("movie", mid, "nice"), SET_OK)
    assert_json(me.mine("movie", mid), '{"type":"nice"}')

    [doc] = me.stored()
    assert doc["_id"] == first["_id"]
    assert sorted(k for k in doc if k != "_id") == ["mediaId", "mediaType", "type", "updatedAt", "userId"]
    assert (doc["userId"], doc["mediaType"], doc["mediaId"], doc["type"]) == (me.user_id, "movie", mid, "nice")
    assert isinstance(doc["updatedAt"], datetime.datetime)
    assert doc["updatedAt"] >= first["updatedAt"]

    cub_id = "movie_" + mid
    # Each forward runs on its own detached task: the two may arrive in either order.
    assert sorted(cub.wait_forwards(2)) == sorted([(cub_id, "fire"), (cub_id, "nice")])
    for req in cub.forward_requests():
        assert req.method == "GET"
        assert re.fullmatch(r"mediaId=movie_%s&type=(fire|nice)" % mid, req.query), req.query
    out = server.wait_output(sent_line(cub_id, "fire"))
    out = server.wait_output(sent_line(cub_id, "nice"))
    assert out.count(cub_id) == 2


def test_each_user_has_their_own_reaction(server, cub):
    me, other = Client(server), Client(server)
    mid = new_id()
    assert me.set("tv", mid, "bore").status_code == 200
    assert other.set("tv", mid, "shit").status_code == 200
    assert_json(me.mine("tv", mid), '{"type":"bore"}')
    assert_json(other.mine("tv", mid), '{"type":"shit"}')
    # The media type is part of the title's name.
    assert_json(me.mine("movie", mid), "{}")


def test_a_free_media_type_is_stored_and_forwarded_as_given(server, cub):
    me = Client(server)
    mid = new_id()
    assert_json(me.set("anime", mid, "think"), SET_OK)
    [doc] = me.stored()
    assert doc["mediaType"] == "anime"
    assert cub.wait_forwards(1) == [("anime_" + mid, "think")]


def test_forward_query_is_form_encoded_in_order(server, cub):
    me = Client(server)
    assert me.set("movie", "a&b c", "fire").status_code == 200
    cub.wait_forwards(1)
    [req] = cub.forward_requests()
    assert req.query == "mediaId=movie_a%26b+c&type=fire"
    server.wait_output(sent_line("movie_a&b c", "fire"))


@pytest.mark.parametrize("reaction_type", ["Fire", "FIRE", "wow", "remove", " fire"])
def test_types_outside_the_list_are_refused(server, cub, reaction_type):
    me = Client(server)
    mid = new_id()
    assert_plain(me.set("movie", mid, reaction_type), 400, "invalid reaction type")
    assert me.stored() == []
    # A valid set after it is the only forward Cub sees.
    assert me.set("movie", "after-" + mid, "nice").status_code == 200
    cub.wait_forwards(1)
    assert cub.forwards() == [("movie_after-" + mid, "nice")]


@pytest.mark.parametrize("body,text", [
    ("", "Invalid request body"),
    ("fire", "Invalid request body"),
    ('{"type": 5}', "Invalid request body"),
    ('["fire"]', "Invalid request body"),
    ("{}", "Reaction type is required"),
    ('{"type": ""}', "Reaction type is required"),
    ("null", "Reaction type is required"),
])
def test_bodies_that_name_no_type(server, cub, body, text):
    me = Client(server)
    assert_plain(me.set("movie", "1", data=body), 400, text)
    assert me.stored() == []
    assert cub.requests == []


def test_forward_failures_print_nothing(start_server, cub):
    # A server of its own, to be stopped: forwards run on detached tasks, so only the ended
    # process shows that the failed one printed nothing, not even late.
    server = start_server(env=cub.env())
    me = Client(server)
    mid = new_id()
    cub.set_forward(status=500)
    assert_json(me.set("movie", mid, "fire"), SET_OK)
    cub.wait_forwards(1)
    cub.set_forward(status=200)
    assert me.set("movie", "ok-" + mid, "fire").status_code == 200
    server.wait_output(sent_line("movie_ok-" + mid, "fire"))
    server.stop()
    out = server.stdout_text()
    assert sent_line("movie_" + mid, "fire") not in out


def test_cub_out_of_reach_changes_no_answer(start_server):
    srv = start_server(env={"CUB_API_BASE_URL": harness.closed_url() + "/api"})
    me = Client(srv)
    assert_json(me.set("movie", "1", "fire"), SET_OK)
    assert_json(me.remove("movie", "1"), REMOVED_OK)
    assert me.stored() == []
    srv.stop()  # the forwards' tasks end with the process: nothing can print later
    assert "Reaction sent" not in srv.stdout_text()


# -- remove ----------------------------------------------------------------------------------


def test_remove_deletes_and_forwards_remove(server, cub):
    me = Client(server)
    mid = new_id()
    assert me.set("tv", mid, "bore").status_code == 200
    cub.wait_forwards(1)
    assert_json(me.remove("tv", mid), REMOVED_OK)
    assert me.stored() == []
    assert_json(me.mine("tv", mid), "{}")
    assert cub.wait_forwards(2)[1] == ("tv_" + mid, "remove")
    server.wait_output(sent_line("tv_" + mid, "remove"))


def test_removing_nothing_still_succeeds_and_forwards(server, cub):
    me = Client(server)
    mid = new_id()
    assert_json(me.remove("movie", mid), REMOVED_OK)
    assert cub.wait_forwards(1) == [("movie_" + mid, "remove")]


# -- list ------------------------------------------------------------------------------------


def test_list_is_null_when_empty(server):
    me = Client(server)
    assert_json(me.list(), '{"success":true,"data":null}')


def test_list_holds_every_reaction_whatever_the_limit(server):
    me, other = Client(server), Client(server)
    ids = [new_id() for _ in range(3)]
    for mid, t in zip(ids, ["fire", "nice", "think"]):
        assert me.set("movie", mid, t).status_code == 200
    assert other.set("movie", ids[0], "shit").status_code == 200

    for params in (None, {"limit": "1"}, {"limit": "0"}, {"limit": "-5"}, {"limit": "abc"}):
        r = me.list(params)
        assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
        body = r.json()
        assert list(body) == ["success", "data"] and body["success"] is True
        items = body["data"]
        assert len(items) == 3, params
        for item in items:
            assert list(item) == ["id", "userId", "mediaId", "type", "created"]
            assert re.fullmatch(r"[0-9a-f]{24}", item["id"])
            assert item["userId"] == me.user_id and item["created"] == ""
        assert sorted((i["mediaId"], i["type"]) for i in items) == sorted(zip(ids, ["fire", "nice", "think"]))
        stored_ids = sorted(str(d["_id"]) for d in me.stored())
        assert sorted(i["id"] for i in items) == stored_ids


# -- concurrency and the database ------------------------------------------------------------


def test_concurrent_first_sets_make_one_document(server, cub):
    me = Client(server)
    mid = new_id()
    types = ["fire", "nice", "think", "bore", "shit"] * 3
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda t: me.set("movie", mid, t), types))
    assert [(r.status_code, r.text) for r in answers] == [(200, SET_OK + "\n")] * len(types)
    [doc] = me.stored()
    assert doc["type"] in types
    assert len(cub.wait_forwards(len(types))) == len(types)


def test_unique_index_is_created_at_start_up(server):
    indexes = server.db()["reactions"].index_information()
    assert any(info.get("unique") and [k for k, _ in info["key"]] == ["userId", "mediaType", "mediaId"]
               for info in indexes.values()), indexes


# Last in this module: it stops the MongoDB stand-in (the fixture restarts it, empty).
def test_database_failures(mongo, start_server, cub):
    cub.set_counts("movie_1", [{"type": "fire", "counter": 1}])
    srv = start_server(env=cub.env())
    me = Client(srv)
    mongo.stop()
    try:
        r = me.set("movie", "1", "fire")
        assert r.status_code == 400 and len(r.text) > 1, r.text  # a database error while setting is a 400
        for r in (me.mine("movie", "1"), me.remove("movie", "1"), me.list()):
            assert r.status_code == 500 and len(r.text) > 1, r.text
        # Removing forwards "remove" whatever the deletion did; setting forwarded nothing.
        assert cub.wait_forwards(1) == [("movie_1", "remove")]
        # Counts never touch the database.
        assert_json(counts(srv, "movie", "1"), '{"fire":1,"nice":0,"think":0,"bore":0,"shit":0}')
    finally:
        mongo.start()
