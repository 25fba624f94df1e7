"""Helpers the end-to-end modules share: access tokens as the server issues them, the checks
of a plain-text and of a JSON answer, and one server for a whole test module (what the
`server` fixture of conftest.py starts).

    import helpers

    with helpers.module_server(mongo, {"TMDB_ACCESS_TOKEN": "t"}) as srv:
        ...

    headers = {"Authorization": "Bearer " + helpers.access_token(user_id)}
    helpers.assert_plain(r, 401, "User ID not found in context")
"""

import base64
import contextlib
import hashlib
import hmac
import json
import time

import harness

# The signing secret harness.base_env gives every server.
JWT_SECRET = "test-secret"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def access_token(user_id, secret=JWT_SECRET):
    """An HS256 access token as the server issues them: user_id and exp."""
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    claims = b64url(json.dumps({"user_id": user_id, "exp": int(time.time()) + 3600}).encode())
    signing_input = (header + "." + claims).encode()
    sig = b64url(hmac.new(secret.encode(), signing_input, hashlib.sha256).digest())
    return header + "." + claims + "." + sig


def assert_plain(r, status, text):
    """The plain-text error answer: status, the text and a line break, and its Content-Type."""
    assert (r.status_code, r.text) == (status, text + "\n")
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"


def assert_json(r, body):
    """A 200 JSON answer whose bytes are body and a line break."""
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == body + "\n"


@contextlib.contextmanager
def module_server(mongo, env):
    """One server with env on the session's MongoDB stand-in, for a module-scoped fixture;
    stopped when the block ends."""

    def get_mongo():
        mongo.start()
        return mongo

    factory = harness.ServerFactory(get_mongo)
    try:
        yield factory(env=env)
    finally:
        factory.close()
