"""A generic HTTP/1.1 stand-in for outside services, on 127.0.0.1 and a free port.

    fake = FakeHTTP()
    fake.set("GET", "/3/movie/550", body={"id": 550})          # fixed answer, JSON
    fake.route("POST", "/api/reactions", lambda req: (200, {}, b"ok"))
    ...                                                        # point the server at fake.url
    req = fake.wait_requests(1)[0]                             # detached calls arrive later
    assert req.params["api_key"] == ["k"]
    fake.close()

Paths match exactly, without the query. A path nobody set answers 404. Every request is
recorded before it is answered, so one that times out on the caller's side is still seen.
"""

import json
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Request:
    """One recorded request."""

    def __init__(self, method, target, headers, body, client_address):
        self.method = method
        self.target = target  # the raw request target, query included
        path, _, query = target.partition("?")
        self.path = path
        self.query = query
        self.params = urllib.parse.parse_qs(query, keep_blank_values=True)
        self.headers = headers  # case-insensitive (email.message.Message)
        self.body = body
        self.client_address = client_address

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def form(self):
        """The body read as an HTML form (dict of lists)."""
        return urllib.parse.parse_qs(self.body.decode("utf-8"), keep_blank_values=True)

    def __repr__(self):
        return "Request(%s %s)" % (self.method, self.target)


def _body_bytes(body):
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    if isinstance(body, (dict, list)):
        return json.dumps(body).encode("utf-8")
    raise TypeError("unsupported body type %r" % type(body))


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Under load hundreds of first connections come at once: with the default backlog of 5
    # the kernel would drop SYNs and the load would only measure retransmit timers.
    request_queue_size = 1024


class FakeHTTP:
    """An HTTP server answering what the test sets, recording every request."""

    def __init__(self, host="127.0.0.1", port=0):
        self._lock = threading.Lock()
        self._routes = {}
        self._requests = []
        self._connections = 0
        self._closing = threading.Event()
        self.errors = []  # tracebacks of route functions that raised

        fake = self

        class Handler(_Handler):
            owner = fake

        self._server = _Server((host, port), Handler)
        self.host, self.port = self._server.server_address[:2]
        self.url = "http://%s:%d" % (self.host, self.port)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    # -- answers

    def set(self, method, path, status=200, body=b"", headers=None, delay=0.0):
        """Answer method + path with a fixed response.

        body: bytes, str (UTF-8) or dict/list (sent as JSON with content type
        application/json unless headers name one). delay: seconds to wait first.
        """
        data = _body_bytes(body)
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)) and not any(k.lower() == "content-type" for k in hdrs):
            hdrs["Content-Type"] = "application/json"

        def answer(_req):
            return status, hdrs, data

        self._add(method, path, answer, delay)

    def route(self, method, path, fn, delay=0.0):
        """Answer method + path with fn(req) -> (status, headers, body).

        body may be bytes, str, dict/list (JSON) or an iterable of byte chunks, which is
        streamed: chunked, or raw when the headers carry a Content-Length. method "*"
        matches any method.
        """
        self._add(method, path, fn, delay)

    def _add(self, method, path, fn, delay):
        with self._lock:
            self._routes[(method.upper(), path)] = (fn, delay)

    def _lookup(self, method, path):
        with self._lock:
            return self._routes.get((method, path)) or self._routes.get(("*", path))

    # -- records

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def connections(self):
        """How many TCP connections were accepted (for connection reuse checks)."""
        with self._lock:
            return self._connections

    def wait_requests(self, count=1, timeout=5.0, method=None, path=None):
        """Wait until at least count requests (of that method and path, when given) arrived.

        Returns the matching requests; raises AssertionError on time-out.
        """
        end = time.monotonic() + timeout
        while True:
            found = [
                r for r in self.requests if (method is None or r.method == method) and (path is None or r.path == path)
            ]
            if len(found) >= count:
                return found
            if time.monotonic() > end:
                raise AssertionError("expected %d request(s) for %s %s, got %r" % (count, method, path, found))
            time.sleep(0.02)

    def clear(self):
        """Forget the recorded requests (the answers stay set)."""
        with self._lock:
            self._requests.clear()
            self.errors.clear()

    def reset(self):
        """Forget the recorded requests and every answer."""
        with self._lock:
            self._requests.clear()
            self._routes.clear()
            self.errors.clear()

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
    owner = None  # the FakeHTTP, set by a subclass

    def setup(self):
        super().setup()
        with self.owner._lock:
            self.owner._connections += 1

    def log_message(self, *args):  # keep test output quiet
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                parts.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(parts)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        fake = self.owner
        body = self._read_body()
        req = Request(self.command, self.path, self.headers, body, self.client_address)
        with fake._lock:
            fake._requests.append(req)

        found = fake._lookup(self.command, req.path)
        if found is None:
            self._send(404, {"Content-Type": "text/plain; charset=utf-8"}, b"404 page not found\n")
            return
        fn, delay = found
        if delay and fake._closing.wait(delay):
            self.close_connection = True
            return
        try:
            status, headers, out = fn(req)
        except Exception:  # the test sees it in .errors and as a 500
            text = traceback.format_exc()
            with fake._lock:
                fake.errors.append(text)
            self._send(500, {"Content-Type": "text/plain"}, text.encode())
            return
        self._send(status, headers or {}, out)

    def _send(self, status, headers, out):
        streamed = not isinstance(out, (bytes, str, dict, list, type(None)))
        headers = dict(headers)
        names = {k.lower() for k in headers}
        if not streamed:
            if isinstance(out, (dict, list)) and "content-type" not in names:
                headers["Content-Type"] = "application/json"
                names.add("content-type")
            out = _body_bytes(out)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, str(v))
        head = self.command == "HEAD"
        try:
            if not streamed:
                if "content-length" not in names:
                    self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                if not head:
                    self.wfile.write(out)
                return
            chunked = "content-length" not in names
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if head:
                return
            for chunk in out:
                if not chunk:
                    continue
                if isinstance(chunk, str):
                    chunk = chunk.encode("utf-8")
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                else:
                    self.wfile.write(chunk)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle
