"""HTTPS: certificates per block and per virtual host, protocol versions, every
feature over TLS, plain requests on a TLS port, silent clients, HTTPSRedirect
and the start-up messages about certificates.

A test CA and its leaf certificates (RSA and ECDSA) are made with the openssl
command; the clients (Python's ssl) trust that CA.
"""

import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import warnings
from pathlib import Path

from harness import (ON_WINE, PL_INTERPRETER, Server, free_port, log_status_and_bytes, parse_response,
                     read_response, recv_all, same_bytes, skip_on_windows, summary)
from test_cgi import ECHO_PL, ENV_PL
from test_runtime import thread_count
from test_slow_clients import (BIG_OUTPUT, PACED_TIMEOUT, PACES, check_paced_answers, large_listing_files,
                               paced_program, same_names, paced_socket, read_slowly, writing_program)

CERTS = None  # the directory of the test CA and certificates, made once


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_leaf(directory, name, key_args, names):
    """A key and a certificate for names (DNS names and 127.0.0.1), signed by the test CA."""
    openssl("req", "-new", "-newkey", *key_args, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={names[0]}", cwd=directory)
    alt = ",".join([f"DNS:{n}" for n in names] + ["IP:127.0.0.1"])
    (directory / f"{name}.ext").write_text(f"subjectAltName={alt}\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-out", f"{name}.crt", "-extfile", f"{name}.ext", cwd=directory)
    (directory / f"{name}.key").chmod(0o600)


def setUpModule():
    global CERTS
    CERTS = Path(tempfile.mkdtemp(prefix="halbek-tls-"))
    ec = ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    openssl("req", "-x509", "-newkey", *ec, "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=halbek test CA", cwd=CERTS)
    make_leaf(CERTS, "rsa", ["rsa:2048"], ["localhost", "rsa.test"])
    make_leaf(CERTS, "ec", ec, ["ec.test"])


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def cert_files(*names):
    """Files for Server(files=...): the named certificates and keys, keys readable by the owner alone."""
    files = {}
    for name in names:
        files[f"certs/{name}.crt"] = (CERTS / f"{name}.crt").read_bytes()
        files[f"certs/{name}.key"] = (CERTS / f"{name}.key").read_bytes()
    return files


def start(ini, files=None, wait_for=b"HTTP Server Started", **kwargs):
    srv = Server(ini=ini, files=files, **kwargs)
    for key in srv.dir.glob("certs/*.key"):
        key.chmod(0o600)
    try:
        srv.start(wait_for=wait_for)
    except BaseException:
        srv.close()
        raise
    return srv


def client_context(minimum=None, maximum=None, verify=True):
    context = ssl.create_default_context(cafile=str(CERTS / "ca.crt"))
    if not verify:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    if minimum:
        context.minimum_version = minimum
    if maximum:
        context.maximum_version = maximum
    return context


def tls_connect(port, server_hostname="localhost", context=None, timeout=10):
    context = context or client_context()
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        return context.wrap_socket(raw, server_hostname=server_hostname)
    except BaseException:
        raw.close()
        raise


def tls_get(port, path, host="localhost", headers=""):
    with tls_connect(port) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{headers}Connection: close\r\n\r\n".encode())
        return parse_response(recv_all(s))


def der(name):
    return ssl.PEM_cert_to_DER_cert((CERTS / f"{name}.crt").read_text())


def wait_closed(sock, timeout):
    """Reads until the peer closes; the bytes, or AssertionError when it stays open past timeout."""
    sock.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    raise AssertionError(f"the server kept the connection open; got {summary(data)}")



TLS_TIMEOUT = 2  # seconds: Timeout of the TLS server, for the silent clients


def tls_ini(port):
    return (
        f"Timeout {TLS_TIMEOUT}\n"
        "ErrorFiles errors\n"
        "AcceptRanges On\n"
        f"AddHandler {PL_INTERPRETER} .pl\n"
        "MinThreadPoolSize 1\nMaxThreadPoolSize 2\n"
        "<NewServer 127.0.0.1>\n"
        f"port {port}\n"
        "ServerLog access.log\n"
        "DirectoryIndex index.html\n"
        "TLSCertificate certs/rsa.crt\n"
        "TLSKey certs/rsa.key\n"
        "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n"
        "<VirtualHost ec.test>\nDocumentRoot ec\nTLSCertificate certs/ec.crt\nTLSKey certs/ec.key\n</VirtualHost>\n"
        "</NewServer>\n"
    )


class ServingOverTls(unittest.TestCase):
    """One TLS server for the cases that only use it."""

    @classmethod
    def setUpClass(cls):
        port = free_port()
        cls.big = os.urandom(3 * 1024 * 1024 + 123)
        files = cert_files("rsa", "ec")
        files.update({
            "htdocs/index.html": "<p>rsa home</p>\n",
            "ec/index.html": "<p>ec home</p>\n",
            "htdocs/big.bin": cls.big,
            "htdocs/sub/index.html": "sub\n",
            "htdocs/cgi/access.txt": "Options cgi\n",
            "htdocs/cgi/env.pl": ENV_PL,
            "htdocs/cgi/echo.pl": ECHO_PL,
            "htdocs/list/access.txt": "Options list\n",
            "htdocs/list/a.txt": "a\n",
        })
        cls.srv = start(tls_ini(port), files, port=port)
        cls.port = port

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_the_server_name_picks_the_certificate(self):
        cases = (
            ("ec.test", "ec", b"ec home"),
            ("localhost", "rsa", b"rsa home"),
            ("unknown.test", "rsa", b"rsa home"),  # no host of that name: the block's certificate
            (None, "rsa", b"rsa home"),            # no name at all: the block's certificate
        )
        for name, expected, home in cases:
            with self.subTest(name=name):
                with tls_connect(self.port, name, client_context(verify=False)) as s:
                    self.assertEqual(s.getpeercert(binary_form=True), der(expected))
                    s.sendall(f"GET / HTTP/1.1\r\nHost: {name or 'localhost'}\r\nConnection: close\r\n\r\n".encode())
                    status, _, body = parse_response(recv_all(s))
                if name != "unknown.test":
                    self.assertEqual(status, 200)
                    self.assertIn(home, body)

    def test_only_tls_1_2_and_1_3_are_spoken_and_alpn_prefers_h2(self):
        # The block speaks HTTP/2 (its default with TLS); a client without it gets HTTP/1.1.
        for version, offered, chosen in ((ssl.TLSVersion.TLSv1_2, ["h2", "http/1.1"], "h2"),
                                         (ssl.TLSVersion.TLSv1_3, ["http/1.1", "h2"], "h2"),
                                         (ssl.TLSVersion.TLSv1_3, ["http/1.1"], "http/1.1")):
            with self.subTest(version=version, offered=offered):
                context = client_context(version, version)
                context.set_alpn_protocols(offered)
                with tls_connect(self.port, context=context) as s:
                    self.assertEqual(s.version(), version.name.replace("v1_", "v1."))
                    self.assertEqual(s.selected_alpn_protocol(), chosen)
                    # Forward-secret suites only, AES-128 first when the client offers it.
                    expected = "ECDHE-" if version == ssl.TLSVersion.TLSv1_2 else "TLS_AES_128_GCM_"
                    self.assertTrue(s.cipher()[0].startswith(expected), s.cipher())
        # A client that would still speak TLS 1.1 is refused by the server.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            old = client_context(ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1, verify=False)
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        with self.assertRaises(ssl.SSLError) as refused:
            tls_connect(self.port, context=old).close()
        self.assertIn("PROTOCOL_VERSION", str(refused.exception).upper().replace(" ", "_"))

    def test_sessions_are_resumed(self):
        # TLS 1.3 and 1.2 tickets, and TLS 1.2 session ids (a client without tickets).
        for version, tickets in ((ssl.TLSVersion.TLSv1_2, True), (ssl.TLSVersion.TLSv1_3, True),
                                 (ssl.TLSVersion.TLSv1_2, False)):
            with self.subTest(version=version, tickets=tickets):
                context = client_context(version, version)
                if not tickets:
                    context.options |= ssl.OP_NO_TICKET
                with tls_connect(self.port, context=context) as first:
                    first.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    recv_all(first)  # TLS 1.3 tickets come after the handshake
                    session = first.session
                raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                with context.wrap_socket(raw, server_hostname="localhost", session=session) as second:
                    self.assertTrue(second.session_reused)

    def test_keep_alive_serves_several_requests_on_one_session(self):
        with tls_connect(self.port) as s:
            for path in ("/", "/big.bin", "/sub/"):
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                status, headers, body, _ = read_response(s)
                self.assertEqual((status, headers.get("connection")), (200, "Keep-Alive"))
                self.assertEqual(len(body), int(headers["content-length"]))
            self.assertEqual(body, b"sub\n")

    def test_a_large_file_and_a_range_arrive_byte_exact(self):
        status, _, body = tls_get(self.port, "/big.bin")
        self.assertEqual(status, 200)
        self.assertTrue(body == self.big, "the file arrived changed")
        status, headers, body = tls_get(self.port, "/big.bin", headers="Range: bytes=1000000-2999999\r\n")
        self.assertEqual(status, 206)
        self.assertTrue(body == self.big[1000000:3000000], "the range arrived changed")

    def test_a_range_beyond_4_gib_of_a_sparse_file(self):
        path = self.srv.dir / "htdocs" / "sparse.bin"
        size = 5 * 1024 ** 3
        with open(path, "wb") as f:
            f.seek(size - 5)
            f.write(b"tail!")
        try:
            status, headers, body = tls_get(self.port, "/sparse.bin", headers=f"Range: bytes={size - 10}-\r\n")
        finally:
            path.unlink()
        self.assertEqual((status, headers.get("content-range"), body),
                         (206, f"bytes {size - 10}-{size - 1}/{size}", b"\0" * 5 + b"tail!"))

    def exchange(self, raw):
        """Sends raw bytes over a fresh TLS connection; everything until the server closes."""
        with tls_connect(self.port) as s:
            s.sendall(raw)
            return recv_all(s)

    def test_features_work_as_in_clear(self):
        host = "Host: localhost\r\n"
        modified = tls_get(self.port, "/index.html")[1]["last-modified"]
        cases = (
            ("304", f"GET /index.html HTTP/1.1\r\n{host}If-Modified-Since: {modified}\r\n"
                    "Connection: close\r\n\r\n", 304, None),
            ("listing", f"GET /list/ HTTP/1.1\r\n{host}Connection: close\r\n\r\n", 200, b"a.txt"),
            ("error page", f"GET /none HTTP/1.1\r\n{host}Connection: close\r\n\r\n", 404, b"error 404"),
            ("POST body", f"POST /cgi/echo.pl HTTP/1.1\r\n{host}Content-Length: 11\r\nConnection: close\r\n\r\n"
                          "hello world", 200, b"hello world"),
            ("not implemented", f"PUT / HTTP/1.1\r\n{host}Connection: close\r\n\r\n", 501, None),
        )
        for name, request, status, body_part in cases:
            with self.subTest(name):
                got, _, body = parse_response(self.exchange(request.encode()))
                self.assertEqual(got, status)
                if body_part:
                    self.assertIn(body_part, body)
        # Two requests in one write (pipelined): both are answered, in order.
        raw = self.exchange(f"GET /sub/ HTTP/1.1\r\n{host}\r\nGET / HTTP/1.1\r\n{host}Connection: close\r\n\r\n"
                            .encode())
        self.assertEqual(raw.count(b"HTTP/1.1 200"), 2)
        self.assertLess(raw.index(b"sub\n"), raw.index(b"rsa home"))

    def test_cgi_sees_https_and_the_tls_port(self):
        status, _, body = tls_get(self.port, "/cgi/env.pl")
        self.assertEqual(status, 200)
        lines = body.decode("latin-1").replace("\r\n", "\n").split("\n")
        self.assertIn("HTTPS=on", lines)
        self.assertIn(f"SERVER_PORT={self.port}", lines)

    def test_the_slash_redirect_says_https(self):
        status, headers, _ = tls_get(self.port, "/sub")
        self.assertEqual((status, headers.get("location")), (302, "https://localhost/sub/"))

    def test_a_plain_request_gets_a_400_in_clear_and_the_connection_closes(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            raw = wait_closed(s, 10)
        status, headers, body = parse_response(raw)
        self.assertEqual((status, headers.get("connection")), (400, "Close"))
        self.assertIn(b"HTTPS", body)
        self.assertEqual(len(body), int(headers["content-length"]))

    def test_a_client_that_never_completes_the_handshake_holds_no_worker_and_is_dropped(self):
        silent = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        # Half a ClientHello: a record header that promises more.
        halfway = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        halfway.sendall(b"\x16\x03\x01\x02\x00")
        started = time.monotonic()
        with silent, halfway:
            # Two workers at most, and both clients wait: others are served all the same.
            for _ in range(3):
                self.assertEqual(tls_get(self.port, "/")[0], 200)
            for s in (silent, halfway):
                self.assertEqual(wait_closed(s, TLS_TIMEOUT + 8), b"")
        self.assertGreaterEqual(time.monotonic() - started, TLS_TIMEOUT - 0.5)


def slow_tls_reader(port, request):
    """A TLS client with a small receive buffer that has sent request and reads nothing yet."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    raw.connect(("127.0.0.1", port))
    s = client_context().wrap_socket(raw, server_hostname="localhost")
    s.sendall(request)
    return s


class SlowTlsReaders(unittest.TestCase):
    def test_slow_readers_hold_no_worker_and_get_every_byte(self):
        port = free_port()
        big = bytes(range(256)) * (16 * 1024) + b"end"  # 4 MB: far more than the sockets' buffers hold
        files = cert_files("rsa", "ec")
        files.update({"htdocs/index.html": "<p>rsa home</p>\n", "htdocs/big.bin": big})
        # Two workers, four readers that take nothing while others are served.
        ini = tls_ini(port).replace(f"Timeout {TLS_TIMEOUT}\n", "Timeout 20\nKeepAliveTimeout 60\n")
        srv = start(ini, files, port=port)
        self.addCleanup(srv.close)
        cases = [("", big)] * 3 + [("Range: bytes=1000-3000999\r\n", big[1000:3001000])]
        readers = []
        try:
            for header, _ in cases:
                readers.append(slow_tls_reader(port, f"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n{header}\r\n".encode()))
            for _ in range(3):
                self.assertEqual(tls_get(port, "/")[::2], (200, b"<p>rsa home</p>\n"))
            if not ON_WINE:
                self.assertLessEqual(thread_count(srv.proc.pid), 2 + 8)  # the workers and a few of the program's own
            for s, (_, expected) in zip(readers, cases):
                status, _, body, _ = read_response(s)
                self.assertEqual((status, len(body)), (206 if len(expected) < len(big) else 200, len(expected)))
                self.assertTrue(body == expected)
                # The connection goes on after the response it was slow to take.
                s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[0], 200)
        finally:
            for s in readers:
                s.close()
        # Each line counts every byte its response sent.
        sizes = sorted(log_status_and_bytes(line)[1] for line in srv.wait_log_lines(3 + 2 * len(cases)))
        self.assertEqual(sizes[-len(cases):], sorted(len(expected) for _, expected in cases))
        self.assertEqual(srv.stop(), 1)


    def test_slow_readers_of_a_large_listing_hold_no_worker_and_get_it_whole(self):
        port = free_port()
        files = cert_files("rsa", "ec")
        listing, names = large_listing_files()
        files.update(listing)
        files["htdocs/index.html"] = "<p>rsa home</p>\n"
        srv = start(tls_ini(port).replace(f"Timeout {TLS_TIMEOUT}\n", "Timeout 20\n"), files, port=port)
        self.addCleanup(srv.close)
        readers = []
        try:
            # More readers than workers, none of them reading yet.
            for _ in range(3):
                readers.append(slow_tls_reader(port, b"GET /many/ HTTP/1.1\r\nHost: localhost\r\n\r\n"))
                self.assertTrue(select.select([readers[-1]], [], [], 10)[0])  # its answer has begun
            self.assertEqual(tls_get(port, "/")[::2], (200, b"<p>rsa home</p>\n"))
            pages = [read_slowly(s).partition(b"\r\n\r\n")[2] for s in readers]
        finally:
            for s in readers:
                s.close()
        for page in pages:
            self.assertTrue(page.endswith(b"</BODY></HTML>\r\n"), page[-100:])
            same_names(self, page, names)
        self.assertEqual(srv.stop(), 1)

    def test_slow_readers_of_cgi_output_hold_no_worker_and_get_every_byte(self):
        port = free_port()
        files = cert_files("rsa", "ec")
        files.update({"htdocs/index.html": "<p>rsa home</p>\n", "htdocs/cgi/access.txt": "Options cgi\n",
                      "htdocs/cgi/big.pl": writing_program(b"Content-type: application/octet-stream\r\n\r\n")})
        # As many workers as readers (and programs that may run at once).
        ini = tls_ini(port).replace(f"Timeout {TLS_TIMEOUT}\n", "Timeout 20\n").replace(
            "MinThreadPoolSize 1\nMaxThreadPoolSize 2\n", "MinThreadPoolSize 3\nMaxThreadPoolSize 3\n")
        srv = start(ini, files, port=port)
        self.addCleanup(srv.close)
        readers = []
        try:
            # As many readers as workers, none of them reading yet: a relay
            # that held its worker would leave none for the pages.
            for _ in range(3):
                readers.append(slow_tls_reader(port, b"GET /cgi/big.pl HTTP/1.1\r\nHost: localhost\r\n\r\n"))
                self.assertTrue(select.select([readers[-1]], [], [], 10)[0])  # its answer has begun
            for _ in range(3):
                self.assertEqual(tls_get(port, "/")[::2], (200, b"<p>rsa home</p>\n"))
            for s in readers:
                status, _, body, _ = read_response(s, timeout=20)
                self.assertEqual(status, 200)
                same_bytes(self, body, BIG_OUTPUT)
        finally:
            for s in readers:
                s.close()
        self.assertEqual(srv.stop(), 1)

    def test_cgi_output_read_at_a_steady_pace_arrives_whole(self):
        port = free_port()
        files = cert_files("rsa", "ec")
        files.update({"htdocs/cgi/access.txt": "Options cgi\n", "htdocs/cgi/paced.pl": paced_program()})
        srv = start(tls_ini(port).replace(f"Timeout {TLS_TIMEOUT}\n", f"Timeout {PACED_TIMEOUT}\n"), files, port=port)
        self.addCleanup(srv.close)
        clients = []
        try:
            for rate in PACES:
                s = client_context().wrap_socket(paced_socket(port), server_hostname="localhost")
                s.sendall(b"GET /cgi/paced.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                clients.append((s, rate))
            check_paced_answers(self, srv, clients)
        finally:
            for s, _ in clients:
                s.close()
        self.assertEqual(srv.stop(), 1)


def tls_over_socket(sock, prefix, request):
    """TLS by hand over a connected socket: prefix goes out in the same send as
    the ClientHello; then request; returns every byte of the answer."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    session = client_context(verify=False).wrap_bio(incoming, outgoing, server_hostname="localhost")
    first = True
    while True:
        try:
            session.do_handshake()
            break
        except ssl.SSLWantReadError:
            sock.sendall((prefix if first else b"") + outgoing.read())
            first = False
            data = sock.recv(65536)
            if not data:
                raise AssertionError("the server closed during the handshake")
            incoming.write(data)
    session.write(request)
    sock.sendall(outgoing.read())
    answer = b""
    while True:
        try:
            chunk = session.read(65536)
            if not chunk:  # the server's close_notify
                return answer
            answer += chunk
            continue
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return answer
        data = sock.recv(65536)
        if not data:
            return answer
        incoming.write(data)


class BehindABalancer(unittest.TestCase):
    def test_a_proxy_header_comes_before_the_handshake(self):
        port = free_port()
        ini = tls_ini(port).replace("ServerLog access.log\n", "ServerLog access.log\nProxyProtocol On\n")
        files = cert_files("rsa", "ec")
        files.update({"htdocs/cgi/access.txt": "Options cgi\n", "htdocs/cgi/env.pl": ENV_PL})
        request = b"GET /cgi/env.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        with start(ini, files, port=port) as srv:
            # The header alone first, then the handshake; and the header in the
            # same send as the ClientHello.
            for source, together in (("192.0.2.7", False), ("192.0.2.8", True)):
                with self.subTest(together=together), socket.create_connection(("127.0.0.1", port), 10) as s:
                    header = f"PROXY TCP4 {source} 127.0.0.1 40000 {port}\r\n".encode()
                    if not together:
                        s.sendall(header)
                    answer = tls_over_socket(s, header if together else b"", request)
                    status, _, body = parse_response(answer)
                    self.assertEqual(status, 200)
                    self.assertIn(f"REMOTE_ADDR={source}", body.decode("latin-1"))
            self.assertIn("192.0.2.8", srv.wait_log_lines(2)[-1])


class HttpsRedirect(unittest.TestCase):
    def test_every_request_is_sent_to_https(self):
        port, port443 = free_port(), free_port()
        ini = (
            "<NewServer 127.0.0.1>\n"
            f"port {port}\nServerLog access.log\nHTTPSRedirect 8443\n"
            "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n"
            "<NewServer 127.0.0.1>\n"
            f"port {port443}\nServerLog access.log\nHTTPSRedirect 443\n"
            "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n"
        )
        cases = (
            (port, "GET /a/b?q=1&r=2 HTTP/1.1\r\nHost: example.test:8080\r\n",
             "https://example.test:8443/a/b?q=1&r=2"),
            (port, "POST /form HTTP/1.1\r\nHost: [::1]:80\r\nContent-Length: 3\r\n\r\nabc",
             "https://[::1]:8443/form"),
            (port, "GET http://other.test:81/x HTTP/1.1\r\nHost: example.test\r\n", "https://other.test:8443/x"),
            (port, "GET /no/host HTTP/1.0\r\n", "https://127.0.0.1:8443/no/host"),
            (port443, "HEAD /x HTTP/1.1\r\nHost: example.test\r\n", "https://example.test/x"),
        )
        with start(ini) as srv:
            srv.wait_output(b"HTTP Server Started", count=2)
            for target_port, request, location in cases:
                with self.subTest(request=request):
                    if not request.endswith("abc"):
                        request += "Connection: close\r\n\r\n"
                    with socket.create_connection(("127.0.0.1", target_port), timeout=10) as s:
                        s.sendall(request.encode())
                        status, headers, body = parse_response(recv_all(s))
                    self.assertEqual((status, headers.get("location")), (301, location))
                    self.assertEqual(body == b"", request.startswith("HEAD"))
            lines = srv.wait_log_lines(len(cases))
            self.assertEqual([line.split('" ')[1].split(" ")[0] for line in lines], ["301"] * len(cases))


class StartUpMistakes(unittest.TestCase):
    """Each mistake is reported with its line; the server starts all the same."""

    def run_case(self, block_lines, expected, files=None, serving=None, host_lines=""):
        """Starts a server with a good block and one with block_lines; checks the
        expected (message, line it names) pairs. Without serving, the second block
        must not be served; else serving(port) checks it while it is."""
        good, tls = free_port(), free_port()
        head = f"<NewServer 127.0.0.1>\nport {good}\nServerLog access.log\n" \
               "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n"
        ini = (head + f"<NewServer 127.0.0.1>\nport {tls}\nServerLog access.log\n{block_lines}"
               f"<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n{host_lines}</NewServer>\n")
        all_files = cert_files("rsa", "ec")
        all_files.update(files or {})
        with start(ini, all_files, port=good) as srv:
            srv.wait_output(f"[127.0.0.1] on port {good}")
            output = srv.output().decode("latin-1")
            lines = ini.split("\n")
            for message_text, directive_line in expected:
                line = max(i + 1 for i, text in enumerate(lines) if text == directive_line)
                self.assertIn(message_text.format(line=line), output)
            if serving:
                srv.wait_output(f"[127.0.0.1] on port {tls}")
                serving(tls)
                return
            self.assertNotRegex(output, rf"Started: \[127.0.0.1\] on port {tls}\r?\n")
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", tls), timeout=5).close()

    def test_a_block_whose_pair_fails_is_not_served(self):
        not_served = ("Error Line[{line}]: <NewServer 127.0.0.1> on port ", "TLSCertificate certs/rsa.crt")
        cases = (
            ("missing file", "TLSCertificate certs/none.crt\nTLSKey certs/rsa.key\n",
             [("Error Line[{line}]: TLSCertificate certs/none.crt: cannot read ", "TLSCertificate certs/none.crt")],
             {}),
            ("not PEM", "TLSCertificate certs/rsa.crt\nTLSKey certs/text.key\n",
             [("Error Line[{line}]: TLSKey certs/text.key holds no PEM private key", "TLSKey certs/text.key"),
              not_served], {"certs/text.key": "just text\n"}),
            ("certificate not PEM", "TLSCertificate certs/text.crt\nTLSKey certs/rsa.key\n",
             [("Error Line[{line}]: TLSCertificate certs/text.crt holds no PEM certificate",
               "TLSCertificate certs/text.crt")], {"certs/text.crt": "-----BEGIN nothing\n"}),
            ("key of another certificate", "TLSCertificate certs/rsa.crt\nTLSKey certs/ec.key\n",
             [("Error Line[{line}]: TLSKey certs/ec.key does not match TLSCertificate certs/rsa.crt",
               "TLSKey certs/ec.key"), not_served], {}),
            ("key without certificate", "TLSKey certs/rsa.key\n",
             [("Error Line[{line}]: TLSKey certs/rsa.key has no TLSCertificate beside it", "TLSKey certs/rsa.key")],
             {}),
            ("certificate without key", "TLSCertificate certs/rsa.crt\n",
             [("Error Line[{line}]: TLSCertificate certs/rsa.crt has no TLSKey beside it",
               "TLSCertificate certs/rsa.crt"), not_served], {}),
        )
        for name, block_lines, expected, files in cases:
            with self.subTest(name):
                self.run_case(block_lines, expected, files)

    def test_a_virtual_host_whose_pair_fails_is_served_with_the_block_certificate(self):
        host = "<VirtualHost ec.test>\nDocumentRoot htdocs\nTLSCertificate certs/ec.crt\nTLSKey certs/rsa.key\n" \
               "</VirtualHost>\n"
        expected = [("Error Line[{line}]: TLSKey certs/rsa.key does not match TLSCertificate certs/ec.crt",
                     "TLSKey certs/rsa.key"),
                    ("Warning Line[{line}]: VirtualHost ec.test is served with the certificate of its <NewServer> "
                     "block", "TLSCertificate certs/ec.crt")]
        def serving(port):
            with tls_connect(port, "ec.test", client_context(verify=False)) as s:
                self.assertEqual(s.getpeercert(binary_form=True), der("rsa"))

        self.run_case("TLSCertificate certs/rsa.crt\nTLSKey certs/rsa.key\n", expected, serving=serving,
                      host_lines=host)

    def test_misplaced_tls_lines(self):
        expected = [("Error Line[{line}]: HTTPSRedirect in a block that speaks TLS; the line is ignored",
                     "HTTPSRedirect 8443")]
        self.run_case("TLSCertificate certs/rsa.crt\nTLSKey certs/rsa.key\nHTTPSRedirect 8443\n", expected,
                      serving=lambda port: self.assertEqual(tls_get(port, "/nothing")[0], 404))
        with start("TLSCertificate certs/rsa.crt\n" + tls_ini(free_port()), cert_files("rsa", "ec")) as srv:
            self.assertIn("Error Line[1]: Must use TLSCertificate with <NewServer *>", srv.output().decode())

    @skip_on_windows("Windows files carry access lists, not permission bits")
    def test_a_key_others_may_read_gets_a_warning(self):
        ini = tls_ini(free_port())
        line = ini.split("\n").index("TLSKey certs/rsa.key") + 1
        srv = Server(ini=ini, files=cert_files("rsa", "ec"))
        with srv:
            (srv.dir / "certs" / "ec.key").chmod(0o600)
            (srv.dir / "certs" / "rsa.key").chmod(0o644)
            srv.start()
            self.assertIn(f"Warning Line[{line}]: TLSKey certs/rsa.key can be read by other users",
                          srv.output().decode())



@skip_on_windows("the console program takes a reload as a signal; on Windows the service's parameter change")
class Reload(unittest.TestCase):
    def test_a_reload_reads_the_certificate_anew(self):
        make_leaf(CERTS, "renewed", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"], ["localhost"])
        port = free_port()
        srv = start(tls_ini(port), files={**cert_files("rsa", "ec"), "htdocs/index.html": "x", "ec/index.html": "e"})
        with srv:
            with tls_connect(port) as s:
                self.assertEqual(s.getpeercert(binary_form=True), der("rsa"))
            srv.write("certs/rsa.crt", (CERTS / "renewed.crt").read_bytes())
            srv.write("certs/rsa.key", (CERTS / "renewed.key").read_bytes(), mode=0o600)
            srv.signal(signal.SIGUSR2)
            srv.wait_output(b"Configuration reloaded from ")
            with tls_connect(port) as s:
                self.assertEqual(s.getpeercert(binary_form=True), der("renewed"))
            self.assertEqual(srv.stop(), 1)

if __name__ == "__main__":
    unittest.main()
