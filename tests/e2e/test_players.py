"""The player pages (Alloha, Lumex, Vibix, Vidsrc, Vidlink) against the real binary, with the
Alloha and Vibix APIs stood in: status, Content-Type, page bytes, log lines and the request
the server sent."""

import html
import json
import re
import threading
import urllib.parse

import requests

import harness
from helpers import assert_plain

ALLOHA_TOKEN = "alloha-SECRET-7f3a"
VIBIX_TOKEN = "vibix-SECRET-91c2"
VIDSRC = "https://vidsrc.example"
VIDLINK = "https://vidlink.example"
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")

PLAIN_PAGE = ("<!DOCTYPE html><html><head><meta charset='utf-8'/><title>%s</title>"
              "<style>html,body{margin:0;height:100%%;}</style></head><body>%s</body></html>")

OVERLAY_PAGE = """<!DOCTYPE html>
<html>
<head>
<meta charset='utf-8'/>
<title>{title}</title>
<style>
html,body{{margin:0;height:100%;overflow:hidden;background:#000;font-family:Arial,sans-serif;}}
#container{{position:relative;width:100%;height:100%;}}
#player-iframe{{position:absolute;top:0;left:0;width:100%;height:100%;border:none;}}
#overlay{{position:absolute;top:0;left:0;width:100%;height:100%;z-index:10;pointer-events:none;}}
#controls{{position:absolute;bottom:0;left:0;right:0;background:linear-gradient(transparent,rgba(0,0,0,0.8));padding:20px;opacity:0;transition:opacity 0.3s;pointer-events:auto;z-index:20;}}
#container:hover #controls{{opacity:1;}}
.btn{{background:rgba(255,255,255,0.2);border:none;color:#fff;padding:12px 20px;margin:0 5px;border-radius:5px;cursor:pointer;font-size:16px;transition:background 0.2s;}}
.btn:hover{{background:rgba(255,255,255,0.4);}}
.btn:active{{background:rgba(255,255,255,0.6);}}
</style>
</head>
<body>
<div id="container">
  <iframe id="player-iframe" src="{src}" allowfullscreen allow="autoplay; encrypted-media; fullscreen; picture-in-picture"></iframe>
  <div id="overlay"></div>
  <div id="controls">
    <button class="btn" id="btn-fullscreen" title="Fullscreen">\u26f6 Fullscreen</button>
  </div>
</div>
<script>
const overlay = document.getElementById('overlay');
const container = document.getElementById('container');
// Блокируем клики по iframe для защиты от рекламы
overlay.addEventListener('click', function(e) {{ e.preventDefault(); e.stopPropagation(); }});
overlay.addEventListener('mousedown', function(e) {{ e.preventDefault(); e.stopPropagation(); }});

// Fullscreen
document.getElementById('btn-fullscreen').addEventListener('click', function() {{
  if (!document.fullscreenElement) {{
    container.requestFullscreen();
  }} else {{
    document.exitFullscreen();
  }}
}});
</script>
</body>
</html>"""


def esc(s):
    """HTML escaping as the server does it (' as &#39;, " as &#34;)."""
    return html.escape(s, quote=True).replace("&#x27;", "&#39;").replace("&quot;", "&#34;")


def alloha_frame(src):
    return '<iframe src="%s" allowfullscreen style="border:none;width:100%%;height:100%%"></iframe>' % esc(src)


def lumex_frame(src):
    return ('<iframe src="%s" allowfullscreen loading="lazy" style="border:none;width:100%%;height:100%%;"></iframe>'
            % esc(src))


def overlay_page(src, title):
    return OVERLAY_PAGE.format(src=esc(src), title=esc(title))


class Logs:
    """The server's log lines (date-time prefix removed) that came after a mark."""

    def __init__(self, srv):
        self.srv = srv
        self.start = 0

    def mark(self):
        self.start = len(self.srv.stderr_text())

    def lines(self, until=None):
        if until is not None:
            self.srv.wait_output(until, stream="stderr")
        out = []
        for line in self.srv.stderr_text()[self.start:].splitlines():
            m = LOG_LINE.match(line)
            assert m, "log line without date and time: %r" % line
            out.append(m.group(1))
        return out


