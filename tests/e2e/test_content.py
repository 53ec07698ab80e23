"""Request routing, access files, static files and directory listings, end to end."""

import mmap
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest
import urllib.parse

import harness

INDEX = b"<html>index of example.com</html>\n"
OTHER_INDEX = b"<html>index of other.test</html>\n"
PAGE = b"<html><body>page</body></html>\n"
DATE = r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT"
ETAG = rb'"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\.[0-9a-f]+"'
FILE_HEAD = re.compile(
    rb"HTTP/1\.1 200 OK\r\nServer: halbek/4\.6\r\nDate: " + DATE.encode() +
    rb"\r\nContent-type: (?P<type>[^\r]*)\r\nContent-Length: (?P<length>\d+)\r\n"
    rb"Last-Modified: (?P<modified>" + DATE.encode() + rb")\r\nETag: (?P<etag>" + ETAG +
    rb")\r\nConnection: (?P<connection>\w+)\r\n\r\n")
NOT_MODIFIED = re.compile(
    rb"HTTP/1\.1 304 Not Modified\r\nServer: halbek/4\.6\r\nDate: " + DATE.encode() +
    rb"\r\nETag: (?P<etag>" + ETAG + rb")\r\nConnection: (\w+)\r\n\r\n")
LISTING_HEAD = re.compile(
    rb"HTTP/1\.0 200 OK\r\nServer: halbek/4\.6\r\nDate: " + DATE.encode() +
    rb"\r\nContent-type: text/html\r\nConnection: close\r\n\r\n")
LISTING_FOOTER = b"<hr><ADDRESS>halbek/4.6</ADDRESS></BODY></HTML>\r\n"
# A name that needs escaping in the page; '<', '>' and '"' cannot be in a Windows file name.
ESCAPE_NAME, ESCAPED_NAME = (("a&b's.txt", "a&amp;b's.txt") if harness.ON_WINE
                             else ('<b>&"x".txt', "&lt;b&gt;&amp;&quot;x&quot;.txt"))


def content_ini(port, extra_global=""):
    return (
        "ErrorFiles errors\n"
        "Alias /icons/ /icons/\n"
        "AddHandler server-parsed .shtml\n"
        # The test CGI program of the Windows build understands the echo lines below.
        f"AddHandler {harness.PL_INTERPRETER if harness.ON_WINE else 'sh'} .sh\n"
        f"{extra_global}"
        "<NewServer 127.0.0.1>\n"
        f"port {port}\n"
        "ServerLog access.log\n"
        "DirectoryIndex index.html index.htm\n"
        "<VirtualHost example.com>\n"
        "DocumentRoot htdocs\n"
        "</VirtualHost>\n"
        "<VirtualHost other.test>\n"
        "DocumentRoot other\n"
        "</VirtualHost>\n"
        "</NewServer>\n"
    )


CGI_SCRIPT = "echo 'Content-type: text/plain'\necho\necho hello-from-cgi\n"

FILES = {
    "htdocs/index.html": INDEX,
    "htdocs/page.html": PAGE,
    "htdocs/empty.txt": b"",
    "htdocs/docs/notes.txt": b"notes\n",
    "htdocs/contact.html": PAGE,
    "htdocs/.env": b"SECRET=1\n",
    "htdocs/.git/HEAD": b"ref: refs/heads/main\n",
    "htdocs/x/access.txt.bak": b"backup\n",
    "htdocs/scripts/hello.sh": CGI_SCRIPT,
    "htdocs/scripts/hello.SH": CGI_SCRIPT,
    "htdocs/scripts/page.shtml": b"<!--#include virtual=\"/x\" -->\n",
    "htdocs/scripts/access.txt": b"Options cgi\n",
    "htdocs/plain/hello.sh": CGI_SCRIPT,
    "htdocs/list/access.txt": b"Options list\n",
    "htdocs/list/img/logo.gif": b"GIF89a",
    "htdocs/list/readme": b"read me\n",
    "htdocs/list/README.txt": b"READ ME\n",
    "htdocs/list/a.PDF": b"%PDF-1.4\n",
    "htdocs/list/x.html": b"<p>x</p>\n",
    "htdocs/list/.hidden": b"hidden\n",
    "htdocs/list/naïve-日本.txt": b"unicode\n",
    "htdocs/nolist/notes.txt": b"notes\n",
    "other/index.html": OTHER_INDEX,
    "icons/back.gif": b"GIF89a-back",
}


class ContentServer(harness.Server):
    """A server with two virtual hosts, an alias and the files above."""

    def __init__(self, **kwargs):
        port = harness.free_port()
        super().__init__(ini=content_ini(port), files=FILES, port=port, **kwargs)
        self.write("htdocs/locked.html", PAGE, mode=0o444)
        self.write("htdocs/list/locked.txt", b"locked\n", mode=0o444)
        self.write(f"htdocs/list/{ESCAPE_NAME}", b"1")

    def raw(self, text):
        return self.request(text.encode() if isinstance(text, str) else text)


