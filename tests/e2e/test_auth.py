"""Accounts against the real binary, with the MongoDB and SMTP stand-ins: registration and
the verification letter, confirmation, new codes, password sign-in, profile, access and
refresh tokens, and the JWT middleware on the protected account routes."""

import concurrent.futures
import datetime
import re
import time
import warnings

import jwt
import pytest
import requests
from bson import ObjectId

from fakes.smtp_server import SMTPStandIn
from helpers import assert_plain

GMAIL_USER = "fenvale.sender@gmail.com"
GMAIL_PASSWORD = "gmail-app-password-secret"
SUBJECT = "Подтверждение регистрации Fenvale"
NOT_ACTIVATED = "Account not activated. Please verify your email."

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # libxcrypt, to check stored bcrypt hashes independently


# -- helpers shared by the account suites


def api(srv, method, path, body=None, token=None, headers=None, raw=None):
    hdrs = dict(headers or {})
    if token is not None:
        hdrs["Authorization"] = "Bearer " + token
    kwargs = {"headers": hdrs, "timeout": 30, "allow_redirects": False}
    if raw is not None:
        kwargs["data"] = raw
    elif body is not None:
        kwargs["json"] = body
    return requests.request(method, srv.url + "/api/v1" + path, **kwargs)


def users(srv):
    return srv.db()["users"]


def register(srv, email, password="pass-word-1", name="Ann"):
    return api(srv, "POST", "/auth/register", {"email": email, "password": password, "name": name})


def stored(srv, email):
    return users(srv).find_one({"email": email})


def verified_user(srv, email, password="pass-word-1", name="Ann"):
    """Registers and confirms an account; returns its user id text."""
    assert register(srv, email, password, name).status_code == 201
    doc = stored(srv, email)
    r = api(srv, "POST", "/auth/verify", {"email": email, "code": doc["verificationCode"]})
    assert r.status_code == 200, r.text
    return str(doc["_id"])


def login(srv, email, password="pass-word-1", headers=None):
    return api(srv, "POST", "/auth/login", {"email": email, "password": password}, headers=headers)


def signed_in(srv, email, password="pass-word-1"):
    """A confirmed, signed-in account: (user id, access token, refresh token)."""
    uid = verified_user(srv, email, password)
    r = login(srv, email, password)
    assert r.status_code == 200, r.text
    data = r.json()["data"]
    return uid, data["token"], data["refreshToken"]


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


# -- fixtures


@pytest.fixture
def smtp():
    s = SMTPStandIn(user=GMAIL_USER, password=GMAIL_PASSWORD)
    yield s
    s.close()


@pytest.fixture
def srv(start_server, smtp):
    return start_server(
        env={
            "GMAIL_USER": GMAIL_USER,
            "GMAIL_APP_PASSWORD": GMAIL_PASSWORD,
            "SMTP_ADDR": smtp.addr,
            "SMTP_CA_FILE": smtp.ca_file,
        }
    )


# -- registration and the letter


