"""CGI programs for GET, HEAD and POST: environment, input, head rewriting, failures."""

import os
import re
import socket
import time
import unittest
from pathlib import Path

from harness import SITE_DIR, Server, basic_ini, free_port, parse_response, read_response, recv_all

SERVER_HEAD = b"Server: halbek/4.6\r\nConnection: close\r\n"

# Handlers: perl through the server's PATH, executables run as they are, an
# interpreter that does not exist, and the handler that only keeps files from running.
HANDLERS = (
    "Timeout 2\n"
    "AddHandler perl .pl\n"
    "AddHandler run .cgi\n"
    "AddHandler /nonexistent/interpreter .bad\n"
    "AddHandler server-parsed .shtml\n"
)

ENV_PL = r'''binmode STDOUT;
print "Content-type: text/plain\r\n\r\n";
print "$_=$ENV{$_}\n" for sort keys %ENV;
'''

# Everything on standard input up to its end, behind a head that gives its length.
ECHO_PL = r'''binmode STDIN; binmode STDOUT;
local $/; my $in = <STDIN>; $in = '' unless defined $in;
print "Content-type: application/octet-stream\r\nX-Length: " . length($in) . "\r\n\r\n" . $in;
'''


def output_pl(data):
    """A perl program that writes data (bytes) exactly."""
    return f'binmode STDOUT; print pack("H*", "{data.hex()}");\n'


def log_status_and_bytes(line):
    match = re.search(r'" (\d+) (\d+) "', line)
    return int(match.group(1)), int(match.group(2))


