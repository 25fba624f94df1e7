"""An Alloha API stand-in: GET / with the token and imdb query keys, on one local port.

    alloha = FakeAlloha()
    alloha.answer_iframe("https://player.example/v/1")     # {"status":"success","data":{"iframe":...}}
    alloha.answer(status=500, body="down")                 # or any status / body
    alloha.answer_cut(b'{"status":')                       # a 200 head, then the body breaks off
    env = alloha.env()                                     # ALLOHA_API_BASE_URL for the server
    ...
    req = alloha.last()    # .raw_query ("token=t&imdb=tt1"), .args (first value per key), .headers
    alloha.close()

Every request is recorded before it is answered. Until a test sets an answer, the stand-in
answers {"status":"error"}.
"""

from fakes.http_fake import FakeHTTP


class FakeAlloha:
    def __init__(self):
        self.http = FakeHTTP()
        self.url = self.http.url
        self.answer(body={"status": "error"})

    def env(self):
        return {"ALLOHA_API_BASE_URL": self.url}

    # -- answers

    def answer(self, status=200, body=b"", headers=None, delay=0.0):
        """Answer GET / with status and body (dict/list as JSON, str or bytes)."""
        self.http.set("GET", "/", status=status, body=body, headers=headers, delay=delay)

    def answer_iframe(self, iframe, status_text="success"):
        self.answer(body={"status": status_text, "data": {"iframe": iframe}})

    def answer_cut(self, first_part, length=1000):
        """A 200 head announcing length bytes, first_part, then the connection closes."""

        def fn(_req):
            return 200, {"Content-Length": str(length), "Connection": "close"}, iter([first_part])

        self.http.route("GET", "/", fn)

    # -- records

    @property
    def requests(self):
        return [AllohaRequest(r) for r in self.http.requests]

    def last(self):
        got = self.requests
        assert got, "the Alloha stand-in got no request"
        return got[-1]

    def clear(self):
        """Forget the requests (answers stay)."""
        with self.http._lock:
            self.http._requests.clear()

    def close(self):
        self.http.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AllohaRequest:
    """One request the stand-in got."""

    def __init__(self, raw):
        self.method = raw.method
        self.path = raw.path
        self.raw_query = raw.query
        self.params = raw.params
        self.args = {k: v[0] for k, v in raw.params.items()}
        self.headers = raw.headers

    def __repr__(self):
        return "AllohaRequest(%s %s?%s)" % (self.method, self.path, self.raw_query)