def test_register_stores_the_account_and_mails_the_code_over_tls(srv, smtp):
    r = register(srv, "new.user@example.com", "s3cret-pass", "Анна")
    assert r.status_code == 201
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == (
        '{"success":true,"data":{"success":true,"message":"Registered. Check email for verification code."},'
        '"message":"User registered successfully"}\n'
    )

    doc = stored(srv, "new.user@example.com")
    assert list(doc.keys()) == [
        "_id", "email", "password", "name", "avatar", "favorites", "verified", "verificationCode",
        "verificationExpires", "isAdmin", "adminVerified", "createdAt", "updatedAt",
    ]
    assert isinstance(doc["_id"], ObjectId)
    assert doc["name"] == "Анна" and doc["avatar"] == "" and doc["favorites"] == []
    assert doc["verified"] is False and doc["isAdmin"] is False and doc["adminVerified"] is False
    assert doc["password"].startswith("$2b$10$")
    assert crypt.crypt("s3cret-pass", doc["password"]) == doc["password"]
    assert re.fullmatch(r"[1-9][0-9]{5}", doc["verificationCode"])
    assert doc["createdAt"] == doc["updatedAt"]
    assert abs((doc["createdAt"] - now_utc()).total_seconds()) < 60
    assert doc["verificationExpires"] - doc["createdAt"] == datetime.timedelta(minutes=10)

    msg = smtp.wait_messages(1)[0]
    assert msg.tls and msg.login == GMAIL_USER
    assert msg.mail_from == GMAIL_USER and msg.rcpt_tos == ["new.user@example.com"]
    headers, body = msg.headers_and_body()
    assert sorted(headers) == sorted(
        [
            ("From", GMAIL_USER),
            ("To", "new.user@example.com"),
            ("Subject", SUBJECT),
            ("MIME-Version", "1.0"),
            ("Content-Type", "text/html; charset=UTF-8"),
        ]
    )
    assert ("Subject: " + SUBJECT).encode("utf-8") in msg.data  # raw UTF-8, no encoded words
    assert msg.data.count(doc["verificationCode"].encode()) == 1
    assert "<h1" in body and "Fenvale" in body

    out = srv.stdout_text() + srv.stderr_text()
    for secret in (doc["verificationCode"], "s3cret-pass", GMAIL_PASSWORD, doc["password"]):
        assert secret not in out


def test_register_taken_address_is_409_and_sends_nothing(srv, smtp):
    before = smtp.settled_connections()
    assert register(srv, "taken@example.com").status_code == 201
    smtp.wait_messages(1)
    assert_plain(register(srv, "taken@example.com", "other-pass", "Bob"), 409, "email already registered")
    assert users(srv).count_documents({"email": "taken@example.com"}) == 1
    assert stored(srv, "taken@example.com")["name"] == "Ann"
    # a later letter arrives second, so none came from the refused registration before it
    assert register(srv, "later@example.com").status_code == 201
    msgs = smtp.wait_messages(2)
    assert [m.rcpt_tos for m in msgs] == [["taken@example.com"], ["later@example.com"]]
    # nor after it: each letter goes out on its own, so only the ended process proves it
    srv.stop()
    assert smtp.settled_connections() == before + 2  # a connection a letter
    assert len(smtp.messages) == 2


def test_concurrent_registrations_of_one_address_make_one_account(srv):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: register(srv, "race@example.com"), range(8)))
    assert sorted(a.status_code for a in answers) == [201] + [409] * 7
    for a in answers:
        if a.status_code == 409:
            assert a.text == "email already registered\n"
    assert users(srv).count_documents({"email": "race@example.com"}) == 1
    index = users(srv).index_information().get("email_unique")
    assert index and index.get("unique") and index["key"] == [("email", 1)]


@pytest.mark.parametrize(
    "body,status,text",
    [
        ({"email": "long@example.com", "password": "a" * 73, "name": "n"}, 409,
         "bcrypt: password length exceeds 72 bytes"),
        ({"email": "nul@example.com", "password": "secret\u0000tail", "name": "n"}, 409,
         "bcrypt: password contains a NUL byte"),
    ],
)
def test_register_refused_passwords_store_nothing(srv, body, status, text):
    assert_plain(api(srv, "POST", "/auth/register", body), status, text)
    assert stored(srv, body["email"]) is None


def test_register_takes_values_as_sent(srv):
    assert register(srv, "", "", "").status_code == 201
    assert register(srv, "Case@Example.com").status_code == 201
    assert register(srv, "case@example.com").status_code == 201
    assert users(srv).count_documents({}) == 3
    assert register(srv, "a" * 72 + "@x").status_code == 201  # 72-byte password is fine too
    r = api(srv, "POST", "/auth/register", {"email": "exact@x", "password": "a" * 72, "name": "n"})
    assert r.status_code == 201
    # an address that looks like a query operator is only a text
    r = api(srv, "POST", "/auth/register", {"email": {"$ne": ""}, "password": "p", "name": "n"})
    assert_plain(r, 400, "Invalid request body")


