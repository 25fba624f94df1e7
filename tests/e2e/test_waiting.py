"""Requests that wait on a slow outside service, against the real binary: waiting holds no
thread and at most two descriptors per request, other requests are answered meanwhile, and a
client that goes away ends the outside call made for it."""

import asyncio
import json
import os
import socket
import threading
import time

import pytest

TOKEN = "waiting-token"
PAGE = json.dumps({"page": 1, "results": [], "total_pages": 1, "total_results": 0}).encode()


class SlowUpstream:
    """A TMDB stand-in on its own asyncio loop: every request waits until released (or for
    hold seconds), then gets an empty page. It counts requests that are waiting and the
    connections the server closed before their answer."""

    def __init__(self, hold=60.0):
        self.hold = hold
        self.waiting = 0
        self.closed_early = 0
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        self.released = None
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        assert ready.wait(5)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)

        async def start():
            self.released = asyncio.Event()
            self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=4096)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                if not head:
                    return
                with self.lock:
                    self.waiting += 1
                released = asyncio.ensure_future(self.released.wait())
                gone = asyncio.ensure_future(reader.read(1))
                done, _ = await asyncio.wait({released, gone}, timeout=self.hold,
                                             return_when=asyncio.FIRST_COMPLETED)
                with self.lock:
                    self.waiting -= 1
                if gone in done:
                    released.cancel()
                    with self.lock:
                        self.closed_early += 1
                    return
                gone.cancel()
                try:
                    await gone
                except asyncio.CancelledError:
                    pass
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(PAGE), PAGE))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            return
        finally:
            writer.close()

    def url(self):
        return "http://127.0.0.1:%d/3" % self.port

    def release(self):
        self.loop.call_soon_threadsafe(self.released.set)

    def wait_for(self, what, count, timeout=20.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if getattr(self, what) >= count:
                    return True
            time.sleep(0.02)
        return False

    def close(self):
        async def shutdown():
            self.server.close()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(5)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


@pytest.fixture
def upstream():
    u = SlowUpstream()
    yield u
    u.close()


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in the status of %d" % (key, pid))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def send_get(port, target):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % target.encode())
    return s


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        part = s.recv(65536)
        if not part:
            break
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        part = s.recv(65536)
        if not part:
            break
        body += part
    return int(head.split(b" ")[1]) if head else 0, body


def test_waiting_requests_hold_no_thread(start_server, upstream):
    srv = start_server(env={"TMDB_API_BASE_URL": upstream.url(), "TMDB_ACCESS_TOKEN": TOKEN})
    pid = srv.proc.pid
    # One call first, so that everything made once is made.
    upstream.release()
    warm = send_get(srv.port, "/api/v1/movies/popular")
    assert read_answer(warm)[0] == 200
    warm.close()
    done = threading.Event()

    def fresh_gate():
        upstream.released = asyncio.Event()
        done.set()

    upstream.loop.call_soon_threadsafe(fresh_gate)
    assert done.wait(5)

    threads = proc_status(pid, "Threads")
    fds = descriptors(pid)
    n = 300
    clients = [send_get(srv.port, "/api/v1/movies/popular?page=%d" % (i + 1)) for i in range(n)]
    try:
        assert upstream.wait_for("waiting", n), "only %d of %d calls reached the stand-in" % (upstream.waiting, n)
        # Threads stay as they were; a waiting request holds its own connection and the call's
        # (each event loop's first outside call also opens the client's own wake-up pair).
        assert proc_status(pid, "Threads") <= threads + 2
        loops = len(os.sched_getaffinity(pid))
        assert descriptors(pid) - fds <= 2 * n + 2 * loops + 8
        # Other requests are answered meanwhile.
        health = send_get(srv.port, "/api/v1/health")
        assert read_answer(health)[0] == 200
        health.close()
        upstream.release()
        for c in clients:
            status, body = read_answer(c)
            assert status == 200
            assert json.loads(body)["success"] is True
    finally:
        for c in clients:
            c.close()


def test_a_client_that_leaves_ends_its_outside_call(start_server, upstream):
    srv = start_server(env={"TMDB_API_BASE_URL": upstream.url(), "TMDB_ACCESS_TOKEN": TOKEN})
    leaving = [send_get(srv.port, "/api/v1/movies/%d" % (550 + i)) for i in range(5)]
    staying = send_get(srv.port, "/api/v1/movies/popular")
    assert upstream.wait_for("waiting", 6)
    for c in leaving:
        c.close()
    # The stand-in would hold each call for a minute: it sees them end now instead.
    assert upstream.wait_for("closed_early", 5, timeout=10), "closed early: %d" % upstream.closed_early
    # The call of the client that stayed goes on and is answered.
    assert upstream.closed_early == 5
    upstream.release()
    status, _ = read_answer(staying)
    assert status == 200
    staying.close()
