"""FastCGI: PHP scripts run by a php-fpm of the test's own on a Unix socket in
its temporary directory (no system service): the variables, large bodies both
ways, a responder that goes away or stops mid-answer, and paths that name no
script.
"""

import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import zlib
import time
import unittest
from pathlib import Path

from harness import (BUILD_DIR, ON_WINE, START_TIMEOUT_WINE, Server, basic_ini, free_port, log_status_and_bytes,
                     only_on_windows, parse_response, read_response, recv_all, summary, wait_until)

PHP_FPM = shutil.which("php-fpm8.2") or "/usr/sbin/php-fpm8.2"
PHP_CGI = shutil.which("php-cgi8.2") or "/usr/bin/php-cgi8.2"
# The Windows responder of the tests (tests/windows/fcgiprobe.cpp).
FCGI_PROBE = BUILD_DIR / "tests" / "windows" / "fcgiprobe.exe"
PERL = shutil.which("perl") or "/usr/bin/perl"

# The CGI variables both ways of running a script give alike.
SHARED_VARIABLES = ("GATEWAY_INTERFACE", "SERVER_PORT", "SERVER_SOFTWARE", "SERVER_PROTOCOL", "HTTP_HOST",
                    "HTTP_CONNECTION", "HTTP_USER_AGENT", "HTTP_COOKIE", "REMOTE_ADDR", "REQUEST_METHOD",
                    "QUERY_STRING", "CONTENT_LENGTH", "CONTENT_TYPE")

ENV_PHP = """<?php
header('Content-Type: text/plain');
$keys = array_keys($_SERVER); sort($keys);
foreach ($keys as $k) { if (is_string($_SERVER[$k])) echo $k, '=', $_SERVER[$k], "\\n"; }
"""
ENV_PL = r'''binmode STDOUT;
print "Content-type: text/plain\r\n\r\n";
print "$_=$ENV{$_}\n" for sort keys %ENV;
'''
ECHO_PHP = """<?php
header('Content-Type: application/octet-stream');
$in = file_get_contents('php://input');
header('X-Length: ' . strlen($in));
echo $in;
"""
SEND_PHP = """<?php
header('Content-Type: application/octet-stream');
readfile(__DIR__ . '/blob.bin');
"""
# Writes its lines to the server's console and tries to set fields of the hop.
NOISY_PHP = """<?php
error_log("first line\\nsecond line");
header('Upgrade: h2c');
header('Trailer: X-Sum');
header('X-Kept: yes');
echo 'quiet';
"""
# Part of a sized body, then it waits to be stopped.
CUT_PHP = """<?php
header('Content-Length: 100000');
echo str_repeat('c', 1000);
flush();
file_put_contents(__DIR__ . '/cut.started', '1');
sleep(60);
"""
# Records in most.txt the most copies of itself that ran at once.
OVERLAP_PHP = """<?php
function step($d) {
  $f = fopen(__DIR__ . '/count.lock', 'c+'); flock($f, LOCK_EX);
  $now = (int)@file_get_contents(__DIR__ . '/now.txt') + $d;
  file_put_contents(__DIR__ . '/now.txt', $now);
  if ($now > (int)@file_get_contents(__DIR__ . '/most.txt')) file_put_contents(__DIR__ . '/most.txt', $now);
  flock($f, LOCK_UN); fclose($f);
}
step(1); usleep(100000); step(-1);
echo 'done';
"""
# Leaves a mark when it runs: it must never run.
EVIL_JPG = "<?php file_put_contents(__DIR__ . '/evil.ran', '1'); echo 'EVIL'; ?>"
INDEX_PHP = """<?php
header('Content-Type: text/plain');
foreach (['SCRIPT_FILENAME', 'SCRIPT_NAME', 'PATH_INFO', 'REQUEST_URI', 'QUERY_STRING'] as $k)
  echo $k, '=', $_SERVER[$k] ?? '', "\\n";
"""

BLOB_SIZE = 20 * 1024 * 1024


def variables(body):
    return dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)


