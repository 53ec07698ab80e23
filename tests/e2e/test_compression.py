"""Compression on the fly: files from the compressed-file cache, listings,
error pages and CGI answers compressed as they go, each decoded back and
compared byte for byte."""

import random
import re
import select
import shutil
import socket
import subprocess
import tempfile
import unittest
import zlib

from harness import (ON_WINE, PL_INTERPRETER, SITE_DIR, Server, basic_ini, decode_chunked, free_port,
                     log_status_and_bytes, parse_response, same_bytes, summary)
from test_browser import BROWSER_TIMEOUT, CHROMIUM, CHROMIUM_FLAGS

try:
    import brotli
except ImportError:
    brotli = None
try:
    import zstandard
except ImportError:
    zstandard = None

CURL = shutil.which("curl")
TOOLS = {"br": shutil.which("brotli"), "zstd": shutil.which("zstd")}


def can_decode(coding):
    if coding == "br":
        return brotli is not None or TOOLS["br"] is not None
    if coding == "zstd":
        return zstandard is not None or TOOLS["zstd"] is not None
    return True


def decode(coding, data):
    """The bytes a body in coding stands for."""
    if coding is None or coding == "identity":
        return data
    if coding == "gzip":
        return zlib.decompress(data, 16 + zlib.MAX_WBITS)
    if coding == "br" and brotli is not None:
        return brotli.decompress(data)
    if coding == "zstd" and zstandard is not None:
        # A frame written as a stream does not say its size.
        return zstandard.ZstdDecompressor().decompressobj().decompress(data)
    return subprocess.run([TOOLS[coding], "-d", "-c"], input=data, stdout=subprocess.PIPE, check=True,
                          timeout=30).stdout


def prose(size, seed):
    """HTML text of about size bytes that compresses as a page does."""
    words = ["halbek", "serves", "files", "<a href=\"/x\">link</a>", "the", "of", "compressed", "page",
             "client", "and", "<b>bold</b>", "answers", "\n"]
    rng = random.Random(seed)
    out = []
    length = 0
    while length < size:
        word = rng.choice(words) + " "
        out.append(word)
        length += len(word)
    return "".join(out).encode()[:size]


PAGE = prose(20000, 1)
JSON = b'{"items": [' + b",".join(b'{"n": %d, "name": "item %d"}' % (i, i) for i in range(300)) + b"]}"
SMALL = b"<p>short</p>\n"  # below CompressMinSize
GIF = bytes(random.Random(2).randrange(256) for _ in range(4000))
CODINGS = ("gzip", "br", "zstd")

CGI_SETUP = f"AddHandler {PL_INTERPRETER} .pl\nTimeout 10\n"


