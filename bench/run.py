#!/usr/bin/python3
"""Load benchmark of fenvale-api on one machine, loopback only, about seven minutes in all.

The server runs pinned to four cores, the load generator (wrk) to others, the stand-ins to
the rest: TMDB is nginx serving static JSON, MongoDB the stand-in of the tests. The
references run on the server's cores, turn about with the server: nginx answering the
health body and the OpenAPI document from files, and a minimal Go net/http server
(bench/goref) answering the health body and movies/popular from the same TMDB stand-in.
Requests that wait go to a TMDB stand-in that answers late (bench/hold.py), from a client
that holds thousands of connections (bench/hold.py too). Prints a table and the goals, and
writes everything as JSON under bench/results/.

    /usr/bin/python3 bench/run.py [--binary build/fenvale-api] [--seconds 4] [--out DIR]
                                  [--only ROW,...] [--only-ROW]

Rows: health, openapi, catalogue, routes, added, memory, waiting, limits (--help says more).

wrk measures with a closed loop (each connection sends its next request when the answer
has come); Debian has no fixed-rate load generator that reports percentiles.
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

HEALTH_BODY = (
    '{"success":true,"data":{"service":"fenvale-api","status":"OK","timestamp":"2025-01-31T09:05:07.123456789Z",'
    '"uptime":1234567890,"version":"2.0.0"},"message":"API is running"}\n'
)

# The goals the figures are held to: (target, "min" for at least, "max" for under or "le" for
# at most, the row that measures it, what it says).
GOALS = {
    "health_vs_nginx_64": (1.2, "min", "health", "health at 64 connections, times nginx"),
    "health_vs_go_64": (2.5, "min", "health", "health at 64 connections, times Go net/http"),
    "health_p99_256_ms": (4.0, "max", "health", "health p99 at 256 connections, ms"),
    "openapi_vs_nginx_64": (0.8, "min", "openapi", "/openapi.json at 64 connections, times nginx (same bytes)"),
    "popular_vs_go_64": (5.0, "min", "catalogue", "movies/popular at 64 connections, times the Go peer"),
    "catalogue_added_p50_ms": (0.2, "max", "added", "movies/popular adds over the stand-in, p50 at one connection, ms"),
    "connections_reused": (None, None, "routes", "TMDB connections reused: new ones no more than the load's connections"),
    "idle_10k_mib": (40.0, "max", "memory", "10,000 idle connections, MiB"),
    "image_growth_mib": (8.0, "max", "memory", "image proxy: growth at 64 MiB images over 1 MiB ones, MiB"),
    "threads_flat": (None, None, "waiting", "threads at the most waiting = threads at 1 waiting"),
    "fds_per_waiting": (2.0, "le", "waiting", "descriptors per waiting request, at the most waiting"),
    "waiting_all_200": (None, None, "waiting", "every waiting request answered 200"),
    "waiting_health_p99_ms": (3.0, "max", "waiting", "health p99 at 64 connections, the most waiting, ms"),
    "waiting_kib_per_request": (24.0, "max", "waiting", "resident per waiting request (peak growth), KiB"),
    "waiting_1000_health_p99_ms": (3.0, "max", "waiting", "health p99 at 64 connections, 1,000 waiting, ms"),
    "spike_settled_mib": (32.0, "max", "waiting", "resident after the settle, over before the spike, MiB"),
    "unfinished_headers_1000_mib": (100.0, "max", "limits", "1,000 connections x 60 KiB unfinished header, MiB"),
    "descriptor_recovery_s": (2.0, "max", "limits", "from descriptors freed to a waiting connection answered, s"),
}


def log(msg):
    print(msg, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended before listening on %d" % port)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def cpu_sets():
    """Four cores for the server (and the references), up to eight for wrk, the rest for
    the stand-ins; a smaller machine shares what it has."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 8:
        server = cpus[:4]
        rest = cpus[4:]
        side_n = max(1, min(3, len(rest) // 3))
        return server, rest[:-side_n], rest[-side_n:]
    half = max(1, len(cpus) // 2)
    return cpus[:half], cpus[half:] or cpus[:half], cpus[half:] or cpus[:half]


def taskset(cpus):
    return ["taskset", "-c", ",".join(str(c) for c in cpus)]


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def nofile_limit(n):
    """A preexec function: n descriptors at most, or the hard limit when n is None."""
    def apply():
        if n is None:
            raise_nofile()
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


class Proc:
    def __init__(self, argv, env=None, cwd=None, log_path=None, nofile=None):
        out = open(log_path or os.devnull, "ab")
        self.p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, preexec_fn=nofile_limit(nofile))
        out.close()

    @property
    def pid(self):
        return self.p.pid

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)


def proc_status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proc_cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def proc_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


class Sampler:
    """Samples a process's resident memory and thread count (and its descriptors, if asked)
    while a run goes on."""

    def __init__(self, pid, every=0.05, fds=False):
        self.pid = pid
        self.every = every
        self.fds = fds
        self.peak_rss_kb = 0
        self.peak_threads = 0
        self.peak_fds = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        n = 0
        while not self._stop.is_set():
            self.peak_rss_kb = max(self.peak_rss_kb, proc_status(self.pid, "VmRSS"))
            self.peak_threads = max(self.peak_threads, proc_status(self.pid, "Threads"))
            # Listing thousands of descriptors is the costly read; once a second is enough.
            if self.fds and n % max(1, int(1 / self.every)) == 0:
                self.peak_fds = max(self.peak_fds, proc_fds(self.pid))
            n += 1
            self._stop.wait(self.every)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def measured(pid, fn):
    """Runs fn (a load) and adds the process's CPU, peak resident memory and threads."""
    t0, c0 = time.monotonic(), proc_cpu_ticks(pid)
    with Sampler(pid) as s:
        res = fn()
    t1, c1 = time.monotonic(), proc_cpu_ticks(pid)
    res["cpu_pct"] = round(100.0 * (c1 - c0) / TICKS / (t1 - t0), 1)
    res["peak_rss_mib"] = round(s.peak_rss_kb / 1024.0, 1)
    res["peak_threads"] = s.peak_threads
    return res


def median_run(runs):
    return dict(sorted(runs, key=lambda r: r["rps"])[len(runs) // 2], all_rps=[r["rps"] for r in runs])


def openapi_vs_nginx(server_pid, url, ref_url, rounds, secs, load_cpus):
    """GET /openapi.json at 64 connections, turn about with nginx sending the same body from
    a file: what the server's own writing costs against a static answer."""
    per = {"ours": [], "nginx": []}
    for _ in range(rounds):
        per["ours"].append(measured(server_pid, lambda: wrk(url + "/openapi.json", 64, secs, load_cpus)))
        per["nginx"].append(wrk(ref_url + "/openapi.json", 64, secs, load_cpus))
    row = {"route": "openapi.json", "conns": 64, "rounds": rounds}
    row.update((who, median_run(runs)) for who, runs in per.items())
    if row["nginx"]["rps"]:
        row["vs_nginx"] = round(row["ours"]["rps"] / row["nginx"]["rps"], 3)
    return row


# -- nginx ------------------------------------------------------------------------------------

def nginx_conf(root, port, workers):
    return """
worker_processes %(workers)d;
daemon off;
pid %(root)s/nginx.pid;
error_log %(root)s/error.log crit;
events { worker_connections 16384; }
http {
  log_format conn '$connection $connection_requests';
  access_log %(root)s/access.log conn;
  sendfile on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  types { application/json json; image/jpeg jpg; }
  default_type application/json;
  client_body_temp_path %(root)s/tmp; proxy_temp_path %(root)s/tmp; fastcgi_temp_path %(root)s/tmp;
  uwsgi_temp_path %(root)s/tmp; scgi_temp_path %(root)s/tmp;
  server {
    listen 127.0.0.1:%(port)d reuseport backlog=4096;
    root %(root)s/www;
    location / { try_files $uri $uri.json =404; }
  }
}
""" % {"workers": workers, "root": root, "port": port}


class Nginx:
    def __init__(self, cpus, files, work):
        self.root = tempfile.mkdtemp(prefix="nginx-", dir=work)
        os.makedirs(os.path.join(self.root, "tmp"))
        for rel, data in files.items():
            path = os.path.join(self.root, "www", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        # Workers started by root run as an unprivileged user, which must read the files.
        for d, _, names in os.walk(self.root):
            os.chmod(d, 0o755)
            for n in names:
                os.chmod(os.path.join(d, n), 0o644)
        os.chmod(work, 0o755)
        self.port = free_port()
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(self.root, self.port, len(cpus)))
        self.proc = Proc(taskset(cpus) + ["nginx", "-c", conf, "-p", self.root],
                         log_path=os.path.join(self.root, "out.log"))
        wait_port(self.port, self.proc.p)
        self.url = "http://127.0.0.1:%d" % self.port

    def clear_log(self):
        with open(os.path.join(self.root, "access.log"), "w"):
            pass

    def connections(self):
        """Distinct connections in the log since clear_log, and how many of them were new."""
        seen, new = set(), 0
        with open(os.path.join(self.root, "access.log")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    seen.add(parts[0])
                    new += parts[1] == "1"
        return len(seen), new

    def stop(self):
        self.proc.stop()


# -- TMDB answers -------------------------------------------------------------------------------

def movie(i):
    return {
        "id": 550 + i, "title": "Бойцовский клуб %d" % i, "original_title": "Fight Club %d" % i,
        "overview": "Сотрудник страховой компании страдает хронической бессонницей и отчаянно пытается "
                    "вырваться из мучительно скучной жизни. " * 2,
        "poster_path": "/p%d.jpg" % i, "backdrop_path": "/b%d.jpg" % i, "release_date": "1999-10-15",
        "genre_ids": [18, 53], "vote_average": 8.438, "vote_count": 26280 + i, "popularity": 61.416 + i,
        "adult": False, "video": False, "original_language": "en",
    }


def dump(v):
    # TMDB sends UTF-8 as it is, not as \\u escapes.
    return json.dumps(v, ensure_ascii=False).encode("utf-8")


def popular_page():
    return dump({"page": 1, "results": [movie(i) for i in range(20)], "total_pages": 500, "total_results": 10000})


def tmdb_files():
    detail = dict(movie(0), runtime=139, budget=63000000, revenue=100853753, status="Released",
                  tagline="Интриги. Хаос. Мыло.", homepage="", imdb_id="tt0137523",
                  genres=[{"id": 18, "name": "драма"}],
                  production_companies=[{"id": 508, "name": "Regency Enterprises", "logo_path": "/7PzJdsL.png",
                                         "origin_country": "US"}],
                  production_countries=[{"iso_3166_1": "US", "name": "United States of America"}],
                  spoken_languages=[{"english_name": "English", "iso_639_1": "en", "name": "English"}])
    return {
        "3/movie/popular.json": popular_page(),
        "3/movie/550.json": dump(detail),
        "t/p/w500/poster.jpg": os.urandom(1 << 20),
        "t/p/original/big.jpg": os.urandom(64 << 20),
    }


# -- wrk ------------------------------------------------------------------------------------------

def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        return None
    v, unit = float(m.group(1)), m.group(2)
    return {"us": v / 1000.0, "ms": v, "s": v * 1000.0, "m": v * 60000.0}[unit]


def wrk(url, conns, seconds, cpus, timeout_s=10):
    threads = max(1, min(len(cpus), conns))
    argv = taskset(cpus) + ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds,
                            "--timeout", "%ds" % timeout_s, "--latency", url]
    res = {"rps": 0.0, "p50_ms": None, "p99_ms": None, "errors": 0, "requests": 0}
    try:
        out = subprocess.run(argv, capture_output=True, text=True, preexec_fn=raise_nofile,
                             timeout=seconds + timeout_s + 20).stdout
    except subprocess.TimeoutExpired:
        res["failure"] = "wrk did not finish"
        return res
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        res["rps"] = float(m.group(1))
    for pct, key in (("50", "p50_ms"), ("99", "p99_ms")):
        m = re.search(r"^\s+%s(?:\.0+)?%%\s+(\S+)" % pct, out, re.M)
        if m:
            res[key] = parse_latency(m.group(1))
    m = re.search(r"(\d+) requests in", out)
    if m:
        res["requests"] = int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        res["errors"] += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        res["errors"] += int(m.group(1))
    if not res["requests"]:
        res["p50_ms"] = res["p99_ms"] = None
        m = re.search(r"Socket errors: .*", out)
        res["failure"] = "no answer in %d s%s" % (seconds, " (%s)" % m.group(0) if m else "")
    return res


# -- special loads --------------------------------------------------------------------------------

def send_requests(port, req, n, timeout=30):
    """Opens n connections and sends req on each; gives the sockets."""
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(req)
        socks.append(s)
    return socks


def hold_idle(port, n):
    """Opens n keep-alive connections, one answered health request each, and keeps them."""
    socks = send_requests(port, b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n", n)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("an idle connection was closed")
            data += chunk
    return socks


# -- the server and the references ------------------------------------------------------------

def start_server(binary, cpus, env_extra, work, name, nofile=None):
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp"), "LANG": "C.UTF-8",
           "JWT_SECRET": "bench-secret", "NODE_ENV": "production", "PORT": str(port)}
    env.update(env_extra)
    cwd = tempfile.mkdtemp(prefix="cwd-", dir=work)
    p = Proc(taskset(cpus) + [binary], env=env, cwd=cwd, log_path=os.path.join(work, name + ".log"), nofile=nofile)
    wait_port(port, p.p)
    return p, port


def start_goref(gobin, cpus, tmdb_base, work, name, nofile=None):
    """The Go reference on the server's cores; with tmdb_base it also serves movies/popular."""
    port = free_port()
    env = dict(os.environ, GOMAXPROCS=str(len(cpus)), TMDB_ACCESS_TOKEN="bench")
    argv = taskset(cpus) + [gobin, str(port)] + ([tmdb_base] if tmdb_base else [])
    p = Proc(argv, env=env, log_path=os.path.join(work, name + ".log"), nofile=nofile)
    wait_port(port, p.p)
    return p, port


def build_goref(work):
    gobin = os.path.join(work, "goref")
    env = dict(os.environ, GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "gopath"),
               GOFLAGS="-mod=mod", GOPROXY="off", GOTOOLCHAIN="local", CGO_ENABLED="0")
    subprocess.run(["go", "build", "-o", gobin, "."], cwd=os.path.join(REPO, "bench", "goref"), check=True,
                   env=env, capture_output=True, timeout=300)
    return gobin


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    virt = ""
    try:
        virt = subprocess.run(["systemd-detect-virt"], capture_output=True, text=True, timeout=5).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "cpu": model, "cpus": os.cpu_count(), "memory_gib": round(mem, 1), "kernel": platform.release(),
            "virtualisation": virt, "load_average_start": os.getloadavg()}


def fmt(v, spec="%.3f"):
    return "" if v is None else spec % v


# -- the input bounds -----------------------------------------------------------------------------

def unfinished_headers(binary, cpus, env, work, n=1000, size=60 * 1024):
    """n connections each send size bytes of a header that never ends; the server's extra
    resident memory while it holds them."""
    srv, port = start_server(binary, cpus, env, work, "server-headers")
    try:
        time.sleep(0.5)
        before = proc_status(srv.pid, "VmRSS")
        piece = b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\nX-Pad: " + b"p" * (size - 48)
        socks = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(piece)
            socks.append(s)
        time.sleep(2)
        after = proc_status(srv.pid, "VmRSS")
        for s in socks:
            s.close()
        return {"connections": n, "header_bytes": size, "rss_before_mib": round(before / 1024.0, 1),
                "extra_rss_mib": round((after - before) / 1024.0, 1)}
    finally:
        srv.stop()


def descriptor_exhaustion(binary, cpus, env, work, hard=256):
    """The server started with a hard limit of `hard` descriptors: held connections until it
    can accept no more, then its CPU and log lines over 3 s of that, whether the held ones are
    still served, and how long after half of them close a waiting one is answered."""
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    port = free_port()
    full_env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp"), "LANG": "C.UTF-8",
                "JWT_SECRET": "bench-secret", "NODE_ENV": "production", "PORT": str(port)}
    full_env.update(env)
    log_path = os.path.join(work, "server-fds.log")
    out = open(log_path, "wb")
    p = subprocess.Popen(taskset(cpus) + [binary], env=full_env, cwd=work, stdin=subprocess.DEVNULL,
                         stdout=out, stderr=subprocess.STDOUT, preexec_fn=limited)
    out.close()
    req = b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n"

    def answered(s):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = s.recv(4096)
            if not piece:
                return False
            data += piece
        return data.startswith(b"HTTP/1.1 200")

    held, waiting = [], []
    try:
        wait_port(port, p)
        while len(waiting) < 5 and len(held) < 4 * hard:
            s = socket.create_connection(("127.0.0.1", port), timeout=1.0)
            s.sendall(req)
            try:
                if not answered(s):
                    raise RuntimeError("a connection was closed")
                held.append(s)
            except socket.timeout:
                waiting.append(s)
        t0 = proc_cpu_ticks(p.pid)
        time.sleep(3)
        cpu = (proc_cpu_ticks(p.pid) - t0) / float(TICKS) / 3 * 100
        for s in held[:20]:
            s.sendall(req)
        served = sum(1 for s in held[:20] if answered(s))
        with open(log_path, "rb") as f:
            lines = f.read().count(b"Accept error")
        freed = time.monotonic()
        for s in held[: len(held) // 2]:
            s.close()
        del held[: len(held) // 2]
        waiting[0].settimeout(30)
        recovered = answered(waiting[0])
        recovery = time.monotonic() - freed
        return {"hard_limit": hard, "held": len(held) * 2, "waiting": len(waiting), "cpu_pct_while_out": round(cpu, 1),
                "accept_error_lines": lines, "held_still_served": served, "recovered": recovered,
                "recovery_s": round(recovery, 3)}
    finally:
        for s in held + waiting:
            s.close()
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            p.wait(5)


# -- requests waiting on a slow TMDB --------------------------------------------------------------

HOLD = os.path.join(REPO, "bench", "hold.py")


class SlowTMDB:
    """A TMDB stand-in that answers every request after `delay` seconds, any number at once
    (bench/hold.py, one asyncio process on the stand-ins' cores)."""

    def __init__(self, cpus, body, delay, work):
        self.port = free_port()
        path = os.path.join(tempfile.mkdtemp(prefix="slow-", dir=work), "page.json")
        with open(path, "wb") as f:
            f.write(body)
        self.proc = Proc(taskset(cpus) + [PY, HOLD, "tmdb", "--port", str(self.port), "--delay", str(delay),
                                          "--body", path], log_path=path + ".log")
        wait_port(self.port, self.proc.p)
        self.base = "http://127.0.0.1:%d/3" % self.port

    def stop(self):
        self.proc.stop()


def snapshot(pid):
    return {"threads": proc_status(pid, "Threads"), "fds": proc_fds(pid),
            "rss_mib": round(proc_status(pid, "VmRSS") / 1024.0, 1)}


def hold_waiting(pid, port, n, rounds, delay, health_url, health_secs, load_cpus, side_cpus):
    """n connections wait on the slow route, `rounds` requests one after the other on each
    (bench/hold.py), so that about n requests wait at every moment; meanwhile the process's
    threads, descriptors and resident memory are sampled and the health check is measured at
    64 connections. Every answer must be a 200."""
    before = snapshot(pid)
    argv = taskset(side_cpus) + [PY, HOLD, "wait", "--port", str(port), "--path", "/api/v1/movies/popular",
                                 "--conns", str(n), "--rounds", str(rounds), "--timeout", str(int(delay) + 12)]
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, preexec_fn=raise_nofile)
    lines, ready = [], threading.Event()

    def reader():
        for line in p.stdout:
            lines.append(line.strip())
            ready.set()
        ready.set()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    health = None
    with Sampler(pid, every=0.2, fds=True) as s:
        ready.wait(120)
        sent_s = None
        during = None
        if lines and lines[0].startswith("ready"):
            sent_s = float(lines[0].split()[1])
            time.sleep(0.5)
            # Read before the health check opens its own 64 connections.
            during = snapshot(pid)
            health = wrk(health_url, 64, health_secs, load_cpus)
        try:
            p.wait(rounds * delay + 120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
        t.join(5)
    tally = {}
    for line in lines:
        if line.startswith("{"):
            tally = json.loads(line)
    if not tally:
        tally = {"expected": n * rounds, "ok": 0, "failures": {"waiting client": (p.stderr.read().strip()
                                                                                  .splitlines() or ["no report"])[-1]}}
    p.stderr.close()
    grown_kib = (s.peak_rss_kb - before["rss_mib"] * 1024.0)
    row = {"waiting": n, "rounds": rounds, "delay_s": delay, "all_sent_s": sent_s, "before": before,
           "peak_threads": s.peak_threads, "peak_fds": s.peak_fds, "peak_rss_mib": round(s.peak_rss_kb / 1024.0, 1),
           "rss_growth_mib": round(grown_kib / 1024.0, 1), "kib_per_waiting": round(grown_kib / n, 1),
           "during": during,
           "kib_per_waiting_all_sent": round(((during or {}).get("rss_mib", 0) - before["rss_mib"]) * 1024.0 / n, 1)
           if during else None,
           "fds_per_waiting": round(((during or {}).get("fds", 0) - before["fds"]) / float(n), 2),
           "expected": tally.get("expected"), "answered_200": tally.get("ok"), "statuses": tally.get("statuses", {}),
           "failures": tally.get("failures", {}), "latency_p50_ms": tally.get("latency_p50_ms"),
           "latency_max_ms": tally.get("latency_max_ms")}
    row["all_200"] = bool(row["expected"]) and row["answered_200"] == row["expected"]
    if health is not None:
        row.update(health_p50_ms=health["p50_ms"], health_p99_ms=health["p99_ms"], health_rps=health["rps"],
                   health_errors=health["errors"], health_failure=health.get("failure"))
    return row


def log_waiting(who, r):
    log("%s, %d waiting: threads %d -> %d, descriptors %d -> %d (%.2f per waiting), resident +%.1f MiB "
        "(%.1f KiB each), health p99 %s ms (%.0f req/s, %s errors), %s/%s answered 200 %s"
        % (who, r["waiting"], r["before"]["threads"], r["peak_threads"], r["before"]["fds"],
           (r["during"] or {}).get("fds", 0),
           r["fds_per_waiting"], r["rss_growth_mib"], r["kib_per_waiting"], fmt(r.get("health_p99_ms")),
           r.get("health_rps") or 0, r.get("health_errors"), r["answered_200"], r["expected"],
           r["failures"] or ""))


# -- the rows -------------------------------------------------------------------------------------

SECTIONS = ("health", "openapi", "catalogue", "routes", "added", "memory", "waiting", "limits")


class Bench:
    """What the rows share, started when a row first needs it: the stand-ins, one server,
    the references."""

    def __init__(self, args):
        self.args = args
        self.secs = args.seconds
        self.server_cpus, self.load_cpus, self.side_cpus = cpu_sets()
        self.work = tempfile.mkdtemp(prefix="fv-bench-")
        self.procs = []
        self._mongo_env = None
        self._tmdb = None
        self._server = None
        self._ref_nginx = None
        self._gobin = None
        self._goref = None
        self._goref_proc = None
        self.results = {"machine": machine(), "seconds_per_run": self.secs, "server_cpus": self.server_cpus,
                        "load_cpus": self.load_cpus, "side_cpus": self.side_cpus, "sections": [], "runs": [],
                        "health": [], "references": [], "catalogue_vs_go": [], "standin": {}, "added": {},
                        "goals": {}}

    def keep(self, p):
        self.procs.append(p)
        return p

    def mongo_env(self):
        if self._mongo_env is None:
            port = free_port()
            mongo = self.keep(Proc(taskset(self.side_cpus) + [PY, os.path.join(REPO, "tests", "fakes", "mongo_server.py"),
                                                              "--port", str(port)],
                                   log_path=os.path.join(self.work, "mongo.log")))
            wait_port(port, mongo.p)
            self._mongo_env = {"MONGO_URI": "mongodb://127.0.0.1:%d" % port, "TMDB_ACCESS_TOKEN": "bench"}
        return dict(self._mongo_env)

    def tmdb(self):
        if self._tmdb is None:
            self._tmdb = self.keep(Nginx(self.side_cpus, tmdb_files(), self.work))
        return self._tmdb

    def env(self):
        t = self.tmdb()
        return dict(self.mongo_env(), TMDB_API_BASE_URL=t.url + "/3", TMDB_IMAGE_BASE_URL=t.url + "/t/p")

    def server(self):
        """The server every throughput row uses: (process, base URL), warmed up."""
        if self._server is None:
            proc, port = start_server(self.args.binary, self.server_cpus, self.env(), self.work, "server")
            self.keep(proc)
            url = "http://127.0.0.1:%d" % port
            wrk(url + "/api/v1/movies/popular", 64, 1, self.load_cpus)
            wrk(url + "/api/v1/health", 64, 1, self.load_cpus)
            self._server = (proc, url)
        return self._server

    def ref_nginx(self):
        """nginx on the server's cores answering the health body and the server's own
        /openapi.json bytes from files."""
        if self._ref_nginx is None:
            _, url = self.server()
            with urllib.request.urlopen(url + "/openapi.json", timeout=10) as r:
                body = r.read()
            ref = self.keep(Nginx(self.server_cpus, {"api/v1/health": HEALTH_BODY.encode(), "openapi.json": body},
                                  self.work))
            with urllib.request.urlopen(ref.url + "/openapi.json", timeout=10) as r:
                if r.read() != body:
                    raise RuntimeError("nginx does not answer the server's /openapi.json bytes")
            self._ref_nginx = ref
        return self._ref_nginx

    def gobin(self):
        if self._gobin is None:
            try:
                self._gobin = build_goref(self.work)
            except (subprocess.SubprocessError, OSError) as e:
                err = getattr(e, "stderr", None)
                self.results["go_failure"] = (err.decode(errors="replace").strip() if err else str(e))
                log("Go reference unavailable: %s" % self.results["go_failure"])
                self._gobin = ""
        return self._gobin

    def goref(self):
        """The Go reference's base URL (health, and movies/popular through the nginx TMDB
        stand-in), or None."""
        if self._goref is None:
            self._goref = ""
            if self.gobin():
                proc, port = start_goref(self.gobin(), self.server_cpus, self.tmdb().url + "/3", self.work, "goref")
                self._goref_proc = self.keep(proc)
                self._goref = "http://127.0.0.1:%d" % port
                wrk(self._goref + "/api/v1/movies/popular", 64, 1, self.load_cpus)
        return self._goref or None

    def stop_shared(self):
        """Stops the shared server and references, so that the rows on fresh servers have the
        cores and the memory to themselves."""
        for p in (self._server[0] if self._server else None, self._ref_nginx, self._goref_proc):
            if p is not None:
                p.stop()
        self._server = self._ref_nginx = self._goref = self._goref_proc = None

    def close(self):
        for p in reversed(self.procs):
            try:
                p.stop()
            except Exception:
                pass
        shutil.rmtree(self.work, ignore_errors=True)


def turns(runners, rounds):
    """Runs each (name, fn) in turn, `rounds` times; the median run of each by requests/s."""
    per = {name: [] for name, _ in runners}
    for _ in range(rounds):
        for name, fn in runners:
            per[name].append(fn())
    return {name: median_run(runs) for name, runs in per.items() if runs}


def sec_health(b):
    """The health check at each load, turn about with nginx and the Go reference."""
    proc, url = b.server()
    ref = b.ref_nginx()
    go = b.goref()
    for c in [int(x) for x in b.args.conns.split(",")]:
        rounds = b.args.rounds if c in (64, 256) else 1  # the loads the goals are set at
        runners = [("ours", lambda: measured(proc.pid, lambda: wrk(url + "/api/v1/health", c, b.secs, b.load_cpus))),
                   ("nginx", lambda: wrk(ref.url + "/api/v1/health", c, b.secs, b.load_cpus))]
        if go:
            runners.append(("go", lambda: wrk(go + "/api/v1/health", c, b.secs, b.load_cpus)))
        row = dict(turns(runners, rounds), conns=c, rounds=rounds)
        for who in ("nginx", "go"):
            if who in row and row[who]["rps"]:
                row["vs_" + who] = round(row["ours"]["rps"] / row[who]["rps"], 3)
        b.results["health"].append(row)
        o = row["ours"]
        log("health c=%-5d %8.0f rps p50 %s p99 %s ms err %d | nginx %8.0f | go %8.0f | x%s nginx x%s go"
            % (c, o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"], row.get("nginx", {}).get("rps", 0),
               row.get("go", {}).get("rps", 0), row.get("vs_nginx"), row.get("vs_go")))


def sec_openapi(b):
    """/openapi.json at 64 connections, turn about with nginx sending the same bytes from a
    file: what the server's own writing costs against a static answer."""
    proc, url = b.server()
    row = openapi_vs_nginx(proc.pid, url, b.ref_nginx().url, b.args.rounds, b.secs, b.load_cpus)
    b.results["references"].append(row)
    o = row["ours"]
    log("openapi.json c=64 %8.0f rps p50 %s p99 %s ms err %d | nginx %8.0f | x%s nginx"
        % (o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"], row["nginx"]["rps"], row.get("vs_nginx")))


def sec_catalogue(b):
    """movies/popular at 64 connections through the nginx TMDB stand-in, turn about with the
    Go reference decoding and encoding the same page from the same stand-in."""
    proc, url = b.server()
    go = b.goref()
    if not go:
        return
    tmdb = b.tmdb()
    path = "/api/v1/movies/popular"
    with urllib.request.urlopen(url + path, timeout=10) as r:
        ours_body = json.loads(r.read())
    with urllib.request.urlopen(go + path, timeout=10) as r:
        go_body = json.loads(r.read())
    same = ours_body == go_body
    if not same:
        log("the Go reference's movies/popular differs from the server's")

    def with_conns(fn):
        tmdb.clear_log()
        r = fn()
        r["standin_connections"], r["standin_new_connections"] = tmdb.connections()
        return r

    runners = [("ours", lambda: with_conns(lambda: measured(proc.pid, lambda: wrk(url + path, 64, b.secs, b.load_cpus)))),
               ("go", lambda: with_conns(lambda: wrk(go + path, 64, b.secs, b.load_cpus)))]
    row = dict(turns(runners, b.args.rounds), route="movies/popular", conns=64, rounds=b.args.rounds, same_page=same)
    if row["go"]["rps"]:
        row["vs_go"] = round(row["ours"]["rps"] / row["go"]["rps"], 3)
    b.results["catalogue_vs_go"].append(row)
    o = row["ours"]
    log("movies/popular c=64 %8.0f rps p50 %s p99 %s ms err %d | Go %8.0f p99 %s ms | x%s Go"
        % (o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"], row["go"]["rps"], fmt(row["go"]["p99_ms"]),
           row.get("vs_go")))


ROUTES = [("movies/popular", "/api/v1/movies/popular", "popular"), ("movies/{id}", "/api/v1/movies/550", "movie"),
          ("openapi.json", "/openapi.json", None), ("image 1 MiB", "/api/v1/images/w500/poster.jpg", None)]
STANDIN_PATHS = {"popular": "/3/movie/popular?language=ru-RU&page=1", "movie": "/3/movie/550?language=ru-RU"}


def sec_routes(b):
    """Every route at every load, with the stand-in's connections from its access log."""
    proc, url = b.server()
    tmdb = b.tmdb()
    for name, path in STANDIN_PATHS.items():
        b.results["standin"][name] = wrk(tmdb.url + path, 1, b.secs, b.load_cpus)
    for name, path, standin in ROUTES:
        for c in [int(x) for x in b.args.conns.split(",")]:
            tmdb.clear_log()
            r = measured(proc.pid, lambda: wrk(url + path, c, b.secs, b.load_cpus))
            r.update(route=name, conns=c)
            if standin or name.startswith("image"):
                r["standin_connections"], r["standin_new_connections"] = tmdb.connections()
            b.results["runs"].append(r)
            log("%-15s c=%-5d %8.0f rps p50 %s p99 %s ms err %d cpu %5.1f%% rss %6.1f MiB threads %d%s"
                % (name, c, r["rps"], fmt(r["p50_ms"]), fmt(r["p99_ms"]), r["errors"], r["cpu_pct"],
                   r["peak_rss_mib"], r["peak_threads"],
                   "" if "standin_connections" not in r else " stand-in conns %d (new %d)"
                   % (r["standin_connections"], r["standin_new_connections"])))


def sec_added(b):
    """What a catalogue route adds at one connection, measured in pairs: the stand-in alone,
    then through the server, so that a change in the machine's load falls on both halves of a
    pair. The median pair counts."""
    _, url = b.server()
    tmdb = b.tmdb()
    for name, path, standin in ROUTES:
        if not standin:
            continue
        pairs = []
        for _ in range(b.args.pairs):
            own = wrk(tmdb.url + STANDIN_PATHS[standin], 1, 2, b.load_cpus)["p50_ms"]
            ours = wrk(url + path, 1, 2, b.load_cpus)["p50_ms"]
            if own is not None and ours is not None:
                pairs.append([ours, own])
        if not pairs:
            continue
        mid = sorted(pairs, key=lambda x: x[0] - x[1])[len(pairs) // 2]
        b.results["added"][name] = {"pairs": pairs, "added_p50_ms": round(mid[0] - mid[1], 3),
                                    "route_p50_ms": mid[0], "standin_p50_ms": mid[1]}
        log("%-15s adds %.3f ms at p50 (%.3f through the server, %.3f the stand-in; pairs: %s)"
            % (name, mid[0] - mid[1], mid[0], mid[1], sorted(round(o - t, 3) for o, t in pairs)))


def sec_memory(b):
    """Idle keep-alive connections and the image proxy, each on a fresh server."""
    env = b.env()
    # Idle keep-alive connections: the extra resident memory of a fresh server (one that has
    # served heavy loads keeps freed memory around, which new connections reuse).
    srv, port = start_server(b.args.binary, b.server_cpus, env, b.work, "server-idle")
    b.keep(srv)
    wrk("http://127.0.0.1:%d/api/v1/health" % port, 64, 1, b.load_cpus)
    time.sleep(0.5)
    before = proc_status(srv.pid, "VmRSS")
    socks = hold_idle(port, b.args.idle)
    time.sleep(1)
    after = proc_status(srv.pid, "VmRSS")
    for s in socks:
        s.close()
    srv.stop()
    b.results["idle"] = {"connections": b.args.idle, "rss_before_mib": round(before / 1024.0, 1),
                         "extra_rss_mib": round((after - before) / 1024.0, 1)}
    log("idle: %d connections cost %.1f MiB" % (b.args.idle, (after - before) / 1024.0))

    # The image proxy's memory against the image size: a fresh server each, warmed up by one
    # image, then 8 images at a time of 1 MiB, and of 64 MiB.
    img = {}
    for label, path, size_mib in (("1 MiB", "/api/v1/images/w500/poster.jpg", 1),
                                  ("64 MiB", "/api/v1/images/original/big.jpg", 64)):
        srv, port = start_server(b.args.binary, b.server_cpus, env, b.work, "server-image")
        b.keep(srv)
        u = "http://127.0.0.1:%d%s" % (port, path)
        wrk(u, 1, 1, b.load_cpus, timeout_s=30)
        base_kb = proc_status(srv.pid, "VmRSS")
        r = measured(srv.pid, lambda: wrk(u, 8, b.secs, b.load_cpus, timeout_s=30))
        img[label] = {"rss_before_mib": round(base_kb / 1024.0, 1), "peak_rss_mib": r["peak_rss_mib"],
                      "growth_mib": round(r["peak_rss_mib"] - base_kb / 1024.0, 1), "rps": r["rps"],
                      "errors": r["errors"], "mib_per_s": round(r["rps"] * size_mib, 1)}
        srv.stop()
    img["growth_mib"] = round(img["64 MiB"]["growth_mib"] - img["1 MiB"]["growth_mib"], 1)
    b.results["image_memory"] = img
    log("image memory: +%.1f MiB streaming 1 MiB images, +%.1f MiB streaming 64 MiB images"
        % (img["1 MiB"]["growth_mib"], img["64 MiB"]["growth_mib"]))


def sec_waiting(b):
    """Requests waiting on a TMDB that answers after --delay seconds, each server started with
    --nofile descriptors at most: 1 and 1,000 waiting on one server, then --waiting on a fresh
    one, whose resident memory is read again --settle seconds after its last answer; the Go
    reference with as many waiting runs in that time. The health check is measured at 64
    connections meanwhile."""
    a = b.args
    env = b.mongo_env()
    delay = a.delay
    hsecs = max(b.secs, 6)  # two waves of answers at 3 s
    w = b.results["waiting"] = {"delay_s": delay, "nofile": a.nofile, "rows": []}

    def fresh(name, slow):
        srv, port = start_server(a.binary, b.server_cpus, dict(env, TMDB_API_BASE_URL=slow.base), b.work, name,
                                 nofile=a.nofile)
        b.keep(srv)
        wrk("http://127.0.0.1:%d/api/v1/health" % port, 64, 1, b.load_cpus)
        time.sleep(1)
        return srv, port

    slow = b.keep(SlowTMDB(b.side_cpus, popular_page(), delay, b.work))
    srv, port = fresh("server-wait", slow)
    for n, rounds in ((1, 2), (1000, 3)):
        r = hold_waiting(srv.pid, port, n, rounds, delay, "http://127.0.0.1:%d/api/v1/health" % port,
                         hsecs if n > 1 else 2, b.load_cpus, b.side_cpus)
        r["who"] = "ours"
        w["rows"].append(r)
        log_waiting("server", r)
    srv.stop()
    slow.stop()

    slow = b.keep(SlowTMDB(b.side_cpus, popular_page(), delay, b.work))
    srv, port = fresh("server-spike", slow)
    r = hold_waiting(srv.pid, port, a.waiting, 3, delay, "http://127.0.0.1:%d/api/v1/health" % port, hsecs,
                     b.load_cpus, b.side_cpus)
    ended = time.monotonic()
    right_after = snapshot(srv.pid)
    r["who"] = "ours"
    w["rows"].append(r)
    log_waiting("server", r)
    slow.stop()

    # The Go reference while the server settles; it runs on the same cores, which the idle
    # server does not use.
    if b.gobin():
        gslow = b.keep(SlowTMDB(b.side_cpus, popular_page(), delay, b.work))
        gp, gport = start_goref(b.gobin(), b.server_cpus, gslow.base, b.work, "goref-wait", nofile=a.nofile)
        b.keep(gp)
        wrk("http://127.0.0.1:%d/api/v1/health" % gport, 64, 1, b.load_cpus)
        time.sleep(1)
        g = hold_waiting(gp.pid, gport, a.waiting, 3, delay, "http://127.0.0.1:%d/api/v1/health" % gport, hsecs,
                         b.load_cpus, b.side_cpus)
        g["who"] = "go"
        w["rows"].append(g)
        log_waiting("Go net/http", g)
        gp.stop()
        gslow.stop()

    time.sleep(max(0.0, a.settle - (time.monotonic() - ended)))
    after = snapshot(srv.pid)
    b.results["spike"] = {"requests": a.waiting, "settle_s": a.settle, "rss_before_mib": r["before"]["rss_mib"],
                          "peak_rss_mib": r["peak_rss_mib"], "rss_right_after_mib": right_after["rss_mib"],
                          "rss_after_mib": after["rss_mib"], "threads_after": after["threads"],
                          "fds_after": after["fds"], "all_200": r["all_200"]}
    srv.stop()
    sp = b.results["spike"]
    log("spike: %d waiting, resident %.1f MiB before, %.1f at the peak, %.1f right after, %.1f MiB %d s after "
        "(%d threads, %d descriptors)" % (sp["requests"], sp["rss_before_mib"], sp["peak_rss_mib"],
                                          sp["rss_right_after_mib"], sp["rss_after_mib"], sp["settle_s"],
                                          sp["threads_after"], sp["fds_after"]))


def sec_limits(b):
    """The input bounds, against the MongoDB stand-in."""
    env = b.mongo_env()
    res = b.results
    res["unfinished_headers"] = unfinished_headers(b.args.binary, b.server_cpus, env, b.work)
    u = res["unfinished_headers"]
    log("unfinished headers: %d connections x %d bytes cost %.1f MiB"
        % (u["connections"], u["header_bytes"], u["extra_rss_mib"]))
    res["descriptors"] = descriptor_exhaustion(b.args.binary, b.server_cpus, env, b.work)
    d = res["descriptors"]
    log("descriptors out: cpu %.1f%%, %d log lines, %d/20 held served, answered again %.3f s after freeing"
        % (d["cpu_pct_while_out"], d["accept_error_lines"], d["held_still_served"], d["recovery_s"]))


RUNNERS = {"health": sec_health, "openapi": sec_openapi, "catalogue": sec_catalogue, "routes": sec_routes,
           "added": sec_added, "memory": sec_memory, "waiting": sec_waiting, "limits": sec_limits}
# What each row needs beyond Python.
NEEDS = {"health": ("wrk", "nginx", "go"), "openapi": ("wrk", "nginx"), "catalogue": ("wrk", "nginx", "go"),
         "routes": ("wrk", "nginx"), "added": ("wrk", "nginx"), "memory": ("wrk", "nginx"),
         "waiting": ("wrk", "go"), "limits": ()}


ROW_HELP = {
    "health": "health at each load against nginx and Go net/http",
    "openapi": "/openapi.json at 64 connections against nginx sending the same bytes",
    "catalogue": "movies/popular at 64 connections against the Go peer",
    "routes": "every route at every load",
    "added": "what movies/popular and movies/{id} add over the stand-in at one connection",
    "memory": "10,000 idle connections; the image proxy's memory",
    "waiting": "1, 1,000 and --waiting requests on the slow TMDB, the Go peer, the memory after",
    "limits": "unfinished headers; descriptors used up (needs neither wrk, nginx nor Go)",
}


def main():
    ap = argparse.ArgumentParser(description="Rows: " + ", ".join(SECTIONS) + "; all of them unless some are "
                                 "chosen with --only or --only-ROW.")
    ap.add_argument("--seconds", type=int, default=4, help="length of each wrk run")
    ap.add_argument("--conns", default="1,64,256,1024")
    ap.add_argument("--rounds", type=int, default=3, help="turns of server and references at 64 and 256 connections")
    ap.add_argument("--pairs", type=int, default=5, help="stand-in and server turns for what a catalogue route adds")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--waiting", type=int, default=8000, help="requests waiting at once on the slow TMDB")
    ap.add_argument("--delay", type=float, default=3.0, help="seconds the slow TMDB takes to answer")
    ap.add_argument("--nofile", type=int, default=20000, help="descriptors the servers of the waiting rows may open")
    ap.add_argument("--settle", type=int, default=60, help="seconds after the spike when memory is read again")
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "fenvale-api"))
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "results"))
    ap.add_argument("--only", default="", help="comma-separated rows to run")
    for name in SECTIONS:
        ap.add_argument("--only-" + name, action="store_true", help=ROW_HELP[name])
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit("no server binary at %s (build it first, or give --binary)" % args.binary)
    chosen = [x for x in args.only.split(",") if x] + [n for n in SECTIONS if getattr(args, "only_" + n)]
    unknown = [x for x in chosen if x not in SECTIONS]
    if unknown:
        sys.exit("unknown rows: %s (rows: %s)" % (", ".join(unknown), ", ".join(SECTIONS)))
    sections = [n for n in SECTIONS if n in chosen] or list(SECTIONS)
    for tool in sorted({t for n in sections for t in NEEDS[n]} | {"taskset"}):
        if shutil.which(tool) is None:
            sys.exit("%s is missing: scripts/setup bench installs it" % tool)
    raise_nofile()
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if "waiting" in sections and soft < max(args.nofile, args.waiting + 1024):
        sys.exit("the waiting rows need %d descriptors per process; the limit here is %d"
                 % (max(args.nofile, args.waiting + 1024), soft))
    b = Bench(args)
    # This script's own sampling stays off the server's and wrk's cores.
    os.sched_setaffinity(0, b.side_cpus)
    b.results["sections"] = sections
    started = time.monotonic()
    log("rows %s; server on cpus %s, wrk on %s, stand-ins on %s"
        % (", ".join(sections), b.server_cpus, b.load_cpus, b.side_cpus))
    try:
        for name in sections:
            if name in ("memory", "waiting", "limits"):
                b.stop_shared()
            RUNNERS[name](b)
    finally:
        b.close()
    results = b.results
    results["machine"]["load_average_end"] = os.getloadavg()
    results["total_seconds"] = round(time.monotonic() - started)
    goals = evaluate(results)
    print_table(results, goals)
    os.makedirs(args.out, exist_ok=True)
    name = os.path.join(args.out, "bench-%s.json" % datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    with open(name, "w") as f:
        json.dump(results, f, indent=1, ensure_ascii=False)
    log("written: %s" % os.path.relpath(name, REPO))
    return 0


def evaluate(results):
    """Each goal of the rows that ran, with its measured figure and whether it is met."""
    g = {}
    ran = set(results.get("sections", ()))

    def put(name, value, met=None, note=""):
        target, kind, section, what = GOALS[name]
        if section not in ran:
            return
        if met is None:
            met = value is not None and {"min": value >= target, "max": value < target, "le": value <= target}[kind]
        g[name] = {"value": value, "goal": target, "kind": kind, "what": what,
                   "met": bool(met) and value is not None, "note": note}

    h64 = next((r for r in results["health"] if r["conns"] == 64), {})
    put("health_vs_nginx_64", h64.get("vs_nginx"))
    put("health_vs_go_64", h64.get("vs_go"))
    h256 = next((r for r in results["health"] if r["conns"] == 256), {}).get("ours", {})
    put("health_p99_256_ms", h256.get("p99_ms"))
    op = next((r for r in results["references"] if r["route"] == "openapi.json"), {})
    put("openapi_vs_nginx_64", op.get("vs_nginx"))
    cat = next(iter(results["catalogue_vs_go"]), {})
    put("popular_vs_go_64", cat.get("vs_go"), note="" if cat else results.get("go_failure", ""))
    added = results["added"]
    pop = added.get("movies/popular", {}).get("added_p50_ms")
    put("catalogue_added_p50_ms", pop,
        note="movies/{id} %s ms" % added["movies/{id}"]["added_p50_ms"] if "movies/{id}" in added else "")
    # One connection per concurrent request at most (a loop each at the least), never one per
    # request.
    reuse = [(r["route"], r["conns"], r["standin_new_connections"], r["requests"]) for r in results["runs"]
             if r["route"].startswith("movies") and "standin_new_connections" in r]
    over = [x for x in reuse if x[2] > max(x[1], len(results["server_cpus"]))]
    routes = []
    for name in dict.fromkeys(x[0] for x in reuse):
        mine = [x for x in reuse if x[0] == name]
        routes.append("%s %s new at %s connections" % (name, "/".join(str(x[2]) for x in mine),
                                                       "/".join(str(x[1]) for x in mine)))
    put("connections_reused", "; ".join(routes) or None, bool(reuse) and not over)
    idle = results.get("idle", {}).get("extra_rss_mib")
    put("idle_10k_mib", idle)
    put("image_growth_mib", results.get("image_memory", {}).get("growth_mib"))

    rows = [r for r in results.get("waiting", {}).get("rows", []) if r["who"] == "ours"]
    one = next((r for r in rows if r["waiting"] == 1), None)
    thousand = next((r for r in rows if r["waiting"] == 1000), None)
    most = max(rows, key=lambda r: r["waiting"]) if rows else None
    if one and most:
        put("threads_flat", "%d at 1, %d at %d" % (one["peak_threads"], most["peak_threads"], most["waiting"]),
            most["peak_threads"] <= one["peak_threads"])
    else:
        put("threads_flat", None, False)
    put("fds_per_waiting", most and most["fds_per_waiting"])
    put("waiting_all_200", most and "%s of %s" % (most["answered_200"], most["expected"]), most and most["all_200"],
        note=most and ", ".join("%s: %s" % kv for kv in sorted(most["failures"].items())) or "")
    put("waiting_health_p99_ms", most and most.get("health_p99_ms"),
        note=most and most.get("health_failure") and "health: %s" % most["health_failure"] or "")
    put("waiting_kib_per_request", most and most["kib_per_waiting"])
    put("waiting_1000_health_p99_ms", thousand and thousand.get("health_p99_ms"))
    sp = results.get("spike", {})
    left = round(sp["rss_after_mib"] - sp["rss_before_mib"], 1) if sp else None
    put("spike_settled_mib", left, note=sp and "%s MiB before, %s at the peak, %s after %s s"
        % (sp["rss_before_mib"], sp["peak_rss_mib"], sp["rss_after_mib"], sp["settle_s"]) or "")
    heads = results.get("unfinished_headers", {}).get("extra_rss_mib")
    put("unfinished_headers_1000_mib", heads)
    fds = results.get("descriptors", {})
    rec = fds.get("recovery_s") if fds.get("recovered") else None
    put("descriptor_recovery_s", rec, rec is not None and rec < GOALS["descriptor_recovery_s"][0]
        and fds.get("held_still_served") == 20,
        "held connections served while out: %s/20, cpu %s%%, %s log lines"
        % (fds.get("held_still_served"), fds.get("cpu_pct_while_out"), fds.get("accept_error_lines")))
    results["goals"] = g
    return g


def mib(v):
    return "" if v is None else "%.1f" % v


def print_table(results, goals):
    m = results["machine"]
    print()
    print("Machine: %s, %d cpus, %.1f GiB, Linux %s%s; server on cpus %s, wrk on %s, stand-ins on %s"
          % (m["cpu"], m["cpus"], m["memory_gib"], m["kernel"], " (%s)" % m["virtualisation"] if m["virtualisation"] else "",
             ",".join(map(str, results["server_cpus"])), ",".join(map(str, results["load_cpus"])),
             ",".join(map(str, results["side_cpus"]))))
    print("%s; load average at start %s, at end %s; %d s per run, %d s in all"
          % (m.get("date_utc", ""),
             "/".join("%.1f" % x for x in m["load_average_start"]), "/".join("%.1f" % x for x in m["load_average_end"]),
             results["seconds_per_run"], results["total_seconds"]))
    lines = []

    def line(route, conns, o, notes=""):
        lines.append("| %s | %d | %.0f | %s | %s | %d | %s | %s | %s |"
                     % (route, conns, o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"],
                        "" if o.get("cpu_pct") is None else "%.1f" % o["cpu_pct"], mib(o.get("peak_rss_mib")), notes))

    for row in results["health"]:
        notes = ["%s %.0f req/s (x%.2f)" % (label, row[who]["rps"], row.get("vs_" + who) or 0)
                 for who, label in (("nginx", "nginx"), ("go", "Go")) if who in row]
        line("health", row["conns"], row["ours"], "; ".join(notes))
    for row in results["references"]:
        line("%s vs nginx" % row["route"], row["conns"], row["ours"],
             "nginx %.0f req/s (x%.2f), same bytes from a file" % (row["nginx"]["rps"], row.get("vs_nginx") or 0))
    for row in results["catalogue_vs_go"]:
        gr = row["go"]
        line("%s vs Go" % row["route"], row["conns"], row["ours"],
             "Go %.0f req/s p99 %s ms (x%.2f), %s from the same stand-in; stand-in conns %d / Go %d"
             % (gr["rps"], fmt(gr["p99_ms"]), row.get("vs_go") or 0,
                "same page" if row.get("same_page", True) else "A DIFFERENT PAGE", row["ours"]["standin_connections"],
                gr["standin_connections"]))
    for r in results["runs"]:
        notes = []
        if "standin_connections" in r and r["route"].startswith("movies"):
            notes.append("%d stand-in conns (%d new), %d threads"
                         % (r["standin_connections"], r["standin_new_connections"], r["peak_threads"]))
        line(r["route"], r["conns"], r, "; ".join(notes))
    for name, r in results["standin"].items():
        line("TMDB stand-in %s (nginx)" % name, 1, r)
    for name, a in results["added"].items():
        lines.append("| %s adds over the stand-in | 1 | | %.3f | | | | | %.3f through the server, %.3f the stand-in "
                     "(median of %d pairs) |" % (name, a["added_p50_ms"], a["route_p50_ms"], a["standin_p50_ms"],
                                                 len(a["pairs"])))
    if lines:
        print()
        print("| route | conns | req/s | p50 ms | p99 ms | errors | cpu % | peak RSS MiB | notes |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
        print("\n".join(lines))

    w = results.get("waiting")
    if w:
        print()
        print("| requests waiting on a TMDB that answers after %g s (%d descriptors allowed) | threads (peak) "
              "| descriptors | resident (peak growth) | health meanwhile (64 conns) | answered |"
              % (w["delay_s"], w["nofile"]))
        print("|---|---:|---:|---:|---|---|")
        for r in w["rows"]:
            fails = ", ".join("%s: %s" % kv for kv in sorted(r["failures"].items()))
            others = ", ".join("%s: %s" % kv for kv in sorted(r["statuses"].items()) if kv[0] != "200")
            health = ("p99 %s ms, %.0f req/s%s" % (fmt(r["health_p99_ms"]), r["health_rps"],
                                                     ", %d errors" % r["health_errors"] if r["health_errors"] else "")
                      if r.get("health_rps") else (r.get("health_failure") or "no answer"))
            fds = (r["during"] or {}).get("fds", 0)
            print("| %s, %s | %d (%d before) | %d (%d before; %.2f per waiting%s) | +%.1f MiB%s | %s "
                  "| %s of %s 200%s%s |"
                  % ("fenvale" if r["who"] == "ours" else "Go net/http", "{:,}".format(r["waiting"]),
                     r["peak_threads"], r["before"]["threads"], fds, r["before"]["fds"], r["fds_per_waiting"],
                     "; the limit" if max(fds, r["peak_fds"]) >= w["nofile"] else "",
                     r["rss_growth_mib"], " (%.1f KiB each%s)"
                     % (r["kib_per_waiting"], "" if r.get("kib_per_waiting_all_sent") is None
                        else "; %.1f once all were sent" % r["kib_per_waiting_all_sent"])
                     if r["waiting"] >= 100 else "",
                     health, "{:,}".format(r["answered_200"] or 0),
                     "{:,}".format(r["expected"] or 0), "; " + "; ".join(x for x in (others, fails) if x)
                     if (others or fails) else "",
                     "; in %s s at p50, %s s at the most" % (fmt(r["latency_p50_ms"] / 1000.0),
                                                           fmt(r["latency_max_ms"] / 1000.0))
                     if r.get("latency_p50_ms") is not None else ""))
    sp = results.get("spike")
    if sp:
        print()
        print("Resident memory %s s after %s requests waited together: %s MiB (%s before, %s at the peak, %s right "
              "after); %s threads, %s descriptors" % (sp["settle_s"], "{:,}".format(sp["requests"]), sp["rss_after_mib"],
                                                      sp["rss_before_mib"], sp["peak_rss_mib"],
                                                      sp["rss_right_after_mib"], sp["threads_after"], sp["fds_after"]))
    idle = results.get("idle")
    if idle:
        print("Idle keep-alive connections: %s cost %s MiB" % (idle["connections"], idle["extra_rss_mib"]))
    img = results.get("image_memory")
    if img:
        print("Image proxy, 8 at a time: resident memory +%.1f MiB streaming 1 MiB images (%.0f MiB/s), "
              "+%.1f MiB streaming 64 MiB images (%.0f MiB/s)"
              % (img["1 MiB"]["growth_mib"], img["1 MiB"]["mib_per_s"], img["64 MiB"]["growth_mib"],
                 img["64 MiB"]["mib_per_s"]))
    u = results.get("unfinished_headers")
    if u:
        print("Unfinished headers: %s connections x %s bytes cost %s MiB"
              % (u["connections"], u["header_bytes"], u["extra_rss_mib"]))
    d = results.get("descriptors")
    if d:
        print("Descriptors used up (hard limit %s): cpu %s%%, %s Accept error lines in 3 s, %s/20 held served, "
              "a waiting connection answered %s s after half were freed"
              % (d["hard_limit"], d["cpu_pct_while_out"], d["accept_error_lines"], d["held_still_served"],
                 d["recovery_s"]))
    if results.get("go_failure"):
        print("Go reference unavailable: %s" % results["go_failure"])
    print()
    print("| goal | measured | target | met |")
    print("|---|---|---|---|")
    for name, v in goals.items():
        target = "" if v["goal"] is None else "%s %s" % ({"min": "at least", "max": "under", "le": "at most"}[v["kind"]],
                                                          v["goal"])
        value = "" if v["value"] is None else str(v["value"])
        if v["note"]:
            value += " (%s)" % v["note"]
        print("| %s | %s | %s | %s |" % (v["what"], value, target, "met" if v["met"] else "MISSED"))


if __name__ == "__main__":
    sys.exit(main())
