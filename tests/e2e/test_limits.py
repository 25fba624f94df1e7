"""The server's input bounds against the real binary: the body and header limits, the framing
rules of HTTP/1.1, the header time limit, and running out of descriptors. The other time
limits are tested in the server's unit tests with short limits; the production ones are too
long to wait for here."""

import os
import resource
import socket
import subprocess
import tempfile
import threading
import time
import uuid

import pytest

import harness
from test_auth import api, signed_in

TOO_LARGE = b"request body too large"


def exchange(port, raw, timeout=10):
    """Sends raw bytes and gives everything the server sends back until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        return read_to_end(s)


def read_to_end(s):
    out = b""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return out
            out += data
    except socket.timeout:
        return out + b"<still open>"


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


class CountingProxy:
    """Forwards TCP to the MongoDB stand-in and keeps what the server sends it, so that a
    test can tell whether a request reached the database."""

    def __init__(self, target_port):
        self.target = target_port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.sent = bytearray()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def uri(self):
        return "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000" % self.port

    def count(self, marker):
        with self.lock:
            return bytes(self.sent).count(marker)

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self._pipe, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, False), daemon=True).start()

    def _pipe(self, src, dst, keep):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if keep:
                    with self.lock:
                        self.sent += data
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.closed = True
        self.sock.close()


def test_huge_refresh_token_is_413_before_the_database(mongo, start_server):
    proxy = CountingProxy(mongo.port)
    try:
        srv = start_server(env={"MONGO_URI": proxy.uri()})
        tokens = [signed_in(srv, "limit%d@example.com" % i)[2] for i in range(3)]
        # The lookup of a refresh token names the field; so does nothing a big body could be.
        marker = b"refreshTokens"
        before = proxy.count(marker)

        # 1.1 GiB stated: the answer comes before the body is sent, and the database is never
        # asked.
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
            s.sendall(b"POST /api/v1/auth/refresh HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n{\"refreshToken\":\"" % (1100 * 2**20))
            s.sendall(b"a" * (256 * 1024))
            answer = read_to_end(s)
        head, _, body = answer.partition(b"\r\n\r\n")
        assert status_of(answer) == 413, answer[:200]
        assert body == TOO_LARGE
        assert b"\r\nConnection: close\r\n" in head + b"\r\n"
        time.sleep(0.5)
        assert proxy.count(marker) == before, "the oversized request reached the database"

        # Every signed-in user's own token still refreshes, through the same database.
        for refresh in tokens:
            r = api(srv, "POST", "/auth/refresh", {"refreshToken": refresh})
            assert r.status_code == 200, r.text
            assert r.json()["message"] == "Token refreshed successfully"
        assert proxy.count(marker) > before
    finally:
        proxy.close()


def test_bounds_and_framing_over_the_wire(start_server):
    srv = start_server()
    health = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
    line = b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: "
    chunk = b"80000\r\n" + b"c" * (512 * 1024) + b"\r\n"
    cases = [
        # raw request, status, body of a refusal (None for an answer)
        (line + b"a" * (64 * 1024 - len(line) - 4) + b"\r\n\r\n", 200, None),
        (line + b"a" * (64 * 1024 - len(line) - 3) + b"\r\n\r\n", 431, b"431 Request Header Fields Too Large"),
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413, TOO_LARGE),
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk * 3,
         413, TOO_LARGE),
        # The body's bytes must never be read as a request of their own.
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + health,
         400, b"400 Bad Request"),
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + health,
         400, b"400 Bad Request"),
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + health,
         400, b"400 Bad Request"),
        # A coding before chunked is well framed but not one the server can undo.
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
         + health, 501, b"501 Not Implemented"),
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"
         + health, 400, b"400 Bad Request"),
        (b"POST /api/v1/auth/login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + health,
         400, b"400 Bad Request"),
        (b"POST /api/v1/auth/login HTTP/1.0\r\nTransfer-Encoding: identity\r\n\r\n" + health,
         400, b"400 Bad Request"),
        (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
         b"0\r\n\r\n" + health, 400, b"400 Bad Request"),
        (b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, b"400 Bad Request"),
        (b"\r\n" + health.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"), 200, None),
    ]
    for raw, status, body in cases:
        answer = exchange(srv.port, raw)
        assert status_of(answer) == status, (raw[:120], answer[:200])
        head, _, rest = answer.partition(b"\r\n\r\n")
        if body is not None:
            assert rest == body, raw[:120]
            assert b"\r\nConnection: close" in head, raw[:120]
            assert b"<still open>" not in answer, raw[:120]

    # OPTIONS * reaches the CORS layer, which answers every OPTIONS.
    answer = exchange(srv.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert status_of(answer) == 200


def test_unfinished_header_is_dropped_unanswered(start_server):
    """A request line begun and never finished holds its connection only until the header time
    limit, about 10 s after its first byte; trickling more of it does not extend that. About
    10 s of waiting for both at once: cheap enough for the ordinary suite."""
    srv = start_server()
    results = {}

    def hold(name, trickle):
        with socket.create_connection(("127.0.0.1", srv.port), timeout=25) as s:
            start = time.monotonic()
            s.sendall(b"GET /api/v1/hea")
            out = b""
            try:
                if trickle:
                    s.settimeout(1)
                    for b in b"lth HTTP/1.1\r\nHost: x\r\nX-Slow: s":
                        try:
                            data = s.recv(65536)
                        except socket.timeout:
                            s.sendall(bytes([b]))
                            continue
                        if not data:
                            break
                        out += data
                    s.settimeout(max(1, 25 - (time.monotonic() - start)))
                out += read_to_end(s)
            except (ConnectionResetError, BrokenPipeError):
                pass
            results[name] = (time.monotonic() - start, out)

    threads = [threading.Thread(target=hold, args=(name, name == "trickling"), daemon=True)
               for name in ("silent", "trickling")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    for name in ("silent", "trickling"):
        assert name in results, name
        took, out = results[name]
        assert out == b"", (name, out[:200])
        assert 8 <= took <= 20, (name, took)

    # The server serves on.
    assert status_of(exchange(srv.port, b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) == 200


def start_limited(mongo, hard, soft):
    """The server with its descriptor limits set before it starts."""
    env = harness.base_env(mongo, "fv_%s" % uuid.uuid4().hex[:12])
    work = tempfile.mkdtemp(prefix="fv-limits-")
    err = open(os.path.join(work, "stderr"), "wb")
    proc = subprocess.Popen([harness.binary_path()], env=env, cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
    err.close()
    port = int(env["PORT"])
    end = time.monotonic() + 20
    while not harness.port_open(port):
        assert proc.poll() is None and time.monotonic() < end, "the server did not listen"
        time.sleep(0.05)
    return proc, port, os.path.join(work, "stderr")


def open_files_limits(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return [int(x) for x in line.split()[3:5]]
    raise AssertionError("no descriptor limit in /proc/%d/limits" % pid)


def ask_health(s):
    s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(4096)
        if not piece:
            raise ConnectionError("closed")
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
    while len(rest) < length:
        rest += s.recv(4096)
    return status_of(data)


def test_descriptors_run_out_and_come_back(mongo):
    hard = 160
    proc, port, stderr = start_limited(mongo, hard=hard, soft=64)
    held, waiting = [], []
    try:
        # The soft limit was raised to the hard one.
        assert open_files_limits(proc.pid) == [hard, hard]

        # Connections until the server can take no more: the last ones wait unanswered.
        for _ in range(hard + 20):
            s = socket.create_connection(("127.0.0.1", port), timeout=1.0)
            try:
                assert ask_health(s) == 200
                held.append(s)
            except (socket.timeout, ConnectionError):
                waiting.append(s)
                if len(waiting) >= 5:
                    break
        assert waiting, "the descriptor limit was never reached"
        time.sleep(2)

        # The connections it has are still served, and it does not log each retry.
        for s in held[:10]:
            assert ask_health(s) == 200
        with open(stderr, "rb") as f:
            lines = f.read().count(b"Accept error")
        assert 1 <= lines <= 2, lines

        # Descriptors free up: it accepts again by itself, the waiting ones first.
        for s in held[: len(held) // 2]:
            s.close()
        del held[: len(held) // 2]
        for s in waiting:
            s.settimeout(20)
            data = b""
            while b"\r\n\r\n" not in data:
                piece = s.recv(4096)
                assert piece, "a waiting connection was dropped"
                data += piece
            assert status_of(data) == 200
        fresh = socket.create_connection(("127.0.0.1", port), timeout=20)
        held.append(fresh)
        assert ask_health(fresh) == 200
    finally:
        for s in held + waiting:
            s.close()
        harness.end_process(proc)