def get(srv, path, headers=None, method="GET", version="HTTP/1.1"):
    lines = [f"{method} {path} {version}", "Host: localhost"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    raw = srv.request("\r\n".join(lines + ["Connection: close", "", ""]))
    status, head, body = parse_response(raw)
    return status, head, body, raw


class Staged(unittest.TestCase):
    extra_global = "Compress On\nCompressCache ccache\nAcceptRanges On\n"
    extra_server = ""
    files = {}

    def setUp(self):
        port = free_port()
        files = {"htdocs/page.html": PAGE, "htdocs/data.json": JSON, "htdocs/small.html": SMALL,
                 "htdocs/image.gif": GIF, "htdocs/secret/page.html": PAGE,
                 "htdocs/secret/access.txt": b"Options nocompress\n"}
        files.update(self.files)
        self.srv = Server(ini=basic_ini(port, extra_global=self.extra_global, extra_server=self.extra_server),
                          port=port, files=files)
        self.addCleanup(self.srv.close)
        self.srv.start()

    def tearDown(self):
        self.assertEqual(self.srv.stop(), 1)  # a Ctrl+C stop, and nothing worse before it
        self.assertNotIn(b"Sanitizer", self.srv.output())

    def check_decoded(self, coding, head, body, expected, what):
        self.assertEqual(head.get("content-encoding"), coding if coding != "identity" else None, what)
        if not can_decode(coding):
            return
        same_bytes(self, decode(coding, body), expected, what)


class FileTest(Staged):
    def test_each_coding_decodes_to_the_file_from_the_cache(self):
        for coding in CODINGS:
            with self.subTest(coding=coding):
                first = get(self.srv, "/page.html", {"Accept-Encoding": coding})
                again = get(self.srv, "/page.html", {"Accept-Encoding": coding})
                status, head, body, _ = first
                self.assertEqual(status, 200)
                self.check_decoded(coding, head, body, PAGE, coding)
                self.assertEqual(head.get("vary"), "Accept-Encoding")
                self.assertEqual(int(head["content-length"]), len(body))
                self.assertLess(len(body), len(PAGE) // 2)
                self.assertTrue(head["etag"].endswith(f'-{coding}"'), head["etag"])
                # The second answer comes from the copy the first one made.
                self.assertEqual((again[1]["etag"], again[2]), (head["etag"], body))
        cached = sorted(p.suffix for p in (self.srv.dir / "ccache").iterdir())
        self.assertEqual(cached, [".br", ".gz", ".zst"])

    def test_the_coding_follows_the_weights_and_identity_still_varies(self):
        cases = [
            ("gzip;q=0.5, br;q=0.8", "br"),
            ("gzip, br, zstd", "zstd"),
            ("*", "zstd"),
            ("zstd;q=0, gzip", "gzip"),
            ("compress, identity", "identity"),
            ("identity;q=0, unknown", "identity"),
        ]
        for accept, coding in cases:
            with self.subTest(accept=accept):
                status, head, body, _ = get(self.srv, "/data.json", {"Accept-Encoding": accept})
                self.assertEqual(status, 200)
                self.check_decoded(coding, head, body, JSON, accept)
                self.assertEqual(head.get("vary"), "Accept-Encoding")

    def test_what_is_never_compressed_says_no_vary(self):
        for path, why in [("/small.html", "below CompressMinSize"), ("/image.gif", "not a listed type"),
                          ("/secret/page.html", "Options nocompress")]:
            with self.subTest(why=why):
                status, head, body, _ = get(self.srv, path, {"Accept-Encoding": "gzip, br, zstd"})
                self.assertEqual(status, 200)
                self.assertNotIn("content-encoding", head)
                self.assertNotIn("vary", head)
                self.assertEqual(len(body), int(head["content-length"]))

    def test_head_announces_what_get_sends(self):
        _, got, _, _ = get(self.srv, "/page.html", {"Accept-Encoding": "gzip"})
        status, head, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "gzip"}, method="HEAD")
        self.assertEqual((status, body), (200, b""))
        for name in ("content-length", "content-encoding", "etag", "vary", "last-modified"):
            self.assertEqual(head.get(name), got.get(name), name)

    def test_conditional_requests_take_the_coded_tag(self):
        _, head, _, _ = get(self.srv, "/page.html", {"Accept-Encoding": "br"})
        coded = head["etag"]
        _, plain, _, _ = get(self.srv, "/page.html")
        status, head304, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "br", "If-None-Match": coded})
        self.assertEqual((status, body), (304, b""))
        self.assertEqual((head304["etag"], head304.get("vary")), (coded, "Accept-Encoding"))
        # The identity tag names other bytes than the br copy's.
        status, _, _, _ = get(self.srv, "/page.html", {"Accept-Encoding": "br", "If-None-Match": plain["etag"]})
        self.assertEqual(status, 200)

    def test_a_range_comes_from_the_copy_or_else_from_the_file(self):
        _, head, whole, _ = get(self.srv, "/page.html", {"Accept-Encoding": "gzip"})
        status, part, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "gzip", "Range": "bytes=10-29",
                                                             "If-Range": head["etag"]})
        self.assertEqual(status, 206)
        self.assertEqual((part["content-encoding"], part["etag"]), ("gzip", head["etag"]))
        self.assertEqual(part["content-range"], f"bytes 10-29/{len(whole)}")
        same_bytes(self, body, whole[10:30], "range of the copy")
        # No zstd copy exists yet: the range is the file's own bytes.
        status, part, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "zstd", "Range": "bytes=0-9"})
        self.assertEqual(status, 206)
        self.assertNotIn("content-encoding", part)
        self.assertEqual(part.get("vary"), "Accept-Encoding")
        same_bytes(self, body, PAGE[:10], "range of the file")

    def test_a_changed_file_is_never_served_from_its_old_copy(self):
        _, head, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "zstd"})
        self.check_decoded("zstd", head, body, PAGE, "before")
        changed = prose(15000, 3)
        self.srv.write("htdocs/page.html", changed)
        _, fresh, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "zstd"})
        self.check_decoded("zstd", fresh, body, changed, "after the change")
        self.assertNotEqual(fresh["etag"], head["etag"])

    @unittest.skipUnless(CURL, "curl is not installed")
    def test_curl_compressed_gets_the_file(self):
        for path, expected in (("/page.html", PAGE), ("/data.json", JSON)):
            with self.subTest(path=path):
                result = subprocess.run([CURL, "-sS", "--compressed", "-D", "-", "-o", "-",
                                         f"http://127.0.0.1:{self.srv.port}{path}"],
                                        stdout=subprocess.PIPE, timeout=30, check=True)
                head, _, body = result.stdout.partition(b"\r\n\r\n")
                self.assertIn(b"\r\nContent-Encoding: ", head)
                same_bytes(self, body, expected, f"curl {path}")