def test_register_without_mail_settings_still_answers_201(start_server, smtp):
    before = smtp.settled_connections()
    srv = start_server(env={"SMTP_ADDR": smtp.addr, "SMTP_CA_FILE": smtp.ca_file})
    assert register(srv, "nomail@example.com").status_code == 201
    assert api(srv, "POST", "/auth/resend-code", {"email": "nomail@example.com"}).status_code == 200
    # Letters go out after the answer: once the process has ended none can come any more.
    srv.stop()
    assert smtp.settled_connections() == before
    assert smtp.messages == [] and smtp.auth_attempts == []


@pytest.mark.parametrize("path", ["/auth/register", "/auth/login", "/auth/verify", "/auth/resend-code", "/auth/refresh"])
@pytest.mark.parametrize("raw", [b"", b"not json", b'{"email": 5, "refreshToken": 5}'])
def test_bodies_that_do_not_decode_are_400(srv, path, raw):
    assert_plain(api(srv, "POST", path, raw=raw), 400, "Invalid request body")


# -- confirmation and new codes


def test_verify_wrong_code_keeps_the_right_one(srv):
    register(srv, "v@example.com")
    doc = stored(srv, "v@example.com")
    wrong = "000000" if doc["verificationCode"] != "000000" else "111111"
    for code in (wrong, doc["verificationCode"] + " ", ""):
        r = api(srv, "POST", "/auth/verify", {"email": "v@example.com", "code": code})
        assert_plain(r, 400, "invalid or expired verification code")
    assert stored(srv, "v@example.com")["verificationCode"] == doc["verificationCode"]

    r = api(srv, "POST", "/auth/verify", {"email": "v@example.com", "code": doc["verificationCode"]})
    assert r.status_code == 200
    assert r.text == '{"success":true,"message":"Email verified successfully"}\n'
    after = stored(srv, "v@example.com")
    assert after["verified"] is True
    assert "verificationCode" not in after and "verificationExpires" not in after

    r = api(srv, "POST", "/auth/verify", {"email": "v@example.com", "code": "whatever"})
    assert r.status_code == 200
    assert r.json() == {"success": True, "message": "Email already verified"}
    assert_plain(api(srv, "POST", "/auth/resend-code", {"email": "v@example.com"}), 400, "email already verified")


def other_code(code):
    return "000000" if code != "000000" else "111111"


def verify(srv, email, code):
    return api(srv, "POST", "/auth/verify", {"email": email, "code": code})


def test_code_is_void_after_five_wrong_tries_until_a_new_one(srv, smtp):
    # four wrong tries leave the right code working
    register(srv, "four@example.com")
    code = stored(srv, "four@example.com")["verificationCode"]
    for _ in range(4):
        assert_plain(verify(srv, "four@example.com", other_code(code)), 400, "invalid or expired verification code")
    assert verify(srv, "four@example.com", code).status_code == 200
    assert "verificationAttempts" not in stored(srv, "four@example.com")

    # six wrong tries: the count stops at five and the right code fails like a wrong one
    register(srv, "six@example.com")
    code = stored(srv, "six@example.com")["verificationCode"]
    for _ in range(6):
        assert_plain(verify(srv, "six@example.com", other_code(code)), 400, "invalid or expired verification code")
    doc = stored(srv, "six@example.com")
    assert doc["verificationAttempts"] == 5 and doc["verificationCode"] == code
    assert_plain(verify(srv, "six@example.com", code), 400, "invalid or expired verification code")
    assert stored(srv, "six@example.com")["verified"] is False
    assert_plain(login(srv, "six@example.com"), 403, NOT_ACTIVATED)

    # a new code comes with all its tries
    assert api(srv, "POST", "/auth/resend-code", {"email": "six@example.com"}).status_code == 200
    doc = stored(srv, "six@example.com")
    assert "verificationAttempts" not in doc
    assert verify(srv, "six@example.com", doc["verificationCode"]).status_code == 200
    after = stored(srv, "six@example.com")
    assert after["verified"] is True
    assert not {"verificationCode", "verificationExpires", "verificationAttempts"} & set(after)

    # the count is never shown
    r = login(srv, "six@example.com")
    assert r.status_code == 200 and "verificationAttempts" not in r.text


