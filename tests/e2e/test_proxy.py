"""Blocks behind a load balancer: the PROXY protocol header (ProxyProtocol On)
names the client in the access log, REMOTE_ADDR and REMOTE_PORT; and two
instances behind a real HAProxy on loopback, when it is installed (the
Windows programs under Wine too)."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import ON_WINE, PL_INTERPRETER, Server, free_port, parse_response, recv_all, wait_until

ENV_PL = r'''binmode STDOUT;
print "Content-type: text/plain\r\n\r\n";
print "REMOTE_ADDR=$ENV{REMOTE_ADDR}\n";
print "REMOTE_PORT=$ENV{REMOTE_PORT}\n";
'''
if ON_WINE:  # the same output from the Windows test CGI program
    ENV_PL = "hex " + b"Content-type: text/plain\r\n\r\n".hex() + "\nvar REMOTE_ADDR\nvar REMOTE_PORT\n"

FILES = {"htdocs/index.html": "<p>home</p>\n", "htdocs/cgi/access.txt": "Options cgi\n",
         "htdocs/cgi/env.pl": ENV_PL}

V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
REQUEST = b"GET /cgi/env.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
# The wait for a header that does not come whole (Timeout, in seconds).
TIMEOUT = 2


def v2(command, family, block):
    return V2_SIGNATURE + bytes([0x20 | command, family]) + struct.pack("!H", len(block)) + block


def v2_tcp4(source, port):
    return v2(1, 0x11, socket.inet_aton(source) + socket.inet_aton("192.0.2.1") + struct.pack("!HH", port, 443))


def v2_tcp6(source, port):
    return v2(1, 0x21, socket.inet_pton(socket.AF_INET6, source) + socket.inet_pton(socket.AF_INET6, "::1")
              + struct.pack("!HH", port, 443))


def block(port, log, proxy):
    return (f"<NewServer 127.0.0.1>\nport {port}\nServerLog {log}\nDirectoryIndex index.html\n"
            + ("ProxyProtocol On\n" if proxy else "")
            + "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n")


def refused_line(port, reason):
    """The console line for a connection refused for want of a valid header."""
    return re.compile(rb"PROXY header refused, connection from 127\.0\.0\.1:\d+ to port %d closed: %s\r\n"
                      % (port, re.escape(reason.encode())))


class HeaderTableTest(unittest.TestCase):
    """One server, one block with the directive and one without."""

    @classmethod
    def setUpClass(cls):
        cls.proxy_port, cls.plain_port = free_port(), free_port()
        ini = (f"ErrorFiles errors\nTimeout {TIMEOUT}\nAddHandler {PL_INTERPRETER} .pl\n"
               + block(cls.proxy_port, "proxy.log", True) + block(cls.plain_port, "plain.log", False))
        cls.srv = Server(ini=ini, files=FILES)
        cls.srv.start(wait_for=None)
        cls.srv.wait_output(b"HTTP Server Started", count=2)

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.srv.stop() == 1
        finally:
            cls.srv.close()

    def exchange(self, pieces, port=None):
        """Sends each piece as a packet of its own; (the client's own port, every byte answered)."""
        with socket.create_connection(("127.0.0.1", port or self.proxy_port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for piece in pieces:
                s.sendall(piece)
            return s.getsockname()[1], recv_all(s)

    def test_a_valid_header_names_the_client_everywhere(self):
        unknown_v1_long = (b"PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                           b"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n")
        cases = [
            # (name, header pieces, address the server must see or None for its own peer, port)
            ("v1 TCP4", [b"PROXY TCP4 192.0.2.7 192.0.2.1 56324 443\r\n"], "192.0.2.7", 56324),
            ("v1 TCP6", [b"PROXY TCP6 2001:db8::7 2001:db8::1 65535 80\r\n"], "2001:db8::7", 65535),
            ("v1 UNKNOWN", [b"PROXY UNKNOWN\r\n"], None, None),
            ("v1 UNKNOWN at 107 bytes", [unknown_v1_long], None, None),
            ("v2 IPv4", [v2_tcp4("198.51.100.9", 1024)], "198.51.100.9", 1024),
            ("v2 IPv6", [v2_tcp6("2001:db8:0:0:1::9", 2048)], "2001:db8::1:0:0:9", 2048),
            ("v2 LOCAL", [v2(0, 0, b"")], None, None),
            ("v1 split", [b"PRO", b"XY TCP4 203.0.113.", b"5 192.0.2.1 4000 80", b"\r", b"\n"], "203.0.113.5", 4000),
            ("v2 split", [V2_SIGNATURE[:5], V2_SIGNATURE[5:] + b"\x21", v2_tcp4("203.0.113.6", 4001)[13:20],
                          v2_tcp4("203.0.113.6", 4001)[20:]], "203.0.113.6", 4001),
        ]
        before = len(self.srv.log_lines("proxy.log"))
        expected_log = []
        for name, pieces, address, port in cases:
            with self.subTest(name):
                # The request in its own packet too: after the header the connection waits for it.
                own_port, raw = self.exchange(pieces + [REQUEST])
                status, _, body = parse_response(raw)
                shown = (address or "127.0.0.1", port or own_port)
                self.assertEqual(status, 200, raw)
                self.assertEqual(body, b"REMOTE_ADDR=%s\nREMOTE_PORT=%d\n" % (shown[0].encode(), shown[1]))
                expected_log.append(shown[0])
        lines = self.srv.wait_log_lines(before + len(cases), name="proxy.log")[before:]
        self.assertEqual([line.split(" ", 1)[0] for line in lines], expected_log)
        for line in lines:
            self.assertRegex(line, r' "GET /cgi/env\.pl HTTP/1\.1" 200 ')

    def test_requests_that_came_with_the_header_are_served(self):
        get = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
        _, raw = self.exchange([b"PROXY TCP4 192.0.2.8 192.0.2.1 5000 80\r\n" + get + REQUEST])
        self.assertEqual(raw.count(b"HTTP/1.1 200 OK\r\n"), 2, raw)
        second = raw[raw.index(b"HTTP/1.1 200 OK\r\n", 1):]
        self.assertEqual(parse_response(second)[2], b"REMOTE_ADDR=192.0.2.8\nREMOTE_PORT=5000\n", raw)

    def test_a_malformed_header_ends_the_connection_unanswered_with_a_console_line(self):
        cases = [
            ("a request without a header", REQUEST, "no PROXY protocol signature"),
            ("a wrong v2 signature", V2_SIGNATURE[:11] + b"\r" + v2_tcp4("192.0.2.7", 1)[12:] + REQUEST,
             "no PROXY protocol signature"),
            ("a bad address", b"PROXY TCP4 192.0.2.256 192.0.2.1 1 2\r\n" + REQUEST,
             "version 1 line with a bad source address"),
            ("a bad port", b"PROXY TCP6 ::1 ::1 65536 2\r\n" + REQUEST, "version 1 line with a bad port"),
            ("an over-long v1 line", b"PROXY UNKNOWN " + b"x" * 100 + b"\r\n" + REQUEST,
             "version 1 line longer than 107 bytes"),
            ("another v2 version", V2_SIGNATURE + b"\x11\x11\x00\x0c" + bytes(12) + REQUEST,
             "version 2 signature with another version"),
        ]
        before = len(self.srv.log_lines("proxy.log"))
        for name, data, reason in cases:
            with self.subTest(name):
                count = len(refused_line(self.proxy_port, reason).findall(self.srv.output()))
                _, raw = self.exchange([data])
                self.assertEqual(raw, b"")
                self.assertTrue(wait_until(lambda: len(refused_line(self.proxy_port, reason).findall(
                    self.srv.output())) > count, timeout=10), self.srv.output())
        self.assertEqual(len(self.srv.log_lines("proxy.log")), before)

    def test_a_header_not_whole_within_timeout_ends_the_connection(self):
        # One sends nothing (it waits without a worker), one the start of a
        # header, one a header and then goes away: all are ended unanswered.
        silent = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10)
        truncated = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10)
        closing = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10)
        with silent, truncated, closing:
            started = time.monotonic()
            truncated.sendall(v2_tcp4("192.0.2.7", 1)[:20])
            closing.sendall(b"PROXY TCP4 192.0.2.7")
            closing.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(closing), b"")
            self.assertEqual(recv_all(silent, timeout=TIMEOUT + 10), b"")
            self.assertEqual(recv_all(truncated, timeout=TIMEOUT + 10), b"")
            self.assertGreater(time.monotonic() - started, TIMEOUT - 0.5)
        late = refused_line(self.proxy_port, "no whole PROXY header within Timeout")
        self.assertTrue(wait_until(lambda: len(late.findall(self.srv.output())) == 2), self.srv.output())
        self.assertRegex(self.srv.output(), refused_line(self.proxy_port, "the peer closed inside the header"))

    def test_without_the_directive_a_header_is_a_bad_request(self):
        _, raw = self.exchange([b"PROXY TCP4 192.0.2.7 192.0.2.1 56324 443\r\n" + REQUEST], port=self.plain_port)
        self.assertEqual(parse_response(raw)[0], 400)
        own_port, raw = self.exchange([REQUEST], port=self.plain_port)
        self.assertEqual(parse_response(raw)[2], b"REMOTE_ADDR=127.0.0.1\nREMOTE_PORT=%d\n" % own_port)