def get(srv, logs, path, params=None, **kw):
    logs.mark()
    return requests.get(srv.url + path, params=params, timeout=30, **kw)


def assert_log_tail(name, rest, tail):
    """rest holds exactly the lines of tail: a text is matched exactly, a pattern whole, None
    stands for any line."""
    assert len(rest) == len(tail), (name, rest)
    for got, want in zip(rest, tail):
        if isinstance(want, str):
            assert got == want, name
        elif want is not None:
            assert want.fullmatch(got), (name, got)


def assert_page(r, body):
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "text/html"
    assert r.content.decode("utf-8") == body


# -- Alloha


def test_alloha_pages(start_server, alloha):
    srv = start_server(env=dict(alloha.env(), ALLOHA_TOKEN=ALLOHA_TOKEN))
    logs = Logs(srv)
    path = "/api/v1/players/alloha/tt0133093"

    cases = [
        # (name, iframe, query, address framed)
        ("season and episode", "https://p.example/v/1", {"season": "1", "episode": "2"},
         "https://p.example/v/1?season=1&episode=2&translation=66"),
        ("address with a query", "https://p.example/v?id=1", {"season": "1", "episode": "2", "translation": "7"},
         "https://p.example/v?id=1&season=1&episode=2&translation=7"),
        ("values form-encoded", "https://p.example/v", {"season": "1 2", "episode": "a&b"},
         "https://p.example/v?season=1+2&episode=a%26b&translation=66"),
        ("only season", "https://p.example/v", {"season": "1", "translation": "7"}, "https://p.example/v"),
        ("only episode", "https://p.example/v", {"episode": "2"}, "https://p.example/v"),
        ("translation alone", "https://p.example/v", {"translation": "7"}, "https://p.example/v"),
    ]
    for name, iframe, query, framed in cases:
        body = json.dumps({"status": "success", "data": {"iframe": iframe}, "extra": [1]})
        alloha.answer(body=body)
        r = get(srv, logs, path, params=query)
        assert_page(r, PLAIN_PAGE % ("Alloha Player", alloha_frame(framed)))
        got = alloha.last()
        assert got.path == "/", name
        assert got.raw_query == "token=%s&imdb=tt0133093" % ALLOHA_TOKEN, name
        assert "Authorization" not in got.headers
        assert logs.lines(until="Successfully served Alloha player") == [
            "GetAllohaPlayer called: GET " + path,
            "Route vars: map[imdb_id:tt0133093]",
            "Processing imdb_id: tt0133093",
            "Calling Alloha API: %s/?token=&imdb=tt0133093" % alloha.url,
            "Alloha API response status: 200",
            "Alloha API response body: " + body,
            "Successfully served Alloha player for imdb_id: tt0133093",
        ], name

    # An HTML fragment from Alloha is the page body, its backslash-quote pairs reduced.
    fragment = r"""<iframe src=\"https://p.example/x\" data-a=\'1\' data-b=\\"2\" class=\x></iframe>"""
    alloha.answer(body=json.dumps({"status": "success", "data": {"iframe": fragment}}))
    r = get(srv, logs, path, params={"season": "1", "episode": "2"})
    assert_page(r, PLAIN_PAGE % ("Alloha Player",
                                 r"""<iframe src="https://p.example/x" data-a='1' data-b=\"2" class=\x></iframe>"""))
    assert ALLOHA_TOKEN not in srv.stderr_text()


def test_alloha_identifier_is_form_encoded(start_server, alloha):
    srv = start_server(env=dict(alloha.env(), ALLOHA_TOKEN=ALLOHA_TOKEN))
    logs = Logs(srv)
    alloha.answer_iframe("https://p.example/v")
    r = get(srv, logs, "/api/v1/players/alloha/tt%201%26x")
    assert r.status_code == 200
    assert alloha.last().raw_query == "token=%s&imdb=tt+1%%26x" % ALLOHA_TOKEN
    lines = logs.lines(until="Successfully served")
    assert "Route vars: map[imdb_id:tt 1&x]" in lines
    assert "Calling Alloha API: %s/?token=&imdb=tt+1%%26x" % alloha.url in lines


