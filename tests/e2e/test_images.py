"""The image proxy against the real binary, with TMDB's image server stood in: size fallback,
placeholders (file or SVG), pass-through of images, streaming of large ones."""

import os
import socket
import threading

import pytest
import requests

import harness

SVG_TYPE = "image/svg+xml"
HOUR = "public, max-age=3600"
YEAR = "public, max-age=31536000"
PLACEHOLDER_BYTES = b"\xff\xd8\xff\xe0placeholder-jpeg\xff\xd9"


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


def image(srv, path, **kw):
    return requests.get(srv.url + "/api/v1/images/" + path, timeout=60, **kw)


def put_file(root, rel, data=PLACEHOLDER_BYTES):
    p = os.path.join(str(root), rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    return p


def assert_svg(r):
    assert r.status_code == 200
    assert r.headers["Content-Type"] == SVG_TYPE
    assert r.headers["Cache-Control"] == HOUR
    text = r.content.decode("utf-8")
    assert 'xmlns="http://www.w3.org/2000/svg"' in text
    assert 'width="300"' in text and 'height="450"' in text
    assert "Изображение не найдено" in text
    assert 'fill="#f0f0f0"' in text and 'fill="#666"' in text


def test_image_passes_through_with_tmdb_type_and_year_cache(start_server, tmdb):
    srv = start_server(env=tmdb.env())
    data = bytes(range(256)) * 100
    tmdb.set_image("w500", "/abc.png", data, content_type="image/png")
    tmdb.set_image("w500", "/etag.jpg", b"x", content_type="image/webp",
                   headers={"ETag": '"v1"', "X-Tmdb-Secret": "s"})
    r = image(srv, "w500/abc.png")
    assert r.status_code == 200
    assert r.content == data
    assert r.headers["Content-Type"] == "image/png"
    assert r.headers["Cache-Control"] == YEAR
    r = image(srv, "w500/etag.jpg")
    assert r.headers["Content-Type"] == "image/webp"
    assert "ETag" not in r.headers and "X-Tmdb-Secret" not in r.headers
    reqs = tmdb.image_requests()
    assert [q.path for q in reqs] == ["/t/p/w500/abc.png", "/t/p/w500/etag.jpg"]
    # no headers of the server's own (no token, nothing of the catalogue client)
    assert "Authorization" not in reqs[0].headers


@pytest.mark.parametrize("size,sent", [
    ("w92", "w92"), ("w154", "w154"), ("w185", "w185"), ("w342", "w342"), ("w500", "w500"), ("w780", "w780"),
    ("original", "original"), ("w1000", "original"), ("W500", "original"), ("xyz", "original"),
])
def test_size_fallback(start_server, tmdb, size, sent):
    srv = start_server(env=tmdb.env())
    tmdb.set_image(sent, "/p.jpg", b"img")
    r = image(srv, size + "/p.jpg")
    assert r.status_code == 200 and r.content == b"img"
    assert [q.path for q in tmdb.image_requests()] == ["/t/p/%s/p.jpg" % sent]


def test_path_with_slashes_is_passed_on(start_server, tmdb):
    srv = start_server(env=tmdb.env())
    tmdb.set_image("w342", "/sub/dir/name.jpg", b"deep")
    r = image(srv, "w342/sub/dir/name.jpg")
    assert r.content == b"deep"
    assert tmdb.last().path == "/t/p/w342/sub/dir/name.jpg"


def test_request_text_cannot_change_the_address(start_server, tmdb):
    # A decoded "?" or "#" stays part of the image path instead of starting a query.
    srv = start_server(env=tmdb.env())
    image(srv, "w500/a%3Fb=1%23c.jpg")
    req = tmdb.last()
    assert req.raw_query == ""
    assert req.path == "/t/p/w500/a%3Fb=1%23c.jpg"


def test_empty_path_is_400(start_server, tmdb):
    srv = start_server(env=tmdb.env())
    r = image(srv, "w500/")
    assert r.status_code == 400
    assert r.text == "Size and path are required\n"
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    r = requests.get(srv.url + "/api/v1/images/w500", timeout=10)
    assert r.status_code == 404
    assert tmdb.requests == []


def test_placeholder_path_needs_no_tmdb(start_server, tmdb, workdir):
    put_file(workdir, "assets/placeholder.jpg")
    srv = start_server(env=tmdb.env(), cwd=str(workdir))
    for size in ("w500", "bogus"):
        r = image(srv, size + "/placeholder.jpg")
        assert r.status_code == 200
        assert r.content == PLACEHOLDER_BYTES
        assert r.headers["Content-Type"] == "image/jpeg"
        assert r.headers["Cache-Control"] == HOUR
    assert tmdb.requests == []


@pytest.mark.parametrize("status", [404, 500, 302])
def test_tmdb_refusal_gives_placeholder(start_server, tmdb, workdir, status):
    put_file(workdir, "static/placeholder.jpg")
    srv = start_server(env=tmdb.env(), cwd=str(workdir))
    headers = {"Location": "/nowhere"} if status == 302 else None
    tmdb.set_image("w500", "/missing.jpg", b"<html>not an image</html>", status=status, content_type="text/html",
                   headers=headers)
    r = image(srv, "w500/missing.jpg")
    assert r.status_code == 200
    assert r.content == PLACEHOLDER_BYTES
    assert r.headers["Content-Type"] == "image/jpeg"
    assert r.headers["Cache-Control"] == HOUR


def test_placeholder_search_order(start_server, tmdb, workdir):
    put_file(workdir, "public/images/placeholder.jpg", b"second")
    put_file(workdir, "static/placeholder.jpg", b"third")
    srv = start_server(env=tmdb.env(), cwd=str(workdir))
    assert image(srv, "w500/placeholder.jpg").content == b"second"


def test_unreachable_tmdb_and_no_placeholder_file_give_svg(start_server, workdir):
    # the harness points the image server at a closed port
    srv = start_server(cwd=str(workdir))
    assert_svg(image(srv, "w500/abc.jpg"))
    assert_svg(image(srv, "w500/placeholder.jpg"))


def test_directory_at_first_placeholder_path_gives_svg(start_server, tmdb, workdir):
    os.makedirs(os.path.join(str(workdir), "assets", "placeholder.jpg"))
    put_file(workdir, "static/placeholder.jpg")  # later paths are not tried
    srv = start_server(env=tmdb.env(), cwd=str(workdir))
    assert_svg(image(srv, "w500/placeholder.jpg"))
    tmdb.set_image("w500", "/gone.jpg", status=404)
    assert_svg(image(srv, "w500/gone.jpg"))


def test_body_cut_before_first_byte_gives_placeholder(start_server, tmdb, workdir):
    srv = start_server(env=tmdb.env(), cwd=str(workdir))

    def cut(_req):
        return 200, {"Content-Type": "image/png", "Content-Length": "1000", "Connection": "close"}, iter([])

    tmdb.route_image("w500", "/cut.png", cut)
    assert_svg(image(srv, "w500/cut.png"))


def read_raw_answer(port, target):
    """Sends one GET and reads until the server closes; gives the head and the raw body."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    raw = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        raw += data
    s.close()
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, "no complete head: %r" % raw[:200]
    return head.decode("latin-1"), body


def dechunk(body):
    """Decodes whole chunks; gives the data and whether the last (zero) chunk was there."""
    data = b""
    while body:
        size_text, sep, rest = body.partition(b"\r\n")
        assert sep, "a chunk size line is cut: %r" % body[:40]
        size = int(size_text, 16)
        if size == 0:
            return data, True
        assert len(rest) >= size + 2, "a chunk is cut"
        data += rest[:size]
        body = rest[size + 2:]
    return data, False


# Cut before the server's first flush (the part is still buffered) and after it (the head
# and some chunks are out already).
@pytest.mark.parametrize("sent", [5000, 200 * 1024])
def test_body_cut_after_some_bytes_ends_the_answer_incomplete(start_server, tmdb, workdir, sent):
    srv = start_server(env=tmdb.env(), cwd=str(workdir))
    part = b"\x89PNG" + b"a" * (sent - 4)

    def cut(_req):
        return 200, {"Content-Type": "image/png", "Content-Length": str(4 * sent), "Connection": "close"}, iter([part])

    tmdb.route_image("w500", "/half.png", cut)
    head, body = read_raw_answer(srv.port, "/api/v1/images/w500/half.png")
    lines = head.split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    fields = {k.lower(): v for k, _, v in (line.partition(": ") for line in lines[1:])}
    assert fields["content-type"] == "image/png"
    assert fields["cache-control"] == YEAR
    # What arrived is the part, and the answer does not claim to be whole: chunked without
    # the last chunk, so a browser never keeps the cut image.
    assert fields.get("transfer-encoding") == "chunked" and "content-length" not in fields
    data, ended = dechunk(body)
    assert data == part
    assert not ended, "the cut image was sent as a complete answer"
    # A standard client reports the transfer as broken.
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        with image(srv, "w500/half.png", stream=True) as r:
            assert r.status_code == 200
            for _ in r.iter_content(1024):
                pass


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in status" % key)


def test_large_image_streams_without_memory_growth(start_server, tmdb):
    # A sanitizer build keeps freed memory in quarantine, which would look like growth.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                                "thread_local_quarantine_size_kb=0") if o)
    srv = start_server(env=dict(tmdb.env(), ASAN_OPTIONS=asan))
    total = 200 * 1024 * 1024
    piece = os.urandom(1024 * 1024)

    def big(_req):
        return 200, {"Content-Type": "image/jpeg"}, (piece for _ in range(total // len(piece)))

    tmdb.route_image("original", "/huge.jpg", big)
    tmdb.set_image("w92", "/small.jpg", b"warm")
    image(srv, "w92/small.jpg")  # warm the server up so its buffers exist before the baseline
    pid = srv.proc.pid
    rss_before = status_kb(pid, "VmRSS")
    peak = rss_before
    received = 0
    first = b""
    with image(srv, "original/huge.jpg", stream=True) as r:
        assert r.status_code == 200
        assert r.headers["Cache-Control"] == YEAR
        for i, chunk in enumerate(r.iter_content(256 * 1024)):
            if len(first) < len(piece):
                first += chunk[: len(piece) - len(first)]
            received += len(chunk)
            if i % 40 == 0:
                peak = max(peak, status_kb(pid, "VmRSS"))
    assert first == piece
    peak = max(peak, status_kb(pid, "VmRSS"))
    assert received == total
    growth_mb = (peak - rss_before) / 1024
    assert growth_mb < 50, "resident memory grew by %.1f MB while streaming 200 MB" % growth_mb


def test_stops_reading_tmdb_when_client_goes(start_server, tmdb):
    srv = start_server(env=tmdb.env())
    stopped = threading.Event()
    sent = [0]
    piece = b"z" * (256 * 1024)

    def endless(_req):
        def gen():
            try:
                while True:
                    sent[0] += len(piece)
                    yield piece
            finally:
                stopped.set()

        return 200, {"Content-Type": "image/jpeg"}, gen()

    tmdb.route_image("w500", "/endless.jpg", endless)
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.sendall(b"GET /api/v1/images/w500/endless.jpg HTTP/1.1\r\nHost: x\r\n\r\n")
    got = 0
    while got < 4 * 1024 * 1024:
        data = s.recv(65536)
        assert data, "the answer ended early"
        got += len(data)
    s.close()
    # The stand-in's generator ends once the server drops the TMDB connection.
    assert stopped.wait(30), "server kept reading from TMDB after its client left (%d bytes sent)" % sent[0]
