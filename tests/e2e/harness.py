"""Stages the real halbek programs in a temporary directory and talks to them.

Each Server gets a directory of its own holding copies of the built programs,
its own halbek.ini, mime_types.txt, error pages and site files, and a free
loopback port. Every wait is bounded and waits on an event (a line of output,
a port that answers, the process ending), never on a fixed sleep.

With HALBEK_TARGET=wine the same tests run the Windows programs
(halbek.exe, halbeksvc.exe, cross-built) under Wine, in a Wine prefix of the
run (see wine.py): HALBEK_WINE_RECORD names the file in which the set-up step
recorded it; without one the first server creates a prefix of its own and
removes it when the tests end.
"""

import atexit
import hashlib
import os
import re
import shutil
import signal as _signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import wine

BIN_DIR = Path(os.environ.get("HALBEK_BIN_DIR", Path(__file__).resolve().parents[2] / "build" / "bin"))
BUILD_DIR = Path(os.environ.get("HALBEK_TEST_BUILD_DIR", BIN_DIR.parent))
SITE_DIR = Path(os.environ.get("HALBEK_SITE_DIR", Path(__file__).resolve().parents[2] / "site"))

ERROR_STATUSES = (400, 401, 403, 404, 405, 500, 501)

ON_WINE = os.environ.get("HALBEK_TARGET", "linux") == "wine"
EXE_SUFFIX = ".exe" if ON_WINE else ""
LIBRARY_SUFFIX = ".dll" if ON_WINE else ".so"
PROGRAMS = ("halbek", "halbeksvc")
# The interpreter of the tests' .pl scripts: Perl through the server's PATH on
# Linux; on Windows the test CGI program (tests/windows/cgiprobe.cpp), which
# every staged server holds beside its programs, where Windows looks first.
CGI_PROBE = BUILD_DIR / "tests" / "windows" / "cgiprobe.exe"
PL_INTERPRETER = CGI_PROBE.name if ON_WINE else "perl"
# Variables Wine itself adds to the environment block a Windows child is given.
WINE_CHILD_VARIABLES = frozenset({
    "WINEDATADIR", "WINEHOMEDIR", "WINECONFIGDIR", "WINEDLLDIR0", "WINELOADER", "WINEUSERNAME",
    "WINEUSERLOCALE", "WINEDLLOVERRIDES", "SystemDrive", "SystemRoot"})


# How long a start may take under Wine before the test gives up.
START_TIMEOUT_WINE = 40

# Lines on standard error end as the system's text lines do.
ERROR_LINE_END = b"\r\n" if ON_WINE else b"\n"
# The system's text for a file that does not exist.
NO_SUCH_FILE = "File not found." if ON_WINE else "No such file or directory"


# Wine's own complaint when a program ends while one of its threads still
# starts; it comes from Wine, not from the program, and says nothing about it.
WINE_NOISE = re.compile(rb"wine client error:[^\n]*\n")


def without_wine_noise(output):
    return WINE_NOISE.sub(b"", output) if ON_WINE else output


def skip_on_windows(reason):
    """Marks a case that cannot apply to the Windows programs."""
    return unittest.skipIf(ON_WINE, f"not on Windows: {reason}")


def only_on_windows(reason):
    """Marks a case of the Windows programs alone."""
    return unittest.skipUnless(ON_WINE, f"Windows only: {reason}")


def native_path(path):
    """path, resolved, as the program under test names it: Wine's drive Z: is /."""
    path = os.path.realpath(path)
    return "Z:" + path.replace("/", "\\") if ON_WINE else path


def program_command(path, *args):
    """The command line that runs the built program at path (named without .exe)."""
    program = str(path) + EXE_SUFFIX
    return (["wine", program] if ON_WINE else [program]) + [str(a) for a in args]


def server_root(directory):
    """The serverRoot the programs derive from their own directory: '/' separators, one at the end."""
    return native_path(directory).replace("\\", "/") + "/"


_wine_env = None