class PrecompressedTest(Staged):
    extra_global = "Compress On\nCompressCache ccache\nPrecompressed On\n"

    def setUp(self):
        super().setUp()
        self.sibling = self.gzip_of(PAGE)
        self.srv.write("htdocs/page.html.gz", self.sibling)

    @staticmethod
    def gzip_of(data):
        packer = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        return packer.compress(data) + packer.flush()

    def test_a_precompressed_sibling_still_wins(self):
        status, head, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "gzip, zstd"})
        self.assertEqual((status, head.get("content-encoding")), (200, "gzip"))
        same_bytes(self, body, self.sibling, "the sibling's bytes")
        # A client that does not take the sibling's coding gets one made here.
        status, head, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "zstd"})
        self.check_decoded("zstd", head, body, PAGE, "zstd beside a .gz")


class WithoutCacheTest(Staged):
    extra_global = "Compress On\n"

    def test_without_a_cache_the_file_is_compressed_as_it_goes(self):
        status, head, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "gzip"})
        self.assertEqual((status, head.get("transfer-encoding")), (200, "chunked"))
        self.assertNotIn("content-length", head)
        self.check_decoded("gzip", head, body, PAGE, "HTTP/1.1")
        # The same bytes a copy in the cache would hold: one tag for both.
        self.assertTrue(head["etag"].endswith('-gzip"'))
        status, head, body, raw = get(self.srv, "/page.html", {"Accept-Encoding": "gzip"}, version="HTTP/1.0")
        self.assertEqual(status, 200)
        self.assertNotIn("transfer-encoding", head)
        self.check_decoded("gzip", head, body, PAGE, "HTTP/1.0 up to the connection's end")
        status, head, body, _ = get(self.srv, "/page.html", {"Accept-Encoding": "gzip"}, method="HEAD")
        self.assertEqual((status, head.get("content-encoding"), body), (200, "gzip", b""))


    def test_the_streamed_bytes_are_those_of_a_cached_copy(self):
        # The entity tag names both, so both must be the same bytes.
        port = free_port()
        cached = Server(ini=basic_ini(port, extra_global="Compress On\nCompressCache ccache\n"), port=port,
                        files={"htdocs/page.html": PAGE})
        self.addCleanup(cached.close)
        cached.start()
        for coding in CODINGS:
            with self.subTest(coding=coding):
                _, streamed_head, streamed, _ = get(self.srv, "/page.html", {"Accept-Encoding": coding})
                _, copy_head, copy, _ = get(cached, "/page.html", {"Accept-Encoding": coding})
                self.assertEqual((streamed_head.get("transfer-encoding"), copy_head.get("transfer-encoding")),
                                 ("chunked", None))
                same_bytes(self, streamed, copy, coding)
        self.assertEqual(cached.stop(), 1)


class OffTest(Staged):
    extra_global = "AcceptRanges On\n"

    def test_compression_is_off_by_default(self):
        for path in ("/page.html", "/data.json"):
            status, head, body, _ = get(self.srv, path, {"Accept-Encoding": "gzip, br, zstd"})
            self.assertEqual(status, 200)
            self.assertNotIn("content-encoding", head)
            self.assertNotIn("vary", head)
        same_bytes(self, body, JSON, "identity body")


LISTED = {f"htdocs/list/file-{i:03d}.txt": b"x" * i for i in range(60)}
LISTED["htdocs/list/access.txt"] = b"Options list\n"
BIG_404 = ("<html><body>" + "<p>Not here, not anywhere on this server.</p>\n" * 60 + "</body></html>\n").encode()