def test_parallel_guesses_get_no_more_than_five_tries(srv):
    register(srv, "guess@example.com")
    code = stored(srv, "guess@example.com")["verificationCode"]
    guesses = ["%06d" % n for n in range(100000, 100040) if "%06d" % n != code][:32]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda g: verify(srv, "guess@example.com", g), guesses))
    for a in answers:
        assert_plain(a, 400, "invalid or expired verification code")
    assert stored(srv, "guess@example.com")["verificationAttempts"] == 5
    assert_plain(verify(srv, "guess@example.com", code), 400, "invalid or expired verification code")


def test_verify_unknown_address_and_expired_code(srv):
    assert_plain(api(srv, "POST", "/auth/verify", {"email": "none@example.com", "code": "1"}), 400, "user not found")
    assert_plain(api(srv, "POST", "/auth/resend-code", {"email": "none@example.com"}), 400, "user not found")
    register(srv, "late@example.com")
    doc = stored(srv, "late@example.com")
    users(srv).update_one(
        {"_id": doc["_id"]}, {"$set": {"verificationExpires": now_utc() - datetime.timedelta(seconds=1)}}
    )
    r = api(srv, "POST", "/auth/verify", {"email": "late@example.com", "code": doc["verificationCode"]})
    assert_plain(r, 400, "invalid or expired verification code")
    assert stored(srv, "late@example.com")["verified"] is False


def test_resend_replaces_the_code_and_mails_it(srv, smtp):
    register(srv, "again@example.com")
    first = stored(srv, "again@example.com")
    r = api(srv, "POST", "/auth/resend-code", {"email": "again@example.com"})
    assert r.status_code == 200
    assert r.text == '{"success":true,"message":"Verification code sent to your email"}\n'
    second = stored(srv, "again@example.com")
    assert second["verificationExpires"] >= first["verificationExpires"]
    msgs = smtp.wait_messages(2)
    assert second["verificationCode"].encode() in msgs[1].data
    if second["verificationCode"] != first["verificationCode"]:
        r = api(srv, "POST", "/auth/verify", {"email": "again@example.com", "code": first["verificationCode"]})
        assert_plain(r, 400, "invalid or expired verification code")
    r = api(srv, "POST", "/auth/verify", {"email": "again@example.com", "code": second["verificationCode"]})
    assert r.status_code == 200


# -- password sign-in


def test_login_checks_in_order(srv):
    assert_plain(login(srv, "nobody@example.com"), 400, "User not found")
    register(srv, "l@example.com", "right-pass")
    # not activated is decided before the password is looked at
    assert_plain(login(srv, "l@example.com", "wrong-pass"), 403, NOT_ACTIVATED)
    assert_plain(login(srv, "l@example.com", "right-pass"), 403, NOT_ACTIVATED)
    doc = stored(srv, "l@example.com")
    api(srv, "POST", "/auth/verify", {"email": "l@example.com", "code": doc["verificationCode"]})
    assert_plain(login(srv, "l@example.com", "wrong-pass"), 400, "Invalid password")
    assert_plain(login(srv, "l@example.com", "right-pass\u0000"), 400, "Invalid password")
    assert_plain(login(srv, "L@example.com", "right-pass"), 400, "User not found")

    r = login(srv, "l@example.com", "right-pass", headers={"User-Agent": "test-agent/1", "X-Forwarded-For": "203.0.113.9, 10.0.0.1"})
    assert r.status_code == 200
    body = r.json()
    assert body["success"] is True and body["message"] == "Login successful"
    data = body["data"]
    assert list(data.keys()) == ["token", "refreshToken", "user"]
    assert list(data["user"].keys()) == [
        "id", "email", "name", "avatar", "favorites", "verified", "isAdmin", "adminVerified", "created_at", "updated_at",
    ]
    assert data["user"]["id"] == str(doc["_id"]) and data["user"]["verified"] is True
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", data["refreshToken"])

    claims = jwt.decode(data["token"], "test-secret", algorithms=["HS256"])
    assert set(claims) == {"user_id", "exp", "iat", "jti"}
    assert claims["user_id"] == str(doc["_id"])
    assert claims["exp"] - claims["iat"] in (3599, 3600)
    assert jwt.get_unverified_header(data["token"]) == {"alg": "HS256", "typ": "JWT"}

    tokens = stored(srv, "l@example.com")["refreshTokens"]
    assert len(tokens) == 1
    assert tokens[0]["token"] == data["refreshToken"]
    assert tokens[0]["userAgent"] == "test-agent/1"
    assert tokens[0]["ipAddress"] == "203.0.113.9, 10.0.0.1"
    assert tokens[0]["expiresAt"] - tokens[0]["createdAt"] == datetime.timedelta(days=30)

    # without X-Forwarded-For the connection's address is kept, host and port
    login(srv, "l@example.com", "right-pass")
    tokens = stored(srv, "l@example.com")["refreshTokens"]
    assert re.fullmatch(r"127\.0\.0\.1:\d+", tokens[1]["ipAddress"]), tokens[1]
    assert "userAgent" in tokens[1]  # requests sends its own

    out = srv.stdout_text() + srv.stderr_text()
    assert "right-pass" not in out and data["refreshToken"] not in out and data["token"] not in out


