"""Black-box pass over loopback: random and mutated request heads, bodies,
split writes, pipelined requests and abrupt closes against a staged halbek.

Meant for a sanitizer build (-DHALBEK_SANITIZE=address); not run by ctest.

    python3 tests/fuzz/wire_fuzz.py --bin-dir build-asan/bin --count 3000

Checks that the server stays up, closes every connection it is done with,
answers a normal request afterwards, exits with status 1 on SIGINT and that
its output holds no sanitizer report. Exit status 0 when all of that holds.
"""

import argparse
import collections
import os
import random
import re
import socket
import struct
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent

SANITIZER_MARKERS = (b"AddressSanitizer", b"LeakSanitizer", b"UndefinedBehaviorSanitizer",
                     b"runtime error:", b"ThreadSanitizer")

BASE_REQUESTS = (
    b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"GET /sub/a.txt HTTP/1.0\r\n\r\n",
    b"HEAD /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n",
    b"GET /list/ HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
    b"GET /sub HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"GET /cgi/env.cgi?a=b&c=%20 HTTP/1.1\r\nHost: localhost\r\nCookie: c=d\r\n"
    b"Referer: http://localhost/\r\nUser-Agent: wire\r\n\r\n",
    b"POST /cgi/echo.cgi HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n"
    b"Content-Type: text/plain\r\n\r\nhello world",
    b"POST /sub/a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc",
    b"GET /\r\n",
    b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nIf-Modified-Since: Tue, 07 May 2024 10:00:00 GMT\r\n"
    b"Connection: TE, keep-alive\r\nAccept-Encoding: gzip\r\nAccept-Language: en\r\n\r\n",
)

TOKENS = (b" ", b"  ", b"\r\n", b"\n", b"\r", b"\r\n\r\n", b"\n\n", b"?", b"/", b"..", b"%", b"#",
          b"\0", b"\t", b":", b",", b"\xff", b"HTTP/1.1", b"HTTP/0.9", b"HTTP/65536.65537",
          b"Host: ", b"Content-Length: -1", b"Content-Length: 99999999999999999999",
          b"Content-Length: 0", b"Connection: close", b"Connection: Upgrade", b"Cookie: ",
          b"/cgi/echo.cgi", b"/list/", b"/.hidden", b"/access.txt", b"/con", b"/a.",
          b"POST", b"HEAD", b"get")
LENGTHS = (31, 32, 127, 128, 255, 256, 2047, 2048, 2049, 4095, 4096, 4098, 4099, 8192, 29990, 30000)


def site_files():
    echo = "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\ncat\n"
    env = "#!/bin/sh\nprintf 'Status: 200 Fine\\r\\nContent-type: text/plain\\r\\n\\r\\n'\nenv\n"
    return {
        "htdocs/index.html": "<html>home</html>\n",
        "htdocs/sub/a.txt": "a\n",
        "htdocs/list/one.txt": "1\n",
        "htdocs/list/access.txt": "Options list\n",
        "htdocs/cgi/access.txt": "Options cgi\n",
        "htdocs/cgi/echo.cgi": echo,
        "htdocs/cgi/env.cgi": env,
        "htdocs/big.bin": os.urandom(1 << 20),
    }


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        choice = rng.random()
        at = rng.randint(0, len(data))
        if choice < 0.2 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif choice < 0.4:
            data[at:at] = rng.choice(TOKENS)
        elif choice < 0.55 and data:
            end = min(len(data), at + rng.randint(1, 16))
            del data[at:end]
        elif choice < 0.7 and data:
            end = min(len(data), at + rng.randint(1, 64))
            data[at:at] = data[at:end] * rng.randint(1, 4)
        elif choice < 0.85:
            data[at:at] = bytes([rng.choice(b"aZ/%.-")]) * rng.choice(LENGTHS)
        else:
            name = rng.choice((b"Host", b"Accept", b"Cookie", b"Referer", b"User-Agent",
                               b"Content-Type", b"Authorization", b"Connection"))
            line = name + b": " + b"v" * rng.choice(LENGTHS) + b"\r\n"
            head_end = data.find(b"\r\n") + 2 if b"\r\n" in data else len(data)
            data[head_end:head_end] = line
    return bytes(data)


