"""Stand-ins for the torrent search: the RedAPI index, and the title lookup by IMDb identifier
(the Alloha title call and TMDB's find), each on its own local port.

    index = FakeRedAPI()
    index.answer([FakeRedAPI.torrent("Show S01 1080p", magnet="m1", seeders=5)])
    index.answer_by(lambda req: [...] if "season" in req.args else [...])   # per request
    index.answer_raw(status=502, body="<html>")                              # any body
    lookup = FakeTitleLookup()
    lookup.alloha_finds("Дюна", "Dune", 2021)        # or lookup.alloha_fails()
    lookup.tmdb_finds("tt1", movies=[...], tv=[...])
    env = {**index.env("key"), **lookup.env()}        # REDAPI_*, ALLOHA_API_BASE_URL, TMDB_API_BASE_URL
    ...
    req = index.requests[0]    # .raw_query ("apikey=key&category%5B%5D=2000&..."), .args, .keys
    index.close(); lookup.close()

Every request is recorded before it is answered. Until a test sets an answer the index answers
{"Results":[]}, Alloha {"status":"error"}, and TMDB's find 404 with a plain-text body.
"""

import json
import urllib.parse

from fakes.http_fake import FakeHTTP

INDEX_PATH = "/api/v2.0/indexers/all/results"


class SeenRequest:
    """One recorded request, with its query in the order it was sent."""

    def __init__(self, req):
        self.path = req.path
        self.raw_query = req.query
        self.headers = req.headers
        pairs = urllib.parse.parse_qsl(req.query, keep_blank_values=True)
        self.keys = [k for k, _ in pairs]
        self.args = {}
        for k, v in pairs:
            self.args.setdefault(k, v)

    def __repr__(self):
        return "SeenRequest(%s?%s)" % (self.path, self.raw_query)


class FakeRedAPI:
    """The torrent index's results API."""

    def __init__(self):
        self.http = FakeHTTP()
        self.url = self.http.url
        self.answer([])

    def env(self, key=""):
        return {"REDAPI_BASE_URL": self.url, "REDAPI_KEY": key}

    @staticmethod
    def torrent(title, magnet="", seeders=0, size=None, info=None, **fields):
        """An index torrent; info is the Info object (quality, voices, types, seasons)."""
        t = {"Title": title, "MagnetUri": magnet, "Seeders": seeders, "Tracker": "tr", "Peers": 1,
             "PublishDate": "2024-01-02T03:04:05Z", "CategoryDesc": "Movies", "Details": "https://d/" + title}
        if size is not None:
            t["Size"] = size
        if info is not None:
            t["Info"] = info
        t.update(fields)
        return t

    def answer(self, torrents, status=200):
        """Answer every request with these torrents."""
        self.answer_by(lambda _req: torrents, status)

    def answer_by(self, fn, status=200):
        """Answer each request with fn(SeenRequest) -> list of torrents."""

        def route(req):
            return status, {"Content-Type": "application/json"}, json.dumps({"Results": fn(SeenRequest(req))})

        self.http.route("GET", INDEX_PATH, route)

    def answer_raw(self, status=200, body=b"", headers=None):
        self.http.set("GET", INDEX_PATH, status=status, body=body, headers=headers)

    def answer_cut(self, first_part=b'{"Results":[', length=1000):
        """A 200 head announcing length bytes, first_part, then the connection closes."""

        def fn(_req):
            return 200, {"Content-Length": str(length), "Connection": "close"}, iter([first_part])

        self.http.route("GET", INDEX_PATH, fn)

    @property
    def requests(self):
        return [SeenRequest(r) for r in self.http.requests if r.path == INDEX_PATH]

    def close(self):
        self.http.close()


class FakeTitleLookup:
    """Alloha's title call (GET /) and TMDB's find (GET /3/find/<id>) on one local port."""

    def __init__(self):
        self.http = FakeHTTP()
        self.url = self.http.url
        self.alloha_fails()

    def env(self):
        return {"ALLOHA_API_BASE_URL": self.url, "TMDB_API_BASE_URL": self.url + "/3"}

    def alloha_finds(self, name, original_name="", year=0):
        self.http.set("GET", "/", body={"status": "success",
                                        "data": {"name": name, "original_name": original_name, "year": year,
                                                 "category": 1}})

    def alloha_fails(self, status=200, body=None):
        self.http.set("GET", "/", status=status, body={"status": "error"} if body is None else body)

    def tmdb_finds(self, imdb_id, movies=(), tv=(), status=200):
        """movies: (title, original_title, release_date); tv: (name, original_name, first_air_date)."""
        body = {
            "movie_results": [{"title": t, "original_title": o, "release_date": d, "id": 1} for t, o, d in movies],
            "tv_results": [{"name": n, "original_name": o, "first_air_date": d, "id": 2} for n, o, d in tv],
            "person_results": [],
        }
        self.http.set("GET", "/3/find/" + imdb_id, status=status, body=body)

    @property
    def alloha_requests(self):
        return [SeenRequest(r) for r in self.http.requests if r.path == "/"]

    @property
    def tmdb_requests(self):
        return [SeenRequest(r) for r in self.http.requests if r.path.startswith("/3/")]

    def close(self):
        self.http.close()