class TricklingHeadersTest(unittest.TestCase):
    def test_headers_that_come_a_byte_at_a_time_hold_no_worker(self):
        workers = 4
        port = free_port()
        ini = (f"Timeout 30\nMinThreadPoolSize 1\nMaxThreadPoolSize {workers}\n"
               + block(port, "proxy.log", True))
        srv = Server(ini=ini, files=FILES)
        self.addCleanup(srv.close)
        srv.start()
        get = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"

        def served(header, timeout=5):
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                s.sendall(header + get)
                return parse_response(recv_all(s, timeout=timeout))[0]

        headers = [b"PROXY TCP4 192.0.2.%d 192.0.2.1 %d 80\r\n" % (100 + i, 5000 + i) for i in range(workers + 20)]
        tricklers = []
        try:
            for _ in headers:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                tricklers.append(s)
            # Each sends its header a byte at a time; none is whole yet when
            # others ask, and each of those is answered at once all the same.
            for at in range(len(headers[0]) - 1):
                for s, header in zip(tricklers, headers):
                    s.sendall(header[at:at + 1])
                if at in (3, len(headers[0]) - 2):
                    self.assertEqual(served(b"PROXY TCP4 198.51.100.%d 192.0.2.1 4000 80\r\n" % at), 200)
            for s, header in zip(tricklers, headers):
                s.sendall(header[-1:] + get)
            for s in tricklers:
                self.assertEqual(parse_response(recv_all(s))[0], 200)
        finally:
            for s in tricklers:
                s.close()
        # The headers came whole in the end: each names its client.
        lines = srv.wait_log_lines(2 + len(headers), name="proxy.log")
        self.assertEqual(sorted(line.split(" ", 1)[0] for line in lines),
                         sorted(["198.51.100.3", "198.51.100.%d" % (len(headers[0]) - 2)]
                                + ["192.0.2.%d" % (100 + i) for i in range(len(headers))]))
        self.assertNotIn(b"Queue is full", srv.output())
        self.assertEqual(srv.stop(), 1)


