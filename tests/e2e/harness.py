"""Stages the real halbek programs in a temporary directory and talks to them.

Each Server gets a directory of its own holding copies of the built programs,
its own halbek.ini, mime_types.txt, error pages and site files, and a free
loopback port. Every wait is bounded and waits on an event (a line of output,
a port that answers, the process ending), never on a fixed sleep.
"""

import os
import re
import shutil
import signal as _signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

BIN_DIR = Path(os.environ.get("HALBEK_BIN_DIR", Path(__file__).resolve().parents[2] / "build" / "bin"))
BUILD_DIR = Path(os.environ.get("HALBEK_TEST_BUILD_DIR", BIN_DIR.parent))
SITE_DIR = Path(os.environ.get("HALBEK_SITE_DIR", Path(__file__).resolve().parents[2] / "site"))

ERROR_STATUSES = (400, 401, 403, 404, 405, 500, 501)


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
        for name in ("halbek", "halbeksvc"):
            src = BIN_DIR / name
            if src.exists():
                shutil.copy2(src, self.dir / name)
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
        self.env = dict(os.environ)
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
    def start(self, wait_for=b"HTTP Server Started", timeout=10, preexec_fn=None):
        """Starts the program; waits for wait_for on its output (None: don't wait).
        preexec_fn runs in the child before the program (for resource limits)."""
        self.proc = subprocess.Popen([str(self.dir / self.program)], cwd="/",
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self.env, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        if wait_for is not None:
            self.wait_output(wait_for, timeout)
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
            return bytes(self._out)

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
            return bytes(self._out)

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


def read_response(s, timeout=10):
    """Reads one response with a Content-Length from a kept-alive socket."""
    s.settimeout(timeout)
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed mid-head: {bytes(data)!r}")
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    status, headers, _ = parse_response(head + b"\r\n\r\n")
    length = int(headers.get("content-length", "0"))
    body = bytearray(rest)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, bytes(body), head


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
