"""A reload soak: 300 reloads that change every pool setting, every time-out,
the set of endpoints and the certificate, while keep-alive clients, TLS
clients, slow readers, trickling heads and CGI programs keep the server busy.
No request on a kept endpoint may fail, the stop must be prompt, and the
descriptors must come back to what an idle server holds. Also run under the
sanitizers (the test command's ASan and TSan passes)."""

import os
import signal
import socket
import ssl
import threading
import time
import unittest

import test_tls
from harness import Server, free_port, read_response, skip_on_windows, wait_until
from test_operations import RELOADED, SIGNALS
from test_reload_waits import Hammer, timed_stop
from test_runtime import add_echo_program

RELOADS = 300
PAGE = b"<p>soak</p>\n"
BIG = os.urandom(2 * 1024 * 1024 + 17)

# Each reload takes the next line of every setting.
SETTINGS = {
    "MinThreadPoolSize": (1, 3, 2),
    "MaxThreadPoolSize": (4, 8, 6),
    "MaxQueueSize": (100, 300),
    "Timeout": (5, 10, 7),
    "KeepAliveTimeout": (1, 5, 3),
    "MaxKeepAliveRequests": (5, 50, -1, 20),
}


def setUpModule():
    test_tls.setUpModule()
    # A second certificate for the same name, so that a reload can switch to it.
    test_tls.make_leaf(test_tls.CERTS, "alt", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"], ["localhost"])


def tearDownModule():
    test_tls.tearDownModule()


def soak_ini(count, plain, secure, extra):
    lines = [f"{name} {values[count % len(values)]}" for name, values in SETTINGS.items()]
    cert = "rsa" if count % 2 == 0 else "alt"
    blocks = [
        f"<NewServer 127.0.0.1>\nport {plain}\nServerLog plain.log\nDirectoryIndex index.html\n"
        "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n",
        f"<NewServer 127.0.0.1>\nport {secure}\nServerLog secure.log\n"
        f"TLSCertificate certs/{cert}.crt\nTLSKey certs/{cert}.key\n"
        "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n",
    ]
    if count % 3 == 1:
        blocks.append(f"<NewServer 127.0.0.1>\nport {extra}\nServerLog extra.log\n"
                      "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n")
    return ("ErrorFiles errors\nAddHandler perl .pl\n" + "\n".join(lines) + "\n" + "".join(blocks))


class Client(threading.Thread):
    """Runs one kind of client in a loop until told to stop; records failures."""

    def __init__(self, work):
        super().__init__(daemon=True)
        self.work = work
        self.kind = work.__qualname__.split(".")[0]
        self.rounds = 0
        self.failures = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.work(self.stopping)
                self.rounds += 1
            except (OSError, AssertionError, ssl.SSLError) as error:
                self.failures.append(repr(error)[:300])

    def stop(self):
        self.stopping.set()
        self.join(30)


def keep_alive(port):
    def work(stopping):
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            while not stopping.is_set():
                s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
                status, headers, body, _ = read_response(s, timeout=15)
                assert (status, body) == (200, PAGE), status
                if headers.get("connection", "").lower() == "close":
                    return
    return work


def tls_client(port):
    context = test_tls.client_context()

    def work(stopping):
        with test_tls.tls_connect(port, context=context, timeout=15) as s:
            s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            status, _, body, _ = read_response(s, timeout=15)
            assert (status, body) == (200, PAGE), status
    return work


def slow_reader(port):
    def work(stopping):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(15)
        with s:
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = bytearray()
            while chunk := s.recv(16384):
                data += chunk
                time.sleep(0.002)  # a reader that takes its time
            head, _, body = bytes(data).partition(b"\r\n\r\n")
            assert body == BIG, f"{len(body)} of {len(BIG)} bytes"
    return work


def trickling_head(port):
    def work(stopping):
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            for byte in b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n":
                s.sendall(bytes([byte]))
                time.sleep(0.01)
            status, _, body, _ = read_response(s, timeout=15)
            assert (status, body) == (200, PAGE), status
    return work


def cgi_load(port):
    def work(stopping):
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            s.sendall(b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                      b"Connection: close\r\n\r\nhello")
            status, _, body, _ = read_response(s, timeout=15)
            assert (status, body) == (200, b"hello"), status
    return work


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def descriptor_targets(pid):
    """What the process holds open, for a failure's message."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}").rsplit("/", 1)[-1])
        except OSError:
            pass
    return sorted(targets)


@skip_on_windows(SIGNALS)
class ReloadSoak(unittest.TestCase):
    def test_three_hundred_reloads_under_every_kind_of_client(self):
        srv = Server(files={"htdocs/page.html": PAGE, "htdocs/big.bin": BIG, **test_tls.cert_files("rsa", "alt")})
        self.addCleanup(srv.close)
        plain, secure, extra = srv.port, free_port(), free_port()
        add_echo_program(srv)
        for key in srv.dir.glob("certs/*.key"):
            key.chmod(0o600)
        srv.write("halbek.ini", soak_ini(0, plain, secure, extra))
        srv.start()
        pid = srv.proc.pid
        # Idle, once every kind of request has been served (files stay open
        # between requests, the program's start made its pipes).
        for work in (keep_alive, tls_client, slow_reader, trickling_head, cgi_load):
            Client(work(secure if work is tls_client else plain)).work(threading.Event())
        idle = descriptors(pid)

        clients = ([Client(keep_alive(plain)) for _ in range(3)] + [Client(tls_client(secure)) for _ in range(2)]
                   + [Client(slow_reader(plain)), Client(trickling_head(plain)), Client(cgi_load(plain))])
        hammer = Hammer([plain, extra], kept=plain, path="/page.html")
        for client in clients:
            client.start()
        hammer.start()
        try:
            for count in range(1, RELOADS + 1):
                srv.write("halbek.ini", soak_ini(count, plain, secure, extra))
                srv.signal(signal.SIGUSR2)
                srv.wait_output(RELOADED, count=count, timeout=20)
        finally:
            for client in clients:
                client.stop()
            hammer.stop()
        failures = {f"{c.kind} {i}": c.failures[:3] for i, c in enumerate(clients) if c.failures}
        self.assertEqual(failures, {})
        self.assertEqual(hammer.failures[:3], [])
        self.assertTrue(all(c.rounds > 0 for c in clients), [c.rounds for c in clients])
        # Back to the configuration it started with: its idle descriptors.
        srv.write("halbek.ini", soak_ini(0, plain, secure, extra))
        srv.signal(signal.SIGUSR2)
        srv.wait_output(RELOADED, count=RELOADS + 1, timeout=20)
        # The configuration replaced last keeps its two logs until the next
        # reload: a thread may still read it without holding it.
        self.assertTrue(wait_until(lambda: descriptors(pid) <= idle + 2, timeout=15), (idle, descriptor_targets(pid)))
        timed_stop(self, srv)


if __name__ == "__main__":
    unittest.main()
