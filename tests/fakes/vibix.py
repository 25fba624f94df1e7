"""A Vibix publisher API stand-in: GET /api/v1/publisher/videos/imdb/<id>, on one local port.

    vibix = FakeVibix()
    vibix.answer_video("tt0133093", "https://vibix.example/embed/1")   # {"id": 1, "iframe_url": ...}
    vibix.answer("tt1", status=401, body={"message": "Unauthenticated."})
    vibix.answer("tt2", body={"id": 1, "iframe_url": "x"}, delay=9)     # the head comes late
    vibix.answer_stalled("tt3")                                          # head in time, body stalls
    env = vibix.env()                                                    # VIBIX_HOST for the server
    ...
    req = vibix.last()   # .path, .headers (case-insensitive)
    vibix.close()

The identifier is given as it appears in the request path (already percent-encoded when it
needs to be). Every request is recorded before it is answered; an identifier nobody set
answers 404.
"""

import threading

from fakes.http_fake import FakeHTTP

VIDEOS_PATH = "/api/v1/publisher/videos/imdb/"


class FakeVibix:
    def __init__(self):
        self.http = FakeHTTP()
        self.url = self.http.url
        self._release = threading.Event()

    def env(self):
        return {"VIBIX_HOST": self.url}

    # -- answers

    def answer(self, imdb_segment, status=200, body=b"", headers=None, delay=0.0):
        """Answer the videos path of imdb_segment (dict/list as JSON, str or bytes)."""
        self.http.set("GET", VIDEOS_PATH + imdb_segment, status=status, body=body, headers=headers, delay=delay)

    def answer_video(self, imdb_segment, iframe_url, video_id=1):
        self.answer(imdb_segment, body={"id": video_id, "iframe_url": iframe_url})

    def answer_stalled(self, imdb_segment, first_part=b'{"id": 1, ', length=1000, stall=30.0):
        """A 200 head announcing length bytes, first_part, then nothing until stall seconds
        have passed or the stand-in is closed."""
        release = self._release

        def chunks():
            yield first_part
            release.wait(stall)

        def fn(_req):
            return 200, {"Content-Type": "application/json", "Content-Length": str(length)}, chunks()

        self.http.route("GET", VIDEOS_PATH + imdb_segment, fn)

    # -- records

    @property
    def requests(self):
        return self.http.requests

    def last(self):
        got = self.requests
        assert got, "the Vibix stand-in got no request"
        return got[-1]

    def wait_requests(self, count=1, timeout=5.0):
        return self.http.wait_requests(count, timeout)

    def close(self):
        self._release.set()
        self.http.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
