"""Load and faults against the real binary: a mixed keep-alive load at 500 connections with
resident memory and descriptors kept flat, MongoDB stopped and restarted under load, an outside
service that refuses, resets or hangs, and clients that leave in the middle of an answer.

Each test runs in a short form here (a few seconds of load) and in a long form marked soak
(`make soak`). The load runs in a child process (asyncio, raw sockets, keep-alive), so the
stand-ins in this process keep the interpreter to themselves.
"""

import asyncio
import multiprocessing
import os
import queue
import socket
import threading
import time
import uuid

import pytest
import requests

import harness
import helpers

CONNECTIONS = 500
SHORT, LONG = 3.0, 120.0
DURATIONS = [SHORT, pytest.param(LONG, marks=pytest.mark.soak)]
FAULT_DURATIONS = [SHORT, pytest.param(60.0, marks=pytest.mark.soak)]

POPULAR = {"page": 1, "results": [{"id": i, "title": "Film %d" % i, "vote_average": 7.5} for i in range(20)],
           "total_pages": 5, "total_results": 100}
MOVIE = {"id": 550, "title": "Fight Club", "runtime": 139, "genres": [{"id": 18, "name": "Drama"}]}
POSTER = bytes(range(256)) * 64  # 16 KiB: one piece with a length
BACKDROP = os.urandom(300 * 1024)  # streamed in chunks
SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


# -- helpers ---------------------------------------------------------------------------------


def route(name, path, ok=(200,), contains=b"", length=None, headers=None, timeline=False):
    """One entry of a load plan: what to ask and what counts as a right answer."""
    return {"name": name, "path": path, "ok": list(ok), "contains": contains, "length": length,
            "headers": headers or {}, "timeline": timeline}


HEALTH = route("health", "/api/v1/health", contains=b'"status":"OK"')
POPULAR_ROUTE = route("popular", "/api/v1/movies/popular?page=1", contains=b'"title":"Film 19"')
MOVIE_ROUTE = route("movie", "/api/v1/movies/550", contains=b'"title":"Fight Club"')
POSTER_ROUTE = route("poster", "/api/v1/images/w500/poster.jpg", length=len(POSTER))
BACKDROP_ROUTE = route("backdrop", "/api/v1/images/w780/backdrop.jpg", length=len(BACKDROP))


def favorites_route(ok=(200,), timeline=False):
    token = helpers.access_token(uuid.uuid4().hex[:24])
    return route("favorites", "/api/v1/favorites", ok=ok, contains=b'"success":', timeline=timeline,
                 headers={"Authorization": "Bearer " + token})


def mixed_plan():
    return [HEALTH, POPULAR_ROUTE, MOVIE_ROUTE, POSTER_ROUTE, HEALTH, favorites_route(), BACKDROP_ROUTE, HEALTH]


def serve_tmdb(tmdb, api=True):
    if api:
        tmdb.set("/movie/popular", POPULAR)
        tmdb.set("/movie/550", MOVIE)
    tmdb.set_image("w500", "/poster.jpg", POSTER, content_type="image/jpeg")
    piece = 32 * 1024
    tmdb.route_image("w780", "/backdrop.jpg", lambda _req: (
        200, {"Content-Type": "image/jpeg"}, (BACKDROP[i:i + piece] for i in range(0, len(BACKDROP), piece))))


def status_kb(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (key, pid))


def _socket_ports():
    """inode -> (local port, state) of every TCP socket of this network namespace."""
    out = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    out[parts[9]] = (int(parts[1].rsplit(":", 1)[1], 16), parts[3])
        except FileNotFoundError:
            pass
    return out


def descriptors(srv):
    """The server's open descriptors: client connections, other sockets, everything else."""
    ports = _socket_ports()
    counts = {"clients": 0, "sockets": 0, "other": 0, "total": 0}
    for fd in os.listdir("/proc/%d/fd" % srv.proc.pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (srv.proc.pid, fd))
        except FileNotFoundError:
            continue  # closed while we looked
        counts["total"] += 1
        if target.startswith("socket:["):
            port, state = ports.get(target[8:-1], (None, None))
            if port == srv.port and state != "0A":  # 0A: LISTEN
                counts["clients"] += 1
            else:
                counts["sockets"] += 1
        else:
            counts["other"] += 1
    return counts