def pids_whose_arguments(match):
    """The pids of the processes whose argument lists (as bytes) satisfy match."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            arguments = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if entry.isdigit() and match(arguments):
            found.append(int(entry))
    return sorted(found)


class PhpFpm:
    """A php-fpm master and its pool of 4 children, on a socket in directory."""

    def __init__(self, directory, tcp_port=None):
        self.dir = Path(directory)
        self.socket = self.dir / "fpm.sock"
        self.tcp_port = tcp_port
        # What the server's FastCGI line names.
        self.address = f"127.0.0.1:{tcp_port}" if tcp_port else f"unix:{self.socket}"
        self.config = self.dir / "fpm.conf"
        self.config.write_text(
            "[global]\n"
            f"pid = {self.dir}/fpm.pid\n"
            f"error_log = {self.dir}/fpm.log\n"
            "daemonize = no\n"
            "[test]\n"
            f"listen = {self.address.removeprefix('unix:')}\n"
            "pm = static\n"
            "pm.max_children = 4\n"
            # php-fpm's own check of the name is case-sensitive; the server's is not.
            "security.limit_extensions = .php .PHP\n"
            "php_admin_value[post_max_size] = 64M\n"
            "php_admin_value[memory_limit] = 256M\n"
            "php_admin_value[log_errors] = On\n"
            "php_admin_flag[display_errors] = Off\n")
        self.proc = None

    def start(self):
        if self.socket.exists():
            self.socket.unlink()
        # An empty php.ini of the test's own: the system's extension lines (conf.d) still load.
        (self.dir / "php.ini").write_text("")
        command = [PHP_FPM, "--nodaemonize", "--fpm-config", str(self.config), "-c", str(self.dir / "php.ini")]
        if os.geteuid() == 0:
            command.append("--allow-to-run-as-root")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(self.listening, timeout=10):
            raise AssertionError(f"php-fpm did not start: {(self.dir / 'fpm.log').read_text()[-500:]}")

    def listening(self):
        if not self.tcp_port:
            return self.socket.exists()
        try:
            socket.create_connection(("127.0.0.1", self.tcp_port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc is None:
            return
        # Its children are in its own process group, started here.
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
        self.proc = None


@unittest.skipIf(ON_WINE, "php-fpm runs here and opens scripts by their Linux path")
@unittest.skipUnless(os.path.exists(PHP_FPM), "php8.2-fpm is not installed")
class FastCgiTest(unittest.TestCase):
    maxDiff = None

    def start(self, extra_global="", files=None, tcp=False, extra_server=""):
        self.fpm_dir = tempfile.TemporaryDirectory(prefix="halbek-fpm-")
        self.addCleanup(self.fpm_dir.cleanup)
        self.fpm = PhpFpm(self.fpm_dir.name, free_port() if tcp else None)
        self.addCleanup(self.fpm.stop)
        self.fpm.start()
        port = free_port()
        ini = basic_ini(port, extra_global=(f"Timeout 5\nAddHandler {PERL} .pl\n"
                                            f"FastCGI .php {self.fpm.address}\n" + extra_global),
                        extra_server=extra_server)
        self.srv = Server(ini=ini, port=port)
        self.srv.write("errors/502.htm", "<html><body>error 502</body></html>\n")
        self.srv.write("htdocs/app/access.txt", "Options cgi\n")
        for rel, content in (files or {}).items():
            self.srv.write(rel, content)
        self.addCleanup(self.srv.close)
        self.srv.start()
        self.root = os.path.realpath(self.srv.dir)
        return self.srv

    def raw(self, data, timeout=20):
        with self.srv.connect(timeout) as s:
            port = s.getsockname()[1]
            s.sendall(data)
            return recv_all(s, timeout), port

    def test_variables_match_cgi(self):
        self.start(files={"htdocs/app/env.php": ENV_PHP, "htdocs/app/env.pl": ENV_PL,
                          "htdocs/app/upper.PHP": "<?php echo 'ran';", "htdocs/app/x.phps": "<?php echo 'ran';",
                          "htdocs/app/x.php5": "<?php echo 'ran';"})
        for method, body, extra in (("GET", b"", b""),
                                    ("POST", b"name=value", b"Content-Type: application/x-www-form-urlencoded\r\n"
                                                            b"Content-Length: 10\r\n")):
            with self.subTest(method=method):
                seen = {}
                for script in ("env.pl", "env.php"):
                    head = (f"{method} /app/{script}?a=1&b=x%20y HTTP/1.1\r\nHost: localhost\r\n"
                            "User-Agent: tester/1.0\r\nCookie: k=v\r\nConnection: close\r\n").encode()
                    response, _ = self.raw(head + extra + b"\r\n" + body)
                    status, _, text = parse_response(response)
                    self.assertEqual(status, 200, script)
                    seen[script] = variables(text)
                cgi = {k: v for k, v in seen["env.pl"].items() if k in SHARED_VARIABLES}
                fcgi = {k: v for k, v in seen["env.php"].items() if k in SHARED_VARIABLES}
                self.assertEqual(fcgi, cgi)
                self.assertEqual(len(cgi), len(SHARED_VARIABLES) - (2 if method == "GET" else 0))
                php = seen["env.php"]
                self.assertEqual(php["SCRIPT_FILENAME"], f"{self.root}/htdocs/app/env.php")
                self.assertEqual(php["SCRIPT_NAME"], "/app/env.php")
                self.assertEqual(php["DOCUMENT_ROOT"], f"{self.root}/htdocs")
                self.assertEqual(php["REQUEST_URI"], "/app/env.php?a=1&b=x%20y")
        # The extension matches whole and in any case.
        self.assertEqual(self.srv.get("/app/upper.PHP")[2], b"ran")
        for name in ("x.phps", "x.php5"):
            self.assertIn(b"<?php", self.srv.get(f"/app/{name}")[2], name)
        self.assertEqual(self.srv.stop(), 1)

    def test_a_script_over_http2_sees_its_protocol_and_body(self):
        # A stream's worker waits for the responder itself: the stream's record
        # is not what the poller watches.
        self.start(extra_server="Http2 On\n", files={"htdocs/app/h2.php": (
            "<?php echo $_SERVER['SERVER_PROTOCOL'], ' ', strlen(file_get_contents('php://input')), \"\\n\";")})
        done = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "--data-binary", "x" * 70000,
                               f"http://127.0.0.1:{self.srv.port}/app/h2.php", "-w", "%{http_version}"],
                              capture_output=True, timeout=30)
        self.assertEqual(done.stdout, b"HTTP/2.0 70000\n2", summary(done.stderr))
        self.assertEqual(self.srv.stop(), 1)

    def test_twenty_megabytes_each_way(self):
        blob = os.urandom(BLOB_SIZE)
        self.start(files={"htdocs/app/echo.php": ECHO_PHP, "htdocs/app/send.php": SEND_PHP,
                          "htdocs/app/blob.bin": blob})
        digest = hashlib.sha256(blob).hexdigest()
        head = (f"POST /app/echo.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: {BLOB_SIZE}\r\n"
                "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n").encode()
        status, headers, body = parse_response(self.raw(head + blob, timeout=60)[0])
        self.assertEqual((status, headers.get("x-length")), (200, str(BLOB_SIZE)))
        self.assertEqual((len(body), hashlib.sha256(body).hexdigest()), (BLOB_SIZE, digest))
        # A chunked upload reaches the script whole, with its length.
        part = blob[:1024 * 1024 + 7]
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(part[i:i + 30000]), part[i:i + 30000])
                          for i in range(0, len(part), 30000)) + b"0\r\n\r\n"
        head = (b"POST /app/echo.php HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                b"Connection: close\r\n\r\n")
        status, headers, body = parse_response(self.raw(head + chunks, timeout=60)[0])
        self.assertEqual((status, headers.get("x-length"), body == part), (200, str(len(part)), True))
        # The download on a kept-alive connection, twice: the responder's connection is reused.
        with self.srv.connect(60) as s:
            for _ in range(2):
                s.sendall(b"GET /app/send.php HTTP/1.1\r\nHost: localhost\r\n\r\n")
                status, headers, body, _ = read_response(s, timeout=60)
                self.assertEqual(status, 200)
                self.assertEqual((len(body), hashlib.sha256(body).hexdigest()), (BLOB_SIZE, digest))
        lines = self.srv.wait_log_lines(4)
        self.assertEqual([log_status_and_bytes(line) for line in lines[2:]], [(200, BLOB_SIZE)] * 2)
        self.assertEqual(self.srv.stop(), 1)

    def test_responder_down_gives_502_and_restarted_serves(self):
        self.start(files={"htdocs/app/env.php": ENV_PHP})
        self.assertEqual(self.srv.get("/app/env.php")[0], 200)
        self.fpm.stop()
        started = time.monotonic()
        status, _, body = self.srv.get("/app/env.php")
        self.assertEqual((status, body), (502, b"<html><body>error 502</body></html>\n"))
        self.assertLess(time.monotonic() - started, 5)
        self.srv.wait_output(b"no connection to unix:")
        self.fpm.start()
        self.assertEqual(self.srv.get("/app/env.php")[0], 200)
        # The kept connection of the first php-fpm was dropped, not reused.
        with self.srv.connect() as s:
            for _ in range(3):
                s.sendall(b"GET /app/env.php HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[0], 200)
        self.assertEqual(self.srv.stop(), 1)

    def test_connections_to_a_responder_are_bounded(self):
        self.start(extra_global="FastCGIMaxConnections 1\n", files={"htdocs/app/overlap.php": OVERLAP_PHP})
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.srv.get("/app/overlap.php")[:3:2]))
                   for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        self.assertEqual(results, [(200, b"done")] * 4)
        self.assertEqual((Path(self.srv.dir) / "htdocs/app/most.txt").read_text(), "1")
        self.assertEqual(self.srv.stop(), 1)

    def test_responder_that_stops_mid_answer_closes_the_connection(self):
        self.start(files={"htdocs/app/cut.php": CUT_PHP})
        with self.srv.connect(20) as s:
            s.sendall(b"GET /app/cut.php HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(wait_until((Path(self.srv.dir) / "htdocs/app/cut.started").exists))
            self.fpm.stop()
            response = recv_all(s, 20)  # ends only when the server closes
        head, _, body = response.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 100000", head)
        self.assertEqual(len(body), 1000)
        self.assertEqual(log_status_and_bytes(self.srv.wait_log_lines(1)[0]), (200, 1000))
        self.assertEqual(self.srv.stop(), 1)

    def test_stderr_lines_and_fields_of_the_hop(self):
        self.start(files={"htdocs/app/noisy.php": NOISY_PHP}, tcp=True)
        status, headers, body = self.srv.get("/app/noisy.php")
        self.assertEqual((status, body, headers.get("x-kept")), (200, b"quiet", "yes"))
        self.assertNotIn("upgrade", headers)
        self.assertNotIn("trailer", headers)
        self.srv.wait_output(b"/app/noisy.php: second line\r\n")
        self.assertIn(b"/app/noisy.php: PHP message: first line\r\n", self.srv.output())
        self.assertEqual(self.srv.stop(), 1)

    def test_a_path_that_names_nothing_runs_only_the_front_controller(self):
        files = {"htdocs/upload/evil.jpg": EVIL_JPG, "htdocs/upload/access.txt": "Options cgi\n",
                 "htdocs/index.php": INDEX_PHP, "htdocs/access.txt": "Options cgi\n"}
        self.start(files=files)
        status, _, body = self.srv.get("/upload/evil.jpg/x.php")
        self.assertEqual(status, 404)
        self.assertNotIn(b"EVIL", body)
        self.assertEqual(self.srv.stop(), 1)
        self.srv.close()

        self.start(extra_global="FastCGIIndex index.php\n", files=files)
        status, _, body = self.srv.get("/upload/evil.jpg/x.php")
        self.assertEqual(status, 200)
        env = variables(body)
        self.assertEqual(env["SCRIPT_FILENAME"], f"{self.root}/htdocs/index.php")
        self.assertEqual(env["PATH_INFO"], "/upload/evil.jpg/x.php")
        status, _, body = self.srv.get("/wiki/Some_Page?do=edit")
        env = variables(body)
        self.assertEqual((status, env["SCRIPT_NAME"], env["PATH_INFO"], env["REQUEST_URI"], env["QUERY_STRING"]),
                         (200, "/index.php", "/wiki/Some_Page", "/wiki/Some_Page?do=edit", "do=edit"))
        # A POST goes the same way.
        response, _ = self.raw(b"POST /wiki/Save HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
                               b"Connection: close\r\n\r\nabc")
        status, _, body = parse_response(response)
        self.assertEqual((status, variables(body)["PATH_INFO"]), (200, "/wiki/Save"))
        # What cannot be reached stays out: the controller outside a script directory runs nothing.
        self.assertFalse((Path(self.srv.dir) / "htdocs/upload/evil.ran").exists())
        self.assertEqual(self.srv.get("/../halbek.ini")[0], 404)
        self.assertEqual(self.srv.stop(), 1)


@unittest.skipIf(ON_WINE, "php-cgi runs here and opens scripts by their Linux path")
@unittest.skipUnless(os.path.exists(PHP_CGI), "php8.2-cgi is not installed")
class FastCgiSpawnTest(unittest.TestCase):
    """Responders the server starts itself (php-cgi), in a private directory
    under the TMPDIR the test gives it."""

    def start(self, spawn_line):
        self.tmp = tempfile.TemporaryDirectory(prefix="halbek-spawn-")
        self.addCleanup(self.tmp.cleanup)
        port = free_port()
        srv = Server(ini=basic_ini(port, extra_global=f"Timeout 5\n{spawn_line}"), port=port,
                     env={"TMPDIR": self.tmp.name})
        self.addCleanup(srv.close)
        srv.write("htdocs/app/access.txt", "Options cgi\n")
        srv.write("htdocs/app/env.php", INDEX_PHP)
        srv.start()
        return srv

    def responders(self):
        """The pids of the responders listening under the test's TMPDIR."""
        prefix = self.tmp.name.encode()
        return pids_whose_arguments(lambda arguments: b"-b" in arguments and
                                    any(a.startswith(prefix) for a in arguments))

    def test_started_started_again_and_ended_at_the_stop(self):
        srv = self.start(f"FastCGISpawn .php {PHP_CGI} 2\n")
        self.assertTrue(wait_until(lambda: len(self.responders()) == 2), self.responders())
        first = self.responders()
        status, _, body = srv.get("/app/env.php?x=1")
        self.assertEqual((status, variables(body)["SCRIPT_NAME"]), (200, "/app/env.php"))
        os.kill(first[0], signal.SIGKILL)
        srv.wait_output(b"] ended; it starts again")
        self.assertTrue(wait_until(lambda: len(self.responders()) == 2 and self.responders() != first),
                        (first, self.responders()))
        # Both responders serve, one connection each, the killed one's place taken anew.
        with srv.connect() as a, srv.connect() as b:
            for s in (a, b) * 3:
                s.sendall(b"GET /app/env.php HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[0], 200)
        self.assertEqual(srv.stop(), 1)
        self.assertTrue(wait_until(lambda: not self.responders()), self.responders())
        self.assertEqual(os.listdir(self.tmp.name), [])  # the private directory went too

    def test_a_reload_that_drops_the_line_ends_them(self):
        srv = self.start(f"FastCGISpawn .php {PHP_CGI} 1\n")
        self.assertTrue(wait_until(lambda: len(self.responders()) == 1))
        self.assertEqual(srv.get("/app/env.php")[0], 200)
        srv.write("halbek.ini", basic_ini(srv.port, extra_global="Timeout 5\n"))
        srv.signal(signal.SIGUSR2)
        srv.wait_output(b"Configuration reloaded from ")
        self.assertTrue(wait_until(lambda: not self.responders()), self.responders())
        self.assertEqual(srv.stop(), 1)


@only_on_windows("a responder of the tests' own, built for Windows, on loopback ports")
@unittest.skipUnless(FCGI_PROBE.exists(), "the Windows test responder is not built")
class FastCgiSpawnWindowsTest(unittest.TestCase):
    def responders(self):
        """The pids of the server's responders: their command lines name the
        addresses they said they listen at."""
        addresses = set(re.findall(rb"listening at (127\.0\.0\.1:\d+)", self.srv.output()))
        return pids_whose_arguments(lambda arguments: b"fcgiprobe.exe" in arguments and
                                    bool(addresses & set(arguments)))

    def test_started_on_loopback_ports_started_again_and_ended_at_the_stop(self):
        port = free_port()
        self.srv = srv = Server(ini=basic_ini(port, extra_global="Timeout 10\nFastCGISpawn .fcgi fcgiprobe.exe 2\n"),
                                port=port)
        self.addCleanup(srv.close)
        shutil.copy2(FCGI_PROBE, srv.dir / FCGI_PROBE.name)
        srv.write("htdocs/app/access.txt", "Options cgi\n")
        srv.write("htdocs/app/x.fcgi", "")
        srv.start()
        # A program may take many seconds to start under Wine on a busy machine.
        srv.wait_output(b"]: listening at 127.0.0.1:", count=2, timeout=START_TIMEOUT_WINE)
        status, _, body = srv.get("/app/x.fcgi")
        self.assertEqual((status, body.startswith(b"responder ")), (200, True), body[:80])
        self.assertTrue(wait_until(lambda: len(self.responders()) == 2, START_TIMEOUT_WINE), self.responders())
        os.kill(self.responders()[0], signal.SIGKILL)
        srv.wait_output(b"] ended; it starts again", timeout=START_TIMEOUT_WINE)
        srv.wait_output(b"]: listening at 127.0.0.1:", count=3, timeout=START_TIMEOUT_WINE)
        for _ in range(4):
            self.assertEqual(srv.get("/app/x.fcgi")[0], 200)
        self.assertEqual(srv.stop(), 1)
        self.assertTrue(wait_until(lambda: not self.responders(), START_TIMEOUT_WINE), self.responders())


def fcgi_record(kind, content, request_id=1):
    padding = -len(content) % 8
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), padding, 0) + content + b"\0" * padding


