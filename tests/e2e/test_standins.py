"""The stand-ins and the harness the suite runs on: the MongoDB stand-in driven by pymongo,
the HTTP stand-in, and the environment and addresses the harness gives each server."""

import datetime
import socket
import threading
import time

import pymongo
import pytest
import requests
from bson import ObjectId
from bson.int64 import Int64

import harness
from fakes.http_fake import FakeHTTP


# ---------------------------------------------------------------------------------------
# The MongoDB stand-in, driven by pymongo


@pytest.fixture
def db(mongo):
    client = mongo.client()
    name = "t_%s" % ObjectId()
    yield client[name]
    client.drop_database(name)


def test_stand_in_reads_and_writes_like_mongodb(db):
    now = datetime.datetime(2025, 1, 31, 9, 5, 7, 123000, tzinfo=datetime.timezone.utc)
    oid = ObjectId()
    db.users.insert_one({"_id": oid, "email": "a@b", "n": Int64(1 << 40), "createdAt": now})
    doc = db.users.find_one({"email": "a@b"})
    assert doc == {"_id": oid, "email": "a@b", "n": 1 << 40, "createdAt": now}
    assert list(doc) == ["_id", "email", "n", "createdAt"]

    res = db.users.update_one({"email": "a@b"}, {"$set": {"verified": True}, "$unset": {"n": ""}})
    assert (res.matched_count, res.modified_count) == (1, 1)
    res = db.users.update_one({"email": "nobody"}, {"$set": {"x": 1}})
    assert (res.matched_count, res.upserted_id) == (0, None)

    res = db.reactions.update_one({"userId": "u", "mediaId": "m"}, {"$set": {"type": "fire"}}, upsert=True)
    assert isinstance(res.upserted_id, ObjectId)
    stored = db.reactions.find_one({"_id": res.upserted_id})
    assert list(stored.items()) == [("_id", res.upserted_id), ("userId", "u"), ("mediaId", "m"), ("type", "fire")]
    made = db.tokens.find_one_and_update(
        {"token": "t"}, {"$set": {"used": True}}, upsert=True, return_document=pymongo.ReturnDocument.AFTER
    )
    assert list(made) == ["_id", "token", "used"]

    assert db.users.delete_many({"email": "a@b"}).deleted_count == 1
    assert db.users.delete_one({"email": "a@b"}).deleted_count == 0


def test_stand_in_pages_large_results_with_get_more(db):
    db.many.insert_many([{"i": i} for i in range(1000)])
    assert [d["i"] for d in db.many.find({}, batch_size=64)] == list(range(1000))
    assert len(list(db.many.find({"i": {"$gte": 500}}).limit(7))) == 7


def test_stand_in_enforces_unique_indexes(db):
    db.users.create_index([("email", 1)], unique=True)
    db.users.insert_one({"email": "a@b"})
    with pytest.raises(pymongo.errors.DuplicateKeyError) as err:
        db.users.insert_one({"email": "a@b"})
    assert err.value.code == 11000
    assert str(err.value).startswith("E11000 duplicate key error collection: %s.users" % db.name)
    assert db.users.count_documents({}) == 1
    names = {ix["name"]: ix.get("unique", False) for ix in db.users.list_indexes()}
    assert names == {"_id_": False, "email_1": True}


def test_stand_in_refuses_unknown_commands(mongo):
    with pytest.raises(pymongo.errors.OperationFailure) as err:
        mongo.client().admin.command("frobnicate")
    assert err.value.code == 59


def test_stand_in_serves_concurrent_clients(mongo, db):
    errors = []

    def worker(w):
        try:
            c = pymongo.MongoClient(mongo.uri)
            for i in range(25):
                c[db.name].conc.insert_one({"w": w, "i": i})
            c.close()
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert db.conc.count_documents({}) == 150


def test_stand_in_survives_a_long_quiet_spell(mongo, db):
    # MockupDB's own request loop gives up after ten seconds without a request.
    db.quiet.insert_one({"a": 1})
    time.sleep(11)
    assert db.quiet.find_one({"a": 1}) is not None
    assert mongo.running()


def test_stand_in_restarts_on_the_same_port_empty(mongo):
    c = mongo.client()
    c.fv_restart.c.insert_one({"a": 1})
    port = mongo.port
    mongo.stop()
    assert not harness.port_open(port)
    mongo.start()
    assert mongo.port == port
    assert mongo.client().fv_restart.c.count_documents({}) == 0