class StreamTest(Staged):
    files = dict(LISTED, **{"errors/404.htm": BIG_404, "errors/405.htm": b"<p>405</p>"})

    def test_a_listing_is_compressed_as_it_is_written(self):
        _, plain_head, plain, _ = get(self.srv, "/list/", version="HTTP/1.1")
        self.assertIn(b"file-059.txt", plain)
        for coding in CODINGS:
            with self.subTest(coding=coding):
                status, head, body, raw = get(self.srv, "/list/", {"Accept-Encoding": coding})
                self.assertTrue(raw.startswith(b"HTTP/1.0 200 OK\r\n"), summary(raw[:40]))
                self.assertEqual(head.get("vary"), "Accept-Encoding")
                self.check_decoded(coding, head, body, plain, coding)
        self.assertEqual(plain_head.get("vary"), "Accept-Encoding")

    def test_an_error_page_is_compressed_in_chunks(self):
        status, head, body, _ = get(self.srv, "/missing.html", {"Accept-Encoding": "br"})
        self.assertEqual((status, head.get("transfer-encoding")), (404, "chunked"))
        self.check_decoded("br", head, body, BIG_404, "404 page")
        status, head, body, _ = get(self.srv, "/missing.html", {"Accept-Encoding": "br"}, method="HEAD")
        self.assertEqual((status, head.get("content-encoding"), body), (404, "br", b""))
        # A small page is not worth it.
        status, head, _, _ = get(self.srv, "/page.html", {"Accept-Encoding": "br"}, method="DELETE")
        self.assertNotIn("content-encoding", head)


def program(head, body):
    """A CGI program that writes head, a blank line and body."""
    data = head.encode() + b"\r\n\r\n" + body
    if ON_WINE:
        return f"hex {data.hex()}\n"
    return f'binmode STDOUT; print pack("H*", "{data.hex()}");\n'


def paused_program(first, second):
    """Writes first, waits until the file go exists, then writes second."""
    if ON_WINE:
        return f"hex {first.hex()}\nwaitfile go\nhex {second.hex()}\n"
    return ('binmode STDOUT; $| = 1;\n'
            f'print pack("H*", "{first.hex()}");\n'
            'for (1..1000) { last if -e "go"; select(undef, undef, undef, 0.02); }\n'
            f'print pack("H*", "{second.hex()}");\n')


CGI_BODY = prose(6000, 4)


