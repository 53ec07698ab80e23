"""The exact bytes of the server's HTTP/1.x answers, for a table of requests:
files, 304, ranges, precompressed siblings, listings, error pages (the
administrator's and the built-in ones), redirects, the HTTPS redirect, CGI
heads (Status, Location, Content-Length, chunked, 204), HEAD, HTTP/1.0, a
request line without a protocol, and kept-alive pairs.

Each answer is compared byte for byte with wire_bytes.json, with the values
of the fields that change from run to run (Date, ETag) masked. With
HALBEK_RECORD_WIRE=1 the file is written instead, from the build under test.
"""

import json
import os
import re
import socket
import unittest
from pathlib import Path

from harness import ON_WINE, PL_INTERPRETER, Server, basic_ini, free_port, recv_all, same_bytes

GOLDEN = Path(__file__).with_name("wire_bytes.json")
RECORD = os.environ.get("HALBEK_RECORD_WIRE") == "1"

# A fixed modification time: Last-Modified and If-Modified-Since stay the same.
MTIME = 1700000000  # Tue, 14 Nov 2023 22:13:20 GMT
LAST_MODIFIED = "Tue, 14 Nov 2023 22:13:20 GMT"

MASKS = (
    (re.compile(rb"\r\nDate: [^\r\n]*"), b"\r\nDate: *"),
    (re.compile(rb"\r\nETag: [^\r\n]*"), b"\r\nETag: *"),
)


def masked(raw):
    for pattern, replacement in MASKS:
        raw = pattern.sub(replacement, raw)
    return raw


def output_pl(data):
    """A perl program that writes data (bytes) exactly (the test CGI program's script on Windows)."""
    if ON_WINE:
        return f"hex {data.hex()}\n"
    return f'binmode STDOUT; print pack("H*", "{data.hex()}");\n'


BIG = bytes((i * 7) % 251 for i in range(20000))

FILES = {
    "htdocs/index.html": "<p>home</p>\n",
    "htdocs/a.txt": "alpha\n",
    "htdocs/empty.txt": "",
    "htdocs/big.bin": BIG,
    "htdocs/style.css": "body { color: red; }\n" * 10,
    "htdocs/style.css.gz": b"\x1f\x8bgz-bytes",
    "htdocs/style.css.br": b"br-bytes",
    "htdocs/only.js": "var x = 1;\n",
    "htdocs/only.js.gz": b"\x1f\x8bjs-gz",
    "htdocs/docs/access.txt": "Options list\n",
    "htdocs/docs/readme": "read me\n",
    "htdocs/docs/b.PDF": "%PDF\n",
    "htdocs/docs/c.txt": "c\n",
    "htdocs/docs/sub/x.html": "x\n",
    "htdocs/cgi/access.txt": "Options cgi\n",
    "htdocs/cgi/plain.pl": output_pl(b"Content-type: text/plain\r\n\r\nhi"),
    "htdocs/cgi/status.pl": output_pl(b"Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\nnope"),
    "htdocs/cgi/code.pl": output_pl(b"Status: 418\r\nContent-type: text/plain\r\n\r\ntea"),
    "htdocs/cgi/loc.pl": output_pl(b"Location: http://example.test/x\r\n\r\n"),
    "htdocs/cgi/len.pl": output_pl(b"Content-type: text/plain\nContent-Length: 5\nX-Thing:  spaced \n\nhello"),
    "htdocs/cgi/nocontent.pl": output_pl(b"Status: 204 No Content\r\nContent-Length: 0\r\nX-A: b\r\n\r\n"),
    "htdocs/cgi/dropped.pl": output_pl(b"Server: other\r\nDate: never\r\nConnection: close\r\n"
                                       b"Content-type: text/html\r\n\r\n<b>x</b>"),
    "htdocs/cgi/bad.pl": output_pl(b"no head here\r\n\r\n"),
}

ALL_OPTIONS = "AcceptRanges On\nPrecompressed On\nDefaultCharset utf-8\n"
HANDLERS = f"Timeout 5\nAddHandler {PL_INTERPRETER} .pl\n"


def get(path, *headers, method="GET", version="HTTP/1.1", close=True):
    lines = [f"{method} {path} {version}", "Host: localhost", *headers]
    if close:
        lines.append("Connection: close")
    return "\r\n".join(lines) + "\r\n\r\n"


IMS = f"If-Modified-Since: {LAST_MODIFIED}"

