"""The server's MongoDB connection: start-up against the stand-in, and the start-up failures
of a missing, unparsable or unreachable address."""

import pytest
import requests

import harness


def test_server_starts_against_the_stand_in(start_server):
    srv = start_server()
    r = requests.get(srv.url + "/api/v1/health", timeout=5)
    assert r.status_code == 200
    assert srv.proc.poll() is None


@pytest.mark.parametrize(
    "env",
    [
        pytest.param({}, id="no-uri"),
        pytest.param({"MONGO_URI": "not-a-uri"}, id="unparsable"),
    ],
)
def test_bad_uri_ends_start_up_at_once(start_server, env):
    srv = start_server(env=env, with_mongo=False, wait=False)
    assert srv.wait_exit(10) == 1
    out = srv.stdout_text()
    assert out.startswith("❌ Failed to connect to database: "), srv.output()
    assert out.endswith("\n")
    assert len(out.splitlines()) == 1
    if not env:
        assert "DEBUG: No MongoDB URI environment variable found" in srv.stderr_text()


def test_unreachable_server_ends_start_up_after_the_ping_gives_up(start_server):
    port = harness.free_port()
    srv = start_server(env={"MONGO_URI": "mongodb://127.0.0.1:%d" % port}, with_mongo=False, wait=False)
    assert srv.wait_exit(30) == 1
    out = srv.stdout_text()
    assert out.startswith("❌ Failed to connect to database: "), srv.output()
    assert "127.0.0.1:%d" % port in out