def test_login_to_an_account_without_password_is_invalid_password(srv):
    users(srv).insert_one(
        {"email": "g@example.com", "password": "", "name": "G", "avatar": "", "favorites": [], "verified": True,
         "isAdmin": False, "adminVerified": False, "createdAt": now_utc(), "updatedAt": now_utc(),
         "provider": "google", "googleId": "g-1"}
    )
    assert_plain(login(srv, "g@example.com", ""), 400, "Invalid password")
    assert_plain(login(srv, "g@example.com", "anything"), 400, "Invalid password")


def test_user_json_never_shows_the_secrets(srv):
    uid, token, _ = signed_in(srv, "secret@example.com")
    users(srv).update_one({"_id": ObjectId(uid)}, {"$set": {"verificationCode": "123456",
                                                            "verificationExpires": now_utc()}})
    for r in (api(srv, "GET", "/auth/profile", token=token), login(srv, "secret@example.com")):
        text = r.text
        for key in ("password", "verificationCode", "verificationExpires", "refreshTokens", "provider", "googleId"):
            assert '"%s"' % key not in text, (key, text)


# -- profile


def test_profile_read_and_edit(srv):
    uid, token, _ = signed_in(srv, "p@example.com")
    r = api(srv, "GET", "/auth/profile", token=token)
    assert r.status_code == 200
    body = r.json()
    assert list(body.keys()) == ["success", "data"]
    assert body["data"]["id"] == uid and body["data"]["email"] == "p@example.com"
    before = stored(srv, "p@example.com")

    time.sleep(0.01)
    r = api(srv, "PUT", "/auth/profile", {"name": "New", "email": "x@evil", "password": "p", "verified": False,
                                          "isAdmin": True}, token=token)
    assert r.status_code == 200
    body = r.json()
    assert body["message"] == "Profile updated successfully"
    assert body["data"]["name"] == "New" and body["data"]["email"] == "p@example.com"
    assert body["data"]["updated_at"] > before["updatedAt"].strftime("%Y-%m-%dT%H:%M:%S")
    after = stored(srv, "p@example.com")
    assert after["name"] == "New" and after["avatar"] == ""
    assert after["password"] == before["password"] and after["verified"] is True and after["isAdmin"] is False
    assert after["updatedAt"] > before["updatedAt"]

    r = api(srv, "PUT", "/auth/profile", {"avatar": "https://img.example/a.png"}, token=token)
    assert r.json()["data"]["avatar"] == "https://img.example/a.png"
    assert r.json()["data"]["name"] == "New"
    r = api(srv, "PUT", "/auth/profile", raw=b"null", token=token)
    assert r.status_code == 200
    assert_plain(api(srv, "PUT", "/auth/profile", {"name": 5}, token=token), 400, "Invalid request body")
    assert_plain(api(srv, "PUT", "/auth/profile", raw=b"[1]", token=token), 400, "Invalid request body")
    assert stored(srv, "p@example.com")["name"] == "New"


