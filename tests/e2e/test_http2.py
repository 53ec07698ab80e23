"""HTTP/2: negotiation (h2 in ALPN, the preface on a cleartext block that
speaks it), the same answers as HTTP/1.1 for files, ranges, conditionals,
precompressed siblings, error pages, redirects, listings and CGI, many
streams on one connection, the access log, and the defences against clients
that abuse the protocol, each met by a GOAWAY or an RST_STREAM while a
normal client is still answered.

curl and nghttp are the clients a user would run; the abusive clients write
frames by hand (HPACK from the distribution's python3-hpack).
"""

import base64
import gzip
import hashlib
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import harness
from harness import ON_WINE, PL_INTERPRETER, Server, free_port, same_bytes, summary, wait_until
from test_browser import BROWSER_TIMEOUT, CHROMIUM, CHROMIUM_FLAGS

try:
    import hpack
except ImportError:  # the distribution's package, beside an interpreter of another origin
    sys.path.append("/usr/lib/python3/dist-packages")
    import hpack

CERTS = None
BIG = os.urandom(10 * 1024 * 1024)
TIMEOUT = 2  # seconds: Timeout of the servers here, for the clients that stall

# Frame types and flags, and the error codes the server sends.
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, REFUSED_STREAM, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x7, 0xB
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

PAGE_GZ = gzip.compress(b"the page itself\n")
ETAG = re.compile(r"^etag: (.*)$", re.M | re.I)