def test_alloha_failures(start_server, alloha):
    srv = start_server(env=dict(alloha.env(), ALLOHA_TOKEN=ALLOHA_TOKEN))
    logs = Logs(srv)
    path = "/api/v1/players/alloha/tt1"
    head = [
        "GetAllohaPlayer called: GET " + path,
        "Route vars: map[imdb_id:tt1]",
        "Processing imdb_id: tt1",
        "Calling Alloha API: %s/?token=&imdb=tt1" % alloha.url,
    ]
    not_found = ["Alloha API response status: 200", None, "Video not found or empty iframe"]
    cases = [
        # (name, answer kwargs, status, message, log lines after the head; None matches any line)
        ("status Success", dict(body='{"status":"Success","data":{"iframe":"https://p/v"}}'), 404, "Video not found",
         not_found),
        ("status ok", dict(body='{"status":"ok","data":{"iframe":"https://p/v"}}'), 404, "Video not found", not_found),
        ("empty iframe", dict(body='{"status":"success","data":{"iframe":""}}'), 404, "Video not found", not_found),
        ("no data", dict(body='{"status":"success"}'), 404, "Video not found", not_found),
        ("null data", dict(body='{"status":"success","data":null}'), 404, "Video not found", not_found),
        ("data is a list", dict(body='{"status":"success","data":[]}'), 502, "Invalid JSON from Alloha",
         ["Alloha API response status: 200", None, re.compile(r"Error unmarshaling JSON: json: cannot unmarshal .*")]),
        ("not JSON", dict(body="<html>oops</html>"), 502, "Invalid JSON from Alloha",
         ["Alloha API response status: 200", "Alloha API response body: <html>oops</html>",
          re.compile(r"Error unmarshaling JSON: .+")]),
        ("Alloha 404", dict(status=404, body='{"status":"error"}'), 502, "Alloha API error: 404",
         ["Alloha API response status: 404"]),
        ("Alloha 500", dict(status=500, body="down"), 502, "Alloha API error: 500", ["Alloha API response status: 500"]),
    ]
    for name, answer, status, message, tail in cases:
        alloha.answer(**answer)
        r = get(srv, logs, path)
        assert_plain(r, status, message)
        lines = logs.lines()
        assert lines[:4] == head, name
        assert_log_tail(name, lines[4:], tail)

    # A 200 head whose body breaks off.
    alloha.answer_cut(b'{"status":"succ')
    r = get(srv, logs, path)
    assert_plain(r, 500, "Failed to read Alloha response")
    assert logs.lines()[4:] == ["Alloha API response status: 200", "Error reading Alloha response: unexpected EOF"]
    assert ALLOHA_TOKEN not in srv.stderr_text()


def test_alloha_out_of_reach_keeps_the_token_out_of_the_log(start_server):
    base = harness.closed_url()
    port = base.rsplit(":", 1)[1]
    srv = start_server(env={"ALLOHA_API_BASE_URL": base, "ALLOHA_TOKEN": ALLOHA_TOKEN})
    logs = Logs(srv)
    r = get(srv, logs, "/api/v1/players/alloha/tt1")
    assert_plain(r, 500, "Failed to fetch from Alloha API")
    shown = "%s/?token=&imdb=tt1" % base
    assert logs.lines()[3:] == [
        "Calling Alloha API: " + shown,
        'Error calling Alloha API: Get "%s": dial tcp 127.0.0.1:%s: connect: connection refused' % (shown, port),
    ]
    assert ALLOHA_TOKEN not in srv.stderr_text() + srv.stdout_text()


def test_alloha_without_token(start_server, alloha):
    srv = start_server(env=dict(alloha.env(), ALLOHA_TOKEN=None))
    logs = Logs(srv)
    r = get(srv, logs, "/api/v1/players/alloha/tt1")
    assert_plain(r, 500, "Server misconfiguration: ALLOHA_TOKEN missing")
    assert logs.lines() == [
        "GetAllohaPlayer called: GET /api/v1/players/alloha/tt1",
        "Route vars: map[imdb_id:tt1]",
        "Processing imdb_id: tt1",
        "Error: ALLOHA_TOKEN is missing",
    ]
    assert alloha.requests == []


# -- Lumex


