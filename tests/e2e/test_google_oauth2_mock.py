"""Google sign-in against the real binary and a real OAuth 2.0 server standing in for Google
(oauth2-mock-server, started by tests/fakes/oauth2_mock.js): the consent redirect and the way
back, the code exchange and the user-info request, and finding, linking or creating the
account, walked through like a browser. The failure cases the mock cannot give (a failing
exchange, user-info statuses, bodies that do not parse) are in test_google.py."""

import os
import select
import subprocess
import tempfile
import time
import urllib.parse

import pytest
import requests

import harness
from test_auth import api, login, stored, users, verified_user

LAUNCHER = os.path.join(harness.TESTS, "fakes", "oauth2_mock.js")
CALLBACK = "/api/v1/auth/google/callback"
CLIENT_ID = "cid.apps.example"
CLIENT_SECRET = "mock-client-secret"

PROFILE = {
    "sub": "109876543210",
    "email": "person@gmail.com",
    "email_verified": True,
    "name": "Person",
    "picture": "https://lh3.example/p.jpg",
}


class OAuth2Mock:
    """tests/fakes/oauth2_mock.js as a child process on a port of its own choosing."""

    def __init__(self, client_id, client_secret, timeout=20.0):
        assert os.path.isdir(os.path.join(harness.TESTS, "e2e", "node_modules", "oauth2-mock-server")), (
            "oauth2-mock-server is not installed: run `npm ci` in tests/e2e")
        self._log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["node", LAUNCHER, "--port", "0", "--client-id", client_id, "--client-secret", client_secret],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log, cwd=harness.REPO)
        self.url = self._first_line(timeout)
        self.config = requests.get(self.url + "/.well-known/openid-configuration", timeout=10).json()

    def _first_line(self, timeout):
        out = b""
        end = time.monotonic() + timeout
        while b"\n" not in out:
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.close()
                self._log.seek(0)
                raise RuntimeError("oauth2 mock did not start: %r\n%s" % (out, self._log.read().decode(errors="replace")))
            ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    continue
                out += chunk
        return out.split(b"\n", 1)[0].decode().strip()

    def env(self):
        """The server settings that point Google's endpoints at the mock, taken from its discovery."""
        return {
            "GOOGLE_AUTH_URL": self.config["authorization_endpoint"],
            "GOOGLE_TOKEN_URL": self.config["token_endpoint"],
            "GOOGLE_USERINFO_URL": self.config["userinfo_endpoint"],
            "GOOGLE_CLIENT_ID": CLIENT_ID,
            "GOOGLE_CLIENT_SECRET": CLIENT_SECRET,
        }

    def set_userinfo(self, info):
        r = requests.put(self.url + "/_admin/userinfo", json=info, timeout=10)
        assert r.status_code == 204, r.text

    def seen(self, endpoint):
        return [x for x in requests.get(self.url + "/_admin/requests", timeout=10).json() if x["endpoint"] == endpoint]

    def close(self):
        harness.end_process(self.proc)
        self.proc.stdout.close()
        self._log.close()


@pytest.fixture
def mock():
    m = OAuth2Mock(CLIENT_ID, CLIENT_SECRET)
    yield m
    m.close()


@pytest.fixture
def start(start_server, mock):
    """A server whose BASE_URL is its own address, so the mock sends the browser back to it."""

    def go(**env):
        port = harness.free_port()
        full = mock.env()
        full.update(PORT=port, BASE_URL="http://127.0.0.1:%d" % port)
        full.update(env)
        return start_server(env=full)

    return go


def origin(url):
    parts = urllib.parse.urlsplit(url)
    return parts.scheme, parts.netloc


def browse(srv, mock, session, path="/api/v1/auth/google/login"):
    """GETs path on the server and follows redirects like a browser, but only between the server
    and the mock; returns every answer. A redirect anywhere else (the front end) is not followed."""
    hops = []
    url = srv.url + path
    here = {origin(srv.url), origin(mock.url)}
    for _ in range(6):
        r = session.get(url, allow_redirects=False, timeout=30)
        hops.append(r)
        if r.status_code not in (301, 302, 303, 307, 308):
            return hops
        url = urllib.parse.urljoin(url, r.headers["Location"])
        if origin(url) not in here:
            return hops
    raise AssertionError("redirect loop: %s" % [h.headers.get("Location") for h in hops])


def sign_in(srv, mock, info):
    """A whole sign-in in JSON mode as the person info; returns the answer's data."""
    mock.set_userinfo(info)
    s = requests.Session()
    s.headers["Accept"] = "application/json"
    hops = browse(srv, mock, s)
    assert [h.status_code for h in hops] == [302, 302, 200], [(h.status_code, h.text[:200]) for h in hops]
    body = hops[-1].json()
    assert body["success"] is True and body["message"] == "Login successful", body
    return body["data"]


