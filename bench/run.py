#!/usr/bin/python3
"""Load benchmark of fenvale-api on one machine, loopback only, a few minutes in all.

The server runs pinned to its own cores, the load generator (wrk) and the stand-ins to
others. TMDB is stood in by nginx serving static JSON, MongoDB by the test stand-in. The
references run on the same cores as the server: nginx answering the health body from a
file, and a minimal Go net/http server. Prints a table and writes it as JSON.

    /usr/bin/python3 bench/run.py [--seconds 5] [--out bench/results]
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

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"
TICKS = os.sysconf("SC_CLK_TCK")

HEALTH_BODY = (
    '{"success":true,"data":{"service":"fenvale-api","status":"OK","timestamp":"2025-01-31T09:05:07.123456789Z",'
    '"uptime":1234567890,"version":"2.0.0"},"message":"API is running"}\n'
)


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
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 12:
        return cpus[0:4], cpus[4:8], cpus[8:12]
    if len(cpus) >= 8:
        return cpus[0:4], cpus[4:8], cpus[4:8]
    half = max(1, len(cpus) // 2)
    return cpus[:half], cpus[half:] or cpus[:half], cpus[half:] or cpus[:half]


def taskset(cpus):
    return ["taskset", "-c", ",".join(str(c) for c in cpus)]


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Proc:
    def __init__(self, argv, env=None, cwd=None, log=None):
        self.log = log or os.devnull
        out = open(self.log, "ab")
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
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


def proc_cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def nginx_conf(root, port, cpus_count, extra=""):
    return """
worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log crit;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  types { application/json json; image/jpeg jpg; }
  default_type application/json;
  client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;
  uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;
  server {
    listen 127.0.0.1:%d reuseport backlog=4096;
    root %s/www;
    %s
    location / { try_files $uri $uri.json =404; }
  }
}
""" % (cpus_count, root, root, root, root, root, root, root, port, root, extra)


def start_nginx(cpus, files, extra=""):
    root = tempfile.mkdtemp(prefix="fv-bench-nginx-")
    os.makedirs(os.path.join(root, "tmp"))
    for rel, data in files.items():
        path = os.path.join(root, "www", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(nginx_conf(root, port, len(cpus), extra.replace("@ROOT@", root)))
    p = Proc(taskset(cpus) + ["nginx", "-c", conf, "-p", root], log=os.path.join(root, "out.log"))
    wait_port(port, p.p)
    return p, port, root


def movie(i):
    return {
        "id": 550 + i, "title": "Фильм %d" % i, "original_title": "Movie %d" % i,
        "overview": "Описание фильма " * 8, "poster_path": "/p%d.jpg" % i, "backdrop_path": "/b%d.jpg" % i,
        "release_date": "1999-10-15", "genre_ids": [18, 53], "vote_average": 8.4, "vote_count": 26000 + i,
        "popularity": 61.416 + i, "adult": False, "video": False, "original_language": "en",
    }


def tmdb_files(image_size):
    popular = {"page": 1, "results": [movie(i) for i in range(20)], "total_pages": 500, "total_results": 10000}
    detail = dict(movie(0), runtime=139, budget=63000000, revenue=100853753, status="Released",
                  tagline="Mischief. Mayhem. Soap.", homepage="", imdb_id="tt0137523",
                  genres=[{"id": 18, "name": "драма"}], production_companies=[], production_countries=[],
                  spoken_languages=[])
    return {
        "3/movie/popular.json": json.dumps(popular).encode(),
        "3/movie/550.json": json.dumps(detail).encode(),
        "t/p/w500/poster.jpg": os.urandom(image_size),
    }


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v, unit = float(m.group(1)), m.group(2)
    return v / 1000.0 if unit == "us" else v if unit == "ms" else v * 1000.0


def wrk(url, conns, seconds, cpus, timeout="10s"):
    threads = max(1, min(len(cpus), conns))
    out = subprocess.run(taskset(cpus) + ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds,
                                          "--timeout", timeout, "--latency", url],
                         capture_output=True, text=True, preexec_fn=raise_nofile).stdout
    res = {"rps": 0.0, "p50_ms": None, "p99_ms": None, "errors": 0, "requests": 0}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        res["rps"] = float(m.group(1))
    for pct, key in (("50", "p50_ms"), ("99", "p99_ms")):
        m = re.search(r"^\s+%s(?:\.000)?%%\s+(\S+)" % pct, out, re.M)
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
    return res


def measured(pid, fn):
    t0, c0 = time.monotonic(), proc_cpu_ticks(pid)
    res = fn()
    t1, c1 = time.monotonic(), proc_cpu_ticks(pid)
    res["cpu_pct"] = round(100.0 * (c1 - c0) / TICKS / (t1 - t0), 1)
    res["peak_rss_mb"] = round(proc_status(pid, "VmHWM") / 1024.0, 1)
    return res


def hold_idle(port, n):
    """Open n keep-alive connections, one answered request each, and keep them open."""
    socks = []
    req = b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        socks.append(s)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
    return socks


class SlowTMDB:
    """Answers every request after a delay, many at once (asyncio)."""

    def __init__(self, body, delay):
        self.port = free_port()
        self.body = body
        self.delay = delay
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        self.ready.wait(5)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def handle(reader, writer):
            try:
                while True:
                    head = await reader.readuntil(b"\r\n\r\n")
                    if not head:
                        break
                    await asyncio.sleep(self.delay)
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                                 % len(self.body) + self.body)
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


def start_server(binary, cpus, env_extra, log):
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp"), "LANG": "C.UTF-8",
           "JWT_SECRET": "bench-secret", "NODE_ENV": "production", "PORT": str(port)}
    env.update(env_extra)
    p = Proc(taskset(cpus) + [binary], env=env, cwd=tempfile.mkdtemp(prefix="fv-bench-cwd-"), log=log)
    wait_port(port, p.p)
    return p, port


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
    return {"cpu": model, "cpus": os.cpu_count(), "memory_gib": round(mem, 1), "kernel": platform.release()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--conns", default="1,64,256,1024")
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "fenvale-api"))
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "results"))
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    raise_nofile()
    conns = [int(c) for c in args.conns.split(",")]
    server_cpus, load_cpus, side_cpus = cpu_sets()
    work = tempfile.mkdtemp(prefix="fv-bench-")
    procs = []
    results = {"machine": machine(), "seconds_per_run": args.seconds, "server_cpus": server_cpus,
               "load_cpus": load_cpus, "runs": [], "references": [], "idle": {}, "slow_tmdb": {}}
    try:
        mongo_port = free_port()
        mongo = Proc(taskset(side_cpus) + [PY, os.path.join(REPO, "tests", "fakes", "mongo_server.py"),
                                          "--port", str(mongo_port)], log=os.path.join(work, "mongo.log"))
        procs.append(mongo)
        wait_port(mongo_port, mongo.p)
        tmdb, tmdb_port, _ = start_nginx(side_cpus, tmdb_files(1 << 20))
        procs.append(tmdb)
        base = "http://127.0.0.1:%d" % tmdb_port
        env = {"MONGO_URI": "mongodb://127.0.0.1:%d" % mongo_port, "TMDB_API_BASE_URL": base + "/3",
               "TMDB_IMAGE_BASE_URL": base + "/t/p", "TMDB_ACCESS_TOKEN": "bench"}
        server, port = start_server(args.binary, server_cpus, env, os.path.join(work, "server.log"))
        procs.append(server)
        url = "http://127.0.0.1:%d" % port
        routes = [("health", "/api/v1/health"), ("movies/popular", "/api/v1/movies/popular"),
                  ("movies/{id}", "/api/v1/movies/550"), ("openapi.json", "/openapi.json"),
                  ("image (1 MiB)", "/api/v1/images/w500/poster.jpg")]
        # the stand-in's own latency, to see what the server adds on top of it
        for name, path in (("tmdb stand-in popular", "/3/movie/popular"),):
            r = wrk(base + path, 64, args.seconds, load_cpus)
            r.update(route=name, conns=64)
            results["references"].append(r)
        for name, path in routes:
            for c in conns:
                r = measured(server.pid, lambda: wrk(url + path, c, args.seconds, load_cpus))
                r.update(route=name, conns=c)
                results["runs"].append(r)
                print("%-16s c=%-5d %10.0f rps  p50 %7.3f ms  p99 %7.3f ms  err %d  cpu %5.1f%%  rss %6.1f MB"
                      % (name, c, r["rps"], r["p50_ms"] or -1, r["p99_ms"] or -1, r["errors"], r["cpu_pct"],
                         r["peak_rss_mb"]), flush=True)

        # idle keep-alive connections: the server's extra resident memory
        before = proc_status(server.pid, "VmRSS")
        socks = hold_idle(port, args.idle)
        time.sleep(1)
        after = proc_status(server.pid, "VmRSS")
        for s in socks:
            s.close()
        results["idle"] = {"connections": args.idle, "extra_rss_mb": round((after - before) / 1024.0, 1)}
        print("idle: %d connections cost %.1f MB" % (args.idle, (after - before) / 1024.0), flush=True)
        server.stop()

        # references on the server's cores
        ref_nginx, ref_port, _ = start_nginx(server_cpus, {"api/v1/health": HEALTH_BODY.encode()},
                                             extra="location = /api/v1/health { default_type application/json; }")
        procs.append(ref_nginx)
        for c in conns:
            r = wrk("http://127.0.0.1:%d/api/v1/health" % ref_port, c, args.seconds, load_cpus)
            r.update(route="nginx static health", conns=c)
            results["references"].append(r)
        ref_nginx.stop()
        gobin = os.path.join(work, "goref")
        subprocess.run(["go", "build", "-o", gobin, "."], cwd=os.path.join(REPO, "bench", "goref"), check=True,
                       env=dict(os.environ, GOCACHE=os.path.join(work, "gocache"), GOFLAGS="-mod=mod",
                                GOPATH=os.path.join(work, "gopath")))
        go_port = free_port()
        goref = Proc(taskset(server_cpus) + [gobin, str(go_port)],
                     env=dict(os.environ, GOMAXPROCS=str(len(server_cpus))))
        procs.append(goref)
        wait_port(go_port, goref.p)
        for c in conns:
            r = wrk("http://127.0.0.1:%d/api/v1/health" % go_port, c, args.seconds, load_cpus)
            r.update(route="go net/http health", conns=c)
            results["references"].append(r)
        goref.stop()

        # a slow TMDB: 1,000 requests waiting on it, the health check measured meanwhile
        slow = SlowTMDB(tmdb_files(16)["3/movie/popular.json"], 2.0)
        env_slow = dict(env, TMDB_API_BASE_URL="http://127.0.0.1:%d/3" % slow.port)
        server2, port2 = start_server(args.binary, server_cpus, env_slow, os.path.join(work, "server2.log"))
        procs.append(server2)
        waiting = {}
        t = threading.Thread(target=lambda: waiting.update(
            wrk("http://127.0.0.1:%d/api/v1/movies/popular" % port2, 1000, args.seconds + 4, side_cpus)))
        t.start()
        time.sleep(2)
        h = wrk("http://127.0.0.1:%d/api/v1/health" % port2, 16, args.seconds, load_cpus)
        t.join()
        results["slow_tmdb"] = {"waiting_requests": 1000, "health_p99_ms": h["p99_ms"], "health_rps": h["rps"],
                                "waiting_completed": waiting.get("requests"), "waiting_errors": waiting.get("errors")}
        print("slow TMDB: health p99 %.3f ms with 1000 waiting" % (h["p99_ms"] or -1), flush=True)
        server2.stop()
    finally:
        for p in procs:
            p.stop()

    ref = {(r["route"], r["conns"]): r for r in results["references"]}
    print()
    print("| route | conns | req/s | p50 ms | p99 ms | errors | cpu % | peak RSS MB | vs nginx | vs Go |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in results["runs"]:
        vs_n = vs_g = ""
        if r["route"] == "health":
            n = ref.get(("nginx static health", r["conns"]))
            g = ref.get(("go net/http health", r["conns"]))
            if n and n["rps"]:
                vs_n = "%.2f" % (r["rps"] / n["rps"])
                r["vs_nginx"] = round(r["rps"] / n["rps"], 3)
            if g and g["rps"]:
                vs_g = "%.2f" % (r["rps"] / g["rps"])
                r["vs_go"] = round(r["rps"] / g["rps"], 3)
        print("| %s | %d | %.0f | %.3f | %.3f | %d | %.1f | %.1f | %s | %s |"
              % (r["route"], r["conns"], r["rps"], r["p50_ms"] or -1, r["p99_ms"] or -1, r["errors"],
                 r["cpu_pct"], r["peak_rss_mb"], vs_n, vs_g))
    for r in results["references"]:
        print("| %s (reference) | %d | %.0f | %.3f | %.3f | %d | | | | |"
              % (r["route"], r["conns"], r["rps"], r["p50_ms"] or -1, r["p99_ms"] or -1, r["errors"]))
    print()
    print("idle keep-alive connections: %(connections)d cost %(extra_rss_mb).1f MB" % results["idle"])
    print("slow TMDB (2 s) with 1000 waiting: health p99 %s ms" % results["slow_tmdb"].get("health_p99_ms"))
    os.makedirs(args.out, exist_ok=True)
    name = os.path.join(args.out, "bench-%s.json" % datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    with open(name, "w") as f:
        json.dump(results, f, indent=1)
    print("written: %s" % os.path.relpath(name, REPO))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