# ---------------------------------------------------------------------------------------
# The HTTP stand-in


def test_http_fake_answers_what_was_set_and_records_requests():
    with FakeHTTP() as fake:
        fake.set("GET", "/3/movie/550", body={"id": 550}, headers={"X-Extra": "1"})
        fake.route("POST", "/echo", lambda req: (201, {"Content-Type": "text/plain"}, req.body[::-1]))
        s = requests.Session()
        r = s.get(fake.url + "/3/movie/550?language=ru-RU&a=1&a=2", headers={"Authorization": "Bearer t"})
        assert (r.status_code, r.json(), r.headers["Content-Type"], r.headers["X-Extra"]) == (
            200,
            {"id": 550},
            "application/json",
            "1",
        )
        r = s.post(fake.url + "/echo", data=b"abc")
        assert (r.status_code, r.content) == (201, b"cba")
        r = s.get(fake.url + "/3/movie/551")
        assert r.status_code == 404

        first = fake.requests[0]
        assert (first.method, first.path, first.query) == ("GET", "/3/movie/550", "language=ru-RU&a=1&a=2")
        assert first.params == {"language": ["ru-RU"], "a": ["1", "2"]}
        assert first.headers["authorization"] == "Bearer t"
        assert fake.requests[1].body == b"abc"
        assert fake.connections == 1  # one kept-alive connection for all three


def test_http_fake_streams_large_bodies_chunked_or_with_length():
    with FakeHTTP() as fake:
        chunk = b"x" * 65536
        fake.route("GET", "/chunked", lambda req: (200, {}, (chunk for _ in range(32))))
        fake.route("GET", "/sized", lambda req: (200, {"Content-Length": str(len(chunk) * 4)}, iter([chunk] * 4)))
        r = requests.get(fake.url + "/chunked")
        assert r.headers["Transfer-Encoding"] == "chunked"
        assert len(r.content) == 32 * 65536
        r = requests.get(fake.url + "/sized")
        assert "Transfer-Encoding" not in r.headers
        assert len(r.content) == 4 * 65536


def test_http_fake_delays_and_waits_for_late_requests():
    with FakeHTTP() as fake:
        fake.set("GET", "/slow", body="late", delay=2.0)
        with pytest.raises(requests.exceptions.ReadTimeout):
            requests.get(fake.url + "/slow", timeout=0.3)
        assert fake.wait_requests(1, path="/slow")[0].method == "GET"

        fake.set("POST", "/later", status=204)
        threading.Timer(0.2, lambda: requests.post(fake.url + "/later", json={"a": 1})).start()
        got = fake.wait_requests(1, timeout=5, method="POST", path="/later")
        assert got[0].json() == {"a": 1}
        fake.clear()
        assert fake.requests == []
        assert requests.post(fake.url + "/later").status_code == 204  # answers stay set
        fake.reset()
        assert requests.post(fake.url + "/later").status_code == 404


def test_http_fake_route_errors_answer_500_and_are_kept():
    with FakeHTTP() as fake:
        fake.route("GET", "/boom", lambda req: 1 / 0)
        assert requests.get(fake.url + "/boom").status_code == 500
        assert "ZeroDivisionError" in fake.errors[0]


# ---------------------------------------------------------------------------------------
# The harness


def test_uri_from_the_callers_environment_never_leaks_in(monkeypatch):
    monkeypatch.setenv("MONGO_URI", "mongodb://leaked.invalid")
    monkeypatch.setenv("JWT_SECRET", "leaked")
    monkeypatch.setenv("TMDB_ACCESS_TOKEN", "leaked")
    env = harness.base_env()
    assert "MONGO_URI" not in env
    assert env["JWT_SECRET"] == "test-secret"
    assert "TMDB_ACCESS_TOKEN" not in env
    for key in harness.OUTSIDE_ADDRESSES:
        port = int(env[key].rsplit(":", 1)[1])
        assert not harness.port_open(port), key


def test_closed_url_refuses_connections():
    url = harness.closed_url()
    host, port = url[len("http://") :].split(":")
    with pytest.raises(OSError):
        socket.create_connection((host, int(port)), timeout=1).close()