def test_lumex_pages(start_server):
    cases = [
        ("https://lumex.example/p", "tt0133093", "https://lumex.example/p?imdb_id=tt0133093"),
        ("https://lumex.example/p?k=v&x=1", "tt0133093", "https://lumex.example/p?k=v&x=1?imdb_id=tt0133093"),
        ("https://lumex.example/p", "tt%201%26", "https://lumex.example/p?imdb_id=tt+1%26"),
    ]
    for lumex_url, segment, address in cases:
        srv = start_server(env={"LUMEX_URL": lumex_url})
        logs = Logs(srv)
        r = get(srv, logs, "/api/v1/players/lumex/" + segment)
        assert_page(r, PLAIN_PAGE % ("Lumex Player", lumex_frame(address)))
        imdb = urllib.parse.unquote(segment)
        assert logs.lines(until="Successfully served Lumex") == [
            "GetLumexPlayer called: GET /api/v1/players/lumex/" + imdb,
            "Route vars: map[imdb_id:%s]" % imdb,
            "Processing imdb_id: " + imdb,
            "🔗 Lumex URL: " + address,
            "Successfully served Lumex player for imdb_id: " + imdb,
        ]
        srv.stop()


def test_lumex_without_setting(start_server):
    srv = start_server(env={"LUMEX_URL": None})
    logs = Logs(srv)
    r = get(srv, logs, "/api/v1/players/lumex/tt1")
    assert_plain(r, 500, "Server misconfiguration: LUMEX_URL missing")
    assert logs.lines()[-1] == "Error: LUMEX_URL is missing"


# -- Vibix


def vibix_server(start_server, vibix, **env):
    full = dict(vibix.env(), VIBIX_TOKEN=VIBIX_TOKEN)
    full.update(env)
    return start_server(env=full)


def test_vibix_pages_and_request(start_server, vibix):
    srv = vibix_server(start_server, vibix)
    logs = Logs(srv)
    iframe = "https://vibix.example/embed/1?a=1&b=2"
    for video_id in ("123", "0", '""', "false", '{"k":1}'):
        body = '{"id":%s,"iframe_url":"%s","name":"x"}' % (video_id, iframe)
        vibix.answer("tt0133093", body=body)
        r = get(srv, logs, "/api/v1/players/vibix/tt0133093")
        assert_page(r, PLAIN_PAGE % ("Vibix Player", lumex_frame(iframe)))
        sent = vibix.last()
        assert sent.path == "/api/v1/publisher/videos/imdb/tt0133093"
        assert sent.headers["Accept"] == "application/json"
        assert sent.headers["Authorization"] == "Bearer " + VIBIX_TOKEN
        assert sent.headers.get("X-CSRF-TOKEN") == ""
        assert logs.lines(until="Successfully served Vibix") == [
            "GetVibixPlayer called: GET /api/v1/players/vibix/tt0133093",
            "Route vars: map[imdb_id:tt0133093]",
            "Processing imdb_id: tt0133093",
            "Calling Vibix API: %s/api/v1/publisher/videos/imdb/tt0133093" % vibix.url,
            "Vibix API response status: 200",
            "Vibix API response body: " + body,
            "🔗 Vibix iframe URL: " + iframe,
            "Successfully served Vibix player for imdb_id: tt0133093",
        ], video_id
    assert VIBIX_TOKEN not in srv.stderr_text()


def test_vibix_identifier_is_one_escaped_segment(start_server, vibix):
    srv = vibix_server(start_server, vibix)
    logs = Logs(srv)
    vibix.answer_video("tt%201%3F", "https://vibix.example/e")
    r = get(srv, logs, "/api/v1/players/vibix/tt%201%3F")  # the identifier "tt 1?"
    assert_page(r, PLAIN_PAGE % ("Vibix Player", lumex_frame("https://vibix.example/e")))
    assert vibix.last().target == "/api/v1/publisher/videos/imdb/tt%201%3F"
    lines = logs.lines(until="Successfully served Vibix")
    assert "Calling Vibix API: %s/api/v1/publisher/videos/imdb/tt%%201%%3F" % vibix.url in lines