def fcgi_pairs(content):
    pairs = {}
    at = 0
    while at < len(content):
        lengths = []
        for _ in range(2):
            if content[at] < 0x80:
                lengths.append(content[at])
                at += 1
            else:
                lengths.append(struct.unpack(">I", content[at:at + 4])[0] & 0x7FFFFFFF)
                at += 4
        name = content[at:at + lengths[0]].decode()
        pairs[name] = content[at + lengths[0]:at + lengths[0] + lengths[1]].decode()
        at += lengths[0] + lengths[1]
    return pairs


class OwnResponder(threading.Thread):
    """A FastCGI responder of the test's own on 127.0.0.1, in this process:
    it answers each request with what answer(params, stdin) returns, a list
    of raw bytes to send (records, or a cut), and keeps the connection when
    asked to. It counts the connections it accepted."""

    def __init__(self, answer):
        super().__init__(daemon=True)
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.stopping = False

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        data = b""
        with conn:
            while True:
                params, stdin, keep = b"", b"", False
                while True:
                    while len(data) < 8 or len(data) < 8 + struct.unpack(">H", data[4:6])[0] + data[6]:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        data += chunk
                    _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", data[:8])
                    content, data = data[8:8 + length], data[8 + length + padding:]
                    if kind == 1:
                        keep = bool(content[2] & 1)
                    elif kind == 4:
                        params += content
                    elif kind == 5 and content:
                        stdin += content
                    elif kind == 5:
                        break
                for piece in self.answer(fcgi_pairs(params), stdin):
                    if piece is None:  # stop here, mid-answer
                        return
                    conn.sendall(piece)
                if not keep:
                    return

    def close(self):
        self.stopping = True
        self.listener.close()