def test_profile_of_a_missing_account(srv):
    ghost = str(ObjectId())
    token = jwt.encode({"user_id": ghost, "exp": int(time.time()) + 60}, "test-secret", algorithm="HS256")
    assert_plain(api(srv, "GET", "/auth/profile", token=token), 404, "User not found")
    assert_plain(api(srv, "PUT", "/auth/profile", {"name": "x"}, token=token), 500, "Failed to update user")
    assert users(srv).count_documents({}) == 0


# -- the middleware on the account routes, with tokens from an independent library


def test_middleware_cases_with_independent_tokens(srv):
    uid, _, _ = signed_in(srv, "mw@example.com")
    now = int(time.time())
    cases = [
        (jwt.encode({"user_id": uid}, "test-secret", algorithm="HS256"), 200, None),
        (jwt.encode({"user_id": uid, "exp": now + 60}, "test-secret", algorithm="HS384"), 200, None),
        (jwt.encode({"user_id": uid, "exp": now + 60}, "test-secret", algorithm="HS512"), 200, None),
        (jwt.encode({"user_id": uid, "exp": now - 1}, "test-secret", algorithm="HS256"), 401, "Invalid token"),
        (jwt.encode({"user_id": uid, "nbf": now + 60}, "test-secret", algorithm="HS256"), 401, "Invalid token"),
        (jwt.encode({"user_id": uid}, "other-secret", algorithm="HS256"), 401, "Invalid token"),
        (jwt.encode({"user_id": uid}, None, algorithm="none"), 401, "Invalid token"),
        (jwt.encode({"user_id": 12345}, "test-secret", algorithm="HS256"), 401, "Invalid user ID in token"),
        (jwt.encode({"sub": uid}, "test-secret", algorithm="HS256"), 401, "Invalid user ID in token"),
    ]
    try:
        from cryptography.hazmat.primitives.asymmetric import rsa

        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cases.append((jwt.encode({"user_id": uid}, key, algorithm="RS256"), 401, "Invalid token"))
    except ImportError:
        pass
    for token, status, text in cases:
        r = api(srv, "GET", "/auth/profile", token=token)
        if text is None:
            assert r.status_code == status, (token, r.text)
            assert r.json()["data"]["id"] == uid
        else:
            assert_plain(r, status, text)
    assert_plain(api(srv, "GET", "/auth/profile"), 401, "Authorization header required")
    assert_plain(api(srv, "GET", "/auth/profile", headers={"Authorization": "Token x"}), 401, "Bearer token required")
    for path, method in (("/auth/profile", "PUT"), ("/auth/profile", "DELETE"), ("/auth/revoke-token", "POST"),
                         ("/auth/revoke-all-tokens", "POST")):
        assert_plain(api(srv, method, path), 401, "Authorization header required")


def test_issued_tokens_fail_after_the_secret_changes(start_server, mongo):
    srv = start_server()
    _, token, _ = signed_in(srv, "rot@example.com")
    assert api(srv, "GET", "/auth/profile", token=token).status_code == 200
    srv.stop()
    rotated = start_server(env={"JWT_SECRET": "rotated-secret", "MONGO_DB_NAME": srv.db_name})
    assert_plain(api(rotated, "GET", "/auth/profile", token=token), 401, "Invalid token")


# -- refresh tokens


