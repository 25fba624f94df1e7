"""A stand-in for Google's OAuth 2.0 token endpoint and OpenID user-info endpoint.

    google = GoogleStandIn(client_id="cid", client_secret="csecret")
    code = google.add_code({"sub": "g-1", "email": "a@gmail.com", "email_verified": True})
    ...  # start the server with google.env() and call the callback with that code
    google.close()

POST /token answers an authorization code it handed out (once) with a bearer access token,
after checking grant_type, the client credentials in the form body and, when the test set
one, the redirect address; anything else gets a 400 error answer like Google's. GET
/userinfo answers the profile of the code whose token it is given in the Authorization
header, or the status the test set for that code.
"""

import json
import secrets
import threading

from fakes.http_fake import FakeHTTP


class GoogleStandIn:
    def __init__(self, client_id="cid", client_secret="csecret", redirect_uri=None):
        self.client_id = client_id
        self.client_secret = client_secret
        self.redirect_uri = redirect_uri
        self._lock = threading.Lock()
        self._codes = {}  # code -> (profile, userinfo status, userinfo body)
        self._token_extras = {}  # code -> raw JSON members added to its token answer
        self._tokens = {}  # access token -> code
        self.http = FakeHTTP()
        self.http.route("POST", "/token", self._token)
        self.http.route("GET", "/userinfo", self._userinfo)

    @property
    def url(self):
        return self.http.url

    def env(self):
        """The server settings that point Google's addresses here."""
        return {
            "GOOGLE_AUTH_URL": self.url + "/auth",
            "GOOGLE_TOKEN_URL": self.url + "/token",
            "GOOGLE_USERINFO_URL": self.url + "/userinfo",
            "GOOGLE_CLIENT_ID": self.client_id,
            "GOOGLE_CLIENT_SECRET": self.client_secret,
        }

    def add_code(self, profile, userinfo_status=200, userinfo_body=None, token_extra=None):
        """A new authorization code whose token reads profile (a dict) from /userinfo.
        token_extra: raw JSON members (text) added to the token answer."""
        code = "code-" + secrets.token_hex(8)
        with self._lock:
            self._codes[code] = (profile, userinfo_status, userinfo_body)
            if token_extra:
                self._token_extras[code] = token_extra
        return code

    def token_requests(self):
        return [r for r in self.http.requests if r.path == "/token"]

    def userinfo_requests(self):
        return [r for r in self.http.requests if r.path == "/userinfo"]

    def _error(self, error, description):
        return 400, {"Content-Type": "application/json"}, {"error": error, "error_description": description}

    def _token(self, req):
        form = {k: v[0] for k, v in req.form().items()}
        if form.get("client_id") != self.client_id or form.get("client_secret") != self.client_secret:
            return 401, {"Content-Type": "application/json"}, {"error": "invalid_client", "error_description": "Unauthorized"}
        if form.get("grant_type") != "authorization_code":
            return self._error("unsupported_grant_type", "Invalid grant_type")
        if self.redirect_uri is not None and form.get("redirect_uri") != self.redirect_uri:
            return self._error("redirect_uri_mismatch", "Bad Request")
        code = form.get("code", "")
        with self._lock:
            known = code in self._codes and code not in self._tokens.values()
            if not known:
                return self._error("invalid_grant", "Bad Request")
            token = "ya29." + secrets.token_hex(12)
            self._tokens[token] = code
            extra = self._token_extras.get(code)
        answer = {
            "access_token": token,
            "expires_in": 3599,
            "token_type": "Bearer",
            "scope": "openid email profile",
            "id_token": "not-checked",
        }
        if extra:
            answer = json.dumps(answer)[:-1] + "," + extra + "}"
        return 200, {"Content-Type": "application/json"}, answer

    def _userinfo(self, req):
        auth = req.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            return 401, {}, {"error": "invalid_request"}
        with self._lock:
            code = self._tokens.get(auth[len("Bearer "):])
            entry = self._codes.get(code) if code else None
        if entry is None:
            return 401, {}, {"error": "invalid_token"}
        profile, status, body = entry
        if body is not None:
            return status, {"Content-Type": "application/json"}, body
        return status, {"Content-Type": "application/json"}, profile

    def close(self):
        self.http.close()
