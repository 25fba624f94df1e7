"""The documentation routes against the real binary: GET /openapi.json (validated with an
OpenAPI 3.0 validator from npm) and GET / (the API-reference page built from it)."""

import html
import json
import os
import re
import subprocess
import tempfile

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
VALIDATOR = os.path.join(HERE, "validate_openapi.js")

PROTECTED = {
    ("get", "/api/v1/auth/profile"),
    ("put", "/api/v1/auth/profile"),
    ("delete", "/api/v1/auth/profile"),
    ("get", "/api/v1/favorites"),
    ("post", "/api/v1/favorites/{id}"),
    ("delete", "/api/v1/favorites/{id}"),
    ("get", "/api/v1/favorites/{id}/check"),
}


def validate(doc_bytes):
    """Runs the npm validator on a document; returns (exit status, output)."""
    assert os.path.isdir(os.path.join(HERE, "node_modules", "@apidevtools", "swagger-parser")), (
        "the validator is not installed: run `npm ci` in tests/e2e")
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(doc_bytes)
        path = f.name
    try:
        p = subprocess.run(["node", VALIDATOR, path], capture_output=True, text=True, timeout=60, cwd=HERE)
        return p.returncode, p.stdout + p.stderr
    finally:
        os.unlink(path)


def operations(doc):
    for path, item in doc["paths"].items():
        for method, op in item.items():
            yield path, method, op


def test_openapi_json_is_a_valid_openapi_3_document(start_server):
    srv = start_server()
    r = requests.get(srv.url + "/openapi.json")
    assert r.status_code == 200
    rc, out = validate(r.content)
    assert rc == 0, out
    assert out.strip() == "valid OpenAPI 3.0.0: 45 paths"

    # The validator does reject a broken document: a "required" that is not a boolean, and a
    # reference to a schema that is not there.
    doc = json.loads(r.content)
    doc["paths"]["/api/v1/movies/search"]["get"]["parameters"][1]["required"] = "no"
    rc, out = validate(json.dumps(doc).encode())
    assert rc == 1 and "required" in out, out
    doc = json.loads(r.content)
    doc["components"]["schemas"]["AuthResponse"]["properties"]["user"]["$ref"] = "#/components/schemas/Nobody"
    rc, out = validate(json.dumps(doc).encode())
    assert rc == 1, out


def test_openapi_json_headers_and_same_bytes_on_every_request(start_server):
    srv = start_server()
    first = requests.get(srv.url + "/openapi.json")
    assert first.status_code == 200
    assert first.headers["Content-Type"] == "application/json"
    assert first.headers["Access-Control-Allow-Origin"] == "*"
    assert first.headers["Access-Control-Allow-Methods"] == "GET, POST, PUT, DELETE, OPTIONS"
    assert (first.headers["Access-Control-Allow-Headers"]
            == "Authorization, Content-Type, Accept, Origin, X-Requested-With")
    assert "Cache-Control" not in first.headers
    body = first.content
    assert body.endswith(b"}\n") and body.count(b"\n") == 1
    assert b": " not in body.split(b'"paths"')[0], "compact JSON"
    assert "Проверка работоспособности API".encode() in body, "Cyrillic written as raw UTF-8"
    assert b"\\u04" not in body

    proxied = requests.get(srv.url + "/openapi.json?lang=en", headers={
        "Host": "docs.example.org",
        "Forwarded": "proto=https;host=fwd.example",
        "X-Forwarded-Host": "xfh.example",
        "X-Forwarded-Port": "8443",
    })
    assert proxied.content == body
    assert requests.get(srv.url + "/openapi.json").content == body
    assert json.loads(body)["servers"] == [{"url": "/", "description": "Production server"}]


def test_document_counts_security_and_required_forms(start_server):
    srv = start_server()
    raw = requests.get(srv.url + "/openapi.json").text
    doc = json.loads(raw)
    assert list(doc) == ["openapi", "info", "servers", "paths", "components"]
    assert doc["openapi"] == "3.0.0"
    assert doc["info"]["title"] == "Fenvale API" and doc["info"]["version"] == "2.0.0"
    assert doc["components"]["securitySchemes"] == {
        "bearerAuth": {"type": "http", "scheme": "bearer", "bearerFormat": "JWT"}}

    ops = list(operations(doc))
    assert len(doc["paths"]) == 45
    assert len(ops) == 48
    assert len(doc["components"]["schemas"]) == 19
    assert all(s["type"] == "object" for s in doc["components"]["schemas"].values())

    secured = {(m, p) for p, m, op in ops if "security" in op}
    assert secured == PROTECTED
    assert all(op["security"] == [{"bearerAuth": []}] for p, m, op in ops if "security" in op)

    def param(path, method, name):
        return next(x for x in doc["paths"][path][method]["parameters"] if x["name"] == name)

    absent = object()
    cases = [
        ("/api/v1/search/multi", "get", "query", True),
        ("/api/v1/search/multi", "get", "page", absent),
        ("/api/v1/categories/{id}/media", "get", "type", False),
        ("/api/v1/categories/{id}/media", "get", "page", False),
        ("/api/v1/categories/{id}/media", "get", "language", False),
        ("/api/v1/players/vidsrc/{media_type}/{imdb_id}", "get", "season", False),
        ("/api/v1/players/vidlink/tv/{tmdb_id}", "get", "episode", True),
        ("/api/v1/movies/search", "get", "year", absent),
        ("/api/v1/tv/popular", "get", "language", absent),
        ("/api/v1/favorites/{id}", "delete", "type", False),
        ("/api/v1/auth/google/callback", "get", "code", True),
    ]
    for path, method, name, want in cases:
        got = param(path, method, name).get("required", absent)
        assert got is want, (path, name, got)

    # Integer defaults stay integers in the written bytes.
    assert raw.count('"schema":{"default":1,"type":"integer"}') == 16
    assert '"default":1.0' not in raw
    assert doc["components"]["schemas"]["RegisterRequest"]["required"] == ["email", "password", "name"]
    assert doc["components"]["schemas"]["LoginRequest"]["required"] == ["email", "password"]
    assert set(doc["paths"]["/api/v1/favorites/{id}"]) == {"delete", "post"}
    assert set(doc["paths"]["/api/v1/auth/register"]["post"]["responses"]) == {"201", "409"}
    assert "requestBody" not in doc["paths"]["/api/v1/auth/profile"]["put"]