class ContentTestCase(unittest.TestCase):
    def setUp(self):
        self.server = ContentServer()
        self.addCleanup(self.server.close)
        self.server.start()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 1)

    def assertStatus(self, path, status, **kwargs):
        got, headers, body = self.server.get(path, **kwargs)
        self.assertEqual(got, status, f"{path} {kwargs}")
        return headers, body


class RoutingTest(ContentTestCase):
    def test_index_file_rewrites_the_request_path(self):
        _, body = self.assertStatus("/", 200, host="example.com")
        self.assertEqual(body, INDEX)
        lines = self.server.wait_log_lines(1)
        # The log shows the request line as the client sent it.
        self.assertIn('"GET / HTTP/1.1" 200 ', lines[0])

    def test_directory_without_slash_is_redirected(self):
        headers, body = self.assertStatus("/docs", 302, host="example.com:8080")
        self.assertEqual(headers["location"], "http://example.com:8080/docs/")
        self.assertIn(b"'http://example.com:8080/docs/'", body)
        # Without Host the first virtual host's name stands in.
        headers, _ = self.assertStatus("/docs", 302, host=None, version="HTTP/1.0")
        self.assertEqual(headers["location"], "http://example.com/docs/")

    def test_virtual_host_by_host_value(self):
        cases = [
            ("example.com", INDEX),
            ("other.test", OTHER_INDEX),
            # Without an exact match, compared without case and without the port.
            ("Other.test", OTHER_INDEX),
            ("other.test:80", OTHER_INDEX),
            ("OTHER.TEST:8091", OTHER_INDEX),
            ("other.test.", INDEX),
            ("unknown.test", INDEX),
        ]
        for host, expected in cases:
            with self.subTest(host=host):
                _, body = self.assertStatus("/index.html", 200, host=host)
                self.assertEqual(body, expected)
        self.assertStatus("/index.html", 200, host=None, version="HTTP/1.0")
        self.assertStatus("/index.html", 400, host=None, version="HTTP/1.1")

    def test_alias_maps_under_the_server_root(self):
        _, body = self.assertStatus("/icons/back.gif", 200, host="other.test")
        self.assertEqual(body, b"GIF89a-back")
        # Where file names ignore case, so does the prefix that leads to them.
        _, body = self.assertStatus("/Icons/back.gif", 200 if harness.ON_WINE else 404, host="other.test")
        if harness.ON_WINE:
            self.assertEqual(body, b"GIF89a-back")
        # An alias needs no Host on HTTP/1.0; HTTP/1.1 without Host is refused before routing.
        self.assertStatus("/icons/back.gif", 200, host=None, version="HTTP/1.0")
        self.assertStatus("/icons/back.gif", 400, host=None)

    def test_documents_deeper_than_the_systems_short_path_limit(self):
        deep = "/".join(["d" * 60] * 5)  # 300 characters below the document root, more than 259 in all
        self.server.write(f"htdocs/{deep}/page.txt", b"deep\n")
        self.server.write(f"htdocs/{deep}/sub/index.html", b"deep index\n")
        _, body = self.assertStatus(f"/{deep}/page.txt", 200, host="example.com")
        self.assertEqual(body, b"deep\n")
        _, body = self.assertStatus(f"/{deep}/sub/", 200, host="example.com")
        self.assertEqual(body, b"deep index\n")
        self.assertStatus(f"/{deep}/sub", 302, host="example.com")
        self.assertStatus(f"/{deep}/missing.txt", 404, host="example.com")

    def test_refused_paths(self):
        cases = [
            ("/missing.html", 404),
            ("/locked.html", 404),
            ("/.env", 404),
            ("/.git/HEAD", 404),
            ("/list/access.txt", 404),
            ("/x/access.txt.bak", 404),
            # Where file names ignore case, so does the refusal.
            ("/list/ACCESS.TXT", 404),
            ("/list/Access.Txt", 404),
            ("/X/ACCESS.TXT.BAK", 404),
            ("/LOCKED.HTML", 404),
            ("/.ENV", 404),
            ("/page.html.", 404),
            # Windows drops trailing dots and blanks of a name: a decoded blank
            # must not reach a file or a script's source that way.
            ("/page.html%20", 404),
            ("/page.html.%20", 404),
            ("/scripts/hello.sh.%20", 404),
            # Windows also takes a backslash as a separator and CONIN$ as a device.
            ("/docs\\..\\..\\halbek.ini", 404),
            ("/CONIN$", 400),
            ("/docs/../index.html", 404),
            ("/file.", 404),
            ("/~user/", 400),
            ("/a:b", 400),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                _, body = self.assertStatus(path, status, host="example.com")
                self.assertEqual(body, harness.error_page(status).encode())

    def test_letter_case_of_names_follows_the_file_system(self):
        # Windows finds a file whatever the case of its name; Linux does not.
        found = 200 if harness.ON_WINE else 404
        for path in ("/PAGE.HTML", "/Docs/notes.txt"):
            with self.subTest(path=path):
                _, body = self.assertStatus(path, found, host="example.com")
                if found == 200:
                    self.assertIn(body, (PAGE, b"notes\n"))

    def test_handlers(self):
        # A script runs only where the access file allows CGI.
        raw = self.server.raw("GET /scripts/hello.sh HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 200 OK\r\n"), raw)
        self.assertEqual(harness.parse_response(raw)[2], b"hello-from-cgi\n")
        raw = self.server.raw("GET /scripts/hello.SH HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        self.assertEqual(harness.parse_response(raw)[2], b"hello-from-cgi\n")
        _, body = self.assertStatus("/plain/hello.sh", 200, host="example.com")
        self.assertEqual(body, CGI_SCRIPT.encode())
        # "server-parsed" files go out unchanged, even with the cgi option.
        _, body = self.assertStatus("/scripts/page.shtml", 200, host="example.com")
        self.assertEqual(body, FILES["htdocs/scripts/page.shtml"])


class StaticFileTest(ContentTestCase):
    def head_of(self, raw):
        match = FILE_HEAD.match(raw)
        self.assertIsNotNone(match, raw[:400])
        return match

    def test_head_and_body(self):
        raw = self.server.raw("GET /page.html HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        match = self.head_of(raw)
        self.assertEqual(match["type"], b"text/html")
        self.assertEqual(int(match["length"]), len(PAGE))
        self.assertEqual(match["connection"], b"Close")
        self.assertEqual(raw[match.end():], PAGE)

        raw = self.server.raw("GET /empty.txt HTTP/1.0\r\n\r\n")
        match = self.head_of(raw)
        self.assertEqual((match["length"], match["connection"]), (b"0", b"Close"))
        self.assertEqual(raw[match.end():], b"")

    def test_keep_alive(self):
        with self.server.connect() as s:
            for _ in range(2):
                s.sendall(b"GET /page.html HTTP/1.1\r\nHost: example.com\r\n\r\n")
                status, headers, body, _ = harness.read_response(s)
                self.assertEqual((status, headers["connection"], body), (200, "Keep-Alive", PAGE))
            s.sendall(b"GET /page.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            status, headers, body, _ = harness.read_response(s)
            self.assertEqual((status, headers["connection"]), (200, "Keep-Alive"))

    def test_next_request_sees_a_changed_file_and_access_file(self):
        # Nothing about a file or a directory's options is kept between requests.
        def ask(s, path):
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: example.com\r\n\r\n".encode())
            status, _, body, _ = harness.read_response(s)
            return status, body

        def raw(path):
            return self.server.raw(f"GET {path} HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")

        with self.server.connect() as s:
            self.assertEqual(ask(s, "/docs/notes.txt"), (200, b"notes\n"))
            self.server.write("htdocs/docs/notes.txt", b"changed notes\n")
            self.assertEqual(ask(s, "/docs/notes.txt"), (200, b"changed notes\n"))
            self.assertEqual(ask(s, "/nolist/")[0], 404)
        self.server.write("htdocs/nolist/access.txt", b"Options list\n")
        self.assertTrue(raw("/nolist/").startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertEqual(harness.parse_response(raw("/scripts/hello.sh"))[2], b"hello-from-cgi\n")
        self.server.write("htdocs/scripts/access.txt", b"Options list\n")
        self.assertTrue(raw("/scripts/hello.sh").endswith(CGI_SCRIPT.encode()))

    def test_no_change_to_a_file_or_its_path_is_missed(self):
        # The server may keep a file open between requests: whatever changes
        # the file, or a directory on its path, shows in the next request.
        root = self.server.dir / "htdocs"
        start = b"aaaa\n"
        head = b"x" * 9000 + b"tail\n"  # longer than what a first send carries

        def reset():
            for name in ("keep", "kept", "old", "other"):
                shutil.rmtree(root / name, ignore_errors=True)
            self.server.write("htdocs/keep/a.txt", start)
            self.server.write("htdocs/keep/big.txt", head)
            self.server.write("htdocs/other/a.txt", b"elsewhere\n")
            if (root / "link").is_symlink():
                (root / "link").unlink()

        def rename_over(rel, data):
            (root / "new.tmp").write_bytes(data)
            os.replace(root / "new.tmp", root / rel)

        def append(rel, data):
            with open(root / rel, "ab") as f:
                f.write(data)

        def rewrite_start(rel, data):
            with open(root / rel, "r+b") as f:
                f.write(data)

        def swap_directory():
            (root / "keep").rename(root / "old")
            self.server.write("htdocs/keep/a.txt", b"new dir\n")

        def relink():
            (root / "link").unlink()
            (root / "link").symlink_to("other")

        cases = [
            ("same size, in place", "/keep/a.txt", lambda: rewrite_start("keep/a.txt", b"bbbb"), 200, b"bbbb\n"),
            ("appended", "/keep/a.txt", lambda: append("keep/a.txt", b"more\n"), 200, start + b"more\n"),
            ("renamed over", "/keep/a.txt", lambda: rename_over("keep/a.txt", b"renamed\n"), 200, b"renamed\n"),
            ("removed", "/keep/a.txt", lambda: (root / "keep/a.txt").unlink(), 404, None),
            ("made read-only", "/keep/a.txt", lambda: (root / "keep/a.txt").chmod(0o444), 404, None),
            ("directory renamed", "/keep/a.txt", lambda: (root / "keep").rename(root / "kept"), 404, None),
            ("directory replaced", "/keep/a.txt", swap_directory, 200, b"new dir\n"),
            ("start of a long file", "/keep/big.txt", lambda: rewrite_start("keep/big.txt", b"y"),
             200, b"y" + head[1:]),
            ("end of a long file", "/keep/big.txt", lambda: append("keep/big.txt", b"end\n"), 200, head + b"end\n"),
        ]
        if not harness.ON_WINE:
            cases.append(("link pointed elsewhere", "/link/a.txt", relink, 200, b"elsewhere\n"))
        for name, path, change, status, body in cases:
            with self.subTest(name):
                reset()
                if not harness.ON_WINE:
                    (root / "link").symlink_to("keep")
                for _ in range(2):
                    got = self.server.get(path, host="example.com")
                    self.assertEqual(got[0], 200)
                change()
                got_status, _, got_body = self.server.get(path, host="example.com")
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)

        reset()
        self.server.get("/keep/a.txt", host="example.com")
        os.utime(root / "keep/a.txt", (978307200, 978307200))
        _, headers, _ = self.server.get("/keep/a.txt", host="example.com")
        self.assertEqual(headers["last-modified"], "Mon, 01 Jan 2001 00:00:00 GMT")

    def test_if_modified_since_compares_dates(self):
        os.utime(self.server.dir / "htdocs/page.html", (1796568083, 1796568083))  # Sun, 06 Dec 2026 14:41:23
        raw = self.server.raw("GET /page.html HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        self.assertEqual(self.head_of(raw)["modified"], b"Sun, 06 Dec 2026 14:41:23 GMT")
        cases = [
            ("Sun, 06 Dec 2026 14:41:23 GMT", True),
            ("Sunday, 06-Dec-26 14:41:23 GMT", True),
            ("Sun Dec  6 14:41:23 2026", True),
            ("Mon, 07 Dec 2026 00:00:00 GMT", True),  # later than the change
            ("Sun, 06 Dec 2026 14:41:22 GMT", False),  # a second before it
            ("Sun, 6 Dec 2026 14:41:23 GMT", False),  # not a date: ignored
            ("Sun, 06 Dec 2026 14:41:23 UTC", False),
            ("yesterday", False),
        ]
        for value, not_modified in cases:
            with self.subTest(value=value):
                raw = self.server.raw("GET /page.html HTTP/1.1\r\nHost: example.com\r\n"
                                      f"If-Modified-Since: {value}\r\nConnection: close\r\n\r\n")
                if not_modified:
                    match = NOT_MODIFIED.fullmatch(raw)
                    self.assertIsNotNone(match, raw)
                    self.assertEqual(match[2], b"Close")
                else:
                    self.assertEqual(raw[self.head_of(raw).end():], PAGE)
        self.assertIn('"GET /page.html HTTP/1.1" 304 0 ', "\n".join(self.server.wait_log_lines(len(cases) + 1)))

    def test_a_file_changed_in_the_future_was_changed_now(self):
        os.utime(self.server.dir / "htdocs/page.html", (4102444800, 4102444800))  # 2100
        _, headers, _ = self.server.get("/page.html", host="example.com")
        self.assertEqual(headers["last-modified"], headers["date"])

    def test_entity_tags(self):
        raw = self.server.raw("GET /page.html HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        head = self.head_of(raw)
        tag, modified = head["etag"].decode(), head["modified"].decode()
        # The same file gives the same tag; HEAD gives it too.
        raw = self.server.raw("HEAD /page.html HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        self.assertEqual(self.head_of(raw)["etag"].decode(), tag)
        cases = [
            (tag, None, True),
            ("W/" + tag, None, True),
            (f'"x", {tag}', None, True),
            ("*", None, True),
            ('"x"', None, False),
            ('W/"x", "y"', None, False),
            # If-None-Match decides alone: a matching date does not help a tag that differs.
            ('"x"', modified, False),
            (tag, "Thu, 01 Jan 1970 00:00:00 GMT", True),
        ]
        for value, since, not_modified in cases:
            with self.subTest(value=value, since=since):
                extra = f"If-Modified-Since: {since}\r\n" if since else ""
                raw = self.server.raw("GET /page.html HTTP/1.1\r\nHost: example.com\r\n"
                                      f"If-None-Match: {value}\r\n{extra}Connection: close\r\n\r\n")
                if not_modified:
                    match = NOT_MODIFIED.fullmatch(raw)
                    self.assertIsNotNone(match, raw)
                    self.assertEqual(match["etag"].decode(), tag)
                else:
                    self.assertEqual(raw[self.head_of(raw).end():], PAGE)
        # A changed file has another tag.
        (self.server.dir / "htdocs/page.html").write_bytes(PAGE + b"x")
        raw = self.server.raw("GET /page.html HTTP/1.1\r\nHost: example.com\r\n"
                              f"If-None-Match: {tag}\r\nConnection: close\r\n\r\n")
        self.assertNotEqual(self.head_of(raw)["etag"].decode(), tag)
        (self.server.dir / "htdocs/page.html").write_bytes(PAGE)

    def test_head_request(self):
        raw = self.server.raw("HEAD /page.html HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        match = self.head_of(raw)
        self.assertEqual(int(match["length"]), len(PAGE))
        self.assertEqual(raw[match.end():], b"")

    def test_request_without_version_gets_raw_bytes(self):
        self.assertEqual(self.server.raw("GET /page.html\r\n\r\n"), PAGE)
        self.assertEqual(self.server.raw("HEAD /page.html\r\n\r\n"), PAGE)

    def test_client_that_leaves_early_is_logged_with_the_bytes_it_got(self):
        self.server.write("htdocs/large.bin", bytes(10 << 20))
        with self.server.connect() as s:
            s.sendall(b"GET /large.bin HTTP/1.1\r\nHost: example.com\r\n\r\n")
            got = harness.read_head_and_body_start(s, 100000)
        received = len(got.partition(b"\r\n\r\n")[2])
        line = self.server.wait_log_lines(1)[0]
        self.assertIn('"GET /large.bin HTTP/1.1" 200 ', line)
        # At least what the client read went out, however much more the system buffered.
        sent = int(re.search(r'" 200 (\d+) "', line).group(1))
        self.assertGreaterEqual(sent, received, line)

    def test_large_file_arrives_whole(self):
        data = os.urandom(1024 * 1024 + 17)
        self.server.write("htdocs/big.bin", data)
        raw = self.server.raw("GET /big.bin HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        match = self.head_of(raw)
        self.assertEqual(int(match["length"]), len(data))
        self.assertTrue(raw[match.end():] == data, "body differs from the file")
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        out = subprocess.run(["curl", "-sS", "--max-time", "30", "-H", "Host: example.com",
                              f"http://127.0.0.1:{self.server.port}/big.bin"],
                             capture_output=True, timeout=60, check=True).stdout
        self.assertTrue(out == data, "curl received other bytes")


class ListingTest(ContentTestCase):
    def expected_rows(self):
        def row(icon, alt, name, size=None, shown=None):
            href = "/list/" + urllib.parse.quote(name, safe="")
            shown = shown or name
            if size is None:  # a directory
                return f'<IMG SRC="/icons/{icon}" ALT="[{alt}]"> <a href="{href}/">{shown}</a><br>\r\n'
            return f'<IMG SRC="/icons/{icon}" ALT="[{alt}]"> <a href="{href}">{shown}</a> - {size} <br>\r\n'
        rows = [
            (ESCAPE_NAME, row("text.gif", "TEXT", ESCAPE_NAME, 1, ESCAPED_NAME)),
            ("README.txt", row("text.gif", "TEXT", "README.txt", 8)),
            ("a.PDF", row("generic.gif", ".PDF", "a.PDF", 9)),
            ("img", row("folder.gif", "DIR", "img")),
            ("naïve-日本.txt", row("text.gif", "TEXT", "naïve-日本.txt", 8)),
            ("readme", row("alert.red.gif", "IMG", "readme", 8)),
            ("x.html", row("layout.gif", "HTML", "x.html", 9)),
        ]
        # In byte order of the names after the parent; the access file is not listed.
        return (['<IMG SRC="/icons/back.gif" ALT="[DIR]"> <a href="/list/../">Parent Directory</a><br>\r\n'] +
                [text for _, text in sorted(rows, key=lambda r: r[0].encode())])

    def test_rows_of_a_listable_directory(self):
        raw = self.server.raw("GET /list/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
        head = LISTING_HEAD.match(raw)
        self.assertTrue(head, raw[:200])
        page = raw[head.end():].decode()
        start = "<HTML><HEAD><TITLE>Index of /list/</TITLE></HEAD><BODY>\r\n<H1>Index of /list/</H1><hr>\r\n"
        self.assertTrue(page.startswith(start), page[:200])
        self.assertTrue(page.endswith(LISTING_FOOTER.decode()), page[-200:])
        rows = page[len(start):-len(LISTING_FOOTER)]
        self.assertEqual(rows.splitlines(keepends=True), self.expected_rows())
        # The log counts the page's bytes.
        self.assertIn(f'"GET /list/ HTTP/1.1" 200 {len(page.encode())} ', self.server.wait_log_lines(1)[0])

    def test_head_of_a_listing(self):
        # The listing closes the connection even though HTTP/1.1 would keep it.
        raw = self.server.raw("HEAD /list/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
        self.assertTrue(LISTING_HEAD.fullmatch(raw), raw)

    def test_directory_without_list_option(self):
        self.assertStatus("/nolist/", 404, host="example.com")


class AttributesAndLargeFilesTest(unittest.TestCase):
    """Entries that the file system marks, and files larger than 32 bits can count."""

    def setUp(self):
        port = harness.free_port()
        ini = content_ini(port)
        self.server = harness.Server(ini=ini, port=port, files={
            "htdocs/d/access.txt": b"Options list\n",
            "htdocs/d/shown.txt": b"shown\n",
        })
        self.addCleanup(self.server.close)

    def listing_rows(self):
        raw = self.server.request(b"GET /d/ HTTP/1.1\r\nHost: example.com\r\n\r\n")
        self.assertTrue(LISTING_HEAD.match(raw), raw[:200])
        return [row for row in raw.decode().split("\r\n") if row.startswith("<IMG ")]

    @harness.only_on_windows("attributes set with attrib")
    def test_entries_with_windows_attributes_are_neither_listed_nor_served(self):
        marked = {"hidden.txt": "+h", "system.txt": "+s", "readonly.txt": "+r", "hiddendir": "+h"}
        # A hidden directory hides everything under it, at any depth.
        self.server.write("htdocs/d/hiddendir/secret.txt", b"secret\n")
        self.server.write("htdocs/d/hiddendir/sub/deeper.txt", b"secret\n")
        self.server.write("htdocs/d/hiddendir/sub/access.txt", b"Options list\n")
        for name, flag in marked.items():
            path = self.server.dir / "htdocs" / "d" / name
            if not name.endswith("dir"):
                path.write_bytes(b"marked\n")
            code, out = harness.run_windows_program(["attrib", flag, harness.native_path(path)])
            self.assertEqual(code, 0, out)
        self.server.start()
        rows = self.listing_rows()
        self.assertEqual(sorted(re.findall(r'<a href="/d/([^"]*)">', "".join(rows))),
                         ["../", "shown.txt"])
        refused = [*marked, "hiddendir/", "hiddendir/secret.txt", "hiddendir/sub/", "hiddendir/sub/deeper.txt"]
        for name in refused:
            with self.subTest(name=name):
                self.assertEqual(self.server.get(f"/d/{name}", host="example.com")[0], 404)
        self.assertEqual(self.server.get("/d/shown.txt", host="example.com")[0], 200)
        self.assertEqual(self.server.stop(), 1)

    def test_sizes_above_4_gib(self):
        size = 5 * 2**30 + 1  # no 32-bit count holds it, and its low 32 bits read 1
        with open(self.server.dir / "htdocs" / "d" / "big.bin", "wb") as f:
            f.truncate(size)  # sparse: takes no room on disk
        self.server.start()
        self.assertIn('<IMG SRC="/icons/generic.gif" ALT="[.bin]"> <a href="/d/big.bin">big.bin</a>'
                      f" - {size} <br>", self.listing_rows())
        raw = self.server.request(b"HEAD /d/big.bin HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")
        self.assertEqual(harness.parse_response(raw)[1]["content-length"], str(size))
        # The body starts with the file's first bytes; the client leaves early.
        with self.server.connect() as s:
            s.sendall(b"GET /d/big.bin HTTP/1.1\r\nHost: example.com\r\n\r\n")
            data = harness.read_head_and_body_start(s, 65536)
            self.assertEqual(data.partition(b"\r\n\r\n")[2][:65536], bytes(65536))
        self.assertEqual(self.server.stop(), 1)


@unittest.skipIf(harness.ON_WINE, "links and shared mappings of the Linux open-file cache")
class CacheUnderLoadTest(unittest.TestCase):
    """Changes the open-file cache hears of only through links or not at all, with clients busy."""

    def start(self, docroot):
        port = harness.free_port()
        ini = content_ini(port).replace("DocumentRoot htdocs\n", f"DocumentRoot {docroot}\n", 1)
        server = harness.Server(ini=ini, files=FILES, port=port)
        self.addCleanup(server.close)
        return server

    def load(self, server, path, check, stop, generation=None):
        """Clients asking for path until stop is set; every body must pass check. With
        generation (a one-item list, odd while a change is being made), only the answers to
        requests made and ended while no change was under way are judged, with that number."""
        failures = []

        def client():
            while not stop.is_set() and not failures:
                before = generation[0] if generation else 0
                status, _, body = server.get(path, host="example.com")
                after = generation[0] if generation else 0
                if before != after or before % 2:
                    continue
                if status != 200 or not check(body, before):
                    failures.append((status, body[:80]))

        threads = [threading.Thread(target=client) for _ in range(4)]
        for thread in threads:
            thread.start()
        return threads, failures

    @staticmethod
    def end_load(stop, threads):
        stop.set()
        for thread in threads:
            thread.join()

    def test_a_switched_link_in_the_middle_of_a_chain(self):
        server = self.start("deploy/root")
        root = server.dir / "deploy"
        for release in range(2):
            server.write(f"deploy/releases/{release}/index.html", f"release {release}\n".encode())
            server.write(f"deploy/releases/{release}/page.html", f"page {release}\n".encode())
        (root / "current").symlink_to("releases/0")
        (root / "root").symlink_to("current")  # root -> current -> releases/N
        # and a file reached through a chain of its own: page -> link -> releases/N/page.html
        (root / "releases/link").symlink_to("0/page.html")
        (root / "releases/0/chain.html").symlink_to("../link")
        server.start()
        stop = threading.Event()
        threads, failures = self.load(server, "/index.html", lambda body, _: body.startswith(b"release "), stop)
        try:
            for round_ in range(1, 41):
                release = round_ % 2
                (root / "next").symlink_to(f"releases/{release}")
                os.replace(root / "next", root / "current")
                (root / "releases/next").symlink_to(f"{release}/page.html")
                os.replace(root / "releases/next", root / "releases/link")
                # Every request after the switch sees the new release.
                self.assertEqual(server.get("/index.html", host="example.com")[2], f"release {release}\n".encode())
                if release == 0:
                    self.assertEqual(server.get("/chain.html", host="example.com")[2], f"page {release}\n".encode())
        finally:
            self.end_load(stop, threads)
        self.assertEqual(failures, [])
        self.assertEqual(server.stop(), 1)

    def test_a_write_through_a_shared_mapping(self):
        server = self.start("htdocs")
        sizes = {"small.bin": 4000, "large.bin": 12000}
        for name, size in sizes.items():
            server.write(f"htdocs/{name}", b"a" * size)
        server.start()
        for name, size in sizes.items():
            with self.subTest(name=name):
                stop = threading.Event()
                letters = b"abc"
                generation = [0]
                threads, failures = self.load(server, f"/{name}",
                                              lambda body, g: body == letters[g // 2:g // 2 + 1] * size,
                                              stop, generation)
                try:
                    with open(server.dir / "htdocs" / name, "r+b") as f, mmap.mmap(f.fileno(), size) as mapped:
                        for letter in letters[1:]:
                            time.sleep(0.05)  # a later time: the mapping's write moves it
                            generation[0] += 1
                            mapped[:] = bytes([letter]) * size
                            mapped.flush()
                            generation[0] += 1
                            # The next request gets the new bytes, all of them.
                            self.assertEqual(server.get(f"/{name}", host="example.com")[2], bytes([letter]) * size)
                finally:
                    self.end_load(stop, threads)
                self.assertEqual(failures, [])
        self.assertEqual(server.stop(), 1)


class PrecompressedTest(unittest.TestCase):
    JS, GZ, BR = b"console.log('plain');\n" * 20, b"\x1f\x8bgzip bytes", b"br bytes"

    def start(self, directive):
        port = harness.free_port()
        server = harness.Server(ini=content_ini(port, directive + "AcceptRanges On\n"), files=FILES, port=port)
        self.addCleanup(server.close)
        for name, data in (("app.js", self.JS), ("app.js.gz", self.GZ), ("app.js.br", self.BR),
                           ("old.css", b"body{}\n"), ("old.css.gz", b"old gzip"), ("plain.txt", b"plain\n")):
            server.write(f"htdocs/{name}", data)
        os.utime(server.dir / "htdocs/old.css.gz", (978307200, 978307200))  # older than old.css
        server.start()
        return server

    def ask(self, server, path, headers="", method="GET"):
        raw = server.request(f"{method} {path} HTTP/1.1\r\nHost: example.com\r\n{headers}Connection: close\r\n\r\n".encode())
        return harness.parse_response(raw)

    def test_siblings_for_clients_that_take_them(self):
        server = self.start("Precompressed On\n")
        cases = [
            # path, Accept-Encoding, body, Content-Encoding, Vary
            ("/app.js", "gzip", self.GZ, "gzip", True),
            ("/app.js", "gzip, deflate, br", self.BR, "br", True),
            ("/app.js", "br;q=0, gzip;q=0.5", self.GZ, "gzip", True),
            ("/app.js", "br;q=0.0, gzip;q=0", self.JS, None, True),
            ("/app.js", "*", self.BR, "br", True),
            ("/app.js", "br;q=0, *;q=0.1", self.GZ, "gzip", True),
            ("/app.js", "x-gzip", self.GZ, "gzip", True),
            ("/app.js", "identity", self.JS, None, True),
            ("/app.js", None, self.JS, None, True),
            ("/old.css", "gzip", b"body{}\n", None, False),  # the sibling is older than the file
            ("/plain.txt", "gzip, br", b"plain\n", None, False),
            ("/app.js.gz", "gzip", self.GZ, None, False),  # a sibling by its own name
        ]
        for path, accept, body, coding, vary in cases:
            with self.subTest(path=path, accept=accept):
                headers = f"Accept-Encoding: {accept}\r\n" if accept else ""
                status, head, got = self.ask(server, path, headers)
                self.assertEqual((status, got), (200, body))
                self.assertEqual(head.get("content-encoding"), coding)
                self.assertEqual(head.get("vary"), "Accept-Encoding" if vary else None)
                self.assertEqual(int(head["content-length"]), len(body))
                if path.startswith("/app.js") and not path.endswith(".gz"):
                    self.assertEqual(head["content-type"], "application/javascript")

        # HEAD, entity tags and ranges belong to the sibling sent.
        status, head, got = self.ask(server, "/app.js", "Accept-Encoding: gzip\r\n", "HEAD")
        self.assertEqual((status, head["content-length"], head["content-encoding"], got), (200, str(len(self.GZ)), "gzip", b""))
        tag = head["etag"]
        self.assertNotEqual(tag, self.ask(server, "/app.js")[1]["etag"])
        status, head, _ = self.ask(server, "/app.js", f"Accept-Encoding: gzip\r\nIf-None-Match: {tag}\r\n")
        self.assertEqual((status, head["vary"]), (304, "Accept-Encoding"))
        status, head, got = self.ask(server, "/app.js", "Accept-Encoding: gzip\r\nRange: bytes=0-1\r\n")
        self.assertEqual((status, got, head["content-encoding"], head["content-range"]),
                         (206, self.GZ[:2], "gzip", f"bytes 0-1/{len(self.GZ)}"))
        self.assertEqual(server.stop(), 1)

    def test_a_sibling_that_comes_later_is_sent(self):
        # The server may remember that a name was not there: a sibling
        # written, or moved into place, after requests that found none is
        # what the next request gets; one removed again is missed no more.
        server = self.start("Precompressed On\n")
        root = server.dir / "htdocs"
        for attempt in range(2):
            self.assertEqual(self.ask(server, "/plain.txt", "Accept-Encoding: gzip\r\n")[2], b"plain\n")
        server.write("htdocs/plain.txt.gz", b"\x1f\x8bplain gzip")
        status, head, got = self.ask(server, "/plain.txt", "Accept-Encoding: gzip\r\n")
        self.assertEqual((got, head.get("content-encoding")), (b"\x1f\x8bplain gzip", "gzip"))
        self.assertEqual(self.ask(server, "/plain.txt", "Accept-Encoding: br\r\n")[2], b"plain\n")
        (root / "made.br").write_bytes(b"br plain")
        os.rename(root / "made.br", root / "plain.txt.br")
        status, head, got = self.ask(server, "/plain.txt", "Accept-Encoding: br\r\n")
        self.assertEqual((got, head.get("content-encoding")), (b"br plain", "br"))
        os.remove(root / "plain.txt.br")
        self.assertEqual(self.ask(server, "/plain.txt", "Accept-Encoding: br\r\n")[2], b"plain\n")
        self.assertEqual(server.stop(), 1)

    def test_off_by_default(self):
        server = self.start("")
        status, head, got = self.ask(server, "/app.js", "Accept-Encoding: gzip, br\r\n")
        self.assertEqual((status, got, head.get("content-encoding"), head.get("vary")), (200, self.JS, None, None))
        self.assertEqual(server.stop(), 1)


class CharsetTest(unittest.TestCase):
    def test_default_charset_names_text_types_and_listings(self):
        port = harness.free_port()
        server = harness.Server(ini=content_ini(port, "DefaultCharset utf-8\n"), files=FILES, port=port)
        self.addCleanup(server.close)
        server.write("htdocs/list/logo.png", b"\x89PNG")
        server.start()
        cases = [
            ("/page.html", "text/html; charset=utf-8"),
            ("/docs/notes.txt", "text/plain; charset=utf-8"),
            ("/list/logo.png", "image/png"),
            ("/list/", "text/html; charset=utf-8"),
        ]
        for path, content_type in cases:
            with self.subTest(path=path):
                status, headers, _ = server.get(path, host="example.com")
                self.assertEqual((status, headers["content-type"]), (200, content_type))
        self.assertEqual(server.stop(), 1)


if __name__ == "__main__":
    unittest.main()
