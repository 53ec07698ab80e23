"""Reloads against connections that wait: parked under one configuration and
taken back under another, endpoints dropped under a download, ports moved
while clients come, all ending in a prompt stop."""

import itertools
import os
import random
import re
import signal
import socket
import threading
import time
import unittest

from harness import ON_WINE, Server, basic_ini, free_port, native_path, read_response, run_windows_program
from test_operations import RELOADED, Looper
from test_service import SERVICE_CONTROL_PARAMCHANGE, SVCCONTROL

REQUEST = b"GET /which.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"


def block(port, docroot, log):
    return ("<NewServer 127.0.0.1>\n"
            f"port {port}\nServerLog {log}\n"
            f"<VirtualHost localhost>\nDocumentRoot {docroot}\n</VirtualHost>\n</NewServer>\n")


def config(blocks, extra_global=""):
    """A configuration of several blocks: (port, document root, log) each."""
    return "ErrorFiles errors\n" + extra_global + "".join(block(*b) for b in blocks)


def timed_stop(testcase, srv, limit=2.0):
    started = time.monotonic()
    status = srv.stop(timeout=10)
    took = time.monotonic() - started
    testcase.assertLess(took, limit, f"the stop took {took:.2f} s")
    testcase.assertEqual(status, 1)


_service_numbers = itertools.count(1)
SERVICE_RUNNING, SERVICE_STOPPED = 4, 1