def test_vibix_failures(start_server, vibix):
    srv = vibix_server(start_server, vibix)
    logs = Logs(srv)
    path = "/api/v1/players/vibix/tt1"
    not_found = ["Vibix API response status: 200", None, "Video not found or empty iframe_url"]
    cases = [
        ("id null", '{"id":null,"iframe_url":"https://v/e"}', 200, 404, "Video not found", not_found),
        ("no id", '{"iframe_url":"https://v/e"}', 200, 404, "Video not found", not_found),
        ("iframe_url empty", '{"id":5,"iframe_url":""}', 200, 404, "Video not found", not_found),
        ("no iframe_url", '{"id":5}', 200, 404, "Video not found", not_found),
        ("iframe_url a number", '{"id":5,"iframe_url":7}', 200, 502, "Invalid JSON from Vibix",
         ["Vibix API response status: 200", None, re.compile(r"Error unmarshaling Vibix JSON: json: cannot .*")]),
        ("not JSON", "<html/>", 200, 502, "Invalid JSON from Vibix",
         ["Vibix API response status: 200", "Vibix API response body: <html/>",
          re.compile(r"Error unmarshaling Vibix JSON: .+")]),
        ("Vibix 401", '{"message":"Unauthenticated."}', 401, 502, "Vibix API error: 401",
         ["Vibix API response status: 401", "Vibix API error: 401"]),
        ("Vibix 404", "", 404, 502, "Vibix API error: 404", ["Vibix API response status: 404", "Vibix API error: 404"]),
    ]
    for name, body, vibix_status, status, message, tail in cases:
        vibix.answer("tt1", status=vibix_status, body=body)
        r = get(srv, logs, path)
        assert_plain(r, status, message)
        lines = logs.lines()
        assert lines[3] == "Calling Vibix API: %s/api/v1/publisher/videos/imdb/tt1" % vibix.url, name
        assert_log_tail(name, lines[4:], tail)


def test_vibix_settings(start_server, vibix):
    # VIBIX_TOKEN missing: nothing is sent.
    srv = vibix_server(start_server, vibix, VIBIX_TOKEN=None)
    logs = Logs(srv)
    r = get(srv, logs, "/api/v1/players/vibix/tt1")
    assert_plain(r, 500, "Server misconfiguration: VIBIX_TOKEN missing")
    assert logs.lines()[-1] == "Error: VIBIX_TOKEN is missing"
    assert vibix.requests == []
    srv.stop()

    # A host ending in "/" is joined as it is.
    vibix.answer_video("tt1", "https://vibix.example/e")
    srv = vibix_server(start_server, vibix, VIBIX_HOST=vibix.url + "/")
    logs = Logs(srv)
    r = get(srv, logs, "/api/v1/players/vibix/tt1")
    assert r.status_code == 200
    assert "Calling Vibix API: %s//api/v1/publisher/videos/imdb/tt1" % vibix.url in logs.lines(until="Successfully")
    assert len(vibix.requests) == 1
    srv.stop()

    # A host that does not parse: no request, whatever the identifier.
    for segment in ("tt1", "tt%202"):
        srv = vibix_server(start_server, vibix, VIBIX_HOST="http://bad host")
        logs = Logs(srv)
        r = get(srv, logs, "/api/v1/players/vibix/" + segment)
        assert_plain(r, 500, "Failed to create request")
        address = "http://bad host/api/v1/publisher/videos/imdb/" + segment
        assert logs.lines()[3:] == [
            "Calling Vibix API: " + address,
            'Error creating Vibix request: parse "%s": invalid character " " in host name' % address,
        ]
        srv.stop()
    assert len(vibix.requests) == 1


def test_vibix_out_of_reach(start_server):
    base = harness.closed_url()
    srv = start_server(env={"VIBIX_HOST": base, "VIBIX_TOKEN": VIBIX_TOKEN})
    logs = Logs(srv)
    r = get(srv, logs, "/api/v1/players/vibix/tt1")
    assert_plain(r, 500, "Failed to fetch from Vibix API")
    address = base + "/api/v1/publisher/videos/imdb/tt1"
    assert logs.lines()[-1] == 'Error calling Vibix API: Get "%s": dial tcp 127.0.0.1:%s: connect: connection refused' % (
        address, base.rsplit(":", 1)[1])


