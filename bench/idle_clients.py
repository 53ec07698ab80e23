#!/usr/bin/env python3
"""Holds many idle keep-alive connections open on one server, for the memory scenario.

Opens COUNT connections to 127.0.0.1:PORT, sends one keep-alive request for
PATH on each and reads its response, then prints "ready ANSWERED" and keeps
every connection open and idle until a line arrives on standard input (or
HOLD seconds pass). Bounded: at most 60 s for the opening phase.
usage: idle_clients.py PORT COUNT PATH [HOLD]
"""
import selectors
import socket
import sys
import time

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
hold = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()

selector = selectors.DefaultSelector()
sockets = []
pending = {}
for _ in range(count):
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

answered = 0
deadline = time.monotonic() + 60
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
                answered += 1
                selector.unregister(s)
                del pending[s]
                continue
        pending[s] = got

print(f"ready {answered}", flush=True)
selector.close()
selector = selectors.DefaultSelector()
selector.register(sys.stdin, selectors.EVENT_READ)
selector.select(timeout=hold)
for s in sockets:
    s.close()