def answered(body, head=b"Content-Type: text/plain\r\n\r\n", status=0):
    out = head + body
    return [fcgi_record(6, out[i:i + 30000]) for i in range(0, len(out), 30000)] + [
        fcgi_record(6, b""), fcgi_record(3, struct.pack(">IB3x", status, 0))]


class OwnResponderTest(unittest.TestCase):
    """The exchange against a responder of the test's own over TCP (on Windows too)."""

    def start(self, answer, extra_global="Timeout 5\n"):
        self.responder = OwnResponder(answer)
        self.responder.start()
        self.addCleanup(self.responder.close)
        port = free_port()
        ini = basic_ini(port, extra_global=f"{extra_global}FastCGI .fcgi 127.0.0.1:{self.responder.port}\n")
        self.srv = Server(ini=ini, port=port)
        self.srv.write("errors/502.htm", "<html><body>error 502</body></html>\n")
        self.srv.write("htdocs/app/access.txt", "Options cgi\n")
        self.srv.write("htdocs/app/x.fcgi", "")
        self.srv.write("htdocs/static.txt", "static")
        self.addCleanup(self.srv.close)
        self.srv.start()
        return self.srv

    def test_request_and_answer_on_a_kept_connection(self):
        def echo(params, stdin):
            text = f"{params['SCRIPT_NAME']} {params['REQUEST_METHOD']} {params.get('CONTENT_LENGTH', '-')} "
            return answered(text.encode() + stdin, b"Content-Type: text/plain\r\nX-File: "
                            + params["SCRIPT_FILENAME"].replace("\\", "/").encode() + b"\r\n\r\n")
        srv = self.start(echo)
        big = bytes(range(256)) * 1000
        with srv.connect() as s:
            for method, body in (("GET", b""), ("POST", b"abc"), ("POST", big), ("GET", b"")):
                s.sendall(f"{method} /app/x.fcgi HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n\r\n"
                          .encode() + body)
                status, headers, answer, _ = read_response(s)
                expected = f"/app/x.fcgi {method} {len(body) if body else '-'} ".encode() + body
                self.assertEqual((status, answer == expected), (200, True), answer[:80])
                self.assertTrue(headers["x-file"].endswith("/htdocs/app/x.fcgi"), headers["x-file"])
        self.assertEqual(self.responder.connections, 1)
        self.assertEqual(srv.stop(), 1)

    def test_a_request_sent_while_the_answer_waits_is_served_after_it(self):
        # The next request comes while the connection waits on its
        # responder: it is answered right after, not at the keep-alive's end.
        arrived, release = threading.Event(), threading.Event()
        def answer(params, stdin):
            arrived.set()
            release.wait(20)
            yield from answered(b"first")
        srv = self.start(answer, "Timeout 5\nKeepAliveTimeout 60\n")
        with srv.connect(timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # each request goes at once
            # A request before, so that the connection has waited for one.
            s.sendall(b"GET /static.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(read_response(s)[::2], (200, b"static"))
            s.sendall(b"GET /app/x.fcgi HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(arrived.wait(10))
            s.sendall(b"GET /static.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            # Another client answered: the poller has reported what came before it.
            self.assertEqual(srv.get("/static.txt")[::2], (200, b"static"))
            release.set()
            data = b""
            try:
                while data.count(b"HTTP/1.1 200") < 2 or not data.endswith(b"static"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                pass
        self.assertEqual((data.count(b"HTTP/1.1 200"), b"first" in data, data.endswith(b"static")),
                         (2, True, True), summary(data))

    def test_a_slow_responder_holds_no_worker(self):
        # One worker, two connections to the responder: while the responder
        # sits on one request before its head and on another in the middle of
        # its body, and a third waits for a connection, the worker still
        # serves a static file.
        arrivals, release = threading.Semaphore(0), threading.Event()
        def answer(params, stdin):
            name = params["QUERY_STRING"]
            arrivals.release()
            if name == "mid":
                yield fcgi_record(6, b"Content-Type: text/plain\r\n\r\nmid-")
                release.wait(20)
                yield from answered(b"done", head=b"")
                return
            release.wait(20)
            yield from answered(name.encode())
        srv = self.start(answer, "Timeout 10\nMinThreadPoolSize 1\nMaxThreadPoolSize 1\nFastCGIMaxConnections 2\n")
        results = {}
        def fetch(name):
            results[name] = srv.get(f"/app/x.fcgi?{name}")[::2]
        threads = {name: threading.Thread(target=fetch, args=(name,)) for name in ("one", "mid", "two")}
        threads["one"].start()
        threads["mid"].start()
        for _ in range(2):
            self.assertTrue(arrivals.acquire(timeout=10))
        threads["two"].start()
        self.assertEqual(srv.get("/static.txt")[::2], (200, b"static"))
        self.assertEqual(results, {})
        release.set()
        for thread in threads.values():
            thread.join(20)
        self.assertEqual(results, {"one": (200, b"one"), "mid": (200, b"mid-done"), "two": (200, b"two")})
        self.assertEqual(self.responder.connections, 2)
        self.assertEqual(srv.stop(), 1)

    def test_a_request_waits_for_a_free_connection_up_to_the_timeout(self):
        release = threading.Event()
        def answer(params, stdin):
            if params["QUERY_STRING"] != "trickle":
                yield from answered(b"done")
                return
            yield fcgi_record(6, b"Content-Type: text/plain\r\n\r\n")
            while not release.wait(0.2):
                yield fcgi_record(6, b".")
            yield from answered(b"done", head=b"")
        srv = self.start(answer, "Timeout 1\nFastCGIMaxConnections 1\n")
        with srv.connect() as s:
            s.sendall(b"GET /app/x.fcgi?trickle HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            first = s.recv(4096)
            self.assertIn(b" 200 OK\r\n", first)
            started = time.monotonic()
            self.assertEqual(srv.get("/app/x.fcgi?queued")[0], 502)
            self.assertLess(time.monotonic() - started, 5)
            srv.wait_output(b"/app/x.fcgi: no connection to 127.0.0.1:")
            self.assertIn(b"came free within 1000 ms", srv.output())
            release.set()
            raw = first + recv_all(s)
            self.assertTrue(raw.endswith(b"\r\n4\r\ndone\r\n0\r\n\r\n"), raw[-40:])
        self.assertEqual(srv.get("/app/x.fcgi?after")[::2], (200, b"done"))
        self.assertEqual(srv.stop(), 1)

    def test_a_responder_silent_mid_body_for_the_timeout_closes_the_connection(self):
        release = threading.Event()
        self.addCleanup(release.set)
        def answer(params, stdin):
            yield fcgi_record(6, b"Content-Type: text/plain\r\n\r\npart")
            release.wait(20)
        srv = self.start(answer, "Timeout 1\n")
        with srv.connect() as s:
            s.sendall(b"GET /app/x.fcgi HTTP/1.1\r\nHost: localhost\r\n\r\n")
            raw = recv_all(s)  # ends only when the server closes
        self.assertTrue(raw.endswith(b"\r\n\r\n4\r\npart\r\n"), raw[-40:])
        srv.wait_output(b"the responder of /app/x.fcgi wrote nothing for 1000 ms (4 body bytes sent)")
        self.assertEqual(srv.stop(), 1)

    def test_a_script_where_scripts_may_not_run_is_refused_not_sent(self):
        srv = self.start(lambda params, stdin: answered(b"ran"))
        srv.write("htdocs/plain/db.fcgi", "password=secret")
        srv.write("htdocs/plain/UP.FCGI", "password=secret")
        srv.write("htdocs/plain/db.fcgix", "password=open")
        for method in ("GET", "HEAD"):
            for name in ("db.fcgi", "UP.FCGI"):
                status, _, body = srv.get(f"/plain/{name}", method=method)
                self.assertEqual((status, b"secret" in body), (403, False), (method, name))
        response = srv.request(b"POST /plain/db.fcgi HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                               b"Connection: close\r\n\r\nab")
        self.assertEqual(parse_response(response)[0], 403)
        # Another extension is a file like any other; a script directory still runs the script.
        self.assertEqual(srv.get("/plain/db.fcgix")[::2], (200, b"password=open"))
        self.assertEqual(srv.get("/app/x.fcgi")[::2], (200, b"ran"))
        self.assertEqual(self.responder.connections, 1)
        self.assertEqual(srv.stop(), 1)

    def test_answers_that_fail(self):
        cases = {
            # No valid head: 502.
            "nohead": ([fcgi_record(6, b"not a head"), fcgi_record(6, b""),
                        fcgi_record(3, struct.pack(">IB3x", 0, 0))], 502),
            # Not FastCGI at all: 502.
            "garbage": ([b"HTTP/1.0 200 OK\r\n\r\n"], 502),
            # Overloaded: END_REQUEST with no answer.
            "overloaded": ([fcgi_record(3, struct.pack(">IB3x", 0, 2))], 502),
        }
        def answer(params, stdin):
            return cases[params["QUERY_STRING"]][0]
        srv = self.start(answer)
        for name, (_, status) in cases.items():
            with self.subTest(name):
                got, _, body = srv.get(f"/app/x.fcgi?{name}")
                self.assertEqual((got, body), (status, b"<html><body>error 502</body></html>\n"))
        self.assertEqual(srv.stop(), 1)

    def test_cut_answers_close_the_connection(self):
        def answer(params, stdin):
            if params["QUERY_STRING"] == "chunked":
                return [fcgi_record(6, b"Content-Type: text/plain\r\n\r\nsome"), None]
            return [fcgi_record(6, b"Content-Length: 10\r\n\r\nfour"), None]
        srv = self.start(answer)
        for query in ("chunked", "sized"):
            with self.subTest(query), srv.connect() as s:
                s.sendall(f"GET /app/x.fcgi?{query} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                raw = recv_all(s)  # the server closes the connection
                self.assertIn(b" 200 OK\r\n", raw)
                self.assertFalse(raw.endswith(b"0\r\n\r\n"), raw[-40:])
        self.assertEqual([log_status_and_bytes(line)[1] for line in srv.wait_log_lines(2)], [4, 4])
        self.assertEqual(srv.stop(), 1)

    def test_stderr_goes_to_the_console_line_by_line(self):
        def answer(params, stdin):
            return [fcgi_record(7, b"one\ntw"), fcgi_record(7, b"o\r\nthree")] + answered(b"ok")
        srv = self.start(answer)
        self.assertEqual(srv.get("/app/x.fcgi")[2], b"ok")
        srv.wait_output(b"/app/x.fcgi: three\r\n")
        self.assertIn(b"/app/x.fcgi: one\r\n/app/x.fcgi: two\r\n/app/x.fcgi: three\r\n", srv.output())
        self.assertEqual(srv.stop(), 1)


DOKUWIKI = Path("/usr/share/dokuwiki")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1024,768"]


def png(width, height):
    """A real PNG of grey stripes: the wiki checks what an upload holds."""
    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    rows = b"".join(b"\0" + bytes((x * 8) % 256 for x in range(width)) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
WIKI_TEXT = "Written through halbek: fastcgiwalrus and more."


@unittest.skipIf(ON_WINE, "php-fpm runs here and opens scripts by their Linux path")
@unittest.skipUnless(os.path.exists(PHP_FPM) and (DOKUWIKI / "doku.php").exists() and shutil.which("curl"),
                     "php8.2-fpm, dokuwiki or curl is not installed")
class DokuWikiTest(unittest.TestCase):
    """Debian's DokuWiki, its installed files copied into the document root,
    with a configuration and a data directory of the test's own: a page made
    through its edit form, read back and found, and a media file uploaded."""

    def curl(self, path, *args):
        result = subprocess.run(["curl", "-sS", "-b", str(self.jar), "-c", str(self.jar), "-o", "-",
                                 "-w", "\n%{http_code}", *args, f"http://127.0.0.1:{self.srv.port}/wiki/{path}"],
                                capture_output=True, timeout=60)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code or 0), body

    def hidden_fields(self, html):
        return dict(re.findall(r'<input type="hidden" name="([^"]+)" value="([^"]*)"', html))

    def test_edit_read_search_and_upload(self):
        self.fpm_dir = tempfile.TemporaryDirectory(prefix="halbek-fpm-")
        self.addCleanup(self.fpm_dir.cleanup)
        self.fpm = PhpFpm(self.fpm_dir.name)
        self.addCleanup(self.fpm.stop)
        self.fpm.start()
        port = free_port()
        self.srv = Server(ini=basic_ini(port, extra_global=f"Timeout 20\nFastCGI .php {self.fpm.address}\n"),
                          port=port)
        self.addCleanup(self.srv.close)
        wiki = Path(self.srv.dir) / "htdocs/wiki"
        shutil.copytree(DOKUWIKI, wiki, symlinks=True)
        conf = Path(self.srv.dir) / "wiki-conf"
        data = Path(self.srv.dir) / "wiki-data"
        shutil.copytree("/etc/dokuwiki", conf, symlinks=False)
        shutil.copytree("/var/lib/dokuwiki/data", data, symlinks=False)
        (wiki / "inc/preload.php").write_text(f"<?php define('DOKU_CONF', '{conf}/');\n")
        (conf / "local.php").write_text(f"<?php $conf['savedir'] = '{data}'; $conf['useacl'] = 0; "
                                        "$conf['title'] = 'halbek wiki';\n")
        for directory in ("", "lib/exe"):
            (wiki / directory / "access.txt").write_text("Options cgi\n")
        self.srv.start()
        self.jar = Path(self.srv.dir) / "cookies.txt"

        status, html = self.curl("doku.php?id=test:page&do=edit")
        self.assertEqual(status, 200, html[-300:])
        fields = self.hidden_fields(html.decode())
        self.assertIn("sectok", fields)
        form = [arg for name, value in fields.items() for arg in ("--data-urlencode", f"{name}={value}")]
        status, html = self.curl("doku.php", *form, "--data-urlencode", f"wikitext={WIKI_TEXT}",
                                 "--data-urlencode", "summary=made by the test", "--data-urlencode", "do[save]=1")
        self.assertIn(status, (200, 302, 303), html[-300:])
        self.assertIn(WIKI_TEXT, (data / "pages/test/page.txt").read_text())

        status, html = self.curl("doku.php?id=test:page")
        self.assertEqual(status, 200)
        self.assertIn(b"fastcgiwalrus", html)
        self.curl("lib/exe/taskrunner.php?id=test:page")  # the search index takes the page
        status, html = self.curl("doku.php?do=search&q=fastcgiwalrus")
        self.assertEqual(status, 200)
        self.assertIn(b"test:page", html)

        picture = Path(self.srv.dir) / "walrus.png"
        picture.write_bytes(png(32, 32))
        status, html = self.curl(f"lib/exe/mediamanager.php?ns=test&sectok={fields['sectok']}",
                                 "-F", f"sectok={fields['sectok']}", "-F", "ns=test", "-F", "mediaid=walrus.png",
                                 "-F", f"upload=@{picture};type=image/png")
        self.assertIn(status, (200, 302, 303), html[-300:])
        uploaded = data / "media/test/walrus.png"
        self.assertTrue(uploaded.exists(), re.findall(rb'class="(?:error|msg)[^"]*">([^<]*)', html))
        self.assertEqual(uploaded.read_bytes(), picture.read_bytes())
        status, fetched = self.curl("lib/exe/fetch.php?media=test:walrus.png")
        self.assertEqual((status, fetched == picture.read_bytes()), (200, True))
        if CHROMIUM:
            self.screenshot()
        self.assertEqual(self.srv.stop(), 1)

    def screenshot(self):
        """The page as a browser renders it, styles and scripts through the wiki's
        own PHP, saved under the build tree for a person to look at."""
        shot = BUILD_DIR / "screenshots" / "dokuwiki.png"
        shot.parent.mkdir(parents=True, exist_ok=True)
        shot.unlink(missing_ok=True)
        with tempfile.TemporaryDirectory(prefix="halbek-chromium-", ignore_cleanup_errors=True) as profile:
            done = subprocess.run([CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", f"--screenshot={shot}",
                                   f"http://127.0.0.1:{self.srv.port}/wiki/doku.php?id=test:page"],
                                  capture_output=True, timeout=90)
        self.assertTrue(shot.exists(), done.stderr.decode(errors="replace")[-1000:])
        self.assertGreater(len(shot.read_bytes()), 4000)  # a blank page compresses to a few hundred bytes
        log = "\n".join(self.srv.log_lines())
        self.assertRegex(log, r'"GET /wiki/lib/exe/css\.php[^"]* HTTP/1\.1" 200 [1-9]')


if __name__ == "__main__":
    unittest.main()
