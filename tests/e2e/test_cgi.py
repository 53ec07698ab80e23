"""CGI programs for GET, HEAD and POST: environment, input, head rewriting, failures.

On Linux the scripts are Perl programs; on Windows the same cases run scripts
of the test CGI program cgiprobe.exe (tests/windows/cgiprobe.cpp), which
writes the same bytes.
"""

import os
import re
import signal
import socket
import subprocess
import time
import unittest
from pathlib import Path

from harness import (CGI_PROBE, ON_WINE, PL_INTERPRETER, SITE_DIR, WINE_CHILD_VARIABLES, Server, basic_ini,
                     free_port, log_status_and_bytes, native_path, only_on_windows, parse_response,
                     read_response, recorded_process_ended, recv_all, run_windows_program, server_root,
                     same_bytes, skip_on_windows, wait_until)

# The head of a chunked answer on a kept-alive connection, up to the program's fields.
CHUNKED_HEAD = (b"HTTP/1.1 200 OK\r\nDate: *\r\nServer: halbek/4.6\r\nConnection: Keep-Alive\r\n"
                b"Transfer-Encoding: chunked\r\n")

# Handlers: the interpreter, executables run as they are, an interpreter that
# does not exist, and the handler that only keeps files from running.
HANDLERS = (
    "Timeout 2\n"
    f"AddHandler {PL_INTERPRETER} .pl\n"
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


# The server's SystemRoot (Wine sets it in every Windows process) and the
# system's error code for a script directory that is too long
# (ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG).
SYSTEM_ROOT, NAME_TOO_LONG = ("C:\\windows", 206) if ON_WINE else ("", 36)

if ON_WINE:
    ENV_PL = "env\n"
    ECHO_PL = "stdin\n"

    def output_pl(data):  # noqa: F811 - the Windows form of the scripts
        return f"hex {data.hex()}\n"

    def hanging_pl(name, data=b""):
        return f"pidfile {name}.pid\n" + (f"hex {data.hex()}\n" if data else "") + "sleep 1000\n"

    SILENT_PL = "exit 0\n"
    SLEEP_PL = "sleep 1000\n"

    def tree_pl(data):
        """Starts grand.pl, waits for its grand.pid, writes data and hangs."""
        return f"spawn grand.pl\nwaitfile grand.pid\nhex {data.hex()}\nsleep 1000\n"

    GRAND_PL = hanging_pl("grand")

    def recorded(name, rest):
        return f"pidfile {name}.pid\n{rest}"

    # The cases of test_program_without_a_valid_head_gets_500, each writing
    # what its Perl script writes; endless.pl's child is a script of its own.
    WINE_NO_HEAD_CASES = {
        "nohead.pl": recorded("nohead.pl", output_pl(b"just text, no blank line\n")),
        "silent.pl": recorded("silent.pl", "exit 0\n"),
        "huge.pl": recorded("huge.pl", output_pl(b"X-Filler: " + b"a" * 3000 + b"\r\n\r\nbody")),
        "zerobyte.pl": recorded("zerobyte.pl", output_pl(b"Content-type: text/plain\r\n\0\r\n\r\n")),
        "badstatus.pl": recorded("badstatus.pl", output_pl(b"Status: fine\r\n\r\nbody")),
        "informational.pl": recorded("informational.pl", output_pl(b"Status: 100 Continue\r\n\r\nbody")),
        "early.pl": recorded("early.pl", output_pl(b"\n\nStatus: 201 Made\r\n\r\nbody")),
        "noname.pl": recorded("noname.pl", output_pl(b"Content-type: text/plain\r\nnot a field\r\n\r\nbody")),
        "quiet.pl": recorded("quiet.pl", "sleep 1000\n"),
        "dribble.pl": recorded("dribble.pl", f"repeat {b'x'.hex()} 100\n"),
        "endless.pl": recorded("endless.pl", "spawn endless-kid.pl\nwaitfile endless.pl.kid\nrepeat "
                                             + (b"X-Line: " + b"b" * 60 + b"\r\n").hex() + " 0\n"),
    }
    WINE_NO_HEAD_KIDS = {"endless-kid.pl": "pidfile endless.pl.kid\nsleep 1000\n"}
else:
    def hanging_pl(name, data=b""):
        return (f"open my $f, '>', \"{name}.pid\" or die; print $f $$; close $f;\n"
                f'$| = 1; binmode STDOUT; print pack("H*", "{data.hex()}"); sleep 1000;\n')

    SILENT_PL = "exit 0;\n"
    SLEEP_PL = "sleep 1000;\n"

    def tree_pl(data):
        """A child of its own that writes grand.pid and hangs; then data, and it hangs too."""
        return ("my $pid = fork(); die unless defined $pid;\n"
                "if ($pid == 0) { open my $f, '>', 'grand.pid' or die; print $f $$; close $f; sleep 1000; exit 0; }\n"
                "select(undef, undef, undef, 0.02) until -e 'grand.pid';\n"
                f'$| = 1; binmode STDOUT; print pack("H*", "{data.hex()}"); sleep 1000;\n')

    GRAND_PL = None


def without_date(response):
    return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: *\r\n", response, count=1)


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


def cgi_processes(srv):
    """The CGI programs the server started that still exist: its children on
    Linux; under Wine, where they are nobody's children, the processes whose
    command line runs a script of its directory."""
    if not ON_WINE:
        return children_of(srv.proc.pid)
    marker = native_path(srv.dir).encode() + b"\\"
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != srv.proc.pid:
            try:
                if marker in Path(f"/proc/{entry}/cmdline").read_bytes():
                    found.append(int(entry))
            except OSError:
                continue
    return found


class CgiTest(unittest.TestCase):
    maxDiff = None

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
        """The status and the program's environment; under Wine without the
        variables Wine adds to every block on its own."""
        status, _, body = parse_response(response)
        env = dict(line.split("=", 1) for line in body.decode().splitlines())
        if ON_WINE:
            env = {k: v for k, v in env.items()
                   if k in ("SystemRoot", "SystemDrive") or k not in WINE_CHILD_VARIABLES}
        return status, env

    @staticmethod
    def start_variables():
        """What a Windows program needs to start, as the server's environment holds it
        (the environment a program of the prefix gets); nothing on Linux."""
        if not ON_WINE:
            return {}
        # cmd's output to a file has come back empty once on a freshly made
        # prefix: ask again, within a bound, before taking it as the prefix's.
        for _ in range(5):
            _, out = run_windows_program(["cmd", "/c", "set"])
            server = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
            if any(key.upper() == "PATHEXT" for key in server):
                break
        names = ("SystemDrive", "windir", "TEMP", "TMP", "PATHEXT", "COMSPEC")
        return {name: value for name in names for key, value in server.items() if key.upper() == name.upper()}

    def test_environment_of_get_and_post(self):
        srv = self.start()
        common = {
            "SystemRoot": SYSTEM_ROOT,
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
            "DOCUMENT_ROOT": native_path(self.root) + ("\\htdocs\\cgi\\" if ON_WINE else "/htdocs/cgi/"),
            **self.start_variables(),
        }
        if ON_WINE:
            # The system's folders alone, never the server's PATH.
            common["PATH"] = f"{SYSTEM_ROOT}\\system32;{SYSTEM_ROOT};{SYSTEM_ROOT}\\System32\\Wbem"
        if ON_WINE:
            for name in ("SystemDrive", "windir", "TEMP", "TMP", "PATHEXT", "COMSPEC"):
                self.assertTrue(common.get(name), f"{name} is not set on Wine: {sorted(common)}")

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
            s.sendall(f"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(big)}\r\n"
                      "Connection: close\r\n\r\n".encode())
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
            # name, output, status text, the fields sent on, the body
            ("plain.pl", b"Content-type: text/plain\r\n\r\nhi", b"200 OK", b"Content-type: text/plain\r\n", b"hi"),
            ("status.pl", b"Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\nmissing", b"404 Not Found",
             b"Content-type: text/plain\r\n", b"missing"),
            ("location.pl", b"Location: /elsewhere/\r\n\r\n", b"302 Found", b"Location: /elsewhere/\r\n", b""),
            ("both.pl", b"Location: /x/\r\nStatus: 303 See Other\r\n\r\n", b"303 See Other", b"Location: /x/\r\n", b""),
            # Only a field named Status sets the status.
            ("xstatus.pl", b"X-Status: 500 Oops\r\nContent-type: text/plain\r\n\r\n", b"200 OK",
             b"X-Status: 500 Oops\r\nContent-type: text/plain\r\n", b""),
            ("lflf.pl", b"Content-type: text/plain\nX-Two:  2 \n\nbody\x00with NUL\n", b"200 OK",
             b"Content-type: text/plain\r\nX-Two: 2\r\n", b"body\x00with NUL\n"),
            ("short.pl", b"X:1\n\nbody", b"200 OK", b"X: 1\r\n", b"body"),
            ("code.pl", b"Status: 201\r\nX-A: a\r\n\r\nmade", b"201 ", b"X-A: a\r\n", b"made"),
            ("longstatus.pl", f"Status: {long_status}\r\n\r\n".encode(), long_status[:63].encode(), b"", b""),
            # The server's own fields and those of the connection are the server's.
            ("own.pl", b"Date: then\r\nServer: other\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
                       b"Keep-Alive: 5\r\nX-A: 1\r\n\r\nx", b"200 OK", b"X-A: 1\r\n", b"x"),
            # With its own length the body goes out as it is; without, chunked.
            ("length.pl", b"Content-Length: 4\r\n\r\nbody", b"200 OK", b"Content-Length: 4\r\n", b"body"),
        ]
        srv = self.start(files={f"htdocs/cgi/{name}": output_pl(out) for name, out, *_ in cases})

        def expected(status, fields, body, framing, connection="Close"):
            head = b"HTTP/1.1 " + status + b"\r\nDate: *\r\nServer: halbek/4.6\r\nConnection: " + connection.encode()
            head += b"\r\nTransfer-Encoding: chunked\r\n" if framing == "chunked" else b"\r\n"
            head += fields + b"\r\n"
            if framing == "chunked":
                return head + (b"%x\r\n%s\r\n" % (len(body), body) if body else b"") + b"0\r\n\r\n"
            return head + body

        for name, out, status, fields, body in cases:
            with self.subTest(name):
                response, _ = self.raw(f"GET /cgi/{name} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
                framing = "length" if name == "length.pl" else "chunked"
                self.assertEqual(without_date(response), expected(status, fields, body, framing))
        # The log has the status the client received and the body bytes relayed.
        lines = srv.wait_log_lines(len(cases))
        self.assertEqual([log_status_and_bytes(l) for l in lines],
                         [(int(status[:3]), len(body)) for _, _, status, _, body in cases])

        # HTTP/1.0 and a request line without a version: up to the connection's end.
        plain = expected(b"200 OK", b"Content-type: text/plain\r\n", b"hi", "close", "close")
        self.assertEqual(without_date(self.raw(b"GET /cgi/plain.pl HTTP/1.0\r\n\r\n")[0]), plain)
        self.assertEqual(without_date(self.raw(b"GET /cgi/plain.pl\r\n\r\n")[0]), plain)
        # HEAD gets the head alone.
        self.assertEqual(without_date(self.raw(b"HEAD /cgi/plain.pl HTTP/1.1\r\nHost: localhost\r\n"
                                               b"Connection: close\r\n\r\n")[0]),
                         expected(b"200 OK", b"Content-type: text/plain\r\n", b"", "none"))
        self.assertEqual([log_status_and_bytes(l) for l in srv.wait_log_lines(len(cases) + 3)[-3:]],
                         [(200, 2), (200, 2), (200, 0)])
        self.stop()

    def test_answers_on_a_kept_alive_connection(self):
        files = {
            "htdocs/cgi/plain.pl": output_pl(b"Content-type: text/plain\r\n\r\nhi"),
            "htdocs/cgi/length.pl": output_pl(b"Content-Length: 4\r\n\r\nbody"),
            "htdocs/cgi/big.pl": output_pl(b"Content-type: text/plain\n\n" + bytes(range(256)) * 40),
        }
        srv = self.start(files=files)
        with srv.connect() as s:
            for path, method, body in (("/cgi/plain.pl", "GET", b"hi"), ("/cgi/length.pl", "GET", b"body"),
                                       ("/cgi/big.pl", "GET", bytes(range(256)) * 40),
                                       ("/cgi/plain.pl", "HEAD", b""), ("/cgi/echo.pl", "POST", b"abc")):
                with self.subTest(path=path, method=method):
                    extra = "Content-Length: 3\r\n" if method == "POST" else ""
                    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode() +
                              (b"abc" if method == "POST" else b""))
                    status, headers, got, _ = read_response(s, head_request=method == "HEAD")
                    self.assertEqual((status, headers["connection"]), (200, "Keep-Alive"))
                    same_bytes(self, got, body)
            # The last request allowed closes; HTTP/1.0 asks for its keep-alive and gets the end of the connection.
            s.sendall(b"GET /cgi/plain.pl HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            status, headers, got = parse_response(recv_all(s))
            headers.pop("date")
            self.assertEqual((status, headers, got),
                             (200, {"server": "halbek/4.6", "connection": "close", "content-type": "text/plain"}, b"hi"))
        self.stop()

    def test_a_program_that_breaks_its_length(self):
        files = {"htdocs/cgi/more.pl": output_pl(b"Content-Length: 2\r\n\r\nhello"),
                 "htdocs/cgi/less.pl": output_pl(b"Content-Length: 10\r\n\r\nabc"),
                 "htdocs/cgi/twice.pl": output_pl(b"Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc")}
        srv = self.start(files=files)
        for path, body in (("/cgi/more.pl", b"he"), ("/cgi/less.pl", b"abc")):
            with self.subTest(path=path):
                # The excess is not sent, a short body ends the connection: a next request is not answered.
                with srv.connect() as s:
                    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode() +
                              b"GET /cgi/plain.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    raw = recv_all(s)
                self.assertTrue(raw.endswith(b"\r\n\r\n" + body), raw)
                self.assertEqual(raw.count(b"HTTP/1.1 "), 1, raw)
        status, _, _ = srv.get("/cgi/twice.pl")
        self.assertEqual(status, 500)
        self.stop()

    def test_program_without_a_valid_head_gets_500(self):
        # Each writes its own pid, and the endless writer that of a child it
        # started: the whole process group must be gone afterwards.
        record = 'open my $f, ">", "$0.pid" or die; print $f "$$\\n"; close $f; binmode STDOUT; $| = 1;\n'
        kids = {}
        cases = WINE_NO_HEAD_CASES if ON_WINE else {
            "nohead.pl": record + 'print "just text, no blank line\\n";\n',
            "silent.pl": record + "exit 0;\n",
            "huge.pl": record + 'print "X-Filler: " . ("a" x 3000) . "\\r\\n\\r\\nbody";\n',
            "zerobyte.pl": record + 'print "Content-type: text/plain\\r\\n\\0\\r\\n\\r\\n";\n',
            "badstatus.pl": record + 'print "Status: fine\\r\\n\\r\\nbody";\n',
            "informational.pl": record + 'print "Status: 100 Continue\\r\\n\\r\\nbody";\n',
            "early.pl": record + 'print "\\n\\nStatus: 201 Made\\r\\n\\r\\nbody";\n',
            "noname.pl": record + 'print "Content-type: text/plain\\r\\nnot a field\\r\\n\\r\\nbody";\n',
            "quiet.pl": record + "sleep 1000;\n",
            # Never silent for long, never full: only the time for the whole head ends it.
            "dribble.pl": record + 'while (1) { print "x"; select(undef, undef, undef, 0.1); }\n',
            "endless.pl": record + 'my $kid = fork(); if ($kid == 0) { sleep 1000; exit 0; }\n'
                                   'open my $k, ">", "$0.kid" or die; print $k "$kid\\n"; close $k;\n'
                                   'print "X-Line: " . ("b" x 60) . "\\r\\n" while 1;\n',
        }
        if ON_WINE:
            kids = WINE_NO_HEAD_KIDS
        srv = self.start(files={f"htdocs/cgi/{name}": text for name, text in {**cases, **kids}.items()})
        page = b"<html><body>error 500</body></html>\n"
        for name in cases:
            with self.subTest(name):
                response, _ = self.raw(f"GET /cgi/{name} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
                status, headers, body = parse_response(response)
                self.assertEqual((status, headers.get("connection"), body), (500, "Close", page))
                records = [srv.dir / f"htdocs/cgi/{name}.pid"]
                if name == "endless.pl":
                    records.append(srv.dir / f"htdocs/cgi/{name}.kid")
                for record in records:
                    self.assertTrue(wait_until(lambda: recorded_process_ended(record)),
                                    f"{name}: the process of {record.name} still exists")
        lines = srv.wait_log_lines(len(cases))
        self.assertEqual([log_status_and_bytes(l) for l in lines], [(500, len(page))] * len(cases))
        self.stop()

    def test_run_handler_starts_the_script_itself(self):
        srv = self.start()
        if ON_WINE:  # an executable under another extension; started without an argument it says "ran"
            srv.write("htdocs/cgi/t.cgi", CGI_PROBE.read_bytes())
        else:
            srv.write("htdocs/cgi/t.cgi",
                      "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nran %s' \"$REQUEST_METHOD\"\n",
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
        srv.wait_output(b"StartProcess error[%d]\r\n" % NAME_TOO_LONG)
        self.assertEqual(cgi_processes(srv), [])
        self.stop()

    def test_program_that_hangs_is_ended(self):
        srv = self.start(files={"htdocs/cgi/hang.pl": hanging_pl("hang", b"Content-type: text/plain\r\n\r\nbefore"),
                                "htdocs/cgi/noread.pl": SLEEP_PL})
        started = time.monotonic()
        response, _ = self.raw(b"GET /cgi/hang.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertLess(time.monotonic() - started, 8)
        # Cut short: no last chunk, and the connection ends.
        self.assertEqual(without_date(response), CHUNKED_HEAD + b"Content-type: text/plain\r\n\r\n6\r\nbefore\r\n")
        record = srv.dir / "htdocs/cgi/hang.pid"
        self.assertTrue(wait_until(lambda: recorded_process_ended(record)), "hang.pl still runs")

        # A program that takes none of a large body is ended, and gave no head.
        response, _ = self.post("/cgi/noread.pl", b"z" * (1 << 20))
        self.assertEqual(parse_response(response)[0], 500)
        self.assertTrue(wait_until(lambda: cgi_processes(srv) == []), cgi_processes(srv))
        self.assertEqual([log_status_and_bytes(l) for l in srv.wait_log_lines(2)],
                         [(200, len(b"before")), (500, 36)])
        self.stop()

    def test_program_that_hangs_is_ended_with_the_programs_it_started(self):
        files = {"htdocs/cgi/tree.pl": tree_pl(b"Content-type: text/plain\r\n\r\nparent")}
        if GRAND_PL:
            files["htdocs/cgi/grand.pl"] = GRAND_PL
        srv = self.start(files=files)
        response, _ = self.raw(b"GET /cgi/tree.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(without_date(response), CHUNKED_HEAD + b"Content-type: text/plain\r\n\r\n6\r\nparent\r\n")
        self.assertTrue((srv.dir / "htdocs/cgi/grand.pid").exists(), "the grandchild never ran")
        record = srv.dir / "htdocs/cgi/grand.pid"
        self.assertTrue(wait_until(lambda: recorded_process_ended(record)), "the grandchild still runs")
        self.assertTrue(wait_until(lambda: cgi_processes(srv) == []), cgi_processes(srv))
        self.stop()

    def test_program_still_running_at_the_stop_ends_with_the_server(self):
        srv = self.start(extra_global="Timeout 60\n", files={
            "htdocs/cgi/hang.pl": hanging_pl("hang", b"Content-type: text/plain\r\n\r\nbefore")})
        with srv.connect() as s:
            s.sendall(b"GET /cgi/hang.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
            got = b""
            while b"before" not in got:  # the program recorded itself before it wrote
                chunk = s.recv(4096)
                self.assertTrue(chunk, got)
                got += chunk
            self.stop()
        record = srv.dir / "htdocs/cgi/hang.pid"
        ended = wait_until(lambda: recorded_process_ended(record))
        if not ended and not ON_WINE:  # leave nothing running behind the failure
            os.kill(int(record.read_text().split()[0]), signal.SIGKILL)
        self.assertTrue(ended, "hang.pl outlived the server")

    def test_client_that_goes_away_ends_the_program_group(self):
        chatty = r'''open my $f, '>', "chatty.pid" or die; print $f $$; close $f;
my $kid = fork(); if ($kid == 0) { sleep 1000; exit 0; }
open my $k, '>', "chatty.kid" or die; print $k $kid; close $k;
$| = 1; binmode STDOUT; print "Content-type: text/plain\r\n\r\n";
for (1 .. 600) { print "." x 1000, "\n"; select(undef, undef, undef, 0.05); }
'''
        files = {"htdocs/cgi/chatty.pl": chatty}
        if ON_WINE:  # the same bytes from the test CGI program; its child is a script of its own
            files = {"htdocs/cgi/chatty.pl": "pidfile chatty.pid\nspawn chatty-kid.pl\nwaitfile chatty.kid\n"
                                             + output_pl(b"Content-type: text/plain\r\n\r\n")
                                             + "repeat " + (b"." * 1000 + b"\n").hex() + " 50 600\n",
                     "htdocs/cgi/chatty-kid.pl": "pidfile chatty.kid\nsleep 1000\n"}
        srv = self.start(files=files)
        with srv.connect() as s:
            s.sendall(b"GET /cgi/chatty.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:  # the head alone: a close with unread bytes would reset at once
                head += s.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"))
        # Well before the program's own end (30 s) or any time-out.
        for record in (srv.dir / f"htdocs/cgi/chatty.{ext}" for ext in ("pid", "kid")):
            self.assertTrue(wait_until(lambda: record.exists() and recorded_process_ended(record), timeout=10),
                            f"the process of {record.name} still exists")
        status, sent = log_status_and_bytes(srv.wait_log_lines(1)[0])
        self.assertEqual(status, 200)
        self.assertGreater(sent, 0)
        self.stop()

    def read_until_closed(self, s, timeout=10):
        """Everything the server sends; fails unless it then closes the connection."""
        s.settimeout(timeout)
        data = bytearray()
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return bytes(data)
            except socket.timeout:
                self.fail(f"connection still open after {bytes(data)!r}")
            if not chunk:
                return bytes(data)
            data += chunk

    def test_refused_post_is_answered_without_reading_its_body(self):
        # With a long Timeout, a server that waited for the body would not answer in time.
        srv = self.start(extra_global="Timeout 60\n", files={"htdocs/plain/t.txt": "text\n", "htdocs/cgi/dir/index.html": "i\n",
                                "htdocs/cgi/t.txt": "no handler\n"})
        cases = [("/plain/t.txt", 405), ("/cgi/t.txt", 405), ("/cgi/missing.pl", 404), ("/cgi/dir", 302)]
        for path, status in cases:
            for expect in (b"", b"Expect: 100-continue\r\n"):
                with self.subTest(path=path, expect=expect):
                    with srv.connect() as s:
                        # 300 MB announced; the server must answer without waiting for them.
                        s.sendall(f"POST {path} HTTP/1.1\r\nHost: localhost\r\n"
                                  "Content-Length: 300000000\r\n".encode() + expect + b"\r\n")
                        if not expect:
                            s.sendall(b"z" * 65536)
                        raw = self.read_until_closed(s)
                    self.assertTrue(raw.startswith(b"HTTP/1.1 %d " % status), raw[:80])
                    self.assertNotIn(b"100 Continue", raw)
        self.assertEqual([log_status_and_bytes(l)[0] for l in srv.wait_log_lines(2 * len(cases))],
                         [status for _, status in cases for _ in (0, 1)])
        self.stop()

    def test_expect_100_continue(self):
        srv = self.start()
        body = bytes(range(256)) * 20
        with srv.connect() as s:
            s.sendall(f"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
                      "Expect: 100-Continue\r\nConnection: close\r\n\r\n".encode())
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                chunk = s.recv(1)
                self.assertTrue(chunk, interim)
                interim += chunk
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            status, headers, got = parse_response(recv_all(s))
        self.assertEqual((status, headers["x-length"]), (200, str(len(body))))
        self.assertTrue(got == body, "echoed body differs")

        # An HTTP/1.0 client gets no interim answer; neither does one whose body came with its head.
        for version in (b"HTTP/1.0", b"HTTP/1.1"):
            response, _ = self.raw(b"POST /cgi/echo.pl " + version + b"\r\nHost: localhost\r\n"
                                   b"Content-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc")
            self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
            self.assertEqual(parse_response(response)[2], b"abc")

        # curl waits for the interim answer and then sends its upload.
        upload = srv.dir / "upload.bin"
        upload.write_bytes(b"u" * 300000)
        result = subprocess.run(["curl", "-sv", "--max-time", "20", "-H", "Expect: 100-continue",
                                 "--data-binary", f"@{upload}", f"http://127.0.0.1:{srv.port}/cgi/echo.pl"],
                                capture_output=True, timeout=30)
        self.assertIn(b"< HTTP/1.1 100 Continue", result.stderr)
        self.assertEqual(len(result.stdout), 300000)
        self.stop()

    def test_chunked_post_bodies(self):
        srv = self.start()
        big = bytes(range(256)) * 300
        cases = [
            # chunked body as sent, the body the program must get (None: refused with that status)
            (b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", b"hello world", 200),
            (b"0\r\n\r\n", b"", 200),
            (b"3;name=value;x\r\nabc\r\n000\r\nX-Trailer: 1\r\n\r\n", b"abc", 200),
            (b"B\r\n\x00\r\n\r\n456789\r\n0\r\n\r\n", b"\x00\r\n\r\n456789", 200),
            (b"%x\r\n" % len(big) + big + b"\r\n0\r\n\r\n", big, 200),
            (b"-5\r\nhello\r\n0\r\n\r\n", None, 400),
            (b"0x5\r\nhello\r\n0\r\n\r\n", None, 400),
            (b"5 \r\nhello\r\n0\r\n\r\n", None, 400),
            (b"5\r\nhelloX0\r\n\r\n", None, 400),
            (b"5\nhello\n0\n\n", None, 400),
            (b"zz\r\n", None, 400),
            (b"8000000000000000\r\n", None, 400),  # past 63 bits
            (b"10000001\r\n", None, 413),  # more than the server takes
        ]
        for chunked, body, status in cases:
            with self.subTest(chunked=chunked[:30]):
                response, _ = self.raw(b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                                       b"Connection: close\r\n\r\n" + chunked)
                got_status, headers, got = parse_response(response)
                self.assertEqual(got_status, status, response[:200])
                if body is not None:
                    self.assertEqual(headers["x-length"], str(len(body)))
                    same_bytes(self, got, body)
                else:
                    self.assertEqual(headers["connection"], "Close")

        # The program learns the length; the connection goes on, the bytes after the body are the next request.
        with srv.connect() as s:
            s.sendall(b"POST /cgi/env.pl HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"4\r\nname\r\n0\r\n\r\n"
                      b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"2\r\nok\r\n0\r\n\r\n")
            status, _, env_body, _ = read_response(s)
            self.assertEqual(status, 200)
            self.assertIn(b"CONTENT_LENGTH=4\n", env_body)
            status, headers, got, _ = read_response(s)
            self.assertEqual((status, headers["connection"], got), (200, "Keep-Alive", b"ok"))

        # curl streams an upload of unknown length in chunks.
        upload = srv.dir / "upload.bin"
        upload.write_bytes(big * 3)
        with open(upload, "rb") as stdin:
            result = subprocess.run(["curl", "-s", "--max-time", "20", "-T", "-", "-X", "POST",
                                     f"http://127.0.0.1:{srv.port}/cgi/echo.pl"],
                                    stdin=stdin, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout == big * 3, f"{len(result.stdout)} bytes came back")
        self.stop()

    def test_post_body_is_streamed_to_the_program(self):
        count = r'''binmode STDIN; my $n = 0; my $buf;
while (my $r = read(STDIN, $buf, 65536)) { $n += $r; }
print "Content-type: text/plain\r\n\r\n$n";
'''
        srv = self.start(files={"htdocs/cgi/count.pl": "count\n" if ON_WINE else count})

        def peak_kb():
            status = Path(f"/proc/{srv.proc.pid}/status").read_text()
            return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))

        srv.get("/cgi/count.pl")  # every code path touched once
        before = peak_kb()
        size = 64 << 20
        block = b"s" * (1 << 20)
        with srv.connect(timeout=60) as s:
            s.sendall(f"POST /cgi/count.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: {size}\r\n"
                      "Connection: close\r\n\r\n".encode())
            for _ in range(size // len(block)):
                s.sendall(block)
            status, _, body = parse_response(recv_all(s, timeout=60))
        self.assertEqual((status, body), (200, str(size).encode()))
        # The server held one block of the body at a time, not the body.
        self.assertLess(peak_kb() - before, 16 * 1024)
        self.stop()

    def test_paths_with_blanks(self):
        port = free_port()
        self.srv = srv = Server(ini="", port=port)
        self.addCleanup(srv.close)
        root = srv.dir / "my site"
        srv.write("my site/htdocs/cgi/access.txt", "Options cgi\n")
        srv.write("my site/htdocs/cgi/env.pl", ENV_PL)
        if ON_WINE:  # an executable that answers with the first word of its command line
            srv.write("halbek.ini", f"SERVERROOT {server_root(root)}\n" + basic_ini(port, extra_global=HANDLERS))
            srv.write("my site/htdocs/cgi/t.cgi", CGI_PROBE.read_bytes())
            srv.write("my site/htdocs/cgi/t.cgi.probe", output_pl(b"Content-type: text/plain\r\n\r\nran ") + "arg0\n")
            script_dir = native_path(root) + "\\htdocs\\cgi\\"
            ran = f"ran {script_dir}t.cgi"
        else:
            srv.write("halbek.ini", f"SERVERROOT {root}/\n" + basic_ini(port, extra_global=HANDLERS))
            srv.write("my site/htdocs/cgi/t.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nran %s' \"$0\"\n",
                      mode=0o755)
            script_dir = f"{os.path.realpath(root)}/htdocs/cgi/"
            ran = f"ran {root}/htdocs/cgi/t.cgi"
        srv.start()
        status, _, body = srv.get("/cgi/env.pl")
        self.assertEqual(status, 200)
        self.assertIn(f"DOCUMENT_ROOT={script_dir}\n".encode(), body)
        status, _, body = srv.get("/cgi/t.cgi")
        self.assertEqual((status, body), (200, ran.encode()))
        self.stop()

    def test_extension_case_and_cgi_option(self):
        srv = self.start(files={"htdocs/cgi/upper.PL": ENV_PL, "htdocs/plain/t.pl": ENV_PL})
        status, _, body = srv.get("/cgi/upper.PL")
        self.assertEqual(status, 200)
        self.assertIn(b"REQUEST_METHOD=GET\n", body)
        response, _ = self.post("/cgi/upper.PL", b"a=1")
        self.assertEqual(parse_response(response)[0], 405)

        # Without the cgi option GET sends the script as a file; POST is refused.
        status, _, body = srv.get("/plain/t.pl")
        self.assertEqual((status, body), (200, ENV_PL.encode()))
        response, _ = self.post("/plain/t.pl", b"q" * 5000)
        self.assertEqual(parse_response(response)[0], 405)
        self.stop()

    def test_no_zombies_after_many_requests(self):
        srv = self.start()
        for i in range(50):
            if i % 2:
                response, _ = self.post("/cgi/echo.pl", b"n=%d" % i)
            else:
                response, _ = self.raw(b"GET /cgi/env.pl?i=%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % i)
            self.assertEqual(parse_response(response)[0], 200)
        self.assertTrue(wait_until(lambda: cgi_processes(srv) == []),
                        f"children left: {cgi_processes(srv)}")
        self.stop()

    @only_on_windows("'\\' separates paths there")
    def test_command_line_and_working_directory_take_backslashes(self):
        # An interpreter named with '/' relative to the server's directory; each
        # part of the command line is quoted.
        srv = self.start(extra_global="AddHandler tools/cgiprobe.exe .arg\n",
                         files={"htdocs/cgi/t.arg": "cmdline\n", "tools/cgiprobe.exe": CGI_PROBE.read_bytes()})
        status, _, body = srv.get("/cgi/t.arg")
        script_dir = native_path(srv.dir) + "\\htdocs\\cgi"
        self.assertEqual((status, body.decode()),
                         (200, f'"tools\\cgiprobe.exe" "{script_dir}\\t.arg"\n{script_dir}\n'))
        self.stop()

    @only_on_windows("named pipes, their access lists and consoles")
    def test_pipes_admit_only_the_servers_account_and_the_program_has_a_hidden_console(self):
        srv = self.start(files={"htdocs/cgi/p.pl": "plumbing\n"})
        first = srv.get("/cgi/p.pl")
        second = srv.get("/cgi/p.pl")
        self.assertEqual(first[0], 200, first)
        lines = first[2].decode().splitlines()
        # Names of 128 random bits, never the same twice; one entry in each
        # access list, for the account the server runs as (the program's too).
        pattern = r"(std(in|out)) (\S+) (.+)"
        names = []
        for line in lines[:2] + second[2].decode().splitlines()[:2]:
            _, _, name, access = re.fullmatch(pattern, line).group(1, 2, 3, 4)
            self.assertEqual(access, "only me", line)
            if name != "?":  # Wine names only some pipes through their handles
                self.assertRegex(name, r"^\\halbek-[0-9a-f]{32}$")
                names.append(name)
        self.assertEqual(len(set(names)), len(names), names)
        # A console of its own, so that what it starts opens no window.
        self.assertEqual(lines[2], "console yes")
        self.stop()

    @skip_on_windows("the bundled example is a Perl script, and the Wine prefix has no Perl for Windows")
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
