"""A TMDB stand-in: the API (under /3) and the image server (under /t/p) on one local port.

    tmdb = FakeTMDB()
    tmdb.set("/movie/550", {"id": 550, "title": "Fight Club"})       # API path after /3
    tmdb.set("/movie/1", status=404, body={"status_code": 34})
    tmdb.set_image("w500", "/abc.jpg", b"...", content_type="image/png")
    tmdb.set_stalled("/movie/2", 500, b'{"status')                  # the rest never comes
    env = tmdb.env()       # TMDB_API_BASE_URL and TMDB_IMAGE_BASE_URL for the server
    ...
    req = tmdb.last()      # .path ("/3/movie/550"), .api_path ("/movie/550"), .raw_query,
                           # .args (first value per key), .params (all values), .headers
    tmdb.close()

Every request is recorded before it is answered. A path nobody set answers 404.
"""

import threading

from fakes.http_fake import FakeHTTP

API_PREFIX = "/3"
IMAGE_PREFIX = "/t/p"


class TMDBRequest:
    """One request the stand-in got."""

    def __init__(self, raw):
        self.method = raw.method
        self.target = raw.target
        self.path = raw.path
        self.raw_query = raw.query
        self.params = raw.params  # decoded, key -> list of values
        self.args = {k: v[0] for k, v in raw.params.items()}  # decoded, first value
        self.headers = raw.headers

    @property
    def api_path(self):
        return self.path[len(API_PREFIX) :] if self.path.startswith(API_PREFIX + "/") else None

    def __repr__(self):
        return "TMDBRequest(%s %s)" % (self.method, self.target)


class FakeTMDB:
    def __init__(self):
        self._http = FakeHTTP()
        self.url = self._http.url
        self.api_url = self.url + API_PREFIX
        self.image_url = self.url + IMAGE_PREFIX
        self._release = threading.Event()

    def env(self):
        return {"TMDB_API_BASE_URL": self.api_url, "TMDB_IMAGE_BASE_URL": self.image_url}

    # -- answers

    def set(self, api_path, body=None, status=200, content_type=None, delay=0.0, headers=None):
        """Answer GET /3<api_path>. body: dict/list (JSON), str or bytes."""
        hdrs = dict(headers or {})
        if content_type is not None:
            hdrs["Content-Type"] = content_type
        self._http.set("GET", API_PREFIX + api_path, status=status, body=b"" if body is None else body,
                       headers=hdrs, delay=delay)

    def set_stalled(self, api_path, status, first_part, length=100000):
        """Answer GET /3<api_path> with a head announcing length bytes, then first_part, then
        nothing more until the stand-in is closed."""
        release = self._release

        def chunks():
            yield first_part
            release.wait()

        def fn(_req):
            return status, {"Content-Type": "application/json", "Content-Length": str(length)}, chunks()

        self._http.route("GET", API_PREFIX + api_path, fn)

    def set_image(self, size, image_path, body=b"", status=200, content_type="image/jpeg", delay=0.0, headers=None):
        """Answer GET /t/p/<size><image_path>; content_type None sends no Content-Type."""
        path = "%s/%s%s" % (IMAGE_PREFIX, size, image_path)
        headers = dict(headers or {})
        if content_type is not None:
            headers["Content-Type"] = content_type
        data = body

        def answer(_req):
            return status, dict(headers), data

        self._http.route("GET", path, answer, delay=delay)

    def route_image(self, size, image_path, fn):
        """Answer GET /t/p/<size><image_path> with fn(req) -> (status, headers, body or chunks)."""
        self._http.route("GET", "%s/%s%s" % (IMAGE_PREFIX, size, image_path), fn)

    # -- records

    @property
    def requests(self):
        return [TMDBRequest(r) for r in self._http.requests]

    def api_requests(self):
        return [r for r in self.requests if r.api_path is not None]

    def image_requests(self):
        return [r for r in self.requests if r.path.startswith(IMAGE_PREFIX + "/")]

    def last(self):
        reqs = self.requests
        assert reqs, "the stand-in got no request"
        return reqs[-1]

    def clear(self):
        self._http.clear()

    def close(self):
        self._release.set()
        self._http.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
