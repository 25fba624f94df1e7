"""Account deletion against the real binary, with the MongoDB and Cub stand-ins: every
document of the user goes, one withdrawal per reaction reaches Cub, and Cub's trouble
never changes the answer."""

import datetime

import pytest
from bson import ObjectId

import harness
from test_auth import api, assert_plain, login, signed_in, stored, users


@pytest.fixture
def cub(fake_http):
    """Cub as a plain HTTP stand-in, so a test can set any answer; withdrawals succeed."""
    fake_http.set("GET", "/api/reactions/set", body={"secuses": True})
    return fake_http


def seed(srv, uid, other):
    db = srv.db()
    now = datetime.datetime.now(datetime.timezone.utc)
    for owner in (uid, other):
        db["favorites"].insert_many(
            [
                {"userId": owner, "mediaId": "550", "mediaType": "movie", "title": "t", "posterPath": "", "createdAt": now},
                {"userId": owner, "mediaId": "1399", "mediaType": "tv", "title": "t", "posterPath": "", "createdAt": now},
            ]
        )
        db["reactions"].insert_many(
            [
                {"userId": owner, "mediaType": "movie", "mediaId": "550", "type": "fire", "updatedAt": now},
                {"userId": owner, "mediaType": "tv", "mediaId": "1399", "type": "bore", "updatedAt": now},
                {"userId": owner, "mediaType": "anime", "mediaId": "a b&c", "type": "nice", "updatedAt": now},
            ]
        )


def test_deletion_removes_everything_of_the_user_and_withdraws_each_reaction(start_server, cub):
    srv = start_server(env={"CUB_API_BASE_URL": cub.url + "/api"})
    uid, token, refresh = signed_in(srv, "del@example.com")
    other = str(ObjectId())
    seed(srv, uid, other)

    r = api(srv, "DELETE", "/auth/profile", token=token)
    assert r.status_code == 200
    assert r.text == '{"success":true,"message":"Account deleted successfully"}\n'

    db = srv.db()
    assert users(srv).count_documents({"_id": ObjectId(uid)}) == 0
    assert db["favorites"].count_documents({"userId": uid}) == 0
    assert db["reactions"].count_documents({"userId": uid}) == 0
    # another user's documents stay
    assert db["favorites"].count_documents({"userId": other}) == 2
    assert db["reactions"].count_documents({"userId": other}) == 3

    calls = cub.requests
    assert len(calls) == 3  # all withdrawals ended before the answer
    assert sorted((c.method, c.params["mediaId"][0], c.params["type"][0]) for c in calls) == [
        ("GET", "anime_a b&c", "remove"),
        ("GET", "movie_550", "remove"),
        ("GET", "tv_1399", "remove"),
    ]
    assert all(c.query.startswith("mediaId=") for c in calls)
    assert "Cub" not in srv.stdout_text()  # 200 answers print nothing

    # the old access token still passes the middleware; the account is gone
    assert_plain(api(srv, "GET", "/auth/profile", token=token), 404, "User not found")
    assert_plain(api(srv, "PUT", "/auth/profile", {"name": "x"}, token=token), 500, "Failed to update user")
    assert_plain(api(srv, "POST", "/auth/refresh", {"refreshToken": refresh}), 401, "invalid or expired refresh token")
    assert_plain(login(srv, "del@example.com"), 400, "User not found")
    # a second deletion with the same token answers 200 again, with no reactions to withdraw
    r = api(srv, "DELETE", "/auth/profile", token=token)
    assert r.status_code == 200
    assert len(cub.requests) == 3


def test_user_without_reactions_calls_no_one(start_server, cub):
    srv = start_server(env={"CUB_API_BASE_URL": cub.url + "/api"})
    _, token, _ = signed_in(srv, "plain@example.com")
    assert api(srv, "DELETE", "/auth/profile", token=token).status_code == 200
    assert cub.requests == []
    assert stored(srv, "plain@example.com") is None


@pytest.mark.parametrize("mode", ["status", "unreachable", "hangs"])
def test_cub_trouble_never_changes_the_answer(start_server, cub, mode):
    if mode == "status":
        cub.set("GET", "/api/reactions/set", status=500, body="cub is down")
        base = cub.url + "/api"
    elif mode == "unreachable":
        base = harness.closed_url() + "/api"
    else:
        cub.set("GET", "/api/reactions/set", body="late", delay=15)  # past the 10 s limit
        base = cub.url + "/api"
    srv = start_server(env={"CUB_API_BASE_URL": base})
    uid, token, _ = signed_in(srv, "trouble-%s@example.com" % mode)
    seed(srv, uid, str(ObjectId()))

    r = api(srv, "DELETE", "/auth/profile", token=token)
    assert r.status_code == 200
    assert r.json() == {"success": True, "message": "Account deleted successfully"}
    assert srv.db()["reactions"].count_documents({"userId": uid}) == 0
    assert users(srv).count_documents({"_id": ObjectId(uid)}) == 0

    lines = [l for l in srv.stdout_text().splitlines() if "Cub" in l]
    assert len(lines) == 3, srv.output()
    if mode == "status":
        assert all("status 500" in l and "cub is down" in l for l in lines), lines
    elif mode == "unreachable":
        assert all('Get "' in l for l in lines), lines
    else:
        assert all("Client.Timeout" in l or "deadline" in l or "timeout" in l.lower() for l in lines), lines
    assert any("movie_550" in l for l in lines)


def test_malformed_user_id_in_token(start_server):
    import jwt

    srv = start_server()
    token = jwt.encode({"user_id": "not-an-id"}, "test-secret", algorithm="HS256")
    r = api(srv, "DELETE", "/auth/profile", token=token)
    assert_plain(r, 500, "invalid user ID format: the provided hex string is not a valid ObjectID")