def test_vibix_time_limit(start_server, vibix):
    srv = vibix_server(start_server, vibix, LUMEX_URL="https://lumex.example/p")
    logs = Logs(srv)
    vibix.answer("tt1", body='{"id":1,"iframe_url":"https://v/e"}', delay=9.0)
    vibix.answer_stalled("tt2")

    # No head within 8 seconds; other requests are served meanwhile.
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("r", requests.get(srv.url + "/api/v1/players/vibix/tt1",
                                                                              timeout=30)))
    logs.mark()
    t.start()
    vibix.wait_requests(1)
    for _ in range(3):
        other = requests.get(srv.url + "/api/v1/players/lumex/tt9", timeout=30)
        assert other.status_code == 200
    assert t.is_alive(), "the Vibix call ended before the other requests were served"
    t.join(30)
    assert_plain(result["r"], 500, "Failed to fetch from Vibix API")
    address = vibix.url + "/api/v1/publisher/videos/imdb/tt1"
    assert ('Error calling Vibix API: Get "%s": context deadline exceeded '
            "(Client.Timeout exceeded while awaiting headers)" % address) in logs.lines()

    # The head in time, the body not within 8 seconds.
    r = get(srv, logs, "/api/v1/players/vibix/tt2")
    assert_plain(r, 500, "Failed to read Vibix response")
    assert logs.lines()[4:] == [
        "Vibix API response status: 200",
        "Error reading Vibix response: context deadline exceeded "
        "(Client.Timeout or context cancellation while reading body)",
    ]


# -- Vidsrc and Vidlink


def test_vidsrc_and_vidlink_pages(start_server):
    srv = start_server(env={"VIDSRC_BASE_URL": VIDSRC, "VIDLINK_BASE_URL": VIDLINK})
    logs = Logs(srv)
    cases = [
        # (path, query, address, title, lines after "called")
        ("/api/v1/players/vidsrc/movie/tt0133093", {"season": "1", "episode": "2"}, VIDSRC + "/embed/movie/tt0133093",
         "Vidsrc Player", ["Generated Vidsrc URL: " + VIDSRC + "/embed/movie/tt0133093",
                           "Successfully served Vidsrc player for movie: tt0133093"]),
        ("/api/v1/players/vidsrc/tv/tt6385540", {"season": "1", "episode": "2"}, VIDSRC + "/embed/tv/tt6385540/1/2",
         "Vidsrc Player", ["Generated Vidsrc URL: " + VIDSRC + "/embed/tv/tt6385540/1/2",
                           "Successfully served Vidsrc player for tv: tt6385540"]),
        ("/api/v1/players/vidsrc/tv/tt1", {"season": "1/2", "episode": "a b&c"}, VIDSRC + "/embed/tv/tt1/1%2F2/a%20b&c",
         "Vidsrc Player", ["Generated Vidsrc URL: " + VIDSRC + "/embed/tv/tt1/1%2F2/a%20b&c",
                           "Successfully served Vidsrc player for tv: tt1"]),
        ("/api/v1/players/vidlink/movie/tt0133093", None, VIDLINK + "/movie/tt0133093", "Vidlink Player",
         ["Generated Vidlink Movie URL: " + VIDLINK + "/movie/tt0133093",
          "Successfully served Vidlink movie player: tt0133093"]),
        ("/api/v1/players/vidlink/tv/1399", {"season": "abc", "episode": "2"}, VIDLINK + "/tv/1399/abc/2",
         "Vidlink Player", ["Generated Vidlink TV URL: " + VIDLINK + "/tv/1399/abc/2",
                            "Successfully served Vidlink TV player: 1399 SabcE2"]),
    ]
    for path, query, address, title, tail in cases:
        r = get(srv, logs, path, params=query)
        assert_page(r, overlay_page(address, title))
        assert r.text.count("\n") == 42
        op = {"vidsrc": "GetVidsrcPlayer", "movie": "GetVidlinkMoviePlayer", "tv": "GetVidlinkTVPlayer"}[
            "vidsrc" if "/vidsrc/" in path else path.split("/")[5]]
        assert logs.lines(until=tail[-1]) == ["%s called: GET %s" % (op, path)] + tail