class Reloads:
    """Starts, reloads and stops a server the way its system does: on Linux
    the console program, reloaded by its signal; under Wine the service
    program, installed with sc and reloaded by a parameter change, each
    reload awaited by its line in the service log."""

    def __init__(self, testcase, srv):
        self.testcase, self.srv = testcase, srv
        self.name = f"HalbekReload{os.getpid()}n{next(_service_numbers)}"

    def start(self):
        if not ON_WINE:
            blocks = (self.srv.dir / "halbek.ini").read_text().count("<NewServer")
            self.srv.start(wait_for=None)
            self.srv.wait_output(b"HTTP Server Started", count=blocks)
            return
        run_windows_program(["sc", "create", self.name, "binPath=", native_path(self.srv.dir / "halbeksvc.exe")])
        self.testcase.addCleanup(self.remove)
        run_windows_program(["sc", "start", self.name])
        self.testcase.assertEqual(self.wait_state(SERVICE_RUNNING), SERVICE_RUNNING)

    def reload(self, count):
        if not ON_WINE:
            self.srv.signal(signal.SIGUSR2)
            self.srv.wait_output(RELOADED, count=count, timeout=20)
            return
        run_windows_program([str(SVCCONTROL), self.name, str(SERVICE_CONTROL_PARAMCHANGE)])
        deadline = time.monotonic() + 20
        while self.service_log().count(b"Configuration reloaded") < count:
            self.testcase.assertLess(time.monotonic(), deadline, f"reload {count} not in the service log")
            time.sleep(0.02)

    def stop(self):
        """Stops the server; the seconds the stop took."""
        started = time.monotonic()
        if ON_WINE:
            run_windows_program(["sc", "stop", self.name])
            self.testcase.assertEqual(self.wait_state(SERVICE_STOPPED), SERVICE_STOPPED)
        else:
            self.testcase.assertEqual(self.srv.stop(timeout=10), 1)
        return time.monotonic() - started

    def timed_stop(self, limit=2.0):
        took = self.stop()
        # Under Wine the service manager's own polling adds to the stop.
        limit = limit + 3.0 if ON_WINE else limit
        self.testcase.assertLess(took, limit, f"the stop took {took:.2f} s")

    def service_log(self):
        path = self.srv.dir / "HalbekServiceLog.txt"
        return path.read_bytes() if path.exists() else b""

    def wait_state(self, wanted, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            code, out = run_windows_program(["sc", "query", self.name])
            found = re.search(r"STATE\s*:\s*(\d+)", out)
            state = int(found.group(1)) if code == 0 and found else None
            if state == wanted or time.monotonic() > deadline:
                return state
            time.sleep(0.1)

    def remove(self):
        run_windows_program(["sc", "stop", self.name])
        self.wait_state(SERVICE_STOPPED, timeout=10)
        run_windows_program(["sc", "delete", self.name])


def closed_by_server(s, timeout):
    """True when the server closes s (unasked) within timeout seconds."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


class Hammer(threading.Thread):
    """Opens connection after connection to each port, one request each,
    until told to stop; counts answers per port, and failures on the kept
    port (one whose endpoint is closing may close a client unanswered)."""

    def __init__(self, ports, kept, path="/which.txt"):
        super().__init__(daemon=True)
        self.ports, self.kept, self.path = ports, kept, path
        self.answered = {port: 0 for port in ports}
        self.failures = []
        self.stopping = threading.Event()

    def run(self):
        request = f"GET {self.path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode()
        while not self.stopping.is_set():
            for port in self.ports:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                        s.sendall(request)
                        status = read_response(s)[0]
                    if status == 200:
                        self.answered[port] += 1
                    elif port == self.kept:
                        self.failures.append((port, status))
                except ConnectionRefusedError:
                    pass  # a port the configuration of the moment does not have
                except (OSError, AssertionError) as error:
                    if port == self.kept:
                        self.failures.append((port, repr(error)[:200]))

    def stop(self):
        self.stopping.set()
        self.join(15)


# Fewer rounds under Wine, where each reload goes through the service manager.
ADD_DROP_RELOADS = 10 if ON_WINE else 50
PORT_MOVES = 20 if ON_WINE else 200


class WaitsAcrossReloads(unittest.TestCase):
    def server(self, **kwargs):
        srv = Server(program="halbeksvc" if ON_WINE else "halbek", **kwargs)
        self.addCleanup(srv.close)
        self.reloads = Reloads(self, srv)
        return srv

    def start(self, srv):
        self.reloads.start()

    def reload(self, srv, count):
        self.reloads.reload(count)

    def test_connections_parked_under_one_request_limit_are_served_under_another(self):
        with self.server(files={"htdocs/which.txt": "A"}) as srv:
            srv.write("halbek.ini", basic_ini(srv.port, extra_global="MaxKeepAliveRequests 100\n"))
            self.start(srv)
            silent = [srv.connect() for _ in range(20)]
            kept = [srv.connect() for _ in range(20)]
            for s in kept:
                s.sendall(REQUEST)
                self.assertEqual(read_response(s)[0], 200)
            srv.write("halbek.ini", basic_ini(srv.port, extra_global="MaxKeepAliveRequests 50\n"))
            self.reload(srv, 1)
            for s in silent + kept:
                s.sendall(REQUEST)
                self.assertEqual(read_response(s)[2], b"A")
            for i in range(300):
                s = kept[i % len(kept)]
                s.sendall(REQUEST)
                status, headers, _, _ = read_response(s)
                self.assertEqual(status, 200)
                if headers.get("connection", "").lower() == "close":
                    s.close()
                    kept[i % len(kept)] = srv.connect()
            self.reloads.timed_stop()
            for s in silent + kept:
                s.close()

    def test_a_shortened_keep_alive_applies_to_connections_idle_after_the_reload(self):
        with self.server(files={"htdocs/which.txt": "A"}) as srv:
            srv.write("halbek.ini", basic_ini(srv.port, extra_global="KeepAliveTimeout 30\n"))
            self.start(srv)
            before = srv.connect()
            before.sendall(REQUEST)
            read_response(before)
            srv.write("halbek.ini", basic_ini(srv.port, extra_global="KeepAliveTimeout 1\n"))
            self.reload(srv, 1)
            after = srv.connect()
            after.sendall(REQUEST)
            read_response(after)
            self.assertTrue(closed_by_server(after, timeout=5), "idle after the reload, still open after 5 s")
            # The one idle before it goes on waiting as its own configuration said.
            self.assertFalse(closed_by_server(before, timeout=0.5))
            before.sendall(REQUEST)
            self.assertEqual(read_response(before)[2], b"A")
            before.close()
            after.close()
            self.reloads.timed_stop()

    def test_a_download_from_an_endpoint_a_reload_drops_arrives_whole(self):
        second = free_port()
        big = random.Random(28).randbytes(16 * 1024 * 1024)
        with self.server(files={"htdocs/which.txt": "A", "b/which.txt": "B", "b/big.bin": big}) as srv:
            both = [(srv.port, "htdocs", "access.log"), (second, "b", "second.log")]
            srv.write("halbek.ini", config(both))
            self.start(srv)
            with socket.create_connection(("127.0.0.1", second), timeout=30) as download:
                download.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                download.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                received = bytearray(download.recv(256 * 1024))
                srv.write("halbek.ini", config(both[:1]))
                self.reload(srv, 1)
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", second), timeout=5).close()
                head, _, body = bytes(received).partition(b"\r\n\r\n")
                body = bytearray(body)
                download.settimeout(30)
                while len(body) < len(big):
                    chunk = download.recv(1024 * 1024)
                    if not chunk:
                        break
                    body += chunk
                self.assertIn(b" 200 ", head.split(b"\r\n")[0])
                self.assertEqual(len(body), len(big))
                self.assertTrue(body == big, "the download differs from the file")
                # Its next request is still served, under the configuration it has; then it closes.
                download.sendall(REQUEST)
                status, headers, which, _ = read_response(download)
                self.assertEqual((status, which), (200, b"B"))
                self.assertEqual(headers.get("connection", "").lower(), "close")
            self.reloads.timed_stop()

    def test_endpoints_added_and_dropped_under_load_lose_no_request(self):
        second = free_port()
        with self.server(files={"htdocs/which.txt": "A", "b/which.txt": "B"}) as srv:
            kept = (srv.port, "htdocs", "access.log")
            added = (second, "b", "second.log")
            srv.write("halbek.ini", config([kept]))
            self.start(srv)
            loopers = [Looper(srv, "/which.txt") for _ in range(4)]
            for looper in loopers:
                looper.start()
            try:
                for count in range(1, ADD_DROP_RELOADS + 1):
                    srv.write("halbek.ini", config([kept, added] if count % 2 else [kept]))
                    self.reload(srv, count)
            finally:
                for looper in loopers:
                    looper.stop()
            for looper in loopers:
                self.assertEqual(looper.failures, [])
                self.assertGreater(len(looper.bodies), 0)
            asked = time.monotonic()
            self.assertEqual(srv.get("/which.txt")[2], b"A")
            self.assertLess(time.monotonic() - asked, 1.0)
            self.reloads.timed_stop()

    def test_reloads_that_move_a_port_while_clients_come_each_complete(self):
        p1, p2, p3 = free_port(), free_port(), free_port()
        a = config([(p1, "htdocs", "one.log"), (p2, "htdocs", "two.log")])
        b = config([(p3, "htdocs", "one.log"), (p2, "htdocs", "two.log")])
        with self.server(ini=a, files={"htdocs/which.txt": "A"}) as srv:
            self.start(srv)
            hammers = [Hammer([p1, p2, p3], kept=p2) for _ in range(3)]
            for hammer in hammers:
                hammer.start()
            try:
                for count in range(1, PORT_MOVES + 1):
                    srv.write("halbek.ini", b if count % 2 else a)
                    self.reload(srv, count)
            finally:
                for hammer in hammers:
                    hammer.stop()
            for hammer in hammers:
                self.assertEqual(hammer.failures, [])
                self.assertGreater(hammer.answered[p2], 0)
            self.reloads.timed_stop()


if __name__ == "__main__":
    unittest.main()
