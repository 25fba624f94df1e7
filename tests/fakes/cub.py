"""A Cub stand-in: the reactions API under /api on one local port.

    cub = FakeCub()
    cub.set_counts("movie_550", [{"type": "fire", "counter": 3}])    # GET /api/reactions/get/movie_550
    cub.set_counts("movie_1", status=404)                            # or any status / raw body
    cub.set_forward(status=500)                                      # GET /api/reactions/set answers
    env = cub.env()             # CUB_API_BASE_URL for the server
    ...
    cub.wait_forwards(2)        # [("movie_550", "fire"), ...]: forwards arrive on detached tasks
    cub.close()

Paths are matched after percent-decoding, so a title id is found however it was escaped.
Every request is recorded before it is answered. A counts id nobody set answers 404.
"""

import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_PREFIX = "/api"
COUNTS_PREFIX = API_PREFIX + "/reactions/get/"
FORWARD_PATH = API_PREFIX + "/reactions/set"


class CubRequest:
    """One recorded request."""

    def __init__(self, method, target):
        self.method = method
        self.target = target
        raw_path, _, query = target.partition("?")
        self.raw_path = raw_path  # as sent, still escaped
        self.path = urllib.parse.unquote(raw_path)
        self.query = query  # as sent
        self.pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)  # decoded, in order
        self.params = urllib.parse.parse_qs(query, keep_blank_values=True)

    def __repr__(self):
        return "CubRequest(%s %s)" % (self.method, self.target)


def _bytes(body):
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body).encode("utf-8")


class FakeCub:
    def __init__(self):
        self._lock = threading.Lock()
        self._counts = {}  # cub id -> (status, body bytes, delay)
        self._forward = (200, b'{"success":true}', 0.0)
        self._requests = []
        self._closing = threading.Event()
        owner = self

        class Handler(_Handler):
            fake = owner

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.host, self.port = self._server.server_address[:2]
        self.url = "http://%s:%d" % (self.host, self.port)
        self.api_url = self.url + API_PREFIX
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def env(self):
        return {"CUB_API_BASE_URL": self.api_url}

    # -- answers

    def set_counts(self, cub_id, result=None, status=200, body=None, delay=0.0):
        """Answer GET /api/reactions/get/<cub_id>: {"result": result}, or body as given."""
        data = _bytes(body) if body is not None else _bytes({"result": result if result is not None else []})
        with self._lock:
            self._counts[cub_id] = (status, data, delay)

    def set_forward(self, status=200, body=b'{"success":true}', delay=0.0):
        """Answer every GET /api/reactions/set with this status and body."""
        with self._lock:
            self._forward = (status, _bytes(body), delay)

    # -- records

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def forwards(self):
        """The set calls received, as (mediaId, type) in arrival order."""
        out = []
        for r in self.requests:
            if r.path == FORWARD_PATH:
                p = dict(r.pairs)
                out.append((p.get("mediaId"), p.get("type")))
        return out

    def forward_requests(self):
        return [r for r in self.requests if r.path == FORWARD_PATH]

    def count_requests(self):
        return [r for r in self.requests if r.path.startswith(COUNTS_PREFIX)]

    def wait_forwards(self, count, timeout=5.0):
        """Wait until at least count set calls arrived; returns forwards()."""
        end = time.monotonic() + timeout
        while True:
            got = self.forwards()
            if len(got) >= count:
                return got
            if time.monotonic() > end:
                raise AssertionError("expected %d forward(s) to Cub, got %r" % (count, got))
            time.sleep(0.02)

    def clear(self):
        """Forget recorded requests and answers (forwards answer 200 again)."""
        with self._lock:
            self._requests.clear()
            self._counts.clear()
            self._forward = (200, b'{"success":true}', 0.0)

    def close(self):
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None  # set by a subclass

    def log_message(self, *args):
        pass

    def do_GET(self):
        fake = self.fake
        req = CubRequest(self.command, self.path)
        with fake._lock:
            fake._requests.append(req)
            if req.path == FORWARD_PATH:
                answer = fake._forward
            elif req.path.startswith(COUNTS_PREFIX):
                answer = fake._counts.get(req.path[len(COUNTS_PREFIX):])
            else:
                answer = None
        if answer is None:
            answer = (404, b'{"error":"not found"}', 0.0)
        status, body, delay = answer
        if delay and fake._closing.wait(delay):
            self.close_connection = True
            return
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_POST = do_PUT = do_DELETE = do_GET
