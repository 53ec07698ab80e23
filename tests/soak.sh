#!/usr/bin/env bash
# A bounded soak, run by hand (not part of the test suite):
#
#   tests/soak.sh [build-dir] [seconds] [connections]
#
# Stages the console server from <build-dir>/bin (default build; use
# build-asan for the sanitizer build) in a temporary directory on a free
# loopback port and keeps [connections] clients (default 100) busy for
# [seconds] (default 60) with a mix of static files, listings, CGI GET and
# POST, errors and clients that go away mid-request. Then it checks that the
# server's threads and descriptors come back to their idle counts, that no
# child process or zombie is left, that the output holds no sanitizer report,
# that the access log has exactly one line per request sent whole, and that
# Ctrl+C ends the program with status 1. Prints its figures; exits 1 on a
# failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
export HALBEK_BIN_DIR="$PWD/$build_dir/bin"
export HALBEK_SITE_DIR="$PWD/site"
export SOAK_SECONDS=${2:-60}
export SOAK_CONNECTIONS=${3:-100}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export PYTHONPATH="$PWD/tests/e2e"
exec python3 - <<'EOF'
import os
import random
import signal
import socket
import sys
import threading
import time
from pathlib import Path

from harness import Server, basic_ini, free_port, parse_response, wait_until

SECONDS = float(os.environ["SOAK_SECONDS"])
CONNECTIONS = int(os.environ["SOAK_CONNECTIONS"])
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:", b"ThreadSanitizer")

ECHO_PL = r'''binmode STDIN; binmode STDOUT;
local $/; my $in = <STDIN>; $in = '' unless defined $in;
print "Content-type: application/octet-stream\r\n\r\n" . $in;
'''
ENV_PL = r'''print "Content-type: text/plain\r\n\r\n"; print "$_=$ENV{$_}\n" for sort keys %ENV;'''
SLOW_PL = r'''$| = 1; print "Content-type: text/plain\r\n\r\n";
for (1 .. 20) { print "." x 1000, "\n"; select(undef, undef, undef, 0.05); }'''
NOHEAD_PL = 'print "no head here\\n";\n'