class CgiTest(Staged):
    extra_global = Staged.extra_global + CGI_SETUP
    files = {
        "htdocs/cgi/access.txt": b"Options cgi\n",
        "htdocs/cgi/page.pl": program(f"Content-Type: text/html\r\nContent-Length: {len(CGI_BODY)}", CGI_BODY),
        "htdocs/cgi/own.pl": program("Content-Type: text/html\r\nContent-Encoding: gzip",
                                     PrecompressedTest.gzip_of(CGI_BODY)),
        "htdocs/cgi/notransform.pl": program("Content-Type: text/html\r\nCache-Control: public, no-transform",
                                             CGI_BODY),
        "htdocs/cgi/png.pl": program("Content-Type: image/png", CGI_BODY),
        "htdocs/cgi/stream.pl": paused_program(b"Content-Type: text/html\r\n\r\n" + b"<p>first part</p>\n",
                                               b"<p>second part</p>\n" * 100),
    }

    def test_a_program_answer_is_compressed_without_its_length(self):
        for coding in CODINGS:
            with self.subTest(coding=coding):
                status, head, body, _ = get(self.srv, "/cgi/page.pl", {"Accept-Encoding": coding})
                self.assertEqual((status, head.get("transfer-encoding")), (200, "chunked"))
                self.assertNotIn("content-length", head)
                self.assertEqual(head.get("vary"), "Accept-Encoding")
                self.check_decoded(coding, head, body, CGI_BODY, coding)
        # HTTP/1.0 reads it up to the connection's end.
        status, head, body, _ = get(self.srv, "/cgi/page.pl", {"Accept-Encoding": "gzip"}, version="HTTP/1.0")
        self.check_decoded("gzip", head, body, CGI_BODY, "HTTP/1.0")

    def test_answers_the_server_leaves_alone(self):
        cases = [("/cgi/own.pl", "gzip", PrecompressedTest.gzip_of(CGI_BODY), "its own Content-Encoding"),
                 ("/cgi/notransform.pl", None, CGI_BODY, "no-transform"),
                 ("/cgi/png.pl", None, CGI_BODY, "a type not listed")]
        for path, coding, expected, why in cases:
            with self.subTest(why=why):
                status, head, body, _ = get(self.srv, path, {"Accept-Encoding": "br, gzip"})
                self.assertEqual(status, 200)
                self.assertEqual(head.get("content-encoding"), coding)
                self.assertNotIn("vary", head)
                same_bytes(self, body, expected, why)

    def test_a_paused_program_output_reaches_the_client_before_it_ends(self):
        self.addCleanup(lambda: self.srv.write("htdocs/cgi/go", b""))
        with self.srv.connect(timeout=10) as s:
            s.sendall(b"GET /cgi/stream.pl HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed before the head")
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            self.assertIn(b"\r\nContent-Encoding: gzip\r\n", head)
            self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", head)
            # The first part decodes from what came while the program waits.
            unpacker = zlib.decompressobj(16 + zlib.MAX_WBITS)
            seen = b""
            body = bytearray(rest)
            taken = 0
            while b"first part" not in seen:
                while True:
                    line_end = body.find(b"\r\n", taken)
                    if line_end < 0:
                        break
                    size = int(body[taken:line_end], 16)
                    if len(body) < line_end + 2 + size + 2:
                        break
                    seen += unpacker.decompress(bytes(body[line_end + 2:line_end + 2 + size]))
                    taken = line_end + 2 + size + 2
                if b"first part" in seen:
                    break
                chunk = s.recv(65536)  # bounded by the socket's time-out
                self.assertTrue(chunk, f"closed before the first part; decoded {summary(seen)}")
                body += chunk
            self.srv.write("htdocs/cgi/go", b"")
            status, headers, whole, _ = read_response_rest(s, head, bytes(body))
            self.assertEqual(decode("gzip", whole),
                             b"<p>first part</p>\n" + b"<p>second part</p>\n" * 100)


def h2(srv, path, headers=(), *args):
    """(status, head fields, body) of one HTTP/2 request by curl, the body as
    it came; fails unless it spoke HTTP/2."""
    command = ["curl", "-sS", "--http2-prior-knowledge", "-w", "\n@@%{http_version}", *args]
    if "-I" not in args:
        command += ["-D", "-"]
    for header in headers:
        command += ["-H", header]
    done = subprocess.run(command + [f"http://localhost:{srv.port}{path}"], capture_output=True, timeout=30)
    out, _, version = done.stdout.rpartition(b"\n@@")
    assert done.returncode == 0 and version == b"2", f"curl {path}: exit {done.returncode}, version {version!r}"
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), {name.lower(): value for name, value in fields.items()}, body