def make_payload(rng):
    """(kind, bytes to send)."""
    roll = rng.random()
    if roll < 0.45:
        return "mutated", mutate(rng, rng.choice(BASE_REQUESTS))
    if roll < 0.6:
        parts = [mutate(rng, rng.choice(BASE_REQUESTS)) if rng.random() < 0.5 else rng.choice(BASE_REQUESTS)
                 for _ in range(rng.randint(2, 5))]
        return "pipelined", b"".join(parts)
    if roll < 0.67:
        return "random", bytes(rng.randrange(256) for _ in range(rng.randint(0, 600)))
    if roll < 0.72:
        return "oversized", b"GET / HTTP/1.1\r\nX-Fill: " + b"f" * rng.randint(29000, 40000) + b"\r\n\r\n"
    if roll < 0.85:
        target = rng.choice((b"/cgi/echo.cgi", b"/sub/a.txt", b"/", b"/list/", b"/missing"))
        announced = rng.choice((0, 1, 10, 1023, 1024, 5000, 70000, -5))
        sent = rng.choice((0, 1, 10, 1023, 1024, 5000, 70000))
        head = (b"POST " + target + b" HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                + str(announced).encode() + b"\r\n\r\n")
        return "body", head + bytes(rng.randrange(256) for _ in range(sent))
    if roll < 0.92:
        return "abrupt", rng.choice(BASE_REQUESTS)
    # A first request whose answer is awaited, then a second on the same connection.
    first = b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n"
    return "keep-alive", (first, mutate(rng, rng.choice(BASE_REQUESTS)))


def send(sock, rng, payload):
    """Whole, or in random pieces with short pauses between them."""
    if rng.random() < 0.6 or len(payload) < 2:
        sock.sendall(payload)
        return
    at = 0
    while at < len(payload):
        step = rng.choice((1, 2, 3, 5, 17, 100, 1000, 4096))
        sock.sendall(payload[at:at + step])
        at += step
        if rng.random() < 0.1:
            time.sleep(rng.random() * 0.003)


def read_until_closed(sock, deadline):
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(data), False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return bytes(data), False
        except (ConnectionResetError, BrokenPipeError):
            return bytes(data), True
        if not chunk:
            return bytes(data), True
        data += chunk


def one_connection(port, seed, close_wait):
    """Returns (kind, ending, outcome)."""
    rng = random.Random(seed)
    kind, payload = make_payload(rng)
    ending = rng.choice(("half", "half", "half", "rst", "drop")) if kind != "abrupt" else \
        rng.choice(("rst", "rst_mid", "drop"))
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError as error:
        return kind, ending, f"CONNECT FAILED ({error.errno})"
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if kind == "keep-alive":
                first, payload = payload
                sock.sendall(first)
                sock.settimeout(10)
                if not sock.recv(65536):
                    return kind, ending, "FIRST REQUEST NOT ANSWERED"
            if ending == "rst_mid":
                sock.sendall(payload[:rng.randint(0, len(payload))])
            else:
                send(sock, rng, payload)
            if ending == "half":
                sock.shutdown(socket.SHUT_WR)
        except socket.timeout:
            return kind, ending, "HANG"
        except OSError:  # the server already closed or reset: it refused the request
            return kind, ending, "reset while sending"
        if ending in ("rst", "rst_mid"):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return kind, ending, "client reset"
        if ending == "drop":
            return kind, ending, "client closed"
        data, closed = read_until_closed(sock, time.monotonic() + close_wait)
        if not closed:
            return kind, ending, "HANG"
        if not data:
            return kind, ending, "closed silently"
        status = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
        return kind, ending, f"answered {status.group(1).decode()}" if status else "answered without head"
    finally:
        sock.close()


def probe(port):
    """A normal request must be answered 200 with the page."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data, _ = read_until_closed(sock, time.monotonic() + 10)
    return data.startswith(b"HTTP/1.1 200 ") and data.endswith(b"<html>home</html>\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True, help="directory holding the built halbek")
    parser.add_argument("--count", type=int, default=3000, help="connections to make")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=8, help="concurrent clients")
    parser.add_argument("--close-wait", type=float, default=20.0,
                        help="seconds a half-closed connection may stay open")
    args = parser.parse_args()

    os.environ["HALBEK_BIN_DIR"] = str(Path(args.bin_dir).resolve())
    sys.path.insert(0, str(HERE.parent / "e2e"))
    from harness import Server, basic_ini, free_port  # noqa: E402 (needs HALBEK_BIN_DIR first)

    port = free_port()
    ini = "Timeout 5\nKeepAliveTimeout 1\nAddHandler run .cgi\n" + basic_ini(port)
    outcomes = collections.Counter()
    kinds = collections.Counter()
    problems = []
    started = time.monotonic()
    with Server(ini=ini, files=site_files(), port=port) as srv:
        for name in ("echo.cgi", "env.cgi"):
            (srv.dir / "htdocs" / "cgi" / name).chmod(0o755)
        srv.start()
        batch = 250
        with ThreadPoolExecutor(max_workers=args.workers) as pool:
            for first in range(0, args.count, batch):
                seeds = [args.seed * 1_000_003 + i for i in range(first, min(first + batch, args.count))]
                results = pool.map(lambda s: one_connection(srv.port, s, args.close_wait), seeds)
                for seed, (kind, ending, outcome) in zip(seeds, results):
                    kinds[kind] += 1
                    outcomes[outcome] += 1
                    if outcome == "HANG":
                        problems.append(f"seed {seed}: {kind}/{ending} connection not closed by the server")
                    elif outcome.startswith(("CONNECT FAILED", "FIRST REQUEST")):
                        problems.append(f"seed {seed}: {outcome}")
                if srv.proc.poll() is not None:
                    problems.append(f"server ended during the run (status {srv.proc.returncode})")
                    break
                if not probe(srv.port):
                    problems.append(f"normal request not answered after {first + batch} connections")
                done = min(first + batch, args.count)
                print(f"{done} connections, {time.monotonic() - started:.0f}s", flush=True)
        if srv.proc.poll() is None and not probe(srv.port):
            problems.append("normal request not answered at the end")
        status = srv.stop()
        if status != 1:
            problems.append(f"exit status {status} on SIGINT, expected 1")
        output = srv.output()
        for marker in SANITIZER_MARKERS:
            if marker in output:
                at = output.find(marker)
                problems.append(f"sanitizer report: {output[max(0, at - 200):at + 2000].decode('latin-1')}")
                break

    print(f"kinds: {dict(kinds)}")
    print(f"outcomes: {dict(outcomes)}")
    print(f"time: {time.monotonic() - started:.0f}s")
    for problem in problems:
        print("PROBLEM:", problem)
    print("ok" if not problems else f"{len(problems)} problem(s)")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