def children_of(pid):
    """(pid, state letter) of every process whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            status = Path(f"/proc/{entry}/status").read_text()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        if fields.get("PPid", "").strip() == str(pid):
            found.append((int(entry), fields.get("State", "").strip()[:1]))
    return found


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class CgiTest(unittest.TestCase):
    def start(self, extra_global="", files=None):
        port = free_port()
        self.srv = Server(ini=basic_ini(port, extra_global=HANDLERS + extra_global), port=port)
        self.srv.env.pop("SystemRoot", None)
        self.srv.write("htdocs/cgi/access.txt", "Options cgi\n")
        self.srv.write("htdocs/cgi/env.pl", ENV_PL)
        self.srv.write("htdocs/cgi/echo.pl", ECHO_PL)
        for rel, content in (files or {}).items():
            self.srv.write(rel, content)
        self.addCleanup(self.srv.close)
        self.srv.start()
        self.root = os.path.realpath(self.srv.dir)
        return self.srv

    def stop(self):
        self.assertEqual(self.srv.stop(), 1)

    def raw(self, data):
        """Sends data on a connection of its own; (response bytes, client port)."""
        with self.srv.connect() as s:
            port = s.getsockname()[1]
            s.sendall(data)
            return recv_all(s), port

    def post(self, path, body, extra=b""):
        head = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n").encode() + extra + b"\r\n"
        return self.raw(head + body)

    @staticmethod
    def environment(response):
        status, _, body = parse_response(response)
        return status, dict(line.split("=", 1) for line in body.decode().splitlines())

    def test_environment_of_get_and_post(self):
        srv = self.start()
        common = {
            "SystemRoot": "",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PORT": str(srv.port),
            "SERVER_SOFTWARE": "halbek/4.6",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "HTTP_HOST": "localhost",
            "HTTP_CONNECTION": "close",
            "REMOTE_ADDR": "127.0.0.1",
            "REQUEST_URI": "/cgi/env.pl",
            "SCRIPT_NAME": "env.pl",
            "SCRIPT_FILENAME": "env.pl",
            "DOCUMENT_ROOT": self.root + "/htdocs/cgi/",
        }

        response, port = self.raw(b"GET /cgi/env.pl?a=1&b=x%20y HTTP/1.1\r\nHost: localhost\r\n"
                                  b"User-Agent: tester/1.0\r\nCookie: \r\nConnection: close\r\n\r\n")
        status, env = self.environment(response)
        self.assertEqual(status, 200)
        self.assertEqual(env, {**common, "REQUEST_METHOD": "GET", "REMOTE_PORT": str(port),
                               "QUERY_STRING": "a=1&b=x%20y", "HTTP_USER_AGENT": "tester/1.0",
                               "HTTP_COOKIE": ""})

        response, port = self.post("/cgi/env.pl", b"name=value",
                                   b"Content-Type: application/x-www-form-urlencoded\r\n")
        status, env = self.environment(response)
        self.assertEqual(status, 200)
        self.assertEqual(env, {**common, "REQUEST_METHOD": "POST", "REMOTE_PORT": str(port),
                               "CONTENT_LENGTH": "10",
                               "CONTENT_TYPE": "application/x-www-form-urlencoded"})
        self.stop()

    def test_post_body_reaches_standard_input(self):
        srv = self.start()
        body = b"ab\x00cd\r\nefg"  # 10 bytes, a NUL among them
        response, _ = self.post("/cgi/echo.pl", body)
        status, headers, got = parse_response(response)
        self.assertEqual((status, headers["x-length"], got), (200, "10", body))

        # Larger than one receive, sent in several writes; echoed back through
        # many reads of the program's output.
        big = bytes(range(256)) * 400
        with srv.connect() as s:
            s.sendall(f"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(big)}\r\n\r\n".encode())
            for at in range(0, len(big), 7000):
                s.sendall(big[at:at + 7000])
            response = recv_all(s)
        status, headers, got = parse_response(response)
        self.assertEqual((status, headers["x-length"]), (200, str(len(big))))
        self.assertTrue(got == big, "echoed body differs")

        lines = srv.wait_log_lines(2)
        self.assertEqual(log_status_and_bytes(lines[0]), (200, len(body)))
        self.assertEqual(log_status_and_bytes(lines[1]), (200, len(big)))
        self.stop()

    def test_head_rewriting(self):
        long_status = "299 " + "x" * 80
        cases = [
            ("plain.pl", b"Content-type: text/plain\r\n\r\nhi", b"200 OK"),
            ("status.pl", b"Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\nmissing", b"404 Not Found"),
            ("location.pl", b"Location: /elsewhere/\r\n\r\n", b"302 Found"),
            ("both.pl", b"Location: /x/\r\nStatus: 303 See Other\r\n\r\n", b"303 See Other"),
            ("xstatus.pl", b"X-Status: 500 Oops\r\nContent-type: text/plain\r\n\r\n", b"500 Oops"),
            ("lflf.pl", b"Content-type: text/plain\n\nbody\x00with NUL\n", b"200 OK"),
            ("early.pl", b"\n\nStatus: 201 Made\r\n\r\nbody", b"201 Made"),  # the first bytes never end a head
            ("longstatus.pl", f"Status: {long_status}\r\n\r\n".encode(), long_status[:63].encode()),
        ]
        srv = self.start(files={f"htdocs/cgi/{name}": output_pl(out) for name, out, _ in cases})
        for name, out, status in cases:
            with self.subTest(name):
                response, _ = self.raw(f"GET /cgi/{name} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                self.assertEqual(response, b"HTTP/1.1 " + status + b"\r\n" + SERVER_HEAD + out)
        lines = srv.wait_log_lines(len(cases))
        self.assertEqual([log_status_and_bytes(l)[0] for l in lines], [200] * len(cases))
        self.assertEqual(log_status_and_bytes(lines[1]), (200, len(b"missing")))

        # HEAD and a request line without a version get the whole output behind the same head.
        plain = b"HTTP/1.1 200 OK\r\n" + SERVER_HEAD + cases[0][1]
        self.assertEqual(self.raw(b"HEAD /cgi/plain.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")[0], plain)
        self.assertEqual(self.raw(b"GET /cgi/plain.pl\r\n\r\n")[0], plain)
        self.stop()

    def test_head_that_never_completes_sends_nothing(self):
        cases = {
            "nohead.pl": output_pl(b"just text, no blank line\n"),
            "silent.pl": "exit 0;\n",
            "huge.pl": 'print "X-Filler: " . ("a" x 3000) . "\\r\\n\\r\\nbody";\n',
            "zerobyte.pl": output_pl(b"Content-type: text/plain\r\n\x00\r\n\r\n"),
        }
        srv = self.start(files={f"htdocs/cgi/{name}": text for name, text in cases.items()})
        for name in cases:
            with self.subTest(name):
                response, _ = self.raw(f"GET /cgi/{name} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                self.assertEqual(response, b"")
        lines = srv.wait_log_lines(len(cases))
        self.assertEqual([log_status_and_bytes(l) for l in lines], [(200, 0)] * len(cases))
        self.stop()

    def test_run_handler_starts_the_script_itself(self):
        srv = self.start()
        srv.write("htdocs/cgi/t.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nran %s' \"$REQUEST_METHOD\"\n",
                  mode=0o755)
        status, _, body = srv.get("/cgi/t.cgi")
        self.assertEqual((status, body), (200, b"ran GET"))
        self.stop()

    def test_program_that_cannot_start(self):
        deep = "d" * 200 + "/" + "e" * 60  # the script's directory does not fit 260 bytes
        srv = self.start(files={
            "htdocs/cgi/x.bad": "anything\n",
            "htdocs/cgi/page.shtml": "<p>parsed</p>\n",
            f"htdocs/{deep}/access.txt": "Options cgi\n",
            f"htdocs/{deep}/t.pl": ENV_PL,
        })
        status, _, body = srv.get("/cgi/x.bad")
        self.assertEqual((status, body.decode()), (404, "<html><body>error 404</body></html>\n"))
        srv.wait_output(b"StartProcess error[2]\r\n")

        # GET sends such a file unchanged; POST takes the handler text as a program.
        status, _, body = srv.get("/cgi/page.shtml")
        self.assertEqual((status, body), (200, b"<p>parsed</p>\n"))
        response, _ = self.post("/cgi/page.shtml", b"x=1")
        self.assertEqual(parse_response(response)[0], 404)
        srv.wait_output(b"StartProcess error[2]\r\n", count=2)

        status, _, _ = srv.get(f"/{deep}/t.pl")
        self.assertEqual(status, 404)
        srv.wait_output(b"StartProcess error[36]\r\n")
        self.assertEqual(children_of(srv.proc.pid), [])
        self.stop()

    def test_program_that_hangs_is_ended(self):
        hang = r'''open my $f, '>', "hang.pid" or die; print $f $$; close $f;
$| = 1; print "Content-type: text/plain\r\n\r\nbefore"; sleep 1000;
'''
        quiet = r'''open my $f, '>', "quiet.pid" or die; print $f $$; close $f; sleep 1000;'''
        srv = self.start(files={"htdocs/cgi/hang.pl": hang,
                                "htdocs/cgi/quiet.pl": quiet,
                                "htdocs/cgi/noread.pl": "sleep 1000;\n"})
        for name, expected in (("hang", b"HTTP/1.1 200 OK\r\n" + SERVER_HEAD + b"Content-type: text/plain\r\n\r\nbefore"),
                               ("quiet", b"")):
            with self.subTest(name):
                started = time.monotonic()
                response, _ = self.raw(f"GET /cgi/{name}.pl HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                self.assertLess(time.monotonic() - started, 8)
                self.assertEqual(response, expected)
                pid = int((srv.dir / f"htdocs/cgi/{name}.pid").read_text())
                self.assertTrue(wait_until(lambda: not Path(f"/proc/{pid}").exists()),
                                f"child {pid} still exists")

        # A program that takes none of a large body is ended as well.
        started = time.monotonic()
        response, _ = self.post("/cgi/noread.pl", b"z" * (1 << 20))
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(response, b"")
        self.assertTrue(wait_until(lambda: children_of(srv.proc.pid) == []))
        self.assertEqual([log_status_and_bytes(l)[0] for l in srv.wait_log_lines(3)], [200] * 3)
        self.stop()

    def test_extension_case_and_cgi_option(self):
        srv = self.start(files={"htdocs/cgi/upper.PL": ENV_PL, "htdocs/plain/t.pl": ENV_PL})
        status, _, body = srv.get("/cgi/upper.PL")
        self.assertEqual(status, 200)
        self.assertIn(b"REQUEST_METHOD=GET\n", body)
        response, _ = self.post("/cgi/upper.PL", b"a=1")
        self.assertEqual(parse_response(response)[0], 405)

        # Without the cgi option GET sends the script as a file; POST is refused
        # after its body was read, so the connection serves the next request.
        status, _, body = srv.get("/plain/t.pl")
        self.assertEqual((status, body), (200, ENV_PL.encode()))
        with srv.connect() as s:
            body = b"q" * 5000
            s.sendall(f"POST /plain/t.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n\r\n".encode())
            for at in range(0, len(body), 1000):
                s.sendall(body[at:at + 1000])
            status, _, _, _ = read_response(s)
            self.assertEqual(status, 405)
            s.sendall(b"GET /plain/t.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
            status, _, got, _ = read_response(s)
            self.assertEqual((status, got), (200, ENV_PL.encode()))
        self.stop()

    def test_no_zombies_after_many_requests(self):
        srv = self.start()
        for i in range(50):
            if i % 2:
                response, _ = self.post("/cgi/echo.pl", b"n=%d" % i)
            else:
                response, _ = self.raw(b"GET /cgi/env.pl?i=%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % i)
            self.assertEqual(parse_response(response)[0], 200)
        self.assertTrue(wait_until(lambda: children_of(srv.proc.pid) == []),
                        f"children left: {children_of(srv.proc.pid)}")
        self.stop()

    def test_bundled_example(self):
        files = {f"cgi-bin/{p.name}": p.read_bytes() for p in (SITE_DIR / "cgi-bin").iterdir()}
        srv = self.start(extra_global="Alias /cgi-bin/ /cgi-bin/\n", files=files)
        self.assertTrue(os.access(SITE_DIR / "cgi-bin" / "hello.pl", os.X_OK))
        status, headers, body = srv.get("/cgi-bin/hello.pl?name=halbek")
        self.assertEqual((status, headers["content-type"]), (200, "text/html"))
        self.assertIn(b"Request method: GET", body)
        self.assertIn(b"Query string: name=halbek", body)
        response, _ = self.post("/cgi-bin/hello.pl", b"who=<me>")
        self.assertIn(b"Request body: who=&lt;me&gt;", parse_response(response)[2])
        self.stop()


if __name__ == "__main__":
    unittest.main()