def wine_environment():
    """The variables every Wine call of this run needs (empty on Linux)."""
    global _wine_env
    if not ON_WINE:
        return {}
    if _wine_env is None:
        record = os.environ.get("HALBEK_WINE_RECORD")
        if "WINEPREFIX" in os.environ:
            base_env = dict(os.environ)
        elif record and Path(record).exists():
            base_env = wine.environment(Path(record).read_text().strip())
        else:
            base = tempfile.mkdtemp(prefix="halbek-wine-")
            atexit.register(wine.down, base)
            base_env = wine.up(base)
        _wine_env = {k: base_env[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TMPDIR")
                     if k in base_env}
    return _wine_env


def with_wine_environment(env):
    """env with the Wine variables of the run and no display."""
    env = dict(env)
    if ON_WINE:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(wine_environment())
    return env


def run_windows_program(args, timeout=60):
    """Runs a Windows program of the prefix (sc, attrib) to its end; (exit status, output text).

    Its output goes through a file: Wine's programs may hand a pipe on to
    processes that outlive them."""
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(["wine", *args], env=with_wine_environment(os.environ),
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode
        out.seek(0)
        return code, out.read().decode("latin-1")


def recorded_process_ended(record):
    """Whether the process that wrote the file record has ended. A Perl script
    writes its pid; the Windows test CGI program its Windows process id, which
    is no Unix pid, and then its script's path, which its command line holds."""
    lines = Path(record).read_text().splitlines()
    if not ON_WINE:
        return not Path(f"/proc/{int(lines[0])}").exists()
    marker = lines[1].encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                arguments = Path(f"/proc/{entry}/cmdline").read_bytes().rstrip(b"\0").split(b"\0")
            except OSError:
                continue
            if marker in arguments:
                return False
    return True


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def error_page(status):
    return f"<html><body>error {status}</body></html>\n"


def basic_ini(port, extra_global="", extra_server="", docroot="htdocs", host="localhost"):
    """A configuration with one block on 127.0.0.1:port and one virtual host."""
    return (
        "ErrorFiles errors\n"
        f"{extra_global}"
        "<NewServer 127.0.0.1>\n"
        f"port {port}\n"
        "ServerLog access.log\n"
        "DirectoryIndex index.html index.htm\n"
        f"{extra_server}"
        f"<VirtualHost {host}>\n"
        f"DocumentRoot {docroot}\n"
        "</VirtualHost>\n"
        "</NewServer>\n"
    )


class Server:
    """One staged server. Use as a context manager or call start()/stop()."""

    def __init__(self, ini=None, files=None, program="halbek", mime_types=None,
                 error_pages=True, env=None, port=None):
        self.port = port or free_port()
        self.program = program
        self.tmp = tempfile.TemporaryDirectory(prefix="halbek-e2e-")
        self.dir = Path(self.tmp.name)
        for name in PROGRAMS:
            src = BIN_DIR / (name + EXE_SUFFIX)
            if src.exists():
                shutil.copy2(src, self.dir / src.name)
        if ON_WINE and CGI_PROBE.exists():
            shutil.copy2(CGI_PROBE, self.dir / CGI_PROBE.name)
        if mime_types is None:
            mime_types = (SITE_DIR / "mime_types.txt").read_text() if (SITE_DIR / "mime_types.txt").exists() \
                else ".html text/html\n.htm text/html\n.txt text/plain\n.gif image/gif\n"
        if mime_types is not False:
            (self.dir / "mime_types.txt").write_text(mime_types)
        if error_pages:
            (self.dir / "errors").mkdir()
            for status in ERROR_STATUSES:
                (self.dir / "errors" / f"{status}.htm").write_text(error_page(status))
        (self.dir / "htdocs").mkdir()
        (self.dir / "halbek.ini").write_text(ini if ini is not None else basic_ini(self.port))
        for rel, content in (files or {}).items():
            self.write(rel, content)
        self.env = with_wine_environment(os.environ)
        self.env.update(env or {})
        self.proc = None
        self._out = bytearray()
        self._out_cond = threading.Condition()
        self._reader = None

    # -- files -------------------------------------------------------------
    def write(self, rel, content, mode=None):
        path = self.dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        if mode is not None:
            path.chmod(mode)
        return path

    # -- process -----------------------------------------------------------
    def start(self, wait_for=b"HTTP Server Started", timeout=None, preexec_fn=None):
        """Starts the program; waits for wait_for on its output (None: don't wait).
        preexec_fn runs in the child before the program (for resource limits)."""
        program = self.dir / (self.program + EXE_SUFFIX)
        # Under Wine the Popen pid is the Windows program itself: SIGINT to it
        # arrives as a Ctrl+C console event.
        command = ["wine", str(program)] if ON_WINE else [str(program)]
        self.proc = subprocess.Popen(command, cwd="/",
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self.env, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        if wait_for is not None:
            # Wine may take many seconds to start a program on a busy machine.
            self.wait_output(wait_for, timeout or (START_TIMEOUT_WINE if ON_WINE else 10))
        return self

    def _read_output(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            with self._out_cond:
                if not chunk:
                    self._out_cond.notify_all()
                    return
                self._out += chunk
                self._out_cond.notify_all()

    def output(self):
        with self._out_cond:
            return without_wine_noise(bytes(self._out))

    def wait_output(self, needle, timeout=10, count=1):
        """Waits until needle appears count times in the output; returns the output."""
        if isinstance(needle, str):
            needle = needle.encode()
        deadline = time.monotonic() + timeout
        with self._out_cond:
            while self._out.count(needle) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    if self._out.count(needle) >= count:
                        break
                    raise AssertionError(f"timed out waiting for {needle!r}; output: {bytes(self._out)!r}")
                self._out_cond.wait(min(left, 0.2))
            return without_wine_noise(bytes(self._out))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=10):
        code = self.proc.wait(timeout=timeout)
        if self._reader:
            self._reader.join(timeout)
        return code

    def stop(self, sig=_signal.SIGINT, timeout=10):
        """Sends sig (Ctrl+C by default) and returns the exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def close(self):
        self.kill()
        if self.proc is not None and self.proc.stdout:
            # A process the program started (under Wine, one of Wine's own) may
            # still hold the output pipe open: the reader then never sees its
            # end and holds the stream, which must not be closed under it.
            if self._reader is not None:
                self._reader.join(5)
            if self._reader is None or not self._reader.is_alive():
                self.proc.stdout.close()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- clients -----------------------------------------------------------
    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def request(self, data, timeout=10):
        """Sends raw bytes and reads until the server closes the connection."""
        if isinstance(data, str):
            data = data.encode()
        with self.connect(timeout) as s:
            s.sendall(data)
            return recv_all(s)

    def get(self, path, headers=None, method="GET", version="HTTP/1.1", host="localhost"):
        """One request with Connection: close; returns (status, headers dict, body)."""
        lines = [f"{method} {path} {version}"]
        if host is not None:
            lines.append(f"Host: {host}")
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        lines.append("Connection: close")
        raw = self.request("\r\n".join(lines) + "\r\n\r\n")
        return parse_response(raw)

    def log_lines(self, name="access.log"):
        path = self.dir / name
        if not path.exists():
            return []
        return path.read_bytes().decode("latin-1").split("\r\n")[:-1]

    def wait_log_lines(self, count, name="access.log", timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines(name)
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)


def summary(data, edge=60):
    """Bytes as a failure message shows them: their length, their ends and a
    hash, never the whole of a large body."""
    data = bytes(data)
    if len(data) <= 2 * edge:
        return f"{len(data)} bytes {data!r}"
    return (f"{len(data)} bytes {data[:edge]!r} ... {data[-edge:]!r} "
            f"(sha256 {hashlib.sha256(data).hexdigest()[:16]})")


def same_bytes(test, got, expected, what="body"):
    """Fails test with a short summary when got differs from expected: the
    lengths, the first differing offset and a little of each around it."""
    if got == expected:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    test.fail(f"{what} differs at byte {at}: got {summary(got)}, expected {summary(expected)}; "
              f"there got {bytes(got[at:at + 24])!r}, expected {bytes(expected[at:at + 24])!r}")


def recv_all(s, timeout=10):
    s.settimeout(timeout)
    data = bytearray()
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_head_and_body_start(s, count):
    """Reads until the head and at least count bytes of the body have come; returns them raw."""
    raw = b""
    while b"\r\n\r\n" not in raw or len(raw.partition(b"\r\n\r\n")[2]) < count:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("connection closed early")
        raw += chunk
    return raw


def read_response(s, timeout=10, head_request=False):
    """Reads one response with a Content-Length or a chunked body from a
    kept-alive socket; a chunked body comes back decoded."""
    s.settimeout(timeout)
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed mid-head: {summary(data)}")
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    status, headers, _ = parse_response(head + b"\r\n\r\n")
    body = bytearray(rest)
    if is_chunked(headers) and not head_request:
        while True:
            decoded = decode_chunked(bytes(body))
            if decoded is not None:
                return status, headers, decoded[0], head
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed mid-body: {summary(body)}")
            body += chunk
    length = 0 if head_request else int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, bytes(body), head


def is_chunked(headers):
    return headers.get("transfer-encoding", "").lower() == "chunked"


def decode_chunked(data):
    """(body, bytes after it) of a whole chunked body, None while it is not
    whole; an AssertionError when it is not well formed."""
    body = bytearray()
    at = 0
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return None
        size_text = data[at:line_end]
        if not re.fullmatch(rb"[0-9a-fA-F]+", size_text):
            raise AssertionError(f"bad chunk size line {size_text!r} in {data[:200]!r}")
        size = int(size_text, 16)
        at = line_end + 2
        if size == 0:
            if data[at:at + 2] == b"\r\n":
                return bytes(body), data[at + 2:]
            if len(data) < at + 2:
                return None
            raise AssertionError(f"chunked body without its last CR LF: {data[-200:]!r}")
        if len(data) < at + size + 2:
            return None
        if data[at + size:at + size + 2] != b"\r\n":
            raise AssertionError(f"chunk without its CR LF: {data[at:at + size + 10]!r}")
        body += data[at:at + size]
        at += size + 2


def parse_response(raw):
    """(status code, lower-cased header dict, body) of a raw response."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        return None, {}, raw
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    if is_chunked(headers) and body:
        decoded = decode_chunked(body)
        if decoded is None:
            raise AssertionError(f"chunked body cut short: {body[-200:]!r}")
        body = decoded[0]
    return status, headers, body


def wait_until(predicate, timeout=10):
    """Polls predicate until it holds or timeout seconds pass; its last result."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def log_status_and_bytes(line):
    """(status, body bytes) of an access-log line."""
    match = re.search(r'" (\d+) (\d+) "', line)
    return int(match.group(1)), int(match.group(2))
