#!/usr/bin/env python3
"""Holds many idle keep-alive connections open on one server, for the memory scenario.

Opens COUNT connections to 127.0.0.1:PORT (in batches of 100), sends one
keep-alive request for PATH on each and reads its response, then prints "ready ANSWERED" and keeps
every connection open and idle until a line arrives on standard input (or
HOLD seconds pass). Bounded: at most 60 s for the opening phase.
With "tls" as fifth argument the connections speak TLS (certificate not
checked), opened and answered one after another.
usage: idle_clients.py PORT COUNT PATH [HOLD [tls]]
"""
import selectors
import socket
import ssl
import sys
import time

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
hold = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
tls = len(sys.argv) > 5 and sys.argv[5] == "tls"
request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()

# Opened in batches, each answered before the next opens: the point is the
# memory the server holds per idle connection, not how it takes a burst of
# connections (that is bounded by queue settings such as MaxQueueSize).
BATCH = 100
sockets = []
answered = 0
deadline = time.monotonic() + 60


def open_batch(size):
    selector = selectors.DefaultSelector()
    pending = {}
    for _ in range(size):
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(request)
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        sockets.append(s)
        pending[s] = b""
        selector.register(s, selectors.EVENT_READ)
    got_answers = 0
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:  # refused or closed: no answer on this one
                selector.unregister(s)
                del pending[s]
                continue
            got = pending[s] + data
            head_end = got.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in got[:head_end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(got) >= head_end + 4 + length:
                    got_answers += 1
                    selector.unregister(s)
                    del pending[s]
                    continue
            pending[s] = got
    selector.close()
    return got_answers


def answered_in_full(s):
    """Reads one response with a Content-Length from a blocking socket."""
    got = b""
    while b"\r\n\r\n" not in got:
        data = s.recv(65536)
        if not data:
            return False
        got += data
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        data = s.recv(65536)
        if not data:
            return False
        body += data
    return True


def open_tls(total):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    done = 0
    while len(sockets) < total and time.monotonic() < deadline:
        try:
            s = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
            s.sendall(request)
            if answered_in_full(s):
                done += 1
            sockets.append(s)
        except OSError:
            continue
    return done


if tls:
    answered = open_tls(count)
while len(sockets) < count and time.monotonic() < deadline:
    answered += open_batch(min(BATCH, count - len(sockets)))

print(f"ready {answered}", flush=True)
selector = selectors.DefaultSelector()
selector.register(sys.stdin, selectors.EVENT_READ)
selector.select(timeout=hold)
for s in sockets:
    s.close()
