"""Raw requests, well-formed and malformed, and the bytes the server answers with.

Every case talks to a staged server over a plain socket. A case that expects the
connection to end sends a valid request behind the refused one in the same
write: the server must answer the first and close without ever running the
second.
"""

import socket
import unittest

import harness

PAGE = b"<html><body>page</body></html>\n"
SPACED = b"file with a space\n"
ACCENTED = b"accented name\n"
B_INDEX = b"<html>b.example</html>\n"
NEXT = b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n"

FILES = {
    "htdocs/page.html": PAGE,
    "htdocs/a b.txt": SPACED,
    "htdocs/caf\u00e9.txt": ACCENTED,
    "htdocs/contact.html": PAGE,
    "htdocs/console/index.html": PAGE,
    "htdocs/auxiliary.txt": PAGE,
    "htdocs/com10": PAGE,
    "htdocs/con.txt": PAGE,
    "htdocs/Lpt1.html": PAGE,
    "htdocs/a dir/index.html": PAGE,
    "htdocs/list/access.txt": b"Options list\n",
    "htdocs/list/b": b"b",
    "htdocs/list/a b.txt": b"ab",
    "htdocs/list/Z": b"Z",
    "htdocs/list/\u00e9.txt": b"e",
    "htdocs/list/100%.txt": b"100",
    "htdocs/list/sub/x": b"x",
    "bdocs/index.html": B_INDEX,
}


def protocol_ini(port):
    return (
        "ErrorFiles errors\n"
        "KeepAliveTimeout 60\n"
        "<NewServer 127.0.0.1>\n"
        f"port {port}\n"
        "ServerLog access.log\n"
        "DirectoryIndex index.html\n"
        "<VirtualHost localhost>\n"
        "DocumentRoot htdocs\n"
        "</VirtualHost>\n"
        "<VirtualHost b.example>\n"
        "DocumentRoot bdocs\n"
        "</VirtualHost>\n"
        "</NewServer>\n"
    )


def read_until_closed(s, timeout=10):
    """Everything the server sends until it closes; fails when it keeps the connection."""
    s.settimeout(timeout)
    data = bytearray()
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        except socket.timeout:
            raise AssertionError(f"the server kept the connection open after {bytes(data)!r}")
        if not chunk:
            return bytes(data)
        data += chunk
    return bytes(data)


def split_responses(raw):
    """(status, headers, body) of each response with a Content-Length in raw."""
    responses = []
    while raw:
        head, sep, rest = raw.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"incomplete response: {raw!r}")
        status, headers, _ = harness.parse_response(head + b"\r\n\r\n")
        length = int(headers.get("content-length", len(rest)))
        responses.append((status, headers, rest[:length]))
        raw = rest[length:]
    return responses


class ProtocolServer(harness.Server):
    def __init__(self, **kwargs):
        port = harness.free_port()
        super().__init__(ini=protocol_ini(port), files=FILES, port=port, **kwargs)