def test_consent_redirect_and_the_way_back(start, mock):
    srv = start()
    mock.set_userinfo(PROFILE)
    s = requests.Session()
    hops = browse(srv, mock, s)
    assert len(hops) == 3, [(h.status_code, h.headers.get("Location")) for h in hops]
    login_answer, consent, back = hops

    assert login_answer.status_code == 302
    base, _, query = login_answer.headers["Location"].partition("?")
    assert base == mock.config["authorization_endpoint"]
    state = s.cookies.get("oauth_state")
    assert state and len(state) == 36
    assert dict(urllib.parse.parse_qsl(query)) == {
        "access_type": "offline",
        "client_id": CLIENT_ID,
        "redirect_uri": srv.env["BASE_URL"] + CALLBACK,
        "response_type": "code",
        "scope": "openid email profile",
        "state": state,
    }

    # The OAuth server accepted the request and sends the browser back with a code and the state.
    assert consent.status_code == 302
    back_base, _, back_query = consent.headers["Location"].partition("?")
    assert back_base == srv.env["BASE_URL"] + CALLBACK
    params = dict(urllib.parse.parse_qsl(back_query))
    assert set(params) == {"code", "state"}, params
    assert params["state"] == state
    assert params["code"] in [a["code"] for a in mock.seen("authorize")]
    # No JSON wish and no front end: the callback answers the sign-in as JSON.
    assert back.status_code == 200, back.text
    assert back.json()["data"]["user"]["email"] == PROFILE["email"]


def test_first_sign_in_creates_a_verified_google_account(start, mock):
    srv = start()
    data = sign_in(srv, mock, PROFILE)
    assert list(data) == ["token", "refreshToken", "user"]
    user = data["user"]
    assert user["email"] == PROFILE["email"] and user["name"] == PROFILE["name"]
    assert user["avatar"] == PROFILE["picture"]
    assert user["verified"] is True and user["provider"] == "google" and user["googleId"] == PROFILE["sub"]

    doc = stored(srv, PROFILE["email"])
    assert str(doc["_id"]) == user["id"]
    assert doc["password"] == "" and doc["verified"] is True
    assert doc["provider"] == "google" and doc["googleId"] == PROFILE["sub"]
    assert [t["token"] for t in doc["refreshTokens"]] == [data["refreshToken"]]
    assert api(srv, "GET", "/auth/profile", token=data["token"]).json()["data"]["id"] == user["id"]

    # The code went back to the token endpoint with the redirect address it was issued for,
    # and the user-info request carried the access token the OAuth server issued.
    (authorize,) = mock.seen("authorize")
    (exchange,) = mock.seen("token")
    assert exchange["contentType"].startswith("application/x-www-form-urlencoded")
    assert exchange["form"]["grant_type"] == "authorization_code"
    assert exchange["form"]["code"] == authorize["code"]
    assert exchange["form"]["redirect_uri"] == srv.env["BASE_URL"] + CALLBACK
    assert exchange.get("accessToken"), exchange
    (info,) = mock.seen("userinfo")
    assert info["authorization"] == "Bearer " + exchange["accessToken"]
    out = srv.stdout_text() + srv.stderr_text()
    assert CLIENT_SECRET not in out and exchange["accessToken"] not in out


def test_second_sign_in_finds_the_account_by_google_id(start, mock):
    srv = start()
    first = sign_in(srv, mock, PROFILE)["user"]
    for email_verified in (True, False):
        moved = dict(PROFILE, email="renamed@gmail.com", email_verified=email_verified)
        again = sign_in(srv, mock, moved)["user"]
        assert again["id"] == first["id"], email_verified
        assert again["email"] == PROFILE["email"], email_verified
    assert users(srv).count_documents({}) == 1
    assert stored(srv, "renamed@gmail.com") is None


def test_sign_in_links_a_password_account_by_its_address(start, mock):
    srv = start()
    uid = verified_user(srv, PROFILE["email"], "pw-123456", name="Own Name")
    user = sign_in(srv, mock, PROFILE)["user"]
    # The answer shows the account as it was read, before the link.
    assert user["id"] == uid
    assert "provider" not in user and "googleId" not in user
    assert user["name"] == "Own Name"

    doc = stored(srv, PROFILE["email"])
    assert doc["provider"] == "google" and doc["googleId"] == PROFILE["sub"]
    assert doc["name"] == "Own Name" and doc["avatar"] == PROFILE["picture"]
    assert users(srv).count_documents({}) == 1
    assert login(srv, PROFILE["email"], "pw-123456").status_code == 200

    # Linked: found by its Google id from now on, whatever address Google reports.
    again = sign_in(srv, mock, dict(PROFILE, email="other@gmail.com"))["user"]
    assert again["id"] == uid and again["provider"] == "google" and again["googleId"] == PROFILE["sub"]


def test_browser_sign_in_ends_on_the_front_end(start, mock):
    front = harness.closed_url()
    srv = start(FRONTEND_URL=front)
    mock.set_userinfo(PROFILE)
    hops = browse(srv, mock, requests.Session())
    assert [h.status_code for h in hops] == [302, 302, 302]
    location = hops[-1].headers["Location"]
    assert location.startswith(front + "/auth/callback?provider=google&token=")
    params = urllib.parse.parse_qs(location.partition("?")[2])
    assert list(params) == ["provider", "token"]
    assert api(srv, "GET", "/auth/profile", token=params["token"][0]).json()["data"]["email"] == PROFILE["email"]
