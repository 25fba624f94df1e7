"""Google sign-in against the real binary, with the MongoDB stand-in and a Google stand-in
(token and user-info endpoints): the login route's redirect and cookie, the callback's state
check and answer forms, and finding, linking or creating the account."""

import datetime
import email.utils
import urllib.parse

import pytest
import requests
from bson import ObjectId

from fakes.google_oauth import GoogleStandIn
from test_auth import api, assert_plain, login, register, stored, users, verified_user

PROFILE = {
    "sub": "109876543210",
    "email": "person@gmail.com",
    "email_verified": True,
    "name": "Person",
    "picture": "https://lh3.example/p.jpg",
}


@pytest.fixture
def google():
    g = GoogleStandIn(client_id="cid.apps", client_secret="google-client-secret")
    yield g
    g.close()


@pytest.fixture
def start(start_server, google):
    def go(**env):
        full = google.env()
        full.update(env)
        return start_server(env=full)

    return go


def callback(srv, code, state="st-1", cookie="st-1", params=None, headers=None):
    q = {"state": state, "code": code}
    q.update(params or {})
    hdrs = dict(headers or {})
    if cookie is not None:
        hdrs["Cookie"] = "oauth_state=" + cookie
    return requests.get(srv.url + "/api/v1/auth/google/callback", params=q, headers=hdrs, allow_redirects=False,
                        timeout=30)


def json_sign_in(srv, google, profile):
    r = callback(srv, google.add_code(profile), params={"response": "json"})
    assert r.status_code == 200, r.text
    return r.json()


# -- the login route


