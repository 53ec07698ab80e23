"""POST bodies are received without a worker: trickled bodies, sized and
chunked, wait in the poller while other clients are served, and every body
reaches its program whole."""

import random
import socket
import threading
import time
import unittest

from harness import Server, basic_ini, decode_chunked, read_response
from test_runtime import CGI_HANDLER, add_echo_program

TRICKLERS = 200
# A trickled body announces far more than it sends in the test's time.
TRICKLED_LENGTH = 10_000_000


class Trickler(threading.Thread):
    """Sends a POST head, then its body a few bytes at a time until told to stop."""

    def __init__(self, port, chunked):
        super().__init__(daemon=True)
        framing = ("Transfer-Encoding: chunked" if chunked else f"Content-Length: {TRICKLED_LENGTH}")
        self.head = (f"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\n{framing}\r\n\r\n").encode()
        self.piece = b"4\r\nxxxx\r\n" if chunked else b"xxxx"
        self.port = port
        self.stopping = threading.Event()
        self.connected = threading.Event()
        self.error = None

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall(self.head)
                self.connected.set()
                while not self.stopping.wait(0.2):
                    s.sendall(self.piece)
        except OSError as error:
            self.error = error
            self.connected.set()


class PostBodies(unittest.TestCase):
    def start(self, extra=""):
        srv = Server(ini=CGI_HANDLER + extra + basic_ini(0))
        srv.write("halbek.ini", CGI_HANDLER + extra + basic_ini(srv.port))
        srv.write("htdocs/page.html", "page\n")
        add_echo_program(srv)
        srv.start()
        self.addCleanup(srv.close)
        return srv

    def test_trickled_bodies_hold_no_worker(self):
        # Four workers at most: were each trickled body to hold one, nobody
        # else would be answered until the tricklers stop.
        srv = self.start("MinThreadPoolSize 2\nMaxThreadPoolSize 4\nMaxQueueSize 500\n")
        tricklers = [Trickler(srv.port, chunked=i % 2 == 1) for i in range(TRICKLERS)]
        for trickler in tricklers:
            trickler.start()
        try:
            for trickler in tricklers:
                self.assertTrue(trickler.connected.wait(10))
            slowest = 0.0
            with srv.connect() as s:
                for _ in range(20):
                    asked = time.monotonic()
                    s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    status, _, body, _ = read_response(s, timeout=10)
                    slowest = max(slowest, time.monotonic() - asked)
                    self.assertEqual((status, body), (200, b"page\n"))
            # Bounded well above a normal answer; a held pool would not answer at all.
            self.assertLess(slowest, 2.0)
        finally:
            for trickler in tricklers:
                trickler.stopping.set()
            for trickler in tricklers:
                trickler.join(10)
        self.assertEqual([t.error for t in tricklers if t.error], [])
        self.assertEqual(srv.stop(), 1)

    def test_bodies_in_pieces_reach_the_program_whole(self):
        srv = self.start("MinThreadPoolSize 1\nMaxThreadPoolSize 1\n")
        rng = random.Random(31)
        sizes = [0, 1, 4096, 4097, 64 * 1024, 64 * 1024 + 1, 3 * 1024 * 1024]
        for size in sizes:
            for chunked in (False, True):
                with self.subTest(size=size, chunked=chunked), srv.connect(timeout=30) as s:
                    body = rng.randbytes(size)
                    if chunked:
                        framing = b"Transfer-Encoding: chunked"
                        wire = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 5000]), body[i:i + 5000])
                                        for i in range(0, len(body), 5000)) + b"0\r\n\r\n"
                    else:
                        framing = b"Content-Length: %d" % size
                        wire = body
                    s.sendall(b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                              + framing + b"\r\n\r\n")
                    if wire:  # the client waits for it before it sends a body
                        self.assertEqual(s.recv(25), b"HTTP/1.1 100 Continue\r\n\r\n")
                    for i in range(0, len(wire), 70000):  # in pieces, each its own send
                        s.sendall(wire[i:i + 70000])
                    status, headers, echoed, _ = read_response(s, timeout=30)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers.get("x-length"), str(size))
                    self.assertTrue(echoed == body, f"{len(echoed)} bytes came back for {size}")
                    # The connection carries the next request.
                    s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    self.assertEqual(read_response(s)[2], b"page\n")
        self.assertEqual(srv.stop(), 1)

    def test_a_body_that_stops_is_given_as_far_as_it_came_and_a_chunked_one_refused(self):
        srv = self.start("Timeout 1\n")
        with srv.connect() as s:
            s.sendall(b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc")
            status, headers, echoed, _ = read_response(s, timeout=10)
            self.assertEqual((status, headers.get("x-length"), echoed), (200, "3", b"abc"))
            self.assertEqual(headers.get("connection", "").lower(), "close")
        with srv.connect() as s:
            s.sendall(b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")
            self.assertEqual(read_response(s, timeout=10)[0], 400)
        with srv.connect() as s:
            s.sendall(b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % (300 * 1024 * 1024))
            self.assertEqual(read_response(s, timeout=10)[0], 413)
        self.assertEqual(srv.stop(), 1)


if __name__ == "__main__":
    unittest.main()
