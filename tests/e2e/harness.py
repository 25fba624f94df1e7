"""End-to-end harness: the MongoDB stand-in and the real server binary on free local ports.

The fixtures in conftest.py wrap these classes; tests use the fixtures:

    def test_health(start_server):
        srv = start_server()
        r = requests.get(srv.url + "/api/v1/health")

    def test_db_down(mongo, start_server):
        mongo.stop()
        ...
        mongo.start()
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTS = os.path.join(REPO, "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

PYTHON = "/usr/bin/python3"
MONGO_SCRIPT = os.path.join(TESTS, "fakes", "mongo_server.py")

# Environment variables that name an outside service's address; each server starts with all
# of them pointed at a local port that nobody listens on, so nothing leaves the machine.
OUTSIDE_ADDRESSES = (
    "TMDB_API_BASE_URL",
    "TMDB_IMAGE_BASE_URL",
    "ALLOHA_API_BASE_URL",
    "VIDSRC_BASE_URL",
    "VIDLINK_BASE_URL",
    "CUB_API_BASE_URL",
    "GOOGLE_AUTH_URL",
    "GOOGLE_TOKEN_URL",
    "GOOGLE_USERINFO_URL",
    "VIBIX_HOST",
    "REDAPI_BASE_URL",
)

# Sanitizer settings pass through so a sanitized binary reports the same way under tests.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(proc):
    """Ends a child process: asked to stop first, killed when it has not within 5 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def closed_url():
    """An http address on 127.0.0.1 where nothing listens."""
    return "http://127.0.0.1:%d" % free_port()


def port_open(port, host="127.0.0.1", timeout=0.2):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def binary_path():
    return os.environ.get("FENVALE_BIN") or os.path.join(REPO, "build", "fenvale-api")


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


class MongoStandIn:
    """tests/fakes/mongo_server.py as a child process on a fixed port."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.uri = "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000" % self.port
        self.proc = None
        self._dir = tempfile.mkdtemp(prefix="fv-mongo-")
        self._log = os.path.join(self._dir, "mongo.log")
        self._client = None

    def start(self, timeout=15.0):
        """Start (or restart) the stand-in on the same port; its data starts empty."""
        if self.running():
            return
        log = open(self._log, "ab")
        self.proc = subprocess.Popen(
            [PYTHON, MONGO_SCRIPT, "--port", str(self.port)],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            cwd=REPO,
        )
        log.close()
        end = time.monotonic() + timeout
        while not port_open(self.port):
            if self.proc.poll() is not None:
                raise RuntimeError("MongoDB stand-in exited with %s:\n%s" % (self.proc.returncode, self.log_text()))
            if time.monotonic() > end:
                self.stop()
                raise RuntimeError("MongoDB stand-in did not listen on %d:\n%s" % (self.port, self.log_text()))
            time.sleep(0.05)

    def stop(self):
        """Stop the stand-in (connections drop, the data is lost)."""
        if self._client is not None:
            self._client.close()
            self._client = None
        if self.proc is None:
            return
        end_process(self.proc)
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        return _read(self._log)

    def client(self):
        """A pymongo client on the stand-in, to look at or prepare stored documents."""
        if self._client is None:
            import pymongo

            self._client = pymongo.MongoClient(self.uri, tz_aware=True)
        return self._client

    def db(self, name):
        return self.client()[name]

    def close(self):
        self.stop()
        shutil.rmtree(self._dir, ignore_errors=True)


class Server:
    """One run of the server binary."""

    def __init__(self, env, cwd, mongo=None, db_name=None):
        self.env = env
        self.cwd = cwd
        self.port = int(env["PORT"]) if env.get("PORT", "").isdigit() else None
        self.url = "http://127.0.0.1:%s" % env.get("PORT", "")
        self.mongo = mongo
        self.db_name = db_name
        self._dir = tempfile.mkdtemp(prefix="fv-server-")
        self._out = os.path.join(self._dir, "stdout")
        self._err = os.path.join(self._dir, "stderr")
        with open(self._out, "wb") as out, open(self._err, "wb") as err:
            self.proc = subprocess.Popen(
                [binary_path()], env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err
            )

    def stdout_text(self):
        return _read(self._out)

    def stderr_text(self):
        return _read(self._err)

    def output(self):
        return "--- stdout ---\n%s\n--- stderr ---\n%s" % (self.stdout_text(), self.stderr_text())

    def wait_output(self, text, timeout=5.0, stream="stdout"):
        """Wait until text appears in stdout (or "stderr"); returns the whole text."""
        read = self.stdout_text if stream == "stdout" else self.stderr_text
        end = time.monotonic() + timeout
        while True:
            got = read()
            if text in got:
                return got
            if time.monotonic() > end:
                raise AssertionError("%r not in %s within %ss:\n%s" % (text, stream, timeout, self.output()))
            time.sleep(0.05)

    def wait_ready(self, timeout=20.0):
        """Wait until the port accepts connections; raise with the output if the process ends."""
        end = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %s before listening\n%s" % (self.proc.returncode, self.output()))
            if self.port and port_open(self.port):
                return
            if time.monotonic() > end:
                raise RuntimeError("server did not listen on %s within %ss\n%s" % (self.port, timeout, self.output()))
            time.sleep(0.05)

    def wait_exit(self, timeout=20.0):
        """Wait for the process to end and return its exit status."""
        return self.proc.wait(timeout)

    def db(self):
        """The pymongo database this server uses (with_mongo servers only)."""
        return self.mongo.db(self.db_name)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def close(self):
        self.stop()
        shutil.rmtree(self._dir, ignore_errors=True)


def base_env(mongo=None, db_name=None):
    """The environment every server starts from: minimal, nothing of the caller's."""
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": os.environ.get("HOME", "/tmp"),
        "LANG": "C.UTF-8",
    }
    for k in PASSED_THROUGH:
        if k in os.environ:
            env[k] = os.environ[k]
    env["JWT_SECRET"] = "test-secret"
    env["NODE_ENV"] = "production"
    env["PORT"] = str(free_port())
    for k in OUTSIDE_ADDRESSES:
        env[k] = closed_url()
    closed = free_port()
    env["SMTP_ADDR"] = "127.0.0.1:%d" % closed
    env["SMTP_HOST"] = "127.0.0.1"
    env["SMTP_PORT"] = str(closed)
    if mongo is not None:
        env["MONGO_URI"] = mongo.uri
        env["MONGO_DB_NAME"] = db_name
    return env


class ServerFactory:
    """start_server(env=None, with_mongo=True, wait=True, cwd=None) -> Server."""

    def __init__(self, get_mongo):
        self._get_mongo = get_mongo
        self._servers = []
        self._dirs = []

    def __call__(self, env=None, with_mongo=True, wait=True, cwd=None):
        mongo = self._get_mongo() if with_mongo else None
        db_name = "fv_%s" % uuid.uuid4().hex[:12] if with_mongo else None
        full = base_env(mongo, db_name)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = str(v)
        if cwd is None:
            cwd = tempfile.mkdtemp(prefix="fv-cwd-")
            self._dirs.append(cwd)
        srv = Server(full, cwd, mongo, db_name)
        self._servers.append(srv)
        if wait:
            srv.wait_ready()
        return srv

    def close(self):
        for srv in self._servers:
            srv.close()
        for d in self._dirs:
            shutil.rmtree(d, ignore_errors=True)