def test_login_route_redirects_to_consent_with_the_cookie_state(start, google):
    srv = start(BASE_URL="http://api.local:8080")
    r = requests.get(srv.url + "/api/v1/auth/google/login", allow_redirects=False, timeout=30)
    assert r.status_code == 302
    location = r.headers["Location"]
    base, _, query = location.partition("?")
    assert base == google.url + "/auth"
    pairs = urllib.parse.parse_qsl(query)
    assert [k for k, _ in pairs] == sorted(k for k, _ in pairs)
    params = dict(pairs)
    cookie = r.headers["Set-Cookie"]
    state = cookie.split(";")[0].split("=", 1)[1]
    assert params == {
        "access_type": "offline",
        "client_id": "cid.apps",
        "redirect_uri": "http://api.local:8080/api/v1/auth/google/callback",
        "response_type": "code",
        "scope": "openid email profile",
        "state": state,
    }
    assert "google-client-secret" not in location

    attrs = [a.strip() for a in cookie.split(";")]
    assert attrs[0] == "oauth_state=" + state and len(state) == 36
    names = sorted(a.split("=")[0] for a in attrs[1:])
    assert names == ["Expires", "HttpOnly", "Path"]
    assert "Path=/" in attrs
    expires = email.utils.parsedate_to_datetime(next(a for a in attrs if a.startswith("Expires="))[8:])
    left = (expires - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
    assert 590 <= left <= 601

    # a second login gets a new state
    again = requests.get(srv.url + "/api/v1/auth/google/login", allow_redirects=False, timeout=30)
    assert again.headers["Set-Cookie"].split(";")[0] != cookie.split(";")[0]


def test_login_route_prefers_the_redirect_setting(start, google):
    srv = start(GOOGLE_REDIRECT_URL="https://api.example/cb")
    r = requests.get(srv.url + "/api/v1/auth/google/login", allow_redirects=False, timeout=30)
    params = dict(urllib.parse.parse_qsl(r.headers["Location"].partition("?")[2]))
    assert params["redirect_uri"] == "https://api.example/cb"


def test_login_route_not_configured_still_sets_the_cookie(start_server):
    srv = start_server()
    r = requests.get(srv.url + "/api/v1/auth/google/login", allow_redirects=False, timeout=30)
    assert_plain(r, 400, "google oauth not configured")
    assert r.headers["Set-Cookie"].startswith("oauth_state=")
    assert "HttpOnly" in r.headers["Set-Cookie"]


# -- the state check


def test_state_check_in_its_three_modes(start, google):
    plain = start()
    front = start(FRONTEND_URL="https://app.example")
    code = google.add_code(PROFILE)
    cases = [
        (plain, {"cookie": None, "params": {"response": "json"}}, "json"),
        (plain, {"cookie": None, "headers": {"Accept": "text/html, application/json"}}, "json"),
        (plain, {"cookie": "other", "params": {"response": "json"}}, "json"),
        (front, {"cookie": None}, "redirect"),
        (front, {"cookie": "other", "headers": {"Accept": "text/html"}}, "redirect"),
        (plain, {"cookie": None}, "plain"),
        (plain, {"cookie": None, "headers": {"Accept": "text/html"}}, "plain"),
        # an empty cookie never matches, not even an empty state
        (plain, {"cookie": "", "state": "", "params": {"response": "json"}}, "json"),
        (front, {"cookie": "", "state": ""}, "redirect"),
        (plain, {"cookie": "", "state": ""}, "plain"),
        (plain, {"cookie": "st-1", "state": ""}, "plain"),
    ]
    for srv, kwargs, mode in cases:
        r = callback(srv, code, **kwargs)
        if mode == "json":
            assert r.status_code == 400
            assert r.text == '{"success":false,"message":"invalid oauth state"}\n'
        elif mode == "redirect":
            assert r.status_code == 302
            assert r.headers["Location"] == "https://app.example/login?error=invalid_state&oauth=google"
        else:
            assert_plain(r, 400, "invalid oauth state")
    # a matching cookie without a code fails the same way
    r = callback(plain, "", params={"response": "json"})
    assert r.status_code == 400 and r.json()["message"] == "invalid oauth state"
    # nothing reached Google and no account was made
    assert google.token_requests() == []
    assert users(plain).count_documents({}) == 0


# -- finding, linking and creating the account


def test_first_sign_in_creates_a_verified_google_account(start, google):
    srv = start()
    body = json_sign_in(srv, google, PROFILE)
    assert body["success"] is True and body["message"] == "Login successful"
    data = body["data"]
    assert list(data.keys()) == ["token", "refreshToken", "user"]
    user = data["user"]
    assert user["email"] == "person@gmail.com" and user["name"] == "Person"
    assert user["avatar"] == "https://lh3.example/p.jpg"
    assert user["verified"] is True and user["provider"] == "google" and user["googleId"] == "109876543210"

    doc = stored(srv, "person@gmail.com")
    assert doc["password"] == "" and doc["favorites"] == [] and doc["isAdmin"] is False
    assert "verificationCode" not in doc and "verificationExpires" not in doc
    assert str(doc["_id"]) == user["id"]
    tokens = doc["refreshTokens"]
    assert len(tokens) == 1 and tokens[0]["token"] == data["refreshToken"]
    assert "userAgent" not in tokens[0] and "ipAddress" not in tokens[0]
    assert api(srv, "GET", "/auth/profile", token=data["token"]).json()["data"]["id"] == user["id"]
    assert_plain(login(srv, "person@gmail.com", ""), 400, "Invalid password")

    # the exchange carried the client credentials and the redirect address in the form
    form = google.token_requests()[0].form()
    assert form["grant_type"] == ["authorization_code"]
    assert form["client_id"] == ["cid.apps"] and form["client_secret"] == ["google-client-secret"]
    assert form["redirect_uri"] == ["http://localhost:3000/api/v1/auth/google/callback"]
    assert google.userinfo_requests()[0].headers["Authorization"].startswith("Bearer ya29.")
    out = srv.stdout_text() + srv.stderr_text()
    assert "google-client-secret" not in out and data["token"] not in out


def test_second_sign_in_finds_the_account_by_google_id(start, google):
    srv = start()
    first = json_sign_in(srv, google, PROFILE)["data"]["user"]
    moved = dict(PROFILE, email="renamed@gmail.com", email_verified=False)
    second = json_sign_in(srv, google, moved)["data"]["user"]
    assert second["id"] == first["id"] and second["email"] == "person@gmail.com"
    assert users(srv).count_documents({}) == 1


def test_sign_in_links_a_password_account_by_its_address(start, google):
    srv = start()
    uid = verified_user(srv, "person@gmail.com", "pw-123456", name="Own Name")
    data = json_sign_in(srv, google, PROFILE)["data"]
    # the answer shows the account as it was read, before the link
    assert data["user"]["id"] == uid
    assert "provider" not in data["user"] and "googleId" not in data["user"]
    assert data["user"]["name"] == "Own Name" and data["user"]["avatar"] == ""
    doc = stored(srv, "person@gmail.com")
    assert doc["provider"] == "google" and doc["googleId"] == "109876543210"
    assert doc["name"] == "Own Name"  # a stored name stays
    assert doc["avatar"] == "https://lh3.example/p.jpg"  # an empty avatar is filled
    assert users(srv).count_documents({}) == 1
    # a confirmed account keeps its password
    assert login(srv, "person@gmail.com", "pw-123456").status_code == 200


def test_linking_an_unconfirmed_account_drops_its_unproven_password(start, google):
    srv = start()
    assert register(srv, "person@gmail.com", "squatter-pass").status_code == 201
    code = stored(srv, "person@gmail.com")["verificationCode"]
    wrong = "000000" if code != "000000" else "111111"
    assert api(srv, "POST", "/auth/verify", {"email": "person@gmail.com", "code": wrong}).status_code == 400
    assert stored(srv, "person@gmail.com")["verificationAttempts"] == 1
    json_sign_in(srv, google, PROFILE)
    doc = stored(srv, "person@gmail.com")
    assert doc["verified"] is True and doc["provider"] == "google"
    assert not {"verificationCode", "verificationExpires", "verificationAttempts"} & set(doc)
    assert_plain(login(srv, "person@gmail.com", "squatter-pass"), 400, "Invalid password")


@pytest.mark.parametrize("extra", ['"x":1e400', '"x":[1e4000000000]', '"id_token_note":"a\\ud800b"'])
def test_token_answer_members_not_used_are_only_checked_for_syntax(start, google, extra):
    srv = start()
    r = callback(srv, google.add_code(PROFILE, token_extra=extra), params={"response": "json"})
    assert r.status_code == 200, r.text
    assert r.json()["data"]["user"]["email"] == "person@gmail.com"


def test_unverified_address_is_refused_without_touching_accounts(start, google):
    srv = start(FRONTEND_URL="https://app.example")
    verified_user(srv, "person@gmail.com")
    before = stored(srv, "person@gmail.com")
    unverified = dict(PROFILE, email_verified=False)
    r = callback(srv, google.add_code(unverified), params={"response": "json"})
    assert r.status_code == 400
    assert r.json() == {"success": False, "message": "google account email is not verified"}
    assert stored(srv, "person@gmail.com") == before
    r = callback(srv, google.add_code(dict(unverified, email="fresh@gmail.com")))
    assert r.status_code == 302
    assert r.headers["Location"] == "https://app.example/login?error=auth_failed&oauth=google"
    assert stored(srv, "fresh@gmail.com") is None


@pytest.mark.parametrize(
    "setup,message",
    [
        ("bad_code", 'failed to exchange code: oauth2: "invalid_grant" "Bad Request"'),
        ("userinfo_500", "userinfo request failed: status 500"),
        ("no_email", "email not provided by Google"),
        ("bad_json", "failed to parse userinfo: "),
    ],
)
def test_google_failures_in_each_mode(start, google, setup, message):
    plain = start()
    front = start(FRONTEND_URL="https://app.example/")

    def code():
        if setup == "bad_code":
            return "never-issued"
        if setup == "userinfo_500":
            return google.add_code(PROFILE, userinfo_status=500, userinfo_body={"error": "x"})
        if setup == "no_email":
            return google.add_code(dict(PROFILE, email=""))
        return google.add_code(PROFILE, userinfo_body={"email_verified": "yes"})

    r = callback(plain, code(), params={"response": "json"})
    assert r.status_code == 400
    assert r.json()["success"] is False and r.json()["message"].startswith(message), r.text
    r = callback(front, code())
    assert r.status_code == 302
    assert r.headers["Location"] == "https://app.example//login?error=auth_failed&oauth=google"
    r = callback(plain, code())
    assert r.status_code == 400 and r.text.startswith(message)
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert users(plain).count_documents({}) == 0


def test_success_answer_forms(start, google):
    front = start(FRONTEND_URL="https://app.example/")
    r = callback(front, google.add_code(PROFILE))
    assert r.status_code == 302
    location = r.headers["Location"]
    assert location.startswith("https://app.example//auth/callback?provider=google&token=")
    params = urllib.parse.parse_qs(location.partition("?")[2])
    assert list(params) == ["provider", "token"]
    assert api(front, "GET", "/auth/profile", token=params["token"][0]).status_code == 200
    assert "refresh" not in location.lower()

    # JSON wish beats the front end
    r = callback(front, google.add_code(PROFILE), headers={"Accept": "application/json"})
    assert r.status_code == 200 and r.json()["data"]["token"]

    # neither: the JSON answer with 200
    plain = start()
    r = callback(plain, google.add_code(PROFILE))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.json()["message"] == "Login successful"