def test_refresh_works_once(srv):
    uid, _, refresh = signed_in(srv, "r@example.com")
    r = api(srv, "POST", "/auth/refresh", {"refreshToken": refresh}, headers={"User-Agent": "ua-2"})
    assert r.status_code == 200
    body = r.json()
    assert body["message"] == "Token refreshed successfully"
    assert list(body["data"].keys()) == ["accessToken", "refreshToken"]
    new = body["data"]
    assert new["refreshToken"] != refresh
    assert api(srv, "GET", "/auth/profile", token=new["accessToken"]).status_code == 200
    tokens = stored(srv, "r@example.com")["refreshTokens"]
    assert [t["token"] for t in tokens] == [new["refreshToken"]]
    assert tokens[0]["userAgent"] == "ua-2"

    assert_plain(api(srv, "POST", "/auth/refresh", {"refreshToken": refresh}), 401, "invalid or expired refresh token")
    assert_plain(api(srv, "POST", "/auth/refresh", {}), 401, "invalid or expired refresh token")
    assert_plain(api(srv, "POST", "/auth/refresh", {"refreshToken": ""}), 401, "invalid or expired refresh token")
    assert_plain(api(srv, "POST", "/auth/refresh", {"refreshToken": {"$ne": ""}}), 400, "Invalid request body")


def test_refresh_under_two_requests_at_once(srv):
    for i in range(3):
        _, _, refresh = signed_in(srv, "race%d@example.com" % i)
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            answers = list(pool.map(lambda _: api(srv, "POST", "/auth/refresh", {"refreshToken": refresh}), range(6)))
        assert sorted(a.status_code for a in answers) == [200] + [401] * 5, [a.text for a in answers]
        assert len(stored(srv, "race%d@example.com" % i)["refreshTokens"]) == 1


def test_expired_refresh_token_is_refused_and_pruned_later(srv):
    uid, _, refresh = signed_in(srv, "exp@example.com")
    users(srv).update_one(
        {"_id": ObjectId(uid), "refreshTokens.token": refresh},
        {"$set": {"refreshTokens.$.expiresAt": now_utc() - datetime.timedelta(seconds=1)}},
    )
    assert_plain(api(srv, "POST", "/auth/refresh", {"refreshToken": refresh}), 401, "invalid or expired refresh token")
    assert len(stored(srv, "exp@example.com")["refreshTokens"]) == 1  # still stored
    login(srv, "exp@example.com")  # a new pair prunes the expired entry
    tokens = stored(srv, "exp@example.com")["refreshTokens"]
    assert len(tokens) == 1 and tokens[0]["token"] != refresh


def test_two_devices_and_revocation(srv):
    uid, access, first = signed_in(srv, "d@example.com")
    second = login(srv, "d@example.com").json()["data"]["refreshToken"]
    assert len(stored(srv, "d@example.com")["refreshTokens"]) == 2
    assert api(srv, "POST", "/auth/refresh", {"refreshToken": first}).status_code == 200

    r = api(srv, "POST", "/auth/revoke-token", {"refreshToken": "never-issued"}, token=access)
    assert r.status_code == 200
    assert r.text == '{"success":true,"message":"Refresh token revoked successfully"}\n'
    before = stored(srv, "d@example.com")
    r = api(srv, "POST", "/auth/revoke-token", {"refreshToken": second}, token=access)
    assert r.status_code == 200
    after = stored(srv, "d@example.com")
    assert second not in [t["token"] for t in after["refreshTokens"]]
    assert after["updatedAt"] == before["updatedAt"]
    assert_plain(api(srv, "POST", "/auth/refresh", {"refreshToken": second}), 401, "invalid or expired refresh token")
    assert_plain(api(srv, "POST", "/auth/revoke-token", raw=b"nope", token=access), 400, "Invalid request body")

    third = login(srv, "d@example.com").json()["data"]["refreshToken"]
    r = api(srv, "POST", "/auth/revoke-all-tokens", token=access)
    assert r.status_code == 200
    assert r.text == '{"success":true,"message":"All refresh tokens revoked successfully"}\n'
    assert stored(srv, "d@example.com")["refreshTokens"] == []
    assert_plain(api(srv, "POST", "/auth/refresh", {"refreshToken": third}), 401, "invalid or expired refresh token")
    # the access token in hand still opens the protected routes until it expires
    assert api(srv, "GET", "/auth/profile", token=access).status_code == 200
