#!/usr/bin/env python3
"""Slow clients against one server, for the slow-client scenario.

Opens TRICKLERS connections to 127.0.0.1:PORT that send a request head one
byte at a time (every connection a byte every 5 s), and READERS connections
that each ask for PATH and then take its bytes slowly (4 KB a second each,
from a small receive buffer). Prints "ready TRICKLERS READERS" (those that
connected) once all are open, then keeps them so until a line arrives on
standard input or HOLD seconds pass, and closes them all. Bounded: at most
60 s for the opening phase, HOLD (default 120) for the rest.
usage: slow_clients.py PORT TRICKLERS READERS PATH [HOLD]
"""
import resource
import selectors
import socket
import sys
import time

port, tricklers, readers, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
hold = float(sys.argv[5]) if len(sys.argv) > 5 else 120.0
BYTE_EVERY = 5.0      # seconds between two bytes of one trickling head
READ_PER_SECOND = 4096
HEAD = b"GET /1k.html HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 100000

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
wanted = tricklers + readers + 100
if soft < wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))

deadline = time.monotonic() + 60
trickling = []
reading = []
for i in range(tricklers + readers):
    if time.monotonic() > deadline:
        break
    s = socket.socket()
    if i >= tricklers:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    try:
        s.connect(("127.0.0.1", port))
        if i >= tricklers:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        else:
            s.sendall(HEAD[:1])
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    (reading if i >= tricklers else trickling).append(s)
print(f"ready {len(trickling)} {len(reading)}", flush=True)

selector = selectors.DefaultSelector()
selector.register(sys.stdin, selectors.EVENT_READ)
sent = [1] * len(trickling)
end = time.monotonic() + hold
tick = 0
while time.monotonic() < end:
    if selector.select(timeout=1.0 / 5):
        break
    # A fifth of the tricklers sends its next byte every fifth of a second...
    share = max(1, int(len(trickling) / (BYTE_EVERY * 5)))
    for j in range(tick * share, min(len(trickling), (tick + 1) * share)):
        try:
            trickling[j].send(HEAD[sent[j]:sent[j] + 1])
            sent[j] += 1
        except OSError:
            pass
    tick = 0 if (tick + 1) * share >= len(trickling) else tick + 1
    # ...and each reader takes its share of a second's bytes.
    for s in reading:
        try:
            s.recv(READ_PER_SECOND // 5)
        except OSError:
            pass
for s in trickling + reading:
    s.close()