@unittest.skipIf(CURL is None, "no curl")
class Http2Test(Staged):
    """The same answers on HTTP/2 streams: the body compressed, the framing the protocol's."""
    extra_global = Staged.extra_global + CGI_SETUP
    extra_server = "Http2 On\n"
    files = dict(LISTED, **CgiTest.files, **{"errors/404.htm": BIG_404})

    def test_each_answer_decodes_to_its_source(self):
        listing = h2(self.srv, "/list/")[2]
        self.assertIn(b"file-059.txt", listing)
        cases = [("/page.html", PAGE, 200), ("/list/", listing, 200), ("/missing.html", BIG_404, 404),
                 ("/cgi/page.pl", CGI_BODY, 200)]
        for path, expected, status in cases:
            for coding in CODINGS:
                with self.subTest(path=path, coding=coding):
                    got, head, body = h2(self.srv, path, [f"Accept-Encoding: {coding}"])
                    self.assertEqual((got, head.get("vary")), (status, "Accept-Encoding"))
                    self.assertLess(len(body), len(expected))
                    if path == "/page.html":  # a copy of the cache: its length is known
                        self.assertEqual(int(head["content-length"]), len(body))
                    self.check_decoded(coding, head, body, expected, f"{path} in {coding}")
        # A client that decodes by itself.
        same_bytes(self, h2(self.srv, "/page.html", (), "--compressed")[2], PAGE, "curl --compressed")

    def test_tags_and_ranges_of_the_copy(self):
        _, head, whole = h2(self.srv, "/page.html", ["Accept-Encoding: gzip"])
        tag = head["etag"]
        self.assertTrue(tag.endswith('-gzip"'), tag)
        got, head, _ = h2(self.srv, "/page.html", ["Accept-Encoding: gzip", f"If-None-Match: {tag}"])
        self.assertEqual((got, head.get("etag"), head.get("vary")), (304, tag, "Accept-Encoding"))
        got, head, part = h2(self.srv, "/page.html", ["Accept-Encoding: gzip", "Range: bytes=10-99"])
        self.assertEqual((got, head.get("content-encoding")), (206, "gzip"))
        same_bytes(self, part, whole[10:100], "a range of the copy")
        got, head, body = h2(self.srv, "/page.html", ["Accept-Encoding: gzip"], "-I")
        self.assertEqual((got, head.get("content-encoding"), body), (200, "gzip", b""))

    def test_a_paused_program_output_reaches_the_client_before_it_ends(self):
        from test_http2 import DATA, END_STREAM, HEADERS, RST_STREAM, RawClient
        self.addCleanup(lambda: self.srv.write("htdocs/cgi/go", b""))
        client = RawClient(self.srv.port)
        self.addCleanup(client.close)
        client.get(1, "/cgi/stream.pl", [("accept-encoding", "gzip")])
        answer = lambda kind, flags, stream, _: stream == 1 and kind in (HEADERS, DATA, RST_STREAM)
        got = client.wait_for(answer)
        self.assertEqual(got and got[0], HEADERS, "no head")
        self.assertEqual(client.last_fields.get("content-encoding"), "gzip")
        unpacker = zlib.decompressobj(16 + zlib.MAX_WBITS)
        seen = b""
        # The first part decodes from what came while the program waits.
        while b"first part" not in seen:
            got = client.wait_for(answer, timeout=5)  # well within the program's Timeout of silence
            self.assertTrue(got and got[0] == DATA and not got[1] & END_STREAM,
                            f"no first part while the program waits; decoded {summary(seen)}")
            seen += unpacker.decompress(got[3])
        self.srv.write("htdocs/cgi/go", b"")
        while not got[1] & END_STREAM:
            got = client.wait_for(answer)
            self.assertTrue(got and got[0] == DATA, f"the stream broke off; decoded {summary(seen)}")
            seen += unpacker.decompress(got[3])
        same_bytes(self, seen, b"<p>first part</p>\n" + b"<p>second part</p>\n" * 100, "streamed answer")


LARGE = prose(1100 * 1024, 5)  # past what a stream compresses as it goes


@unittest.skipIf(CURL is None, "no curl")
class Http2WithoutCacheTest(Staged):
    extra_global = "Compress On\n"
    extra_server = "Http2 On\n"
    files = {"htdocs/large.html": LARGE}

    def test_a_file_is_compressed_as_it_goes_unless_it_is_large(self):
        for coding in CODINGS:
            with self.subTest(coding=coding):
                got, head, body = h2(self.srv, "/page.html", [f"Accept-Encoding: {coding}"])
                self.assertEqual((got, head.get("vary")), (200, "Accept-Encoding"))
                self.assertNotIn("content-length", head)
                self.assertTrue(head["etag"].endswith(f'-{coding}"'), head["etag"])
                self.check_decoded(coding, head, body, PAGE, coding)
        # Compressed as it goes, a large one would wait whole in memory: without a copy it goes as it is.
        got, head, body = h2(self.srv, "/large.html", ["Accept-Encoding: gzip"])
        self.assertEqual((got, head.get("content-encoding"), head.get("vary")), (200, None, "Accept-Encoding"))
        same_bytes(self, body, LARGE, "the large file")


LCG_STEPS = 100000


def lcg_text(steps):
    """What lcg.pl writes: each step of a linear congruential generator in
    hexadecimal, text that compresses to about half."""
    out = []
    x = 7
    for _ in range(steps):
        x = (x * 1103515245 + 12345) % 2147483648
        out.append("%08x" % x)
    return "".join(out).encode()


LCG_PL = ('binmode STDOUT; print "Content-Type: text/plain\r\n\r\n"; my $x = 7; my $out = "";\n'
          f'for (1..{LCG_STEPS}) {{ $x = ($x * 1103515245 + 12345) % 2147483648; $out .= sprintf("%08x", $x);\n'
          '  if (length($out) >= 65536) { print $out; $out = ""; } }\n'
          'print $out;\n')