class ProtocolTestCase(unittest.TestCase):
    error_pages = True

    @classmethod
    def setUpClass(cls):
        cls.server = ProtocolServer(error_pages=cls.error_pages)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 1
        finally:
            cls.server.close()

    def exchange(self, data):
        """Sends data and returns all the server sent before it closed."""
        with self.server.connect() as s:
            s.sendall(data)
            return read_until_closed(s)

    def assertRefused(self, data, status=400, text="400 Bad Request"):
        """One whole HTTP/1.1 answer with the error page, then the connection ends."""
        raw = self.exchange(data + NEXT)
        responses = split_responses(raw)
        self.assertEqual(len(responses), 1, raw)
        got, headers, body = responses[0]
        self.assertTrue(raw.startswith(f"HTTP/1.1 {text}\r\nServer: halbek/4.6\r\n".encode()), raw)
        self.assertEqual(got, status)
        self.assertEqual(headers["connection"], "Close")
        self.assertEqual(body, harness.error_page(status).encode())

    def get(self, path, host="localhost", method="GET"):
        raw = self.exchange(f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        return harness.parse_response(raw)


class RequestLines(ProtocolTestCase):
    def test_refused_request_lines_get_a_whole_head(self):
        cases = [
            b"M" * 32 + b" / HTTP/1.1",
            b"GET / HTTP/1.1x",
            b"GET / HTTP/1.1 ",
            b"GET / HTTP/11111111111.1",
            b"GET / http/1.1",
            b"GET",
            b"GET ",
            b"GET /" + b"t" * 2048 + b" HTTP/1.1",
            b"GET /?" + b"q" * 2049 + b" HTTP/1.1",
            b"GET  / HTTP/1.1",
            b"GET /a b HTTP/1.1",
            b"GET /a\tb HTTP/1.1",
            b"GE\x01T / HTTP/1.1",
            b"GET page.html HTTP/1.1",
            b"GET / HTTP/2.0",
            b"GET / HTTP/65537.1",
            # One digit on each side of the dot, no more.
            b"GET / HTTP/01.1",
            b"GET / HTTP/1.01",
            b"GET / HTTP/1.10",
            # Raw bytes outside visible ASCII in the target.
            b"GET /caf\xc3\xa9.txt HTTP/1.1",
            b"GET /page.html?\xff HTTP/1.1",
            b"GET /a\x01b HTTP/1.1",
            b"GET /a\x7fb HTTP/1.1",
        ]
        for line in cases:
            with self.subTest(line=line[:40]):
                self.assertRefused(line + b"\r\nHost: localhost\r\n\r\n")

    def test_a_line_without_protocol_keeps_the_headless_form(self):
        self.assertEqual(self.exchange(b"GET /missing.html\r\n\r\n"), harness.error_page(404).encode())
        self.assertEqual(self.exchange(b"GET /page.html\r\n\r\n"), PAGE)

    def test_absolute_form_and_leading_empty_line(self):
        for data in (b"GET http://localhost/page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                     b"\r\nGET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"):
            with self.subTest(data=data):
                status, _, body = harness.parse_response(self.exchange(data))
                self.assertEqual((status, body), (200, PAGE))

    def test_absolute_form_names_the_host_over_the_host_line(self):
        status, _, body = harness.parse_response(self.exchange(
            b"GET http://b.example/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
        self.assertEqual((status, body), (200, B_INDEX))
        status, headers, _ = harness.parse_response(self.exchange(
            b"GET http://localhost:8091/a%20dir HTTP/1.1\r\nHost: b.example\r\nConnection: close\r\n\r\n"))
        self.assertEqual((status, headers["location"]), (302, "http://localhost:8091/a%20dir/"))
        self.assertRefused(b"GET http://a@localhost/page.html HTTP/1.1\r\nHost: localhost\r\n\r\n")

    def test_unknown_method_is_answered_and_keeps_the_connection(self):
        raw = self.exchange(b"BREW /pot HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        statuses = [status for status, _, _ in split_responses(raw)]
        self.assertEqual(statuses, [501, 200])

    def test_method_not_allowed_names_the_allowed_methods(self):
        raw = self.exchange(b"POST /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                            b"Connection: close\r\n\r\n")
        status, headers, body = harness.parse_response(raw)
        self.assertEqual(status, 405)
        self.assertEqual(headers["allow"], "GET, HEAD")
        self.assertEqual(body, harness.error_page(405).encode())


class Heads(ProtocolTestCase):
    def test_head_of_30000_bytes_is_refused_and_logged(self):
        for length in (30000, 40000):
            with self.subTest(length=length):
                pad = b"X-Pad: " + b"a" * length + b"\r\n"
                self.assertRefused(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n" + pad + b"\r\n")
        self.assertTrue(any('" 400 ' in line for line in self.server.wait_log_lines(2)))
        # Just under the limit is served.
        pad = b"X-Pad: " + b"a" * (30000 - 75) + b"\r\n"
        head = b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + pad + b"\r\n"
        self.assertLess(len(head), 30000)
        self.assertEqual(harness.parse_response(self.exchange(head))[0], 200)

    def test_nul_byte_is_refused_at_once(self):
        # The client sends no blank line and keeps sending nothing: only a
        # refusal at once answers before the read times out.
        for data in (b"GET /page.html HTTP/1.1\r\nHost: local\x00host\r\n",
                     b"GET /\x00 HTTP/1.1\r\n"):
            with self.subTest(data=data):
                with self.server.connect() as s:
                    s.sendall(data)
                    raw = read_until_closed(s)
                self.assertTrue(raw.startswith(b"HTTP/1.1 400 Bad Request\r\n"), raw)

    def test_header_names_without_case_and_blanks_after_the_colon(self):
        raw = self.exchange(b"GET /page.html HTTP/1.1\r\nhost:localhost\r\nCONNECTION: \t close\r\n\r\n")
        status, headers, body = harness.parse_response(raw)
        self.assertEqual((status, headers["connection"], body), (200, "Close", PAGE))

    def test_a_close_token_anywhere_closes(self):
        for value in (b"keep-alive, close", b"TE, close", b"keep-alive\r\nConnection: close"):
            with self.subTest(value=value):
                raw = self.exchange(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: " + value +
                                    b"\r\n\r\n" + NEXT)
                responses = split_responses(raw)
                self.assertEqual([(status, headers["connection"], body) for status, headers, body in responses],
                                 [(200, "Close", PAGE)])

    def test_connection_options_are_passed_over(self):
        # An offer to upgrade (as "curl --http2" makes) is answered in HTTP/1.1 and kept alive.
        for value in (b"Upgrade, HTTP2-Settings", b"TE", b"x-option", b"Upgrade, keep-alive"):
            with self.subTest(value=value):
                raw = self.exchange(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: " + value +
                                    b"\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n" +
                                    NEXT.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
                responses = split_responses(raw)
                self.assertEqual([(status, headers["connection"], body) for status, headers, body in responses],
                                 [(200, "Keep-Alive", PAGE), (200, "Close", PAGE)])

    def test_header_syntax_refusals(self):
        cases = [
            b"NoColon",
            b"X-Pad : x",
            b"X-Pad\t: x",
            b": x",
            b"X(Pad): x",
            b"X-Pad: x\r\n folded",
            b"X-Pad: x\r\n\tfolded",
            b"X-Pad: a\rb",
            b"X-Pad: a\x01b",
            b"X-Pad: a\x7fb",
            b"Host: localhost",
            b"host: other",
            b"Content-Length : 0",
            b"Transfer-Encoding\t: chunked",
        ]
        for line in cases:
            with self.subTest(line=line):
                self.assertRefused(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n" + line + b"\r\n\r\n")
        self.assertRefused(b"GET /page.html HTTP/1.1\r\n Host: localhost\r\nHost: localhost\r\n\r\n")

    def test_host_values(self):
        cases = [
            (b"", 400),
            (b"Host:\r\n", 400),
            (b"Host: a@localhost\r\n", 400),
            (b"Host: localhost/x\r\n", 400),
            (b"Host: local host\r\n", 400),
            (b"Host: localhost:x\r\n", 400),
            (b"Host: <b>\r\n", 400),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                self.assertRefused(b"GET /page.html HTTP/1.1\r\n" + host + b"\r\n", status)


class Framing(ProtocolTestCase):
    def test_refusals_that_end_the_connection(self):
        cases = [
            (b"Content-Length: abc", 400),
            (b"Content-Length: +5", 400),
            (b"Content-Length: 5, 5", 400),
            (b"Content-Length: 3\r\nContent-Length: 4", 400),
            (b"Content-Length: 1234567890123456789", 400),
            (b"Transfer-Encoding: gzip", 400),
            (b"Transfer-Encoding: chunked, gzip", 400),
            (b"Transfer-Encoding: chunked\r\nContent-Length: 3", 400),
            (b"Transfer-Encoding: gzip, chunked", 501),
            (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400),
        ]
        for line, status in cases:
            text = "400 Bad Request" if status == 400 else "501 Not Implemented"
            for method in (b"GET", b"POST"):
                with self.subTest(line=line, method=method):
                    self.assertRefused(method + b" /page.html HTTP/1.1\r\nHost: localhost\r\n" + line +
                                       b"\r\n\r\n", status, text)

    def test_chunked_bodies_no_program_takes_end_the_connection(self):
        # A GET is answered and a POST refused unread; neither body can be told from a next request.
        for method, status in ((b"GET", 200), (b"POST", 405)):
            with self.subTest(method=method):
                raw = self.exchange(method + b" /page.html HTTP/1.1\r\nHost: localhost\r\n"
                                    b"Transfer-Encoding: chunked\r\n\r\n" + b"5\r\nhello\r\n0\r\n\r\n" + NEXT)
                responses = split_responses(raw)
                self.assertEqual([(got, headers["connection"]) for got, headers, _ in responses], [(status, "Close")])

    def test_a_get_body_is_read_and_dropped(self):
        smuggled = b"GET /a%20b.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
        with self.server.connect() as s:
            s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % len(smuggled))
            first = harness.read_response(s)
            s.sendall(smuggled)
            s.sendall(b"HEAD /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            rest = read_until_closed(s)
        self.assertEqual((first[0], first[2]), (200, PAGE))
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), rest)
        self.assertNotIn(SPACED, rest)
        lines = self.server.wait_log_lines(2)
        self.assertFalse(any("a%20b" in line for line in lines), lines)

    def test_a_large_get_body_ends_the_connection(self):
        raw = self.exchange(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 70000\r\n\r\n" +
                            b"x" * 1000)
        status, headers, body = harness.parse_response(raw)
        self.assertEqual((status, headers["connection"], body), (200, "Close", PAGE))

    def test_pipelined_requests_are_answered_in_order(self):
        raw = self.exchange(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            b"GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            b"HEAD /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        # The HEAD answer is a head alone: the first two are read by their lengths.
        first, second = split_responses(raw[:raw.rindex(b"HTTP/1.1 200 OK")])
        self.assertEqual((first[0], first[2], second[0]), (200, PAGE, 404))
        self.assertTrue(raw.endswith(b"Connection: Close\r\n\r\n"), raw)


class Paths(ProtocolTestCase):
    def test_percent_escapes_are_decoded_once(self):
        cases = [
            ("/a%20b.txt", 200, SPACED),
            ("/caf%C3%A9.txt", 200, ACCENTED),
            ("/caf%c3%a9.txt", 200, ACCENTED),
            ("/%70age.html", 200, PAGE),
            ("/a%2520b.txt", 404, None),
            ("/a%2Fb", 400, None),
            ("/page.html%00", 400, None),
            ("/a%zzb", 400, None),
            ("/a%2", 400, None),
            ("/%7Euser/", 400, None),
            ("/%2e%2e/halbek.ini", 404, None),
            ("/list/%61ccess.txt", 404, None),
            ("/con%2Etxt", 404, None),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                got, _, received = self.get(path)
                self.assertEqual(got, status)
                self.assertEqual(received, body if body is not None else harness.error_page(status).encode())

    def test_device_names_are_refused_by_their_name(self):
        for path, status in [("/contact.html", 200), ("/console/", 200), ("/auxiliary.txt", 200),
                             ("/com10", 200), ("/CON", 404), ("/con.txt", 404), ("/Lpt1.html", 404),
                             ("/nul", 404), ("/aux/x", 404)]:
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[0], status)

    def test_redirect_carries_no_client_byte_unescaped(self):
        status, headers, body = self.get("/a%20dir", host="localhost:8091")
        self.assertEqual(status, 302)
        self.assertEqual(headers["location"], "http://localhost:8091/a%20dir/")
        self.assertIn(b"'http://localhost:8091/a%20dir/'", body)
        self.assertEqual(self.get("/a%20dir/")[0], 200)
        # The query goes along, and is logged with the redirect's page bytes.
        status, headers, body = self.get("/a%20dir?x=1&y=<b>")
        self.assertEqual(headers["location"], "http://localhost/a%20dir/?x=1&y=%3Cb%3E")
        self.assertIn(b"'http://localhost/a%20dir/?x=1&y=%3Cb%3E'", body)
        self.assertIn(f'"GET /a%20dir HTTP/1.1" 302 {len(body)} ', "\n".join(self.server.wait_log_lines(4)))

    def test_listing_in_name_order_with_fetchable_links(self):
        raw = self.exchange(b"GET /list/ HTTP/1.1\r\nHost: localhost\r\n\r\n")
        page = raw.decode("utf-8")
        hrefs = [part.split('"', 1)[0] for part in page.split('<a href="')[1:]]
        self.assertEqual(hrefs, ["/list/../", "/list/100%25.txt", "/list/Z", "/list/a%20b.txt", "/list/b",
                                 "/list/sub/", "/list/%C3%A9.txt"])
        self.assertIn(">100%.txt</a>", page)
        self.assertNotIn("access.txt", page)
        for href in (href for href in hrefs if not href.endswith("/")):
            with self.subTest(href=href):
                self.assertEqual(self.get(href)[0], 200)

    def test_virtual_host_without_case_and_port(self):
        for host, path, body in [("b.example", "/", B_INDEX), ("b.example:8091", "/", B_INDEX),
                                 ("B.Example", "/", B_INDEX), ("localhost:8091", "/page.html", PAGE),
                                 ("c.example", "/page.html", PAGE)]:
            with self.subTest(host=host):
                status, _, received = self.get(path, host=host)
                self.assertEqual((status, received), (200, body))


class BuiltInPages(ProtocolTestCase):
    """Without error page files every error still gets a whole answer."""
    error_pages = False

    def test_built_in_page_names_the_status(self):
        cases = [
            (b"GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "404 Not Found"),
            (b"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request"),
            (b"BREW / HTTP/1.1\r\nHost: localhost\r\n\r\n", 501, "501 Not Implemented"),
            (b"POST /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405,
             "405 Method Not Allowed"),
        ]
        for data, status, text in cases:
            with self.subTest(status=status):
                raw = self.exchange(data.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
                                    if status != 400 else data)
                got, headers, body = harness.parse_response(raw)
                self.assertEqual(got, status)
                self.assertEqual(body, f"<HTML><HEAD><TITLE>{text}</TITLE></HEAD><BODY><H1>{text}</H1>"
                                       "</BODY></HTML>\r\n".encode())
                self.assertEqual(int(headers["content-length"]), len(body))

    def test_kept_alive_after_a_built_in_page_and_head_alone_for_head(self):
        raw = self.exchange(b"HEAD /missing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        head, _, rest = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 404 Not Found\r\n"), raw)
        self.assertIn(b"Connection: Keep-Alive", head)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), raw)
        self.assertTrue(rest.endswith(PAGE), raw)


if __name__ == "__main__":
    unittest.main()
