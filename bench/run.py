#!/usr/bin/python3
"""Load benchmark of fenvale-api on one machine, loopback only, a few minutes in all.

The server runs pinned to four cores, the load generator (wrk) to others, the stand-ins to
the rest: TMDB is nginx serving static JSON, MongoDB the stand-in of the tests. The
references run on the server's cores, turn about with the server: nginx answering the
health body and the OpenAPI document from files, and a minimal Go net/http server. Prints a
table and the goals, and writes everything as JSON under bench/results/.

    /usr/bin/python3 bench/run.py [--binary build/fenvale-api] [--seconds 4] [--out DIR]

wrk measures with a closed loop (each connection sends its next request when the answer
has come); Debian has no fixed-rate load generator that reports percentiles.
"""

import argparse
import asyncio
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

# The goals the figures are held to.
GOALS = {
    "health_vs_nginx_64": 0.7,      # at least, requests/s at 64 connections
    "health_vs_go_64": 1.7,         # at least
    "health_p99_256_ms": 4.0,       # under
    "catalogue_added_p50_ms": 0.3,  # under, at one connection, over the stand-in's own
    "idle_10k_mib": 40.0,           # under
    "slow_health_p99_ms": 10.0,     # under
    "image_growth_mib": 8.0,        # under: memory growth streaming 64 MiB images over 1 MiB ones
    "unfinished_headers_1000_mib": 100.0,  # under: 1,000 connections each holding 60 KiB of header
    "descriptor_recovery_s": 2.0,   # under: from descriptors freed to a waiting connection answered
    "spike_settled_mib": 16.0,      # under: resident memory 60 s after a spike, over that before it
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


class Proc:
    def __init__(self, argv, env=None, cwd=None, log_path=None):
        out = open(log_path or os.devnull, "ab")
        self.p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, preexec_fn=raise_nofile)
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


class Sampler:
    """Samples a process's resident memory and thread count while a run goes on."""

    def __init__(self, pid, every=0.05):
        self.pid = pid
        self.every = every
        self.peak_rss_kb = 0
        self.peak_threads = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak_rss_kb = max(self.peak_rss_kb, proc_status(self.pid, "VmRSS"))
            self.peak_threads = max(self.peak_threads, proc_status(self.pid, "Threads"))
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
        res["failure"] = (out.strip().splitlines() or ["no output"])[-1]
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


class SlowTMDB:
    """Answers every request after a delay, any number at once (asyncio, own thread)."""

    def __init__(self, body, delay):
        self.port = free_port()
        self.body = body
        self.delay = delay
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        if not self.ready.wait(10):
            raise RuntimeError("the slow stand-in did not start")

    def _run(self):
        asyncio.set_event_loop(self.loop)
        answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                  % len(self.body) + self.body)

        async def handle(reader, writer):
            try:
                while True:
                    await reader.readuntil(b"\r\n\r\n")
                    await asyncio.sleep(self.delay)
                    writer.write(answer)
                    await writer.drain()
            except Exception:
                pass
            finally:
                writer.close()

        async def main():
            srv = await asyncio.start_server(handle, "127.0.0.1", self.port, backlog=4096)
            self.ready.set()
            async with srv:
                await srv.serve_forever()

        self.loop.run_until_complete(main())


# -- the server and the references ------------------------------------------------------------

def start_server(binary, cpus, env_extra, work, name):
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp"), "LANG": "C.UTF-8",
           "JWT_SECRET": "bench-secret", "NODE_ENV": "production", "PORT": str(port)}
    env.update(env_extra)
    cwd = tempfile.mkdtemp(prefix="cwd-", dir=work)
    p = Proc(taskset(cpus) + [binary], env=env, cwd=cwd, log_path=os.path.join(work, name + ".log"))
    wait_port(port, p.p)
    return p, port