HAPROXY = shutil.which("haproxy")
CLIENT_ADDRESS = "127.0.0.7"


def haproxy_config(front_port, backends):
    """The README's configuration, with quick health checks."""
    servers = "".join(f"    server {name} 127.0.0.1:{port} send-proxy-v2 check check-send-proxy inter 200ms fall 2 rise 1\n"
                      for name, port in backends)
    return ("global\n    maxconn 200\n"
            "defaults\n    mode http\n    timeout connect 2s\n    timeout client 10s\n    timeout server 10s\n"
            "    retries 3\n    option redispatch\n"
            f"frontend web\n    bind 127.0.0.1:{front_port}\n    default_backend halbek\n"
            "backend halbek\n    balance roundrobin\n    option httpchk\n"
            "    http-check send meth GET uri /health.html ver HTTP/1.1 hdr Host localhost\n"
            "    http-check expect status 200\n" + servers)


@unittest.skipUnless(HAPROXY, "haproxy is not installed")
class BehindHAProxyTest(unittest.TestCase):
    def start_instance(self, name):
        port = free_port()
        files = dict(FILES)
        files["htdocs/index.html"] = f"instance {name}\n"
        files["htdocs/health.html"] = "ok\n"
        srv = Server(ini=f"ErrorFiles errors\nAddHandler {PL_INTERPRETER} .pl\n" + block(port, "access.log", True),
                     files=files, port=port)
        self.addCleanup(srv.close)
        return srv.start()

    def start_haproxy(self, backends):
        self.front_port = free_port()
        work = tempfile.TemporaryDirectory(prefix="halbek-haproxy-")
        self.addCleanup(work.cleanup)
        config = Path(work.name) / "haproxy.cfg"
        config.write_text(haproxy_config(self.front_port, backends))
        self.haproxy_err = Path(work.name) / "stderr.txt"
        with open(self.haproxy_err, "wb") as err:
            proc = subprocess.Popen([HAPROXY, "-db", "-f", str(config)], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err, cwd=work.name)

        def end():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
                proc.wait(timeout=10)
        self.addCleanup(end)
        self.assertTrue(wait_until(lambda: self.answers() or proc.poll() is not None), self.haproxy_output())
        self.assertIsNone(proc.poll(), self.haproxy_output())

    def haproxy_output(self):
        return self.haproxy_err.read_text(errors="replace")

    def answers(self):
        try:
            socket.create_connection(("127.0.0.1", self.front_port), timeout=1).close()
            return True
        except OSError:
            return False

    def get(self, path):
        """A request from the client's own loopback address through the balancer: (status, body)."""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.bind((CLIENT_ADDRESS, 0))
            s.connect(("127.0.0.1", self.front_port))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            status, _, body = parse_response(recv_all(s))
            return status, body

    def test_two_instances_see_the_client_and_survive_one_stopping(self):
        a, b = self.start_instance("a"), self.start_instance("b")
        self.start_haproxy([("a", a.port), ("b", b.port)])

        bodies = [self.get("/") for _ in range(6)]
        self.assertEqual(sorted(bodies), [(200, b"instance a\n")] * 3 + [(200, b"instance b\n")] * 3)
        self.assertEqual(self.get("/cgi/env.pl")[1].split(b"\n")[0], b"REMOTE_ADDR=" + CLIENT_ADDRESS.encode())
        for srv in (a, b):
            wait_until(lambda: sum(' "GET / ' in line for line in srv.log_lines()) == 3)
            served = [line for line in srv.log_lines() if ' "GET / ' in line]
            self.assertEqual(len(served), 3)
            self.assertTrue(all(line.startswith(CLIENT_ADDRESS + " - - [") for line in served), served)
            # The health checks come as the balancer's own connections.
            self.assertTrue(wait_until(lambda: any(line.startswith("127.0.0.1 - - [") and "/health.html" in line
                                                   for line in srv.log_lines())), srv.log_lines())

        self.assertEqual(b.stop(), 1)
        answered = []
        # Until the health check takes b out, and after: every request is answered by a.
        taken_out = lambda: "Server halbek/b is DOWN" in self.haproxy_output()
        deadline = time.monotonic() + 20
        while not taken_out() and time.monotonic() < deadline:
            answered.append(self.get("/"))
        self.assertTrue(taken_out(), self.haproxy_output())
        answered += [self.get("/") for _ in range(4)]
        self.assertEqual(set(answered), {(200, b"instance a\n")})
        self.assertEqual(a.stop(), 1)
        for srv in (a, b):
            self.assertNotIn(b"PROXY header refused", srv.output())


if __name__ == "__main__":
    unittest.main()