class SlowReaderTest(Staged):
    extra_global = Staged.extra_global + CGI_SETUP
    files = {"htdocs/cgi/access.txt": b"Options cgi\n", "htdocs/cgi/lcg.pl": LCG_PL}

    @unittest.skipIf(ON_WINE, "the program is a Perl one")
    def test_answers_that_wait_for_their_readers_keep_their_own_compressors(self):
        # Two large answers at once, read a little at a time: each waits for
        # its client and goes on, maybe on another worker, mid-stream.
        expected = lcg_text(LCG_STEPS)
        sockets = []
        for coding in ("gzip", "gzip", "zstd"):
            s = self.srv.connect(timeout=20)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(b"GET /cgi/lcg.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                      b"Accept-Encoding: " + coding.encode() + b"\r\n\r\n")
            sockets.append((coding, s, bytearray()))
        # The first is read to its end before the others are read at all:
        # theirs fill the connection and wait for their readers meanwhile.
        first = sockets[0]
        while chunk := first[1].recv(65536):  # bounded by the socket's time-out
            first[2].extend(chunk)
        waiting = {s: raw for _, s, raw in sockets[1:]}
        while waiting:
            ready, _, _ = select.select(list(waiting), [], [], 20)
            self.assertTrue(ready, "no answer moved for 20 s")
            for s in ready:
                chunk = s.recv(8192)
                if chunk:
                    waiting[s].extend(chunk)
                else:
                    del waiting[s]
        for coding, s, raw in sockets:
            s.close()
            with self.subTest(coding=coding):
                status, head, body = parse_response(bytes(raw))
                self.assertEqual((status, head.get("content-encoding")), (200, coding))
                self.assertLess(len(body), len(expected) * 3 // 4)
                if can_decode(coding):
                    same_bytes(self, decode(coding, body), expected, coding)


def read_response_rest(s, head, body):
    """The rest of a chunked answer whose head came already; body holds the
    bytes after the head so far."""
    while decode_chunked(body) is None:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"closed mid-body: {summary(body)}")
        body += chunk
    return 200, {}, decode_chunked(body)[0], head


if __name__ == "__main__":
    unittest.main()


class BrowserTest(unittest.TestCase):
    """A real browser renders the bundled site the same with compression on,
    and the page it asked for came compressed."""

    def serve_site(self, extra):
        port = free_port()
        srv = Server(ini=basic_ini(port, extra_global="Alias /icons/ /icons/\n" + extra), port=port,
                     error_pages=False)
        self.addCleanup(srv.close)
        for name in ("htdocs", "icons"):
            shutil.copytree(SITE_DIR / name, srv.dir / name, dirs_exist_ok=True)
        srv.write("htdocs/files/access.txt", "Options list\n")
        srv.write("htdocs/files/notes.txt", "notes\n" * 400)
        srv.start()
        return srv

    def dom(self, srv, path):
        with tempfile.TemporaryDirectory(prefix="halbek-chromium-", ignore_cleanup_errors=True) as profile:
            done = subprocess.run([CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "--dump-dom",
                                   f"http://127.0.0.1:{srv.port}{path}"], capture_output=True,
                                  timeout=BROWSER_TIMEOUT)
        return done.stdout.decode(errors="replace")

    @unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium)")
    def test_the_site_renders_the_same_compressed(self):
        plain = self.serve_site("")
        pages = {path: self.dom(plain, path) for path in ("/", "/files/")}
        self.assertEqual(plain.stop(), 1)
        compressed = self.serve_site("Compress On\nCompressCache ccache\n")
        for path, expected in pages.items():
            got = self.dom(compressed, path)
            self.assertIn("</body>", got.lower(), path)
            # The listing's rows name the files' times: only the rest must match.
            self.assertEqual(re.sub(r"\d\d:\d\d", "", got), re.sub(r"\d\d:\d\d", "", expected), path)
        home = (SITE_DIR / "htdocs" / "index.html").stat().st_size
        logged = {line.split('"')[1].split()[1]: log_status_and_bytes(line)
                  for line in compressed.wait_log_lines(2)}
        self.assertEqual(logged["/"][0], 200)
        self.assertLess(logged["/"][1], home, "the home page went out uncompressed")
        self.assertEqual(compressed.stop(), 1)