def threads(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sockets(pid):
    links = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return sum(link.startswith("socket:") for link in links)


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = dict(l.split(":", 1) for l in Path(f"/proc/{entry}/status").read_text().splitlines() if ":" in l)
        except OSError:
            continue
        if fields.get("PPid", "").strip() == str(pid):
            found.append((int(entry), fields.get("State", "").strip()[:1]))
    return found


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent_whole = 0      # requests sent in full: each must get one log line
        self.answered = 0        # responses read to their status line
        self.aborted = 0         # clients that went away on purpose
        self.statuses = {}
        self.failures = []

    def add(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, getattr(self, k) + v)

    def status(self, code):
        with self.lock:
            self.statuses[code] = self.statuses.get(code, 0) + 1


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_to_close(s):
    data = bytearray()
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_keep_alive(s):
    """One response with a Content-Length from a kept-alive connection."""
    data = read_head(s)
    head, _, rest = data.partition(b"\r\n\r\n")
    status, headers, _ = parse_response(head + b"\r\n\r\n")
    body = bytearray(rest)
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, bytes(body)


def client(port, seed, until, counts):
    rnd = random.Random(seed)
    while time.monotonic() < until:
        kind = rnd.choice(["keepalive", "keepalive", "big", "listing", "cgi", "post", "nohead",
                           "missing", "abort_head", "abort_big", "abort_cgi"])
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                if kind == "keepalive":
                    n = rnd.randint(1, 5)
                    for i in range(n):
                        last = i == n - 1
                        s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\n" +
                                  (b"Connection: close\r\n" if last else b"") + b"\r\n")
                        counts.add(sent_whole=1)
                        status, _, body = read_keep_alive(s)
                        counts.status(status)
                        counts.add(answered=1)
                        if (status, body) != (200, b"small\n"):
                            counts.failures.append(("keepalive", status))
                    continue
                request = {
                    "big": b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                    "listing": b"GET /list/ HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    "cgi": b"GET /cgi/env.pl?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    "nohead": b"GET /cgi/nohead.pl HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    "missing": b"GET /missing.txt HTTP/1.0\r\n\r\n",
                    "abort_big": b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n",
                    "abort_cgi": b"GET /cgi/slow.pl HTTP/1.1\r\nHost: localhost\r\n\r\n",
                }.get(kind)
                if kind == "post":
                    body = bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 40000)))
                    request = (f"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\n"
                               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
                if kind == "abort_head":
                    s.sendall(b"GET /small.txt HTTP/1.1\r\nHo")
                    counts.add(aborted=1)
                    continue
                s.sendall(request)
                counts.add(sent_whole=1)
                if kind.startswith("abort"):
                    read_head(s)
                    counts.add(aborted=1)
                    continue
                raw = read_to_close(s)
                status, _, got = parse_response(raw)
                counts.status(status)
                counts.add(answered=1)
                expected = {"big": 200, "listing": 200, "cgi": 200, "nohead": 500, "missing": 404, "post": 200}[kind]
                if status != expected or (kind == "post" and got != body):
                    counts.failures.append((kind, status))
        except OSError as e:
            counts.failures.append((kind, repr(e)))


def main():
    port = free_port()
    ini = ("Timeout 10\nAddHandler perl .pl\n" + basic_ini(port))
    files = {
        "htdocs/small.txt": "small\n",
        "htdocs/big.bin": os.urandom(1 << 20),
        "htdocs/list/access.txt": "Options list\n",
        **{f"htdocs/list/file{i}.txt": f"{i}\n" for i in range(20)},
        "htdocs/cgi/access.txt": "Options cgi\n",
        "htdocs/cgi/echo.pl": ECHO_PL,
        "htdocs/cgi/env.pl": ENV_PL,
        "htdocs/cgi/slow.pl": SLOW_PL,
        "htdocs/cgi/nohead.pl": NOHEAD_PL,
    }
    ok = True
    with Server(ini=ini, port=port, files=files) as srv:
        srv.start()
        pid = srv.proc.pid
        # One request first, so that the access log is open in the idle counts,
        # and its connection gone: the listening socket is the only socket left.
        srv.get("/small.txt")
        srv.wait_log_lines(1)
        wait_until(lambda: sockets(pid) == 1, 10)
        idle_threads, idle_fds = threads(pid), descriptors(pid)
        counts = Counts()
        counts.sent_whole = 1
        started = time.monotonic()
        until = started + SECONDS
        peak = {"threads": idle_threads, "fds": idle_fds}

        def sample():
            while time.monotonic() < until:
                peak["threads"] = max(peak["threads"], threads(pid))
                peak["fds"] = max(peak["fds"], descriptors(pid))
                time.sleep(0.2)

        workers = [threading.Thread(target=client, args=(port, n, until, counts)) for n in range(CONNECTIONS)]
        sampler = threading.Thread(target=sample)
        sampler.start()
        for w in workers:
            w.start()
        for w in workers:
            w.join(SECONDS + 120)
        sampler.join()
        ran = time.monotonic() - started

        # Idle again: workers above the minimum retire after 10 s without work.
        back_threads = wait_until(lambda: threads(pid) == idle_threads, 40)
        back_fds = wait_until(lambda: descriptors(pid) == idle_fds, 40)
        if not back_fds:
            print("descriptors left:", {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")})
        left = children(pid)
        log_lines = len(srv.wait_log_lines(counts.sent_whole, timeout=20))
        code = srv.stop(timeout=30)
        output = srv.output()
        reports = [m.decode() for m in SANITIZER_MARKS if m in output]

        print(f"ran {ran:.1f} s with {CONNECTIONS} connections")
        print(f"requests sent whole {counts.sent_whole}, answered {counts.answered}, "
              f"clients aborted on purpose {counts.aborted}")
        print(f"statuses {dict(sorted(counts.statuses.items(), key=lambda kv: str(kv[0])))}")
        print(f"threads idle {idle_threads}, peak {peak['threads']}, after {threads_text(back_threads, idle_threads)}")
        print(f"descriptors idle {idle_fds}, peak {peak['fds']}, after {threads_text(back_fds, idle_fds)}")
        print(f"children left {left}")
        print(f"access log lines {log_lines} for {counts.sent_whole} requests sent whole")
        print(f"exit status {code}; sanitizer reports {reports or 'none'}")
        print(f"client-side failures {len(counts.failures)}: {counts.failures[:10]}")
        checks = [back_threads, back_fds, not left, log_lines == counts.sent_whole, code == 1,
                  not reports, not counts.failures]
        ok = all(checks)
    print("soak passed" if ok else "soak FAILED")
    return 0 if ok else 1


def threads_text(back, idle):
    return "back to idle" if back else "NOT back to idle"


sys.exit(main())
EOF