def test_vidsrc_and_vidlink_refusals(start_server):
    srv = start_server(env={"VIDSRC_BASE_URL": VIDSRC, "VIDLINK_BASE_URL": VIDLINK})
    logs = Logs(srv)
    cases = [
        ("/api/v1/players/vidsrc/tv/tt1", {"season": "1"}, "season and episode are required for TV shows",
         "GetVidsrcPlayer"),
        ("/api/v1/players/vidsrc/tv/tt1", {"episode": "1"}, "season and episode are required for TV shows",
         "GetVidsrcPlayer"),
        ("/api/v1/players/vidsrc/tv/tt1", {"season": "", "episode": "1"},
         "season and episode are required for TV shows", "GetVidsrcPlayer"),
        ("/api/v1/players/vidsrc/TV/tt1", {"season": "1", "episode": "1"}, "Invalid media_type. Use 'movie' or 'tv'",
         "GetVidsrcPlayer"),
        ("/api/v1/players/vidsrc/Movie/tt1", None, "Invalid media_type. Use 'movie' or 'tv'", "GetVidsrcPlayer"),
        ("/api/v1/players/vidlink/tv/1399", {"season": "1"}, "season and episode are required for TV shows",
         "GetVidlinkTVPlayer"),
        ("/api/v1/players/vidlink/tv/1399", None, "season and episode are required for TV shows",
         "GetVidlinkTVPlayer"),
    ]
    for path, query, message, op in cases:
        r = get(srv, logs, path, params=query)
        assert_plain(r, 400, message)
        assert logs.lines() == ["%s called: GET %s" % (op, path)]


# -- outside text in the log


def test_control_characters_in_a_path_stay_inside_their_lines(start_server):
    """A line break or a terminal sequence sent in the path neither forges a log line nor
    reaches the terminal: the player lines (standard error) and the request line (standard
    output) show it escaped, one line each."""
    srv = start_server(env={"LUMEX_URL": "https://lumex.example/p", "NODE_ENV": "development"})
    logs = Logs(srv)
    prefix = "/api/v1/players/lumex/"
    cases = [
        # (path segment as sent, the identifier as the log shows it, the request line's address:
        # cut to 57 bytes and "..." past 60 bytes, then escaped)
        ("tt1%0a2025%2001%2001%20Successfully%20served%1b%5b2J%0dx", r"tt1\n2025 01 01 Successfully served\x1b[2J\rx",
         prefix + r"tt1\n2025 01 01 Successfully served\x1b..."),
        ("tt1%00tail%7f%c2%9b", r"tt1\x00tail\x7f\xc2\x9b", prefix + r"tt1\x00tail\x7f\xc2\x9b"),
        ("%D0%B6" * 20, "ж" * 20, prefix + "ж" * 17 + r"\xd0..."),
        ("%D1%84%D0%B8%D0%BB%D1%8C%D0%BC", "фильм", prefix + "фильм"),
    ]
    for segment, shown, _ in cases:
        r = get(srv, logs, "/api/v1/players/lumex/" + segment)
        assert r.status_code == 200, r.text
        address = "https://lumex.example/p?imdb_id=" + urllib.parse.quote_plus(urllib.parse.unquote(segment))
        assert logs.lines(until="Successfully served Lumex") == [
            "GetLumexPlayer called: GET /api/v1/players/lumex/" + shown,
            "Route vars: map[imdb_id:%s]" % shown,
            "Processing imdb_id: " + shown,
            "🔗 Lumex URL: " + address,
            "Successfully served Lumex player for imdb_id: " + shown,
        ]

    out = srv.wait_output("фильм")
    lines = [line for line in out.split("\n") if line.startswith("\x1b[2K\r")]
    assert len(lines) == len(cases), out
    for line, (_, _, address) in zip(lines, cases):
        m = re.fullmatch(r"\x1b\[2K\r\x1b\[34mGET   \x1b\[0m \x1b\[32m200\x1b\[0m │ (.*) │ +\d+\.\d\dms", line)
        assert m, repr(line)
        # padded to 60 characters, so a Cyrillic path keeps the column; escapes may widen it
        assert m.group(1) == address.ljust(60), repr(line)
        assert line.count("\x1b") == 5 and line.count("\r") == 1