def setUpModule():
    global CERTS
    CERTS = Path(tempfile.mkdtemp(prefix="halbek-h2-"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "h2.key", "-out", "h2.crt", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   cwd=CERTS, check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def block(port, extra=""):
    return (f"<NewServer 127.0.0.1>\nport {port}\nServerLog access.log\nDirectoryIndex index.html\n{extra}"
            "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n")


FILES = {
    "htdocs/index.html": "<p>home</p>\n",
    "htdocs/big.bin": BIG,
    "htdocs/page.html": "the page itself\n",
    "htdocs/streams.html": "one of many\n",
    "htdocs/streams-big.bin": BIG[:2 * 1024 * 1024],
    "htdocs/page.html.gz": PAGE_GZ,
    "htdocs/list/access.txt": "Options list\n",
    "htdocs/list/one.txt": "1\n",
    "htdocs/cgi/access.txt": "Options cgi\n",
    "htdocs/cgi/env.pl": (
        "print \"Content-Type: text/plain\\r\\n\\r\\n\";\n"
        "print \"protocol=$ENV{SERVER_PROTOCOL} https=$ENV{HTTPS}\\n\";\n"
        "if ($ENV{REQUEST_METHOD} eq 'POST') { local $/; my $b = <STDIN>; print 'body=' . length($b) . \"\\n\"; }\n"),
    # More output than a stream holds at once, in pieces: the relay waits for the client and goes on.
    "htdocs/cgi/much.pl": "$| = 1; print \"Content-Type: text/plain\\r\\n\\r\\n\";\n"
                          "for my $i (1 .. 64) { print sprintf('%07d', $i) x 1024; }\n",
    # An answer that breaks off: fewer bytes than its length said.
    "htdocs/cgi/short.pl": "print \"Content-Type: text/plain\\r\\nContent-Length: 100\\r\\n\\r\\n\"; print 'only ten..';\n",
}
MUCH = b"".join(b"%07d" % i * 1024 for i in range(1, 65))
if ON_WINE:
    # The same programs for the Windows test CGI program, which runs a
    # script of its own commands: it has no Perl.
    TEXT_HEAD = b"Content-Type: text/plain\r\n\r\n"
    MUCH = b"%07d" % 7 * 1024 * 64
    FILES.update({
        "htdocs/cgi/env.pl": f"hex {TEXT_HEAD.hex()}\nvar SERVER_PROTOCOL\nvar HTTPS\n",
        "htdocs/cgi/count.pl": "count\n",
        "htdocs/cgi/much.pl": f"hex {TEXT_HEAD.hex()}\nrepeat {(b'%07d' % 7 * 1024).hex()} 0 64\n",
        "htdocs/cgi/short.pl": "hex " + (b"Content-Type: text/plain\r\nContent-Length: 100\r\n\r\nonly ten..").hex() + "\n",
    })


def start_server(cleanup, extra_global="", cleartext_extra="Http2 On\n", tls_extra=""):
    """One server with a cleartext block (HTTP/2 by its preface) and a TLS block, stopped
    by cleanup; (server, cleartext port, TLS port)."""
    tls_port = free_port()
    server = Server(ini="", files=FILES)
    server.write("halbek.ini",
                 f"Timeout {TIMEOUT}\nErrorFiles errors\nAcceptRanges On\nPrecompressed On\n"
                 f"AddHandler {PL_INTERPRETER} .pl\n{extra_global}"
                 + block(server.port, cleartext_extra)
                 + block(tls_port, f"TLSCertificate {CERTS}/h2.crt\nTLSKey {CERTS}/h2.key\n{tls_extra}"))
    server.start()
    cleanup(stop_cleanly, server)
    server.wait_output("HTTP Server Started", count=2)  # both blocks listen
    return server, server.port, tls_port


def stop_cleanly(server):
    """Stops the server with Ctrl+C; it must end as a stop does (status 1), with no sanitizer report."""
    try:
        status = server.stop()
        output = server.output()
        assert status == 1 and b"Sanitizer" not in output, f"exit {status}: {summary(output, 400)}"
    finally:
        server.close()


def curl(*args, timeout=30):
    """curl's head and body; -w's text last, after a line of its own."""
    done = subprocess.run(["curl", "-sS", "--cacert", str(CERTS / "h2.crt"), "-D", "-", "-w", "\n@@%{http_version}",
                           *args], capture_output=True, timeout=timeout)
    out, _, version = done.stdout.rpartition(b"\n@@")
    return done.returncode, out, version.decode()


def url(port, path, tls=False):
    return f"{'https' if tls else 'http'}://localhost:{port}{path}"


def h2_get(port, path, tls=False, headers=()):
    """(status, head text, body) of one HTTP/2 request by curl; fails unless it spoke HTTP/2."""
    args = ["--http2"] if tls else ["--http2-prior-knowledge"]
    for header in headers:
        args += ["-H", header]
    code, out, version = curl(*args, url(port, path, tls))
    assert code == 0 and version == "2", f"curl {path}: exit {code}, HTTP version {version!r}"
    head, _, body = out.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


class RawClient:
    """A client that writes frames by hand, on a cleartext HTTP/2 connection."""

    def __init__(self, port, settings=b""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.closed = False
        self.send(PREFACE + frame(SETTINGS, 0, 0, settings))

    def close(self):
        self.sock.close()

    def send(self, data):
        """Sends unless the server has closed already (its last frames stay readable)."""
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def block(self, path, extra=()):
        fields = [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"), (":path", path), *extra]
        return self.encoder.encode(fields)

    def get(self, stream, path, extra=()):
        self.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, self.block(path, extra)))

    def next_frame(self, until):
        """The next frame (kind, flags, stream, payload), or None at the end or at the deadline."""
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            left = until - time.monotonic()
            if left <= 0 or self.closed:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        kind, flags = self.buffer[3], self.buffer[4]
        stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        return kind, flags, stream, payload

    def wait_for(self, wanted, timeout=10):
        """The first frame for which wanted(kind, flags, stream, payload) holds; None if the
        connection ended or the time ran out first. Answers are decoded on the way, so the
        header table stays in step."""
        until = time.monotonic() + timeout
        while True:
            got = self.next_frame(until)
            if got is None:
                return None
            kind, flags, stream, payload = got
            if kind == HEADERS:
                self.last_fields = dict(self.decoder.decode(payload))
            if wanted(*got):
                return got

    def goaway_code(self, timeout=10):
        """The error code of the GOAWAY the server sends, or None."""
        got = self.wait_for(lambda kind, *_: kind == GOAWAY, timeout)
        return None if got is None else struct.unpack(">II", got[3][:8])[1]

    def status_of(self, stream, timeout=10):
        got = self.wait_for(lambda kind, flags, sid, _: sid == stream and kind in (HEADERS, RST_STREAM), timeout)
        if got is None or got[0] == RST_STREAM:
            return None
        return int(self.last_fields[":status"])


class Http2Answers(unittest.TestCase):
    """The answers of the HTTP/1.1 path, over HTTP/2: same handlers, same log."""

    @classmethod
    def setUpClass(cls):
        cls.server, cls.port, cls.tls_port = start_server(cls.addClassCleanup)

    def test_files_errors_redirects_and_listings(self):
        etag = ETAG.search(h2_get(self.port, "/page.html")[1]).group(1)
        cases = [
            # path, request fields, status, body (None: not compared), fields the head must hold
            ("/", (), 200, b"<p>home</p>\n", ["content-length: 12"]),
            ("/page.html", ("Range: bytes=4-7",), 206, b"page", ["content-range: bytes 4-7/16"]),
            ("/page.html", (f"If-None-Match: {etag}",), 304, b"", []),
            ("/page.html", ("Accept-Encoding: gzip",), 200, PAGE_GZ,
             ["content-encoding: gzip"]),
            ("/missing", (), 404, b"<html><body>error 404</body></html>\n", []),
            ("/list", (), 302, None, [f"location: http://localhost:{self.port}/list/"]),
            ("/list/", (), 200, None, []),
        ]
        for tls in (False, True):
            port = self.tls_port if tls else self.port
            for path, headers, status, body, fields in cases:
                with self.subTest(tls=tls, path=path, headers=headers):
                    got_status, head, got_body = h2_get(port, path, tls, headers)
                    self.assertEqual(got_status, status, summary(head.encode()))
                    if body is not None:
                        self.assertEqual(got_body, body, summary(got_body))
                    for field in fields:
                        if tls:
                            field = field.replace(f"http://localhost:{self.port}", f"https://localhost:{port}")
                        self.assertIn(field, head.lower())
                    # Nothing of an HTTP/1.1 connection is said on a stream.
                    self.assertNotIn("connection:", head.lower())
        listing = h2_get(self.port, "/list/")[2]
        self.assertIn(b'<a href="/list/one.txt">one.txt</a>', listing)

    def test_ten_megabytes_arrive_whole_both_ways(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                status, _, body = h2_get(self.tls_port if tls else self.port, "/big.bin", tls)
                self.assertEqual(status, 200)
                same_bytes(self, body, BIG)

    def test_cgi_sees_http2_and_its_body(self):
        status, _, body = h2_get(self.tls_port, "/cgi/env.pl", True)
        if ON_WINE:
            self.assertEqual((status, body), (200, b"SERVER_PROTOCOL=HTTP/2.0\nHTTPS=on\n"))
            code, out, version = curl("--http2-prior-knowledge", "--data-binary", "x" * 100000,
                                      url(self.port, "/cgi/count.pl"))
            self.assertEqual((code, version), (0, "2"))
            self.assertTrue(out.endswith(b"\r\n\r\n100000"), summary(out))
            return
        self.assertEqual((status, body), (200, b"protocol=HTTP/2.0 https=on\n"))
        code, out, version = curl("--http2-prior-knowledge", "--data-binary", "x" * 100000,
                                  url(self.port, "/cgi/env.pl"))
        self.assertEqual((code, version), (0, "2"))
        self.assertTrue(out.endswith(b"\r\n\r\nprotocol=HTTP/2.0 https=\nbody=100000\n"), summary(out))

    def test_cgi_output_is_relayed_whole_or_the_stream_is_reset(self):
        status, _, body = h2_get(self.tls_port, "/cgi/much.pl", True)
        self.assertEqual(status, 200)
        same_bytes(self, body, MUCH)
        # curl's exit code for a stream the server reset.
        code, out, _ = curl("--http2-prior-knowledge", url(self.port, "/cgi/short.pl"))
        self.assertEqual(code, 92, "a body that broke off must not end as if whole")
        self.assertEqual(h2_get(self.port, "/")[0], 200)

    def test_many_streams_on_one_connection_each_logged(self):
        # Paths of this test alone: lines of earlier tests may still be on
        # their way to the log.
        paths = [f"/streams.html?{n}" for n in range(60)] + ["/streams-big.bin", "/streams-missing"]
        done = subprocess.run(["nghttp", "-ns", *[url(self.port, p) for p in paths]], capture_output=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, summary(done.stderr))
        ours = lambda: [l for l in self.server.log_lines() if "\"GET /streams" in l]
        self.assertTrue(wait_until(lambda: len(ours()) >= len(paths), timeout=10), len(ours()))
        lines = ours()
        self.assertEqual(len(lines), len(paths))
        # The log names the path without its query.
        self.assertEqual(sorted(re.search(r'"GET (\S+) HTTP/2.0" (\d+) ', l).group(1, 2) for l in lines),
                         sorted((p.partition("?")[0], "404" if p == "/streams-missing" else "200") for p in paths))

    def test_large_listings_asked_for_at_once_all_arrive(self):
        # Twenty copies of a listing of about 350 KB: more than a connection holds
        # in memory at once, so later ones are answered as the client takes the first.
        many = self.server.dir / "htdocs" / "many"
        many.mkdir()
        (many / "access.txt").write_text("Options list\n")
        for n in range(2500):
            (many / f"a-file-with-a-name-long-enough-{n:05d}.txt").touch()
        size = len(h2_get(self.port, "/many/")[2])
        done = subprocess.run(["nghttp", "-n", *[url(self.port, f"/many/?{n}") for n in range(20)]],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, summary(done.stderr))
        # The first request's line and the twenty, in whatever order they come.
        ours = lambda: [l for l in self.server.log_lines() if '"GET /many/ ' in l]
        self.assertTrue(wait_until(lambda: len(ours()) >= 21, timeout=10), len(ours()))
        lines = ours()
        self.assertEqual(len(lines), 21)
        for line in lines:
            self.assertIn(f'"GET /many/ HTTP/2.0" 200 {size} ', line)

    def test_a_stream_after_a_change_gets_the_changed_file(self):
        # Files may be kept open between requests: a stream that comes on the
        # same connection after a change to its file sees the change.
        self.server.write("htdocs/changing.txt", "before")
        client = RawClient(self.port)
        self.addCleanup(client.close)

        def body_of(stream):
            data = b""
            while True:
                got = client.wait_for(lambda kind, flags, sid, _: sid == stream and kind in (DATA, RST_STREAM))
                if got is None or got[0] == RST_STREAM:
                    return None
                data += got[3]
                if got[1] & END_STREAM:
                    return data

        client.get(1, "/changing.txt")
        self.assertEqual(body_of(1), b"before")
        self.server.write("htdocs/changing.txt", "after!")
        client.get(3, "/changing.txt")
        self.assertEqual(body_of(3), b"after!")

    def test_http11_stays_beside(self):
        code, out, version = curl("--http1.1", url(self.tls_port, "/", tls=True))
        self.assertEqual((code, version), (0, "1.1"))
        self.assertIn(b"Connection: Keep-Alive", out)


class Negotiation(unittest.TestCase):
    def test_blocks_that_do_not_speak_it(self):
        # A cleartext block without Http2 On takes the preface for a bad request;
        # a TLS block with Http2 Off offers HTTP/1.1 alone.
        _, port, tls_port = start_server(self.addCleanup, cleartext_extra="", tls_extra="Http2 Off\n")
        code, out, version = curl("--http2", url(tls_port, "/"))
        self.assertEqual((code, version), (0, "1.1"))
        code, _, _ = curl("--http2-prior-knowledge", url(port, "/"))
        self.assertNotEqual(code, 0)
        code, _, version = curl("--http1.1", url(port, "/"))
        self.assertEqual((code, version), (0, "1.1"))

    def test_goaway_after_max_keep_alive_requests(self):
        _, port, _ = start_server(self.addCleanup, extra_global="MaxKeepAliveRequests 3\n")
        client = RawClient(port)
        self.addCleanup(client.close)
        for stream in (1, 3, 5, 7):
            client.get(stream, "/")
        goaway = client.wait_for(lambda kind, *_: kind == GOAWAY)
        self.assertIsNotNone(goaway)
        last, code = struct.unpack(">II", goaway[3][:8])
        self.assertEqual((last, code), (5, NO_ERROR))
        self.assertEqual(client.status_of(5), 200)


    def test_goaway_after_keep_alive_timeout_without_streams(self):
        server, port, _ = start_server(self.addCleanup, extra_global="KeepAliveTimeout 1\n")
        client = RawClient(port)
        self.addCleanup(client.close)
        client.get(1, "/")
        self.assertEqual(client.status_of(1), 200)
        goaway = client.wait_for(lambda kind, *_: kind == GOAWAY, timeout=TIMEOUT * 5)
        self.assertIsNotNone(goaway)
        self.assertEqual(struct.unpack(">II", goaway[3][:8]), (1, NO_ERROR))
        self.assertIn('"GET / HTTP/2.0" 200 12 ', server.wait_log_lines(1)[0])


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium)")
class Browser(unittest.TestCase):
    def test_home_page_and_listing_with_its_icons(self):
        server, _, tls_port = start_server(self.addCleanup, extra_global="Alias /icons/ /icons/\n")
        shutil.copy2(harness.SITE_DIR / "htdocs" / "index.html", server.dir / "htdocs" / "index.html")
        shutil.copytree(harness.SITE_DIR / "icons", server.dir / "icons")
        # The browser trusts the test certificate by the SHA-256 of its public key.
        key = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", str(CERTS / "h2.crt")],
                             capture_output=True, check=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key, capture_output=True,
                             check=True).stdout
        spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        for path, text in (("/", "halbek is running"), ("/list/", "one.txt")):
            with tempfile.TemporaryDirectory(prefix="halbek-chromium-", ignore_cleanup_errors=True) as profile:
                done = subprocess.run([CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                                       f"--ignore-certificate-errors-spki-list={spki}", "--dump-dom",
                                       url(tls_port, path, tls=True)], capture_output=True, timeout=BROWSER_TIMEOUT)
            self.assertIn(text, done.stdout.decode(errors="replace"), summary(done.stderr, 400))
        lines = server.wait_log_lines(3)
        self.assertTrue(any('"GET /icons/' in line for line in lines), "no icon was fetched")
        self.assertEqual([line for line in lines if " HTTP/2.0\" " not in line], [])


class Defences(unittest.TestCase):
    """Each abusive client ends in its GOAWAY or RST_STREAM, bounded in time, while
    another client is answered."""

    def setUp(self):
        # No bound on requests per connection: the floods must meet their own bounds.
        self.server, self.port, _ = start_server(self.addCleanup,
                                                 extra_global="Http2MaxStreams 4\nMaxKeepAliveRequests -1\n")
        self.client = RawClient(self.port)
        self.addCleanup(self.client.close)

    def assert_others_served(self):
        status, _, body = h2_get(self.port, "/")
        self.assertEqual((status, body), (200, b"<p>home</p>\n"))

    def assert_calmed(self):
        self.assertEqual(self.client.goaway_code(), ENHANCE_YOUR_CALM)
        self.assert_others_served()

    def test_rapid_reset(self):
        for stream in range(1, 1001, 2):
            self.client.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, self.client.block("/"))
                             + frame(RST_STREAM, 0, stream, struct.pack(">I", 0x8)))
        self.assert_calmed()

    def test_resets_the_client_causes(self):
        # Each body runs past the length its stream announced: the server resets the stream.
        for stream in range(1, 1001, 2):
            self.client.send(frame(HEADERS, END_HEADERS, stream, self.client.block("/", [("content-length", "1")]))
                             + frame(DATA, END_STREAM, stream, b"ab"))
        self.assert_calmed()

    def test_control_frame_floods(self):
        floods = [
            ("settings", frame(SETTINGS, 0, 0), 200),
            ("ping", frame(PING, 0, 0, b"12345678"), 200),
            ("priority", frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 16)), 1200),
            ("empty data", frame(DATA, 0, 1), 200),
            ("window update", frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)), 200),
        ]
        for name, flood, count in floods:
            with self.subTest(name):
                client = RawClient(self.port)
                self.addCleanup(client.close)
                if name == "empty data":
                    client.send(frame(HEADERS, END_HEADERS, 1, client.block("/")))
                client.send(flood * count)
                self.assertEqual(client.goaway_code(), ENHANCE_YOUR_CALM)
        self.assert_others_served()

    def test_a_reader_that_opens_its_windows_after_every_frame_gets_it_all(self):
        # Two WINDOW_UPDATEs per DATA frame, the stream's and the connection's:
        # hundreds of them for a large answer, none of them a flood.
        client = RawClient(self.port)
        self.addCleanup(client.close)
        client.get(1, "/streams-big.bin")
        received, ended = 0, False
        while not ended:
            got = client.wait_for(lambda kind, flags, sid, _: kind in (DATA, GOAWAY, RST_STREAM))
            self.assertIsNotNone(got, f"the answer stopped after {received} bytes")
            kind, flags, _, payload = got
            self.assertEqual(kind, DATA, f"frame {kind} after {received} bytes")
            received += len(payload)
            ended = bool(flags & END_STREAM)
            if payload:
                increment = struct.pack(">I", len(payload))
                client.send(frame(WINDOW_UPDATE, 0, 1, increment) + frame(WINDOW_UPDATE, 0, 0, increment))
        self.assertEqual(received, 2 * 1024 * 1024)

    def test_continuation_flood(self):
        # Many small CONTINUATION frames, or a block past the head's bound: the block never ends.
        for name, fields in (("frames", [("x-a", "1")] * 100), ("bytes", [("x-pad", "p" * 15000)] * 3)):
            with self.subTest(name):
                client = RawClient(self.port)
                self.addCleanup(client.close)
                first = client.encoder.encode([(":method", "GET"), (":scheme", "http"), (":path", "/")])
                client.send(frame(HEADERS, END_STREAM, 1, first)
                            + b"".join(frame(CONTINUATION, 0, 1, client.encoder.encode([f])) for f in fields))
                self.assertEqual(client.goaway_code(), ENHANCE_YOUR_CALM)
        self.assert_others_served()

    def test_header_list_past_the_head_bound(self):
        # One 4000-byte field in the table, then referred to by index again and
        # again: a few bytes on the wire, a list far past 30000 bytes decoded.
        big = [("x-big", "b" * 4000)]
        self.client.get(1, "/", big)
        self.assertEqual(self.client.status_of(1), 200)
        self.client.get(3, "/", big * 10)
        self.assertEqual(self.client.status_of(3), 400)
        self.client.get(5, "/")
        self.assertEqual(self.client.status_of(5), 200)

    def test_streams_past_the_maximum_are_refused(self):
        client = RawClient(self.port, settings=struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
        self.addCleanup(client.close)
        client.send(frame(SETTINGS, ACK, 0))
        for stream in (1, 3, 5, 7, 9):
            client.get(stream, "/big.bin")
        # Once the client has taken the bound, going past it is a connection error.
        goaway = client.wait_for(lambda kind, *_: kind in (RST_STREAM, GOAWAY))
        self.assertIsNotNone(goaway)
        self.assertEqual((goaway[0], struct.unpack(">II", goaway[3][:8])), (GOAWAY, (7, PROTOCOL_ERROR)))
        self.assert_others_served()

    def test_a_stream_not_read_does_not_stop_the_others(self):
        # The connection's window is wide open, the first stream's stays at its
        # initial 64 KB: the file stalls there, the next stream is answered whole.
        self.client.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30)))
        self.client.get(1, "/big.bin")
        self.assertEqual(self.client.status_of(1), 200)
        self.client.get(3, "/page.html")
        ended = self.client.wait_for(lambda kind, flags, stream, _: stream == 3 and flags & END_STREAM)
        self.assertIsNotNone(ended, "the second stream did not end")

    def test_a_window_held_shut_ends_the_connection(self):
        client = RawClient(self.port, settings=struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
        self.addCleanup(client.close)
        client.get(1, "/big.bin")
        self.assertEqual(client.status_of(1), 200)
        started = time.monotonic()
        # The server closes once Timeout passes without the pace: nothing more comes.
        self.assertIsNone(client.wait_for(lambda *_: False, timeout=TIMEOUT * 5))
        self.assertTrue(client.closed, "the connection was still open")
        self.assertLess(time.monotonic() - started, TIMEOUT * 5)
        self.assert_others_served()


if __name__ == "__main__":
    unittest.main()
