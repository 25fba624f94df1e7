"""Start-up: configuration, .env, the database connection, the start-up lines, the request
lines of development mode and the health check, against the real binary."""

import json
import os
import re
import socket
import time

import requests

import harness

BANNER_RULE = "━" * 78


def test_production_prints_start_line_and_no_request_lines(start_server):
    srv = start_server(env={"NODE_ENV": "production"})
    r = requests.get(srv.url + "/api/v1/health")
    assert r.status_code == 200
    out = srv.stdout_text()
    assert out == "✅ Server starting on port %d\n" % srv.port
    assert "DEBUG: Using MONGO_URI for MongoDB connection" in srv.stderr_text()


def test_development_banner_and_request_lines(start_server):
    srv = start_server(env={"NODE_ENV": None})  # unset: development is the default
    requests.get(srv.url + "/api/v1/health")
    requests.get(srv.url + "/api/v1/favorites")  # 401 from the token check inside the monitor
    requests.get(srv.url + "/api/v1/nothing-here")  # unmatched: no line
    out = srv.wait_output("/api/v1/favorites")
    url = "http://localhost:%d" % srv.port
    header = "%-6s %-3s │ %-60s │ %8s\n" % ("METHOD", "CODE", "ENDPOINT", "TIME")
    banner = ("\n🚀 Fenvale API Server\n" + BANNER_RULE + "\n📡 Server: " + url + "\n📚 Docs:   " + url + "/\n"
              + BANNER_RULE + "\n" + header + BANNER_RULE + "\n")
    assert out.startswith(banner), out
    lines = out[len(banner):].split("\n")[:-1]
    assert len(lines) == 2, lines
    assert re.fullmatch(r"\x1b\[2K\r\x1b\[34mGET   \x1b\[0m \x1b\[32m200\x1b\[0m │ /api/v1/health {46} │ +\d+\.\d\dms",
                        lines[0]), repr(lines[0])
    assert lines[1].startswith("\x1b[2K\r\x1b[34mGET   \x1b[0m \x1b[31m401\x1b[0m │ /api/v1/favorites "), repr(lines[1])


def test_other_node_env_values_are_not_development(start_server):
    for value in ("Development", "production", "test"):
        srv = start_server(env={"NODE_ENV": value})
        requests.get(srv.url + "/api/v1/health")
        assert srv.stdout_text() == "✅ Server starting on port %d\n" % srv.port
        srv.stop()


def test_missing_jwt_secret_stops_before_database(start_server):
    for value in (None, ""):
        srv = start_server(env={"JWT_SECRET": value}, with_mongo=False, wait=False)
        assert srv.wait_exit(10) == 1
        assert "JWT_SECRET" in srv.stdout_text()
        assert "Failed to connect to database" not in srv.stdout_text()


def test_database_failures_end_with_status_1(start_server):
    # no address at all: reported at once
    srv = start_server(with_mongo=False, wait=False)
    assert srv.wait_exit(10) == 1
    assert srv.stdout_text().startswith("❌ Failed to connect to database: ")
    assert "DEBUG: No MongoDB URI environment variable found" in srv.stderr_text()
    # nobody listening: reported when the ping gives up, within the 10 s limit
    closed = harness.free_port()
    srv = start_server(env={"MONGO_URI": "mongodb://127.0.0.1:%d" % closed}, with_mongo=False, wait=False)
    assert srv.wait_exit(20) == 1
    assert srv.stdout_text().startswith("❌ Failed to connect to database: ")


def test_mongo_uri_variables_in_order(start_server, mongo):
    srv = start_server(env={"MONGO_URI": "", "MONGODB_URI": mongo.uri}, with_mongo=False)
    assert "DEBUG: Using MONGODB_URI for MongoDB connection" in srv.stderr_text()
    assert mongo.uri not in srv.stderr_text() + srv.stdout_text(), "the address itself is never logged"
    # the logger's prefix: date and time, then the text
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d DEBUG: Using MONGODB_URI", srv.stderr_text(), re.M)


def test_port_in_use(start_server):
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen(1)
        port = s.getsockname()[1]
        srv = start_server(env={"PORT": str(port), "NODE_ENV": None}, wait=False)
        assert srv.wait_exit(15) == 1
        out = srv.stdout_text()
    assert "🚀 Fenvale API Server" in out, "the banner comes before the failure in development mode"
    assert "❌ Server failed to start: " in out
    assert out.endswith("\n")


def test_dotenv_loaded_without_replacing_set_variables(start_server, mongo, tmp_path):
    (tmp_path / ".env").write_text("NODE_ENV=production\nPORT=1\nMONGO_URI=%s\nJWT_SECRET=from-file\n" % mongo.uri)
    port = harness.free_port()
    # PORT is set by the harness and wins over the file; MONGO_URI comes from the file
    srv = start_server(env={"PORT": str(port), "NODE_ENV": None, "JWT_SECRET": None, "MONGO_URI": None},
                       with_mongo=False, cwd=str(tmp_path))
    assert requests.get(srv.url + "/api/v1/health").status_code == 200
    assert srv.stdout_text() == "✅ Server starting on port %d\n" % port, "NODE_ENV comes from the file"
    assert "DEBUG: Using MONGO_URI" in srv.stderr_text()


def test_dotenv_later_line_for_a_key_wins(start_server, mongo, tmp_path):
    (tmp_path / ".env").write_text("NODE_ENV=development\nMONGO_URI=%s\nNODE_ENV=production\n" % mongo.uri)
    port = harness.free_port()
    srv = start_server(env={"PORT": str(port), "NODE_ENV": None, "MONGO_URI": None}, with_mongo=False,
                       cwd=str(tmp_path))
    assert requests.get(srv.url + "/api/v1/health").status_code == 200
    assert srv.stdout_text() == "✅ Server starting on port %d\n" % port, "the second NODE_ENV line wins"


def test_malformed_dotenv_sets_nothing(start_server, tmp_path):
    (tmp_path / ".env").write_text("JWT_SECRET=from-file\nnot an assignment\n")
    srv = start_server(env={"JWT_SECRET": None}, cwd=str(tmp_path), wait=False)
    assert srv.wait_exit(10) == 1
    assert "JWT_SECRET" in srv.stdout_text()


def test_health_over_the_wire(start_server):
    srv = start_server()
    first = requests.get(srv.url + "/api/v1/health")
    time.sleep(0.01)
    second = requests.get(srv.url + "/api/v1/health")
    assert first.status_code == 200
    assert first.headers["Content-Type"] == "application/json"
    assert first.text.endswith("}\n")
    body = json.loads(first.text)
    assert list(body) == ["success", "data", "message"]
    assert list(body["data"]) == ["service", "status", "timestamp", "uptime", "version"]
    assert body["data"]["service"] == "fenvale-api"
    assert body["data"]["version"] == "2.0.0"
    assert body["message"] == "API is running"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z", body["data"]["timestamp"])
    assert isinstance(body["data"]["uptime"], int)
    assert json.loads(second.text)["data"]["uptime"] > body["data"]["uptime"]
    assert "Date" in first.headers