def _settled(now, baseline, slack, outside):
    return (now["clients"] == 0 and now["other"] <= baseline["other"] + slack
            and (outside is None or now["sockets"] <= baseline["sockets"] + outside))


def wait_descriptors(srv, baseline=None, slack=0, outside=None, timeout=20.0):
    """Wait until no client connection is left open and the rest is back near baseline
    (without one, only for the client connections to close); gives the last count."""
    end = time.monotonic() + timeout
    while True:
        now = descriptors(srv)
        if baseline is None:
            if now["clients"] == 0:
                return now
        elif _settled(now, baseline, slack, outside):
            return now
        if time.monotonic() > end:
            return now
        time.sleep(0.2)


def assert_descriptors_back(srv, baseline, slack=10, outside=None):
    """No client connection left, other descriptors back within slack of the baseline, and
    with outside set, connections to outside services within that many of it: the client
    pools may grow up to about one connection per concurrent request, a leak of one per
    request goes far beyond."""
    now = wait_descriptors(srv, baseline, slack, outside)
    assert _settled(now, baseline, slack, outside), "descriptors left open: %r (before %r)" % (now, baseline)


_THREAD_SANITIZED = {}


def thread_sanitized():
    """Whether the binary under test is a ThreadSanitizer build, whose shadow memory and
    access history make resident memory say nothing about leaks."""
    path = harness.binary_path()
    if path not in _THREAD_SANITIZED:
        with open(path, "rb") as f:
            _THREAD_SANITIZED[path] = b"__tsan_init" in f.read()
    return _THREAD_SANITIZED[path]