def build_goref(work):
    gobin = os.path.join(work, "goref")
    env = dict(os.environ, GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "gopath"),
               GOFLAGS="-mod=mod", GOPROXY="off", CGO_ENABLED="0")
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
    return {"cpu": model, "cpus": os.cpu_count(), "memory_gib": round(mem, 1), "kernel": platform.release(),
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


def memory_after_spike(binary, cpus, env, work, n=2000, settle=60):
    """n requests at once, each waiting 2 s on a slow TMDB stand-in (plain sockets, so no
    wrk is needed); the server's resident memory before, at the peak, and settle seconds
    after the last answer, once the workers of the spike have had time to end."""
    slow = SlowTMDB(popular_page(), 2.0)
    env = dict(env, TMDB_API_BASE_URL="http://127.0.0.1:%d/3" % slow.port, TMDB_ACCESS_TOKEN="bench")
    srv, port = start_server(binary, cpus, env, work, "server-spike")
    socks = []
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/health" % port, timeout=10) as r:
            r.read()
        time.sleep(1)
        before = proc_status(srv.pid, "VmRSS")
        req = b"GET /api/v1/movies/popular HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
        ok = 0
        with Sampler(srv.pid) as s:
            socks = send_requests(port, req, n, timeout=60)
            for c in socks:
                data = b""
                while True:
                    piece = c.recv(65536)
                    if not piece:
                        break
                    data += piece
                ok += data.startswith(b"HTTP/1.1 200")
                c.close()
        socks = []
        done = time.monotonic()
        right_after = proc_status(srv.pid, "VmRSS")
        time.sleep(max(0.0, settle - (time.monotonic() - done)))
        after = proc_status(srv.pid, "VmRSS")
        return {"requests": n, "answered_200": ok, "settle_s": settle, "rss_before_mib": round(before / 1024.0, 1),
                "peak_rss_mib": round(s.peak_rss_kb / 1024.0, 1), "peak_threads": s.peak_threads,
                "rss_right_after_mib": round(right_after / 1024.0, 1), "rss_after_mib": round(after / 1024.0, 1),
                "threads_after": proc_status(srv.pid, "Threads")}
    finally:
        for c in socks:
            c.close()
        srv.stop()


def run_limits(args, env, cpus, work, results):
    results["unfinished_headers"] = unfinished_headers(args.binary, cpus, env, work)
    log("unfinished headers: %d connections x %d bytes cost %.1f MiB"
        % (results["unfinished_headers"]["connections"], results["unfinished_headers"]["header_bytes"],
           results["unfinished_headers"]["extra_rss_mib"]))
    results["descriptors"] = descriptor_exhaustion(args.binary, cpus, env, work)
    d = results["descriptors"]
    log("descriptors out: cpu %.1f%%, %d log lines, %d/20 held served, answered again %.3f s after freeing"
        % (d["cpu_pct_while_out"], d["accept_error_lines"], d["held_still_served"], d["recovery_s"]))
    results["spike"] = memory_after_spike(args.binary, cpus, env, work, args.spike, args.settle)
    sp = results["spike"]
    log("spike: %d waiting requests (%d answered 200), resident %.1f MiB before, %.1f at the peak, "
        "%.1f right after, %.1f MiB %d s after (%d threads)"
        % (sp["requests"], sp["answered_200"], sp["rss_before_mib"], sp["peak_rss_mib"], sp["rss_right_after_mib"],
           sp["rss_after_mib"], sp["settle_s"], sp["threads_after"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=4, help="length of each wrk run")
    ap.add_argument("--conns", default="1,64,256,1024")
    ap.add_argument("--rounds", type=int, default=3, help="turns of server and references at 64 and 256 connections")
    ap.add_argument("--pairs", type=int, default=5, help="stand-in and server turns for what a catalogue route adds")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--spike", type=int, default=2000, help="requests waiting at once on a slow TMDB")
    ap.add_argument("--settle", type=int, default=60, help="seconds after the spike when memory is read")
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "fenvale-api"))
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "results"))
    ap.add_argument("--only-limits", action="store_true", help="only the input bounds (needs neither wrk nor nginx)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit("no server binary at %s (build it first, or give --binary)" % args.binary)
    if args.only_limits:
        return limits_only(args)
    for tool in ("wrk", "nginx", "go", "taskset"):
        if shutil.which(tool) is None:
            sys.exit("%s is missing: scripts/setup bench installs it" % tool)
    raise_nofile()
    conns = [int(c) for c in args.conns.split(",")]
    secs = args.seconds
    server_cpus, load_cpus, side_cpus = cpu_sets()
    work = tempfile.mkdtemp(prefix="fv-bench-")
    started = time.monotonic()
    results = {"machine": machine(), "seconds_per_run": secs, "server_cpus": server_cpus, "load_cpus": load_cpus,
               "side_cpus": side_cpus, "runs": [], "health": [], "references": [], "standin": {}, "added": {},
               "goals": {}}
    log("server on cpus %s, wrk on %s, stand-ins on %s" % (server_cpus, load_cpus, side_cpus))
    procs = []
    try:
        # Stand-ins.
        mongo_port = free_port()
        mongo = Proc(taskset(side_cpus) + [PY, os.path.join(REPO, "tests", "fakes", "mongo_server.py"),
                                          "--port", str(mongo_port)], log_path=os.path.join(work, "mongo.log"))
        procs.append(mongo)
        wait_port(mongo_port, mongo.p)
        tmdb = Nginx(side_cpus, tmdb_files(), work)
        procs.append(tmdb)
        env = {"MONGO_URI": "mongodb://127.0.0.1:%d" % mongo_port, "TMDB_API_BASE_URL": tmdb.url + "/3",
               "TMDB_IMAGE_BASE_URL": tmdb.url + "/t/p", "TMDB_ACCESS_TOKEN": "bench"}
        server, port = start_server(args.binary, server_cpus, env, work, "server")
        procs.append(server)
        url = "http://127.0.0.1:%d" % port

        # References on the server's cores; they idle while the server runs and back. nginx
        # sends the document the server itself answers.
        with urllib.request.urlopen(url + "/openapi.json", timeout=10) as r:
            openapi_body = r.read()
        ref_nginx = Nginx(server_cpus, {"api/v1/health": HEALTH_BODY.encode(), "openapi.json": openapi_body}, work)
        with urllib.request.urlopen(ref_nginx.url + "/openapi.json", timeout=10) as r:
            if r.read() != openapi_body:
                raise RuntimeError("nginx does not answer the server's /openapi.json bytes")
        procs.append(ref_nginx)
        go_url = None
        try:
            gobin = build_goref(work)
            go_port = free_port()
            goref = Proc(taskset(server_cpus) + [gobin, str(go_port)],
                         env=dict(os.environ, GOMAXPROCS=str(len(server_cpus))))
            procs.append(goref)
            wait_port(go_port, goref.p)
            go_url = "http://127.0.0.1:%d" % go_port
        except (subprocess.SubprocessError, OSError, RuntimeError) as e:
            log("Go reference unavailable: %s" % e)
            results["go_failure"] = str(e)

        # Warm-up: the server's pools and the stand-in's caches.
        wrk(url + "/api/v1/movies/popular", 64, 1, load_cpus)
        wrk(url + "/api/v1/health", 64, 1, load_cpus)

        # The health check, turn about with the references at each load.
        for c in conns:
            rounds = args.rounds if c in (64, 256) else 1  # the loads the goals are set at
            per = {"ours": [], "nginx": [], "go": []}
            for _ in range(rounds):
                per["ours"].append(measured(server.pid, lambda: wrk(url + "/api/v1/health", c, secs, load_cpus)))
                per["nginx"].append(wrk(ref_nginx.url + "/api/v1/health", c, secs, load_cpus))
                if go_url:
                    per["go"].append(wrk(go_url + "/api/v1/health", c, secs, load_cpus))
            row = {"conns": c, "rounds": rounds}
            for who, runs in per.items():
                if not runs:
                    continue
                med = sorted(runs, key=lambda r: r["rps"])[len(runs) // 2]  # the median run
                row[who] = dict(med, all_rps=[r["rps"] for r in runs])
            for who in ("nginx", "go"):
                if who in row and row[who]["rps"]:
                    row["vs_" + who] = round(row["ours"]["rps"] / row[who]["rps"], 3)
            results["health"].append(row)
            o = row["ours"]
            log("health c=%-5d %8.0f rps p50 %s p99 %s ms err %d | nginx %8.0f | go %8.0f | x%s nginx x%s go"
                % (c, o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"], row.get("nginx", {}).get("rps", 0),
                   row.get("go", {}).get("rps", 0), row.get("vs_nginx"), row.get("vs_go")))
        row = openapi_vs_nginx(server.pid, url, ref_nginx.url, args.rounds, secs, load_cpus)
        results["references"].append(row)
        o = row["ours"]
        log("openapi.json c=64 %8.0f rps p50 %s p99 %s ms err %d | nginx %8.0f | x%s nginx"
            % (o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"], row["nginx"]["rps"], row.get("vs_nginx")))
        ref_nginx.stop()

        # The stand-in's own latency at one connection, for what the server adds on top.
        standin_paths = {"popular": "/3/movie/popular?language=ru-RU&page=1", "movie": "/3/movie/550?language=ru-RU"}
        for name, path in standin_paths.items():
            results["standin"][name] = wrk(tmdb.url + path, 1, secs, load_cpus)

        routes = [("movies/popular", "/api/v1/movies/popular", "popular"), ("movies/{id}", "/api/v1/movies/550", "movie"),
                  ("openapi.json", "/openapi.json", None), ("image 1 MiB", "/api/v1/images/w500/poster.jpg", None)]
        for name, path, standin in routes:
            for c in conns:
                tmdb.clear_log()
                r = measured(server.pid, lambda: wrk(url + path, c, secs, load_cpus))
                r.update(route=name, conns=c)
                if standin or name.startswith("image"):
                    r["standin_connections"], r["standin_new_connections"] = tmdb.connections()
                results["runs"].append(r)
                log("%-15s c=%-5d %8.0f rps p50 %s p99 %s ms err %d cpu %5.1f%% rss %6.1f MiB threads %d%s"
                    % (name, c, r["rps"], fmt(r["p50_ms"]), fmt(r["p99_ms"]), r["errors"], r["cpu_pct"],
                       r["peak_rss_mib"], r["peak_threads"],
                       "" if "standin_connections" not in r else " stand-in conns %d (new %d)"
                       % (r["standin_connections"], r["standin_new_connections"])))

        # What a catalogue route adds at one connection, measured in pairs: the stand-in
        # alone, then through the server, so that a change in the machine's load falls on
        # both halves of a pair. The median pair counts.
        for name, path, standin in routes:
            if not standin:
                continue
            pairs = []
            for _ in range(args.pairs):
                own = wrk(tmdb.url + standin_paths[standin], 1, 2, load_cpus)["p50_ms"]
                ours = wrk(url + path, 1, 2, load_cpus)["p50_ms"]
                if own is not None and ours is not None:
                    pairs.append([ours, own])
            if not pairs:
                continue
            added = sorted(round(o - t, 3) for o, t in pairs)
            results["added"][name] = {"pairs": pairs, "added_p50_ms": added[len(added) // 2]}
            row = next((r for r in results["runs"] if r["route"] == name and r["conns"] == 1), None)
            if row is not None:
                row["added_p50_ms"] = added[len(added) // 2]
            log("%-15s adds %.3f ms at p50 (pairs: %s)" % (name, added[len(added) // 2], added))

        server.stop()

        # Idle keep-alive connections: the extra resident memory of a fresh server (one that
        # has served heavy loads keeps freed memory around, which new connections reuse).
        srv_idle, port_idle = start_server(args.binary, server_cpus, env, work, "server-idle")
        procs.append(srv_idle)
        wrk("http://127.0.0.1:%d/api/v1/health" % port_idle, 64, 1, load_cpus)
        time.sleep(0.5)
        before = proc_status(srv_idle.pid, "VmRSS")
        socks = hold_idle(port_idle, args.idle)
        time.sleep(1)
        after = proc_status(srv_idle.pid, "VmRSS")
        for s in socks:
            s.close()
        srv_idle.stop()
        results["idle"] = {"connections": args.idle, "rss_before_mib": round(before / 1024.0, 1),
                           "extra_rss_mib": round((after - before) / 1024.0, 1)}
        log("idle: %d connections cost %.1f MiB" % (args.idle, (after - before) / 1024.0))

        # The image proxy's memory against the image size: a fresh server each, warmed up by
        # one image, then 8 images at a time of 1 MiB, and of 64 MiB.
        img = {}
        for label, path, size_mib in (("1 MiB", "/api/v1/images/w500/poster.jpg", 1),
                                      ("64 MiB", "/api/v1/images/original/big.jpg", 64)):
            srv_img, port_img = start_server(args.binary, server_cpus, env, work, "server-image")
            procs.append(srv_img)
            wrk("http://127.0.0.1:%d%s" % (port_img, path), 1, 1, load_cpus, timeout_s=30)
            base_kb = proc_status(srv_img.pid, "VmRSS")
            r = measured(srv_img.pid, lambda: wrk("http://127.0.0.1:%d%s" % (port_img, path), 8, secs, load_cpus,
                                                  timeout_s=30))
            img[label] = {"rss_before_mib": round(base_kb / 1024.0, 1), "peak_rss_mib": r["peak_rss_mib"],
                          "growth_mib": round(r["peak_rss_mib"] - base_kb / 1024.0, 1), "rps": r["rps"],
                          "errors": r["errors"], "mib_per_s": round(r["rps"] * size_mib, 1)}
            srv_img.stop()
        img["growth_mib"] = round(img["64 MiB"]["growth_mib"] - img["1 MiB"]["growth_mib"], 1)
        results["image_memory"] = img
        log("image memory: +%.1f MiB streaming 1 MiB images, +%.1f MiB streaming 64 MiB images"
            % (img["1 MiB"]["growth_mib"], img["64 MiB"]["growth_mib"]))

        # A slow TMDB: 1,000 requests wait on it, the health check is measured meanwhile.
        slow = SlowTMDB(popular_page(), 2.0)
        env_slow = dict(env, TMDB_API_BASE_URL="http://127.0.0.1:%d/3" % slow.port)
        server2, port2 = start_server(args.binary, server_cpus, env_slow, work, "server-slow")
        procs.append(server2)
        waiting = {}
        t = threading.Thread(target=lambda: waiting.update(
            wrk("http://127.0.0.1:%d/api/v1/movies/popular" % port2, 1000, secs + 6, side_cpus, timeout_s=10)))
        t.start()
        time.sleep(3)  # the 1,000 are waiting
        h = measured(server2.pid, lambda: wrk("http://127.0.0.1:%d/api/v1/health" % port2, 64, secs, load_cpus))
        t.join()
        results["slow_tmdb"] = {"waiting_requests": 1000, "health_p50_ms": h["p50_ms"], "health_p99_ms": h["p99_ms"],
                                "health_rps": h["rps"], "health_errors": h["errors"],
                                "peak_threads": h["peak_threads"], "peak_rss_mib": h["peak_rss_mib"],
                                "waiting_completed": waiting.get("requests"), "waiting_errors": waiting.get("errors")}
        log("slow TMDB: health p99 %s ms with 1000 waiting" % fmt(h["p99_ms"]))
        server2.stop()

        run_limits(args, env, server_cpus, work, results)
    finally:
        for p in reversed(procs):
            try:
                p.stop()
            except Exception:
                pass

    results["machine"]["load_average_end"] = os.getloadavg()
    results["total_seconds"] = round(time.monotonic() - started)
    goals = evaluate(results)
    print_table(results, goals)
    os.makedirs(args.out, exist_ok=True)
    name = os.path.join(args.out, "bench-%s.json" % datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    with open(name, "w") as f:
        json.dump(results, f, indent=1, ensure_ascii=False)
    log("written: %s" % os.path.relpath(name, REPO))
    shutil.rmtree(work, ignore_errors=True)


def limits_only(args):
    """The input bounds alone, against the MongoDB stand-in."""
    raise_nofile()
    server_cpus, _, side_cpus = cpu_sets()
    work = tempfile.mkdtemp(prefix="fv-bench-")
    results = {"machine": machine(), "health": [], "runs": []}
    mongo_port = free_port()
    mongo = Proc(taskset(side_cpus) + [PY, os.path.join(REPO, "tests", "fakes", "mongo_server.py"),
                                      "--port", str(mongo_port)], log_path=os.path.join(work, "mongo.log"))
    try:
        wait_port(mongo_port, mongo.p)
        run_limits(args, {"MONGO_URI": "mongodb://127.0.0.1:%d" % mongo_port}, server_cpus, work, results)
    finally:
        mongo.stop()
    goals = {k: v for k, v in evaluate(results).items()
             if k in ("unfinished_headers_1000_mib", "descriptor_recovery_s", "spike_settled_mib")}
    for name, v in goals.items():
        log("%s: %s (target %s) %s" % (name, v["value"], v["goal"], "met" if v["met"] else "NOT MET"))
    shutil.rmtree(work, ignore_errors=True)
    return 0 if all(v["met"] for v in goals.values()) else 1


def evaluate(results):
    """Each goal with its measured figure and whether it is met."""
    g = {}

    def put(name, value, met, note=""):
        g[name] = {"value": value, "goal": GOALS.get(name), "met": bool(met) if value is not None else False,
                   "note": note}

    h64 = next((r for r in results["health"] if r["conns"] == 64), {})
    put("health_vs_nginx_64", h64.get("vs_nginx"), (h64.get("vs_nginx") or 0) >= GOALS["health_vs_nginx_64"])
    put("health_vs_go_64", h64.get("vs_go"), (h64.get("vs_go") or 0) >= GOALS["health_vs_go_64"])
    h256 = next((r for r in results["health"] if r["conns"] == 256), {}).get("ours", {})
    p99 = h256.get("p99_ms")
    put("health_p99_256_ms", p99, p99 is not None and p99 < GOALS["health_p99_256_ms"])
    added = [r["added_p50_ms"] for r in results["runs"] if "added_p50_ms" in r]
    worst = max(added) if added else None
    put("catalogue_added_p50_ms", worst, worst is not None and worst < GOALS["catalogue_added_p50_ms"],
        "worst of movies/popular and movies/{id} at one connection, median of paired runs")
    reuse = [(r["route"], r["conns"], r["standin_connections"], r["peak_threads"]) for r in results["runs"]
             if r["route"].startswith("movies") and "standin_connections" in r]
    over = [x for x in reuse if x[2] > x[3]]
    g["connections_reused"] = {"value": [list(x) for x in reuse], "met": bool(reuse) and not over,
                               "note": "route, connections, stand-in connections, peak server threads"}
    idle = results.get("idle", {}).get("extra_rss_mib")
    put("idle_10k_mib", idle, idle is not None and idle < GOALS["idle_10k_mib"])
    slow = results.get("slow_tmdb", {}).get("health_p99_ms")
    put("slow_health_p99_ms", slow, slow is not None and slow < GOALS["slow_health_p99_ms"])
    growth = results.get("image_memory", {}).get("growth_mib")
    put("image_growth_mib", growth, growth is not None and growth < GOALS["image_growth_mib"])
    heads = results.get("unfinished_headers", {}).get("extra_rss_mib")
    put("unfinished_headers_1000_mib", heads, heads is not None and heads < GOALS["unfinished_headers_1000_mib"])
    fds = results.get("descriptors", {})
    rec = fds.get("recovery_s") if fds.get("recovered") else None
    put("descriptor_recovery_s", rec, rec is not None and rec < GOALS["descriptor_recovery_s"]
        and fds.get("held_still_served") == 20,
        "held connections served while out: %s/20, cpu %s%%, %s log lines"
        % (fds.get("held_still_served"), fds.get("cpu_pct_while_out"), fds.get("accept_error_lines")))
    sp = results.get("spike", {})
    left = round(sp["rss_after_mib"] - sp["rss_before_mib"], 1) if sp else None
    put("spike_settled_mib", left, left is not None and left < GOALS["spike_settled_mib"],
        "%s waiting requests, %s MiB at the peak" % (sp.get("requests"), sp.get("peak_rss_mib")))
    results["goals"] = g
    return g


def print_table(results, goals):
    m = results["machine"]
    print()
    print("Machine: %s, %d cpus, %.1f GiB, Linux %s%s; server on cpus %s, wrk on %s, stand-ins on %s"
          % (m["cpu"], m["cpus"], m["memory_gib"], m["kernel"], " (%s)" % m["virtualisation"] if m["virtualisation"] else "",
             ",".join(map(str, results["server_cpus"])), ",".join(map(str, results["load_cpus"])),
             ",".join(map(str, results["side_cpus"]))))
    print("Load average at start %s, at end %s; %d s per run, %d s in all"
          % ("/".join("%.1f" % x for x in m["load_average_start"]), "/".join("%.1f" % x for x in m["load_average_end"]),
             results["seconds_per_run"], results["total_seconds"]))
    print()
    print("| route | conns | req/s | p50 ms | p99 ms | errors | cpu % | peak RSS MiB | notes |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for row in results["health"]:
        o = row["ours"]
        notes = []
        for who, label in (("nginx", "nginx"), ("go", "Go")):
            if who in row:
                notes.append("%s %.0f req/s (x%.2f)" % (label, row[who]["rps"], row.get("vs_" + who) or 0))
        print("| health | %d | %.0f | %s | %s | %d | %.1f | %.1f | %s |"
              % (row["conns"], o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"], o["cpu_pct"],
                 o["peak_rss_mib"], "; ".join(notes)))
    for row in results["references"]:
        o = row["ours"]
        print("| %s vs nginx | %d | %.0f | %s | %s | %d | %.1f | %.1f | nginx %.0f req/s (x%.2f), same body from a file |"
              % (row["route"], row["conns"], o["rps"], fmt(o["p50_ms"]), fmt(o["p99_ms"]), o["errors"], o["cpu_pct"],
                 o["peak_rss_mib"], row["nginx"]["rps"], row.get("vs_nginx") or 0))
    for r in results["runs"]:
        notes = []
        if "added_p50_ms" in r:
            notes.append("+%.3f ms over the stand-in (median of paired runs)" % r["added_p50_ms"])
        if "standin_connections" in r and r["route"].startswith("movies"):
            notes.append("%d stand-in conns, %d threads" % (r["standin_connections"], r["peak_threads"]))
        print("| %s | %d | %.0f | %s | %s | %d | %.1f | %.1f | %s |"
              % (r["route"], r["conns"], r["rps"], fmt(r["p50_ms"]), fmt(r["p99_ms"]), r["errors"], r["cpu_pct"],
                 r["peak_rss_mib"], "; ".join(notes)))
    for name, r in results["standin"].items():
        print("| TMDB stand-in %s (nginx) | 1 | %.0f | %s | %s | %d | | | |"
              % (name, r["rps"], fmt(r["p50_ms"]), fmt(r["p99_ms"]), r["errors"]))
    print()
    idle = results.get("idle", {})
    print("Idle keep-alive connections: %s cost %s MiB" % (idle.get("connections"), idle.get("extra_rss_mib")))
    img = results.get("image_memory", {})
    if img:
        print("Image proxy, 8 at a time: resident memory +%.1f MiB streaming 1 MiB images (%.0f MiB/s), "
              "+%.1f MiB streaming 64 MiB images (%.0f MiB/s)"
              % (img["1 MiB"]["growth_mib"], img["1 MiB"]["mib_per_s"], img["64 MiB"]["growth_mib"],
                 img["64 MiB"]["mib_per_s"]))
    s = results.get("slow_tmdb", {})
    print("Slow TMDB (2 s) with 1000 waiting: health p50 %s ms, p99 %s ms, %s threads"
          % (fmt(s.get("health_p50_ms")), fmt(s.get("health_p99_ms")), s.get("peak_threads")))
    u = results.get("unfinished_headers", {})
    print("Unfinished headers: %s connections x %s bytes cost %s MiB"
          % (u.get("connections"), u.get("header_bytes"), u.get("extra_rss_mib")))
    d = results.get("descriptors", {})
    print("Descriptors used up (hard limit %s): cpu %s%%, %s Accept error lines in 3 s, %s/20 held served, "
          "a waiting connection answered %s s after half were freed"
          % (d.get("hard_limit"), d.get("cpu_pct_while_out"), d.get("accept_error_lines"), d.get("held_still_served"),
             d.get("recovery_s")))
    sp = results.get("spike", {})
    if sp:
        print("Resident memory %s s after a spike of %s requests waiting on a slow TMDB: %s MiB (%s before, %s at "
              "the peak)" % (sp["settle_s"], sp["requests"], sp["rss_after_mib"], sp["rss_before_mib"],
                             sp["peak_rss_mib"]))
    print()
    print("| goal | measured | target | met |")
    print("|---|---|---|---|")
    for name, v in goals.items():
        value = v["value"]
        if isinstance(value, list):
            value = "; ".join("%s c=%d: %d conns / %d threads" % tuple(x) for x in value)
        print("| %s | %s | %s | %s |" % (name, value, "" if v.get("goal") is None else v["goal"],
                                         "yes" if v["met"] else "NO"))


if __name__ == "__main__":
    sys.exit(main())