def page_parts(page):
    """(configuration object with keys in order, script text, viewer script address)."""
    m = re.search(r'<script id="api-reference" type="application/json" data-configuration="([^"]*)">(.*?)</script>',
                  page, re.S)
    assert m, page[:500]
    config = json.loads(html.unescape(m.group(1)), object_pairs_hook=list)
    src = re.search(r'<script src="([^"]+)"></script>', page)
    assert src, page[-500:]
    return config, m.group(2), src.group(1)


def test_reference_page_embeds_the_document(start_server):
    srv = start_server()
    spec = requests.get(srv.url + "/openapi.json").text
    r = requests.get(srv.url + "/")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    page = r.content.decode("utf-8")
    assert page.startswith("<!DOCTYPE html>") and page.endswith("</html>\n")

    head = page[:page.index("</head>")]
    order = ["<title>Fenvale API Documentation</title>", '<meta charset="utf-8"', 'name="viewport"',
             "width=device-width, initial-scale=1", "<style>", "--scalar-", "</style>"]
    positions = [head.find(p) for p in order]
    assert -1 not in positions and positions == sorted(positions), list(zip(order, positions))
    assert page.index('<script id="api-reference"') < page.index("<script src=")

    config, text, src = page_parts(page)
    assert text == spec
    assert [k for k, _ in config] == ["cdn", "layout", "specUrl", "specContent", "darkMode", "pageTitle"]
    values = dict(config)
    assert values["specContent"] == spec
    assert values["specUrl"] == "http://127.0.0.1:%d/openapi.json" % srv.port
    assert values["layout"] == "modern" and values["darkMode"] is True
    assert values["pageTitle"] == "Fenvale API Documentation"
    assert values["cdn"] == src
    assert re.fullmatch(r"https://[^/]+/npm/@scalar/api-reference@\d+\.\d+\.\d+/dist/browser/standalone\.js", src), src


def test_reference_page_spec_url_follows_forwarding_headers(start_server):
    srv = start_server()
    cases = [
        ({"Host": "api.example.org:8080"}, "http://api.example.org:8080"),
        ({"Forwarded": 'Proto=HTTPS;HOST="docs.example.org"'}, "https://docs.example.org"),
        ({"Forwarded": "proto=https;proto=http;host=a.example;host=b.example"}, "https://b.example"),
        # Not split at commas: the proto runs on to the next ";".
        ({"Forwarded": "for=1.2.3.4;proto=https, for=5.6.7.8;proto=http"},
         "https, for=5.6.7.8://127.0.0.1:%d" % srv.port),
        ({"Forwarded": "host=fwd.example", "X-Forwarded-Host": "xfh.example, other.example"}, "http://xfh.example"),
        ({"X-Forwarded-Proto": "HTTPS, http", "X-Forwarded-Host": "h.example", "X-Forwarded-Port": "443"},
         "https://h.example"),
        ({"X-Forwarded-Proto": "https", "X-Forwarded-Host": "h.example", "X-Forwarded-Port": "80"},
         "https://h.example:80"),
        ({"X-Forwarded-Host": "h.example", "X-Forwarded-Port": "80"}, "http://h.example"),
        ({"X-Forwarded-Port": "9000"}, "http://127.0.0.1:%d" % srv.port),  # the Host has a port already
        ({"X-Forwarded-Host": ", x.example", "X-Forwarded-Port": "9000"}, "http://:9000"),
    ]
    for headers, base in cases:
        page = requests.get(srv.url + "/", headers=headers).content.decode("utf-8")
        config, text, _ = page_parts(page)
        assert dict(config)["specUrl"] == base + "/openapi.json", headers

    # A forwarded host carrying markup stays inside the configuration's JSON text.
    page = requests.get(srv.url + "/", headers={"X-Forwarded-Host": 'x"><script>alert(1)</script>'}).text
    assert "<script>alert" not in page
    assert page.count("<script") == 2
    config, _, _ = page_parts(page)
    assert dict(config)["specUrl"] == 'http://x"><script>alert(1)</script>/openapi.json'


def test_documented_paths_without_routes_and_other_methods(start_server):
    srv = start_server()
    for method in ("POST", "PUT", "DELETE"):
        assert requests.request(method, srv.url + "/").status_code == 405
        assert requests.request(method, srv.url + "/openapi.json").status_code == 405
    # Player variants that the document lists but no route serves.
    for path in ("/api/v1/players/vidsrc-parse/movie/tt0133093", "/api/v1/players/vidlink-parse/movie/tt0133093",
                 "/api/v1/players/vidlink-parse/tv/94997?season=1&episode=1"):
        r = requests.get(srv.url + path)
        assert r.status_code == 404 and r.text == "404 page not found\n", path