def assert_rss_flat(srv, before_kb):
    if thread_sanitized():
        return
    after = status_kb(srv.proc.pid)
    # A leak check, not a measurement: allocator arenas and thread stacks come and go.
    allowed = max(64 * 1024, before_kb // 2)
    assert after - before_kb <= allowed, "resident memory grew from %d to %d KiB" % (before_kb, after)


def assert_alive(srv):
    assert srv.proc.poll() is None, "server ended with %s\n%s" % (srv.proc.returncode, srv.output())
    r = requests.get(srv.url + "/api/v1/health", timeout=10)
    assert r.status_code == 200
    err = srv.stderr_text()
    for mark in SANITIZER_MARKS:
        assert mark not in err, err[-4000:]


def start(start_server, env):
    # Sanitizer runtimes keep freed memory in quarantine, which would read as growth.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                                "thread_local_quarantine_size_kb=0") if o)
    return start_server(env=dict(env, TMDB_ACCESS_TOKEN="tmdb-token", ASAN_OPTIONS=asan))


# -- the load generator (runs in a child process) --------------------------------------------


async def _read_answer(reader):
    """Status, lower-cased headers and body of one HTTP/1.1 answer."""
    line = await reader.readline()
    if not line:
        raise ConnectionError("connection closed before an answer")
    parts = line.split(None, 2)
    status = int(parts[1])
    headers = {}
    while True:
        h = await reader.readline()
        if h in (b"\r\n", b"\n"):
            break
        if not h:
            raise ConnectionError("connection closed in the header")
        k, _, v = h.decode("latin-1").partition(":")
        headers[k.strip().lower()] = v.strip()
    if "chunked" in headers.get("transfer-encoding", "").lower():
        body = bytearray()
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                    pass
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
        return status, headers, bytes(body)
    if "content-length" in headers:
        return status, headers, await reader.readexactly(int(headers["content-length"]))
    return status, headers, await reader.read()


def _request_bytes(r, host):
    lines = ["GET %s HTTP/1.1" % r["path"], "Host: %s" % host]
    lines += ["%s: %s" % kv for kv in r["headers"].items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class _Tally:
    def __init__(self):
        self.counts = {}
        self.unexpected = {}
        self.samples = []
        self.timeline = {}

    def add(self, r, t0, t1, status, body, error=None):
        name = r["name"]
        self.counts[name] = self.counts.get(name, 0) + 1
        if r["timeline"]:
            self.timeline.setdefault(name, []).append((t0, t1, status))
        right = error is None and status in r["ok"]
        if right and status == 200:
            right = r["contains"] in body and (r["length"] is None or len(body) == r["length"])
        if not right:
            self.unexpected[name] = self.unexpected.get(name, 0) + 1
            if len(self.samples) < 20:
                self.samples.append((name, status, error or body[:200].decode("utf-8", "replace")))


async def _connection(host, port, plan, offset, deadline, stop, tally, timeout):
    reader = writer = None
    i = offset
    try:
        while time.monotonic() < deadline and not stop.is_set():
            r = plan[i % len(plan)]
            i += 1
            t0 = time.monotonic()
            try:
                if writer is None:
                    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
                writer.write(_request_bytes(r, host))
                status, headers, body = await asyncio.wait_for(_read_answer(reader), timeout)
            except (OSError, EOFError, ValueError, IndexError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                tally.add(r, t0, time.monotonic(), None, b"", "%s: %s" % (type(e).__name__, e))
                if writer is not None:
                    writer.close()
                reader = writer = None
                continue
            tally.add(r, t0, time.monotonic(), status, body)
            if headers.get("connection", "").lower() == "close":
                writer.close()
                reader = writer = None
    finally:
        if writer is not None:
            writer.close()


async def _one_shot(host, port, r, tally, timeout):
    """One request on its own connection, waited for up to timeout (for hanging calls)."""
    t0 = time.monotonic()
    try:
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(_request_bytes(r, host))
        status, _, body = await asyncio.wait_for(_read_answer(reader), timeout)
        writer.close()
    except (OSError, EOFError, ValueError, IndexError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
        tally.add(r, t0, time.monotonic(), None, b"", "%s: %s" % (type(e).__name__, e))
        return
    tally.add(r, t0, time.monotonic(), status, body)


async def _load(job, stop):
    tally = _Tally()
    deadline = time.monotonic() + job["seconds"]
    tasks = [_connection("127.0.0.1", job["port"], job["plan"], k, deadline, stop, tally, job["timeout"])
             for k in range(job["connections"])]
    tasks += [_one_shot("127.0.0.1", job["port"], r, tally, job["one_shot_timeout"]) for r in job["one_shots"]]
    await asyncio.gather(*tasks)
    return tally


def _load_main(out, stop, job):
    tally = asyncio.run(_load(job, stop))
    out.put(tally.__dict__)


class Load:
    """A load in a child process for at most `seconds`; stop() ends it early, result() waits
    for it and gives the tally.

    timeout bounds one answer. It is long on purpose: the stand-ins are Python threads, and
    with hundreds of calls waiting on one of them a single answer can take many seconds; an
    answer that never comes still fails the test."""

    def __init__(self, srv, plan, seconds, connections=CONNECTIONS, one_shots=(), timeout=120.0,
                 one_shot_timeout=120.0):
        job = {"port": srv.port, "plan": plan, "seconds": seconds, "connections": connections,
                "one_shots": list(one_shots), "timeout": timeout, "one_shot_timeout": one_shot_timeout}
        ctx = multiprocessing.get_context("spawn")
        self._queue = ctx.Queue()
        self._stop = ctx.Event()
        self._proc = ctx.Process(target=_load_main, args=(self._queue, self._stop, job), daemon=True)
        self._proc.start()
        self._wait = seconds + max(timeout, one_shot_timeout) + 60

    def stop(self):
        self._stop.set()

    def result(self):
        end = time.monotonic() + self._wait
        try:
            while True:
                try:
                    return self._queue.get(timeout=1)
                except queue.Empty:
                    assert self._proc.is_alive() or not self._queue.empty(), (
                        "the load process ended with %s" % self._proc.exitcode)
                    assert time.monotonic() < end, "the load did not end"
        finally:
            self._proc.join(10)
            if self._proc.is_alive():
                self._proc.kill()


def run_load(srv, plan, seconds, **kw):
    return Load(srv, plan, seconds, **kw).result()


def assert_no_unexpected(tally, names=None):
    bad = {k: v for k, v in tally["unexpected"].items() if names is None or k in names}
    assert not bad, "unexpected answers %r of %r, e.g. %r" % (bad, tally["counts"], tally["samples"])


# -- stand-ins that misbehave ----------------------------------------------------------------


class BadService:
    """A TCP listener that resets every connection after the request, or holds it unanswered
    until release() (or until hold_seconds have passed)."""

    def __init__(self, mode, hold_seconds=30.0):
        self.mode = mode
        self.hold_seconds = hold_seconds
        self.accepted = 0
        self._held = []
        self._lock = threading.Lock()
        self._released = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(1024)
        self.url = "http://127.0.0.1:%d" % self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(5)
            conn.recv(65536)
        except OSError:
            pass
        if self.mode == "reset":
            # SO_LINGER with a zero time: close() sends RST instead of FIN.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
            return
        with self._lock:
            self._held.append(conn)
        self._released.wait(self.hold_seconds)
        conn.close()

    def held(self):
        with self._lock:
            return len(self._held)

    def release(self):
        self._released.set()

    def close(self):
        self.release()
        self._sock.close()


# -- tests -----------------------------------------------------------------------------------


@pytest.mark.parametrize("seconds", DURATIONS)
def test_mixed_load_keeps_memory_and_descriptors_flat(start_server, tmdb, seconds):
    serve_tmdb(tmdb)
    srv = start(start_server, tmdb.env())
    # The first round sizes the pools (handler threads, outside connections, database
    # clients); the leak check compares what the second round leaves against that.
    warm = run_load(srv, mixed_plan(), 1.5)
    assert_no_unexpected(warm)
    baseline = wait_descriptors(srv)
    rss = status_kb(srv.proc.pid)

    tally = run_load(srv, mixed_plan(), seconds)
    assert_no_unexpected(tally)
    for name in ("health", "popular", "movie", "poster", "backdrop", "favorites"):
        assert tally["counts"].get(name, 0) > 0, tally["counts"]
    assert_descriptors_back(srv, baseline, outside=CONNECTIONS)
    assert_rss_flat(srv, rss)
    assert_alive(srv)


@pytest.mark.parametrize("seconds", FAULT_DURATIONS)
def test_database_stopped_and_restarted_under_load(mongo, start_server, tmdb, seconds):
    serve_tmdb(tmdb)
    srv = start(start_server, tmdb.env())
    favorites = favorites_route(ok=(200, 500), timeline=True)
    plan = [HEALTH, POPULAR_ROUTE, favorites, POSTER_ROUTE, MOVIE_ROUTE, favorites]
    probe = favorites_route()
    assert_no_unexpected(run_load(srv, plan, 1.5))  # pools at their load size
    baseline = wait_descriptors(srv)
    load = Load(srv, plan, seconds + 120)  # stopped below, once the database is back
    time.sleep(seconds / 4)

    stopped_at = time.monotonic()
    mongo.stop()
    try:
        end = time.monotonic() + 15
        while True:
            r = requests.get(srv.url + probe["path"], headers=probe["headers"], timeout=30)
            if r.status_code == 500:
                break
            assert time.monotonic() < end, "database routes kept answering %d with the database down" % r.status_code
        assert r.text.startswith("Failed to get favorites: "), r.text
        # the others are untouched meanwhile
        for other in (HEALTH, POPULAR_ROUTE, POSTER_ROUTE):
            assert requests.get(srv.url + other["path"], timeout=30).status_code == 200
        time.sleep(seconds / 4)
    finally:
        mongo.start()
    restarted_at = time.monotonic()

    end = restarted_at + 30
    while requests.get(srv.url + probe["path"], headers=probe["headers"], timeout=30).status_code != 200:
        assert time.monotonic() < end, "database routes did not recover after the database came back"
        time.sleep(0.2)
    recovered_at = time.monotonic()
    time.sleep(seconds / 4 + 3)
    load.stop()
    tally = load.result()

    assert_no_unexpected(tally)  # 500 is a right answer for favourites only
    assert tally["counts"]["health"] > 0 and tally["counts"]["popular"] > 0
    timeline = tally["timeline"]["favorites"]
    failed = [(t0, t1) for t0, t1, status in timeline if status == 500]
    assert failed, "no database route failed while the database was down"
    # failures only while the database was away, never before it went
    assert all(t1 >= stopped_at for _, t1 in failed), "a database route failed before the stop"
    settled = [s for t0, _, s in timeline if t0 > recovered_at + 2]
    assert settled and all(s == 200 for s in settled), "failures after recovery: %r" % settled[:20]
    assert_descriptors_back(srv, baseline, outside=CONNECTIONS)
    assert_alive(srv)


@pytest.mark.parametrize("seconds", FAULT_DURATIONS)
@pytest.mark.parametrize("mode", ["refuse", "reset", "hang"])
def test_failing_outside_service_affects_only_its_routes(start_server, tmdb, mode, seconds):
    serve_tmdb(tmdb, api=False)  # images stay served by the healthy stand-in
    bad = None if mode == "refuse" else BadService(mode, hold_seconds=seconds + 30)
    api = harness.closed_url() if bad is None else bad.url
    srv = start(start_server, dict(tmdb.env(), TMDB_API_BASE_URL=api + "/3"))
    try:
        healthy = [HEALTH, POSTER_ROUTE, favorites_route(), HEALTH, BACKDROP_ROUTE]
        failing = route("popular", POPULAR_ROUTE["path"], ok=(500,))
        assert_no_unexpected(run_load(srv, healthy, 1.5))  # pools at their load size
        baseline = wait_descriptors(srv)
        if mode == "hang":
            # Calls that hang hold their connections; the rest of the load runs beside them.
            hung = [route("hung", MOVIE_ROUTE["path"], ok=(500,)) for _ in range(100)]
            load = Load(srv, healthy, seconds, one_shots=hung, one_shot_timeout=seconds + 120)
            end = time.monotonic() + 15
            while bad.held() < len(hung):
                assert time.monotonic() < end, "only %d calls reached the hanging service" % bad.held()
                time.sleep(0.1)
            # Liveness while a hundred calls hang, not a timing: health answers within 5 s.
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                assert requests.get(srv.url + "/api/v1/health", timeout=5).status_code == 200
                time.sleep(0.5)
            assert bad.held() >= len(hung)
            bad.release()
            tally = load.result()
            assert tally["counts"]["hung"] == len(hung)
        else:
            tally = run_load(srv, healthy + [failing], seconds)
            assert tally["counts"]["popular"] > 0
        assert_no_unexpected(tally)
        for name in ("health", "poster", "backdrop", "favorites"):
            assert tally["counts"].get(name, 0) > 0, tally["counts"]
        r = requests.get(srv.url + MOVIE_ROUTE["path"], timeout=30)
        assert r.status_code == 500 and r.headers["Content-Type"] == "text/plain; charset=utf-8", r.text
        if bad is not None:
            assert bad.accepted > 0
        assert_descriptors_back(srv, baseline, outside=CONNECTIONS)
        assert_alive(srv)
    finally:
        if bad is not None:
            bad.close()


def _leave_mid_image(port, gone):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/v1/images/original/endless.jpg HTTP/1.1\r\nHost: x\r\n\r\n")
    got = 0
    while got < 256 * 1024:
        data = s.recv(65536)
        assert data, "the image ended early"
        got += len(data)
    if gone % 2:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def _leave_mid_call(port, gone):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/v1/movies/popular HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(0.3)
    if gone % 2:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def _leave_mid_request(port, gone):
    s = socket.create_connection(("127.0.0.1", port))
    if gone % 2:
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Half: ")
    else:
        s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100000\r\n\r\n{\"email\":")
    time.sleep(0.1)
    s.close()


@pytest.mark.parametrize("rounds", [1, pytest.param(30, marks=pytest.mark.soak)])
def test_clients_that_leave_mid_answer_leak_nothing(start_server, tmdb, rounds):
    serve_tmdb(tmdb, api=False)
    tmdb.set("/movie/popular", POPULAR, delay=1.5)
    ended = []
    piece = b"z" * (64 * 1024)

    def endless(_req):
        def gen():
            try:
                while True:
                    yield piece
            finally:
                ended.append(1)

        return 200, {"Content-Type": "image/jpeg"}, gen()

    tmdb.route_image("original", "/endless.jpg", endless)
    srv = start(start_server, tmdb.env())
    clients = 50
    # Warm up with the same concurrency, answers read to the end, so the pools stand at the
    # size the leavers will find.
    warm = run_load(srv, [POPULAR_ROUTE, POSTER_ROUTE], 2.0, connections=clients)
    assert_no_unexpected(warm)
    baseline = wait_descriptors(srv)
    rss = status_kb(srv.proc.pid)

    for _ in range(rounds):
        threads = [threading.Thread(target=leave, args=(srv.port, k))
                   for leave in (_leave_mid_image, _leave_mid_call, _leave_mid_request) for k in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    end = time.monotonic() + 30
    while len(ended) < clients * rounds:
        assert time.monotonic() < end, "the server kept reading %d images after their clients left" % (
            clients * rounds - len(ended))
        time.sleep(0.1)
    # The slow calls finish and find their clients gone. The images and the slow calls were
    # all outside calls in flight at once: the pools may have grown by one connection each.
    assert_descriptors_back(srv, baseline, outside=2 * clients)
    assert_rss_flat(srv, rss)
    assert_alive(srv)