# (name, server, request): "plain" has the default settings, "full" the
# options above, "bare" no error pages, "redirect" sends everything to HTTPS.
CASES = (
    ("file", "plain", get("/a.txt")),
    ("file_full", "full", get("/a.txt")),
    ("index", "full", get("/")),
    ("empty_file", "plain", get("/empty.txt")),
    ("big_file", "plain", get("/big.bin")),
    ("head_file", "full", get("/a.txt", method="HEAD")),
    ("file_http10", "plain", get("/a.txt", version="HTTP/1.0", close=False)),
    ("file_http10_keepalive", "plain",
     get("/a.txt", "Connection: keep-alive", version="HTTP/1.0", close=False) + get("/index.html", version="HTTP/1.0",
                                                                                    close=False)),
    ("file_keepalive_pair", "full", get("/a.txt", close=False) + get("/empty.txt")),
    ("file_no_protocol", "plain", "GET /a.txt\r\n\r\n"),
    ("head_no_protocol", "plain", "HEAD /a.txt\r\n\r\n"),
    ("not_modified_date", "plain", get("/a.txt", IMS)),
    ("not_modified_date_full", "full", get("/style.css", IMS)),
    ("modified_since_earlier", "plain", get("/a.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT")),
    ("not_modified_star", "full", get("/a.txt", "If-None-Match: *")),
    ("range", "full", get("/big.bin", "Range: bytes=10-19")),
    ("range_suffix", "full", get("/big.bin", "Range: bytes=-5")),
    ("range_open_big", "full", get("/big.bin", "Range: bytes=100-")),
    ("range_head", "full", get("/big.bin", "Range: bytes=10-19", method="HEAD")),
    ("range_unsatisfiable", "full", get("/big.bin", "Range: bytes=99999-")),
    ("range_if_range_date", "full", get("/a.txt", "Range: bytes=0-1", f"If-Range: {LAST_MODIFIED}")),
    ("range_if_range_stale", "full", get("/a.txt", "Range: bytes=0-1", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT")),
    ("range_off", "plain", get("/big.bin", "Range: bytes=10-19")),
    ("gzip_sibling", "full", get("/style.css", "Accept-Encoding: gzip")),
    ("br_sibling", "full", get("/style.css", "Accept-Encoding: gzip, br")),
    ("sibling_not_taken", "full", get("/style.css", "Accept-Encoding: identity")),
    ("sibling_range", "full", get("/style.css", "Accept-Encoding: br", "Range: bytes=0-2")),
    ("sibling_unsatisfiable", "full", get("/only.js", "Accept-Encoding: gzip", "Range: bytes=500-")),
    ("sibling_head", "full", get("/only.js", "Accept-Encoding: gzip", method="HEAD")),
    ("listing", "plain", get("/docs/")),
    ("listing_full", "full", get("/docs/")),
    ("listing_head", "plain", get("/docs/", method="HEAD")),
    ("listing_no_protocol", "plain", "GET /docs/\r\n\r\n"),
    ("redirect", "plain", get("/docs")),
    ("redirect_query", "plain", get("/docs?a=1&b=%20")),
    ("redirect_head", "plain", get("/docs", method="HEAD")),
    ("redirect_http10", "plain", get("/docs", version="HTTP/1.0", close=False)),
    ("redirect_no_host", "plain", "GET /docs HTTP/1.0\r\n\r\n"),
    ("redirect_no_protocol", "plain", "GET /docs\r\n\r\n"),
    ("redirect_keepalive_pair", "plain", get("/docs", close=False) + get("/a.txt")),
    ("not_found", "plain", get("/missing.txt")),
    ("not_found_head", "plain", get("/missing.txt", method="HEAD")),
    ("not_found_http10", "plain", get("/missing.txt", version="HTTP/1.0", close=False)),
    ("not_found_keepalive_pair", "plain", get("/missing.txt", close=False) + get("/a.txt")),
    ("not_found_no_protocol", "plain", "GET /missing.txt\r\n\r\n"),
    ("bad_request", "plain", "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"),
    ("not_implemented", "plain", get("/a.txt", method="BREW")),
    ("not_allowed", "plain", "POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                             "Connection: close\r\n\r\nab"),
    ("too_large", "plain", "POST /cgi/plain.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 999999999999\r\n"
                           "Connection: close\r\n\r\n"),
    ("built_in_not_found", "bare", get("/missing.txt")),
    ("built_in_not_found_head", "bare", get("/missing.txt", method="HEAD")),
    ("built_in_not_allowed", "bare", "POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                                     "Connection: close\r\n\r\nab"),
    ("built_in_not_implemented", "bare", get("/a.txt", method="BREW")),
    ("https_redirect", "redirect", get("/a/b?q=1")),
    ("https_redirect_head", "redirect", get("/x", method="HEAD")),
    ("https_redirect_http10", "redirect", "GET /x HTTP/1.0\r\n\r\n"),
    ("https_redirect_no_protocol", "redirect", "GET /x\r\n\r\n"),
    ("https_redirect_keepalive_pair", "redirect", get("/x", close=False) + get("/y")),
    ("cgi_plain", "plain", get("/cgi/plain.pl")),
    ("cgi_plain_keepalive_pair", "plain", get("/cgi/plain.pl", close=False) + get("/a.txt")),
    ("cgi_head", "plain", get("/cgi/plain.pl", method="HEAD")),
    ("cgi_http10", "plain", get("/cgi/plain.pl", version="HTTP/1.0", close=False)),
    ("cgi_http10_keepalive", "plain", get("/cgi/plain.pl", "Connection: keep-alive", version="HTTP/1.0",
                                          close=False)),
    ("cgi_no_protocol", "plain", "GET /cgi/plain.pl\r\n\r\n"),
    ("cgi_status", "plain", get("/cgi/status.pl")),
    ("cgi_status_code_only", "plain", get("/cgi/code.pl")),
    ("cgi_location", "plain", get("/cgi/loc.pl")),
    ("cgi_length", "plain", get("/cgi/len.pl")),
    ("cgi_length_pair", "plain", get("/cgi/len.pl", close=False) + get("/a.txt")),
    ("cgi_length_http10", "plain", get("/cgi/len.pl", version="HTTP/1.0", close=False)),
    ("cgi_length_head", "plain", get("/cgi/len.pl", method="HEAD")),
    ("cgi_no_content", "plain", get("/cgi/nocontent.pl")),
    ("cgi_dropped_fields", "plain", get("/cgi/dropped.pl")),
    ("cgi_bad_head", "plain", get("/cgi/bad.pl")),
    ("cgi_post", "plain", "POST /cgi/plain.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
                          "Connection: close\r\n\r\nabc"),
    ("cgi_post_continue", "plain", "POST /cgi/plain.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
                                   "Expect: 100-continue\r\nConnection: close\r\n\r\nabc"),
)


def server_ini(kind, port):
    if kind == "redirect":
        return ("<NewServer 127.0.0.1>\n"
                f"port {port}\nServerLog access.log\nHTTPSRedirect 8443\n"
                "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n")
    extra = ALL_OPTIONS if kind == "full" else ""
    return basic_ini(port, extra_global=HANDLERS + extra)


class WireBytes(unittest.TestCase):
    servers = {}

    @classmethod
    def setUpClass(cls):
        for kind in ("plain", "full", "bare", "redirect"):
            port = free_port()
            srv = Server(ini=server_ini(kind, port), files=FILES, port=port, error_pages=kind != "bare")
            for rel in FILES:
                if rel.endswith(".pl"):
                    (srv.dir / rel).chmod(0o755)
            for path in (srv.dir / "htdocs").rglob("*"):
                if path.is_file():
                    os.utime(path, (MTIME, MTIME))
            cls.servers[kind] = srv.start()

    @classmethod
    def tearDownClass(cls):
        for srv in cls.servers.values():
            srv.close()
        cls.servers = {}

    def exchange(self, kind, request):
        srv = self.servers[kind]
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
            s.sendall(request.encode("latin-1"))
            return recv_all(s)

    def test_answers_are_the_recorded_bytes(self):
        got = {name: masked(self.exchange(kind, request)).decode("latin-1") for name, kind, request in CASES}
        if RECORD:
            GOLDEN.write_text(json.dumps(got, indent=1, ensure_ascii=True) + "\n")
            return
        expected = json.loads(GOLDEN.read_text())
        self.assertEqual(sorted(got), sorted(expected), "the table and the recorded answers name the same cases")
        if ON_WINE:
            # Wine on a busy machine now and then fails to start a program
            # (the server then answers 404, as for any failed start): such a
            # case is asked once more.
            for name, kind, request in CASES:
                if name.startswith("cgi") and got[name] != expected[name]:
                    got[name] = masked(self.exchange(kind, request)).decode("latin-1")
        for name, _, _ in CASES:
            with self.subTest(case=name):
                same_bytes(self, got[name].encode("latin-1"), expected[name].encode("latin-1"), name)


if __name__ == "__main__":
    unittest.main()
