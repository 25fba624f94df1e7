"""Router answers (301, 404, 405, middleware only on matched routes) and the CORS layer,
over the wire against the real binary. Exact paths go through http.client, which sends the
request-target as given."""

import http.client

ORIGIN = "http://localhost:5173"
EXPOSED = "Authorization,Content-Type,X-Total-Count"


def call(srv, method, target, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.headers, data.decode("utf-8", errors="replace")
    finally:
        conn.close()


def cors_headers(headers):
    return {k: v for k, v in headers.items() if k.lower().startswith("access-control-")}


def test_router_answers_on_the_real_route_table(start_server):
    srv = start_server()
    not_found = "404 page not found\n"
    cases = [
        # method, target, status, body
        ("GET", "/api/v1/health/", 404, not_found),
        ("PUT", "/api/v1/health", 404, not_found),
        ("get", "/api/v1/health", 404, not_found),
        ("GET", "/api/v1/Health", 404, not_found),
        ("GET", "/api/v1/nothing-here", 404, not_found),
        # Only POST and DELETE exist here: 404, and no token check ran.
        ("GET", "/api/v1/favorites/abc", 404, not_found),
        ("PATCH", "/api/v1/auth/profile", 404, not_found),
        ("POST", "/", 405, ""),
        ("POST", "/openapi.json", 405, ""),
        ("POST", "/api/v1/reactions/my", 405, ""),
        ("DELETE", "/api/v1/reactions/my", 405, ""),
        # Protected route with the right method: the JWT middleware answers.
        ("GET", "/api/v1/favorites", 401, "Authorization header required\n"),
        ("DELETE", "/api/v1/auth/profile", 401, "Authorization header required\n"),
    ]
    for method, target, status, body in cases:
        got_status, headers, got_body = call(srv, method, target)
        assert (got_status, got_body) == (status, body), (method, target)
        if status in (404, 401):
            assert headers["Content-Type"] == "text/plain; charset=utf-8", (method, target)
            assert headers["X-Content-Type-Options"] == "nosniff", (method, target)
        if status == 405:
            assert headers["Content-Length"] == "0", (method, target)
            assert "Content-Type" not in headers, (method, target)
        assert "Date" in headers, (method, target)

    status, headers, body = call(srv, "HEAD", "/api/v1/health")
    assert status == 404 and body == ""


def test_unclean_paths_redirect_with_query_kept(start_server):
    srv = start_server()
    cases = [
        ("//api/v1/health", "/api/v1/health"),
        ("/api/v1/./health", "/api/v1/health"),
        ("/api/v1/movies/../health", "/api/v1/health"),
        ("/api/v1//movies/popular?page=2&lang=en", "/api/v1/movies/popular?page=2&lang=en"),
        ("//api/v1/health/", "/api/v1/health/"),
        ("/api/v1/%2e/health", "/api/v1/health"),
        # An absolute-form target keeps its scheme and host.
        ("http://example.com//api/v1/health?a=1", "http://example.com/api/v1/health?a=1"),
        ("HTTPS://example.com:8443/api/v1/./health", "https://example.com:8443/api/v1/health"),
    ]
    for target, location in cases:
        status, headers, body = call(srv, "GET", target)
        assert status == 301, target
        assert headers["Location"] == location, target
        assert body == "", target
    # The redirect comes before method matching and before any token check.
    status, headers, _ = call(srv, "DELETE", "//api/v1/favorites/x")
    assert status == 301 and headers["Location"] == "/api/v1/favorites/x"

    status, _, body = call(srv, "GET", "/api/v1/health")
    assert status == 200 and '"message":"API is running"' in body


def test_preflight_answers(start_server):
    srv = start_server()
    base = {"Origin": ORIGIN}
    refused = [
        ({}, 400),
        ({"Access-Control-Request-Method": "TRACE"}, 405),
        ({"Access-Control-Request-Method": "put"}, 405),
        ({"Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "content-type, x-custom"}, 403),
    ]
    for extra, status in refused:
        got, headers, body = call(srv, "OPTIONS", "/api/v1/health", dict(base, **extra))
        assert (got, body) == (status, ""), extra
        assert cors_headers(headers) == {}, extra
        assert "Vary" not in headers, extra

    got, headers, body = call(srv, "OPTIONS", "/api/v1/favorites/5", {
        "Origin": ORIGIN,
        "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "Authorization, Content-Type",
    })
    assert (got, body) == (200, "")
    assert cors_headers(headers) == {
        "Access-Control-Allow-Headers": "Authorization,Content-Type",
        "Access-Control-Max-Age": "600",
        "Access-Control-Allow-Methods": "PUT",
        "Access-Control-Allow-Origin": "*",
    }
    assert "Vary" not in headers

    # Simple methods get no Allow-Methods; simple headers are not echoed; names are canonical.
    got, headers, _ = call(srv, "OPTIONS", "/anything", {
        "Origin": ORIGIN,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "accept, x-csrf-token,origin",
    })
    assert got == 200
    assert cors_headers(headers) == {
        "Access-Control-Allow-Headers": "X-Csrf-Token",
        "Access-Control-Max-Age": "600",
        "Access-Control-Allow-Origin": "*",
    }

    # Without an Origin, OPTIONS is answered empty, never routed, no CORS headers.
    for target in ("/api/v1/health", "/api/v1/favorites", "/nope"):
        got, headers, body = call(srv, "OPTIONS", target, {"Access-Control-Request-Method": "GET"})
        assert (got, body) == (200, ""), target
        assert cors_headers(headers) == {}, target
        assert headers["Content-Length"] == "0", target


def test_cors_headers_on_every_answer_with_origin(start_server):
    srv = start_server()
    cases = [
        ("GET", "/api/v1/health", 200),
        ("GET", "/api/v1/nothing-here", 404),
        ("POST", "/", 405),
        ("GET", "//api/v1/health", 301),
        ("GET", "/api/v1/favorites", 401),
    ]
    for method, target, status in cases:
        got, headers, _ = call(srv, method, target, {"Origin": ORIGIN})
        assert got == status, (method, target)
        assert cors_headers(headers) == {
            "Access-Control-Expose-Headers": EXPOSED,
            "Access-Control-Allow-Origin": "*",
        }, (method, target)
        assert "Vary" not in headers, (method, target)

        got, headers, _ = call(srv, method, target)
        assert got == status, (method, target)
        assert cors_headers(headers) == {}, (method, target)
