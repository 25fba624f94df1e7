#!/usr/bin/python3
"""The two ends of the waiting-request rows of bench/run.py, each one asyncio process that
holds thousands of connections cheaply.

    hold.py tmdb --port P --delay 3 --body FILE
        a TMDB stand-in that answers every request on every connection after --delay seconds
        (keep-alive); prints "ready" once it listens.
    hold.py wait --port P --path /api/v1/movies/popular --conns 8000 --rounds 3
        opens --conns keep-alive connections and sends --rounds requests one after the other
        on each; prints "ready" once every connection has sent its first request, and at the
        end one JSON line: answers by status, failures by kind, latencies.

A connection whose answer is not a 200 stops there, so that a server failing fast does not
turn the run into a storm of errors.
"""

import argparse
import asyncio
import json
import resource
import sys
import time


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# -- the slow stand-in --------------------------------------------------------------------------

class SlowAnswer(asyncio.Protocol):
    def __init__(self, answer, delay):
        self.answer = answer
        self.delay = delay
        self.buf = b""
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buf += data
        if len(self.buf) > 1 << 16:
            self.transport.close()
            return
        loop = asyncio.get_running_loop()
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                break
            self.buf = self.buf[end + 4:]
            loop.call_later(self.delay, self._answer)

    def _answer(self):
        if self.transport is not None and not self.transport.is_closing():
            self.transport.write(self.answer)

    def connection_lost(self, exc):
        self.transport = None


async def serve_tmdb(args):
    with open(args.body, "rb") as f:
        body = f.read()
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=utf-8\r\nContent-Length: %d\r\n\r\n"
              % len(body)) + body
    loop = asyncio.get_running_loop()
    srv = await loop.create_server(lambda: SlowAnswer(answer, args.delay), "127.0.0.1", args.port,
                                   backlog=16384, reuse_address=True)
    print("ready", flush=True)
    async with srv:
        await srv.serve_forever()


# -- the waiting clients ------------------------------------------------------------------------

class Tally:
    def __init__(self):
        self.statuses = {}
        self.failures = {}
        self.latencies = []
        self.sent_first = 0

    def fail(self, kind):
        self.failures[kind] = self.failures.get(kind, 0) + 1


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length, chunked = None, False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value.strip())
        elif name == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    if chunked:
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    elif length is not None:
        await reader.readexactly(length)
    return status


async def one_connection(args, request, tally, sent_once, gate):
    announced = False

    def first_sent():
        nonlocal announced
        if not announced:
            announced = True
            sent_once()

    async with gate:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", args.port), 30)
        except asyncio.TimeoutError:
            tally.fail("connect timeout")
            first_sent()
            return
        except OSError as e:
            tally.fail("connect: %s" % (e.strerror or type(e).__name__))
            first_sent()
            return
    try:
        for _ in range(args.rounds):
            t0 = time.monotonic()
            writer.write(request)
            first_sent()
            try:
                status = await asyncio.wait_for(read_answer(reader), args.timeout)
            except asyncio.TimeoutError:
                tally.fail("no answer in %d s" % args.timeout)
                return
            except (asyncio.IncompleteReadError, ConnectionError):
                tally.fail("connection closed")
                return
            except (ValueError, IndexError, asyncio.LimitOverrunError):
                tally.fail("malformed answer")
                return
            tally.statuses[status] = tally.statuses.get(status, 0) + 1
            if status != 200:
                return
            tally.latencies.append(time.monotonic() - t0)
    except OSError:
        tally.fail("connection closed")
        first_sent()
    finally:
        writer.close()


async def wait_clients(args):
    request = ("GET %s HTTP/1.1\r\nHost: bench\r\nAccept: application/json\r\n\r\n" % args.path).encode()
    tally = Tally()
    started = time.monotonic()
    all_sent = asyncio.Event()

    def first_sent():
        tally.sent_first += 1
        if tally.sent_first == args.conns:
            all_sent.set()

    async def announce():
        await all_sent.wait()
        print("ready %.3f" % (time.monotonic() - started), flush=True)

    # Connecting a few hundred at a time keeps within the listen backlog.
    gate = asyncio.Semaphore(512)
    notice = asyncio.ensure_future(announce())
    await asyncio.gather(*(one_connection(args, request, tally, first_sent, gate) for _ in range(args.conns)))
    if not notice.done():
        notice.cancel()
    lat = sorted(tally.latencies)

    def pct(p):
        return round(lat[min(len(lat) - 1, int(p * len(lat)))] * 1000.0, 1) if lat else None

    print(json.dumps({"conns": args.conns, "rounds": args.rounds, "expected": args.conns * args.rounds,
                      "ok": tally.statuses.get(200, 0), "statuses": {str(k): v for k, v in tally.statuses.items()},
                      "failures": tally.failures, "seconds": round(time.monotonic() - started, 2),
                      "latency_p50_ms": pct(0.5), "latency_max_ms": pct(1.0)}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="mode", required=True)
    t = sub.add_parser("tmdb")
    t.add_argument("--port", type=int, required=True)
    t.add_argument("--delay", type=float, default=3.0)
    t.add_argument("--body", required=True)
    w = sub.add_parser("wait")
    w.add_argument("--port", type=int, required=True)
    w.add_argument("--path", default="/api/v1/movies/popular")
    w.add_argument("--conns", type=int, default=8000)
    w.add_argument("--rounds", type=int, default=3)
    w.add_argument("--timeout", type=int, default=15, help="seconds each answer may take")
    args = ap.parse_args()
    hard = raise_nofile()
    if args.mode == "wait" and args.conns + 64 > hard:
        sys.exit("%d connections need more descriptors than the limit of %d" % (args.conns, hard))
    asyncio.run(serve_tmdb(args) if args.mode == "tmdb" else wait_clients(args))


if __name__ == "__main__":
    main()
