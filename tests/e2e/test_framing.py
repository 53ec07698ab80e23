"""A response carries exactly the body its head announced, while its file
changes under it: a file that grows gives no more, one that shrinks ends the
connection after what it had (the access log counts what went out, the
console says why). Whole files, ranges, precompressed siblings and error
pages, plain and over TLS, small files (whose bytes the open-file cache
keeps) and large ones."""

import os
import re
import socket
import threading
import time
import unittest

import test_tls
from harness import Server, free_port, log_status_and_bytes, summary
from test_tls import cert_files, client_context

# What the growing file gets appended: a response of its own, should its
# bytes ever be read as the next one.
INJECTED = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nINJECTED"
# The requests a client repeats, one of each kind of file response.
REQUESTS = (
    ("whole", "/target.txt", ""),
    ("range", "/target.txt", "Range: bytes=5-\r\n"),
    ("sibling", "/target.txt", "Accept-Encoding: gzip\r\n"),
    ("error page", "/missing.txt", ""),
)
# How long each case runs its keep-alive clients, and how many requests at most.
RUN_SECONDS = 3
MAX_REQUESTS = 600


def setUpModule():
    test_tls.setUpModule()


def tearDownModule():
    test_tls.tearDownModule()


def framing_ini(port, tls):
    tls_lines = "TLSCertificate certs/rsa.crt\nTLSKey certs/rsa.key\n" if tls else ""
    return (f"Timeout 5\nErrorFiles errors\nAcceptRanges On\nPrecompressed On\n"
            f"MinThreadPoolSize 2\nMaxThreadPoolSize 4\n<NewServer 127.0.0.1>\nport {port}\n"
            f"ServerLog access.log\n{tls_lines}<VirtualHost localhost>\nDocumentRoot htdocs\n"
            "</VirtualHost>\n</NewServer>\n")


class Reader:
    """A keep-alive client that reads each response by its head alone."""

    def __init__(self, port, tls):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = client_context().wrap_socket(raw, server_hostname="localhost") if tls else raw
        self.data = b""

    def fill(self):
        chunk = self.sock.recv(65536)
        self.data += chunk
        return bool(chunk)

    def response(self, request):
        """(status, announced, body bytes received, closed after it)."""
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.data:
            if not self.fill():
                raise AssertionError(f"closed before a head; had {summary(self.data)}")
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        if not re.fullmatch(rb"HTTP/1\.1 \d{3} [^\r\n]*(\r\n[^\r\n:]+: [^\r\n]*)*", head):
            raise AssertionError(f"not a response head: {summary(head)}")
        status = int(head[9:12])
        announced = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
        while len(self.data) < announced:
            if not self.fill():
                received = len(self.data)
                self.data = b""
                return status, announced, received, True
        self.data = self.data[announced:]
        return status, announced, announced, b"Connection: Close" in head

    def close(self):
        self.sock.close()


def grow(path, stop, start_size=None, most=6000):
    """Appends INJECTED as fast as it can, a breath between appends; past
    most bytes the file starts again from its first size (a small file is
    where a response's first read could take more than its head announced)."""
    start_size = start_size if start_size is not None else path.stat().st_size
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        while not stop.is_set():
            if os.fstat(fd).st_size > start_size + most:
                os.truncate(path, start_size)
            os.write(fd, INJECTED)
            time.sleep(0.0002)
    finally:
        os.close(fd)


def overwrite(path, stop, sizes=(60000, 3000, 200, 20000)):
    """Copies over the file (truncated, then written whole) and rewrites it in
    pieces, at sizes each side of what the open-file cache keeps."""
    turn = 0
    while not stop.is_set():
        size = sizes[turn % len(sizes)]
        content = bytes([65 + turn % 26]) * size
        if turn % 2:
            with open(path, "wb") as f:  # as cp does
                f.write(content)
        else:
            with open(path, "r+b") as f:
                f.truncate(0)
                for at in range(0, size, 4096):
                    f.write(content[at:at + 4096])
                    f.flush()
        turn += 1
        time.sleep(0.002)


class ExactFraming(unittest.TestCase):
    def run_case(self, tls, change, start_size):
        port = free_port()
        files = cert_files("rsa") if tls else {}
        start = b"s" * start_size
        files.update({"htdocs/target.txt": start, "htdocs/target.txt.gz": start})
        srv = Server(framing_ini(port, tls), files, port=port)
        self.addCleanup(srv.close)
        for key in srv.dir.glob("certs/*.key"):
            key.chmod(0o600)
        srv.start()
        stop = threading.Event()
        changers = [threading.Thread(target=change, args=(srv.dir / name, stop), daemon=True)
                    for name in ("htdocs/target.txt", "htdocs/target.txt.gz", "errors/404.htm")]
        for t in changers:
            t.start()
        self.addCleanup(stop.set)
        counts = {"responses": 0, "short": 0}
        received_total = 0
        deadline = time.monotonic() + RUN_SECONDS
        reader = Reader(port, tls)
        try:
            while time.monotonic() < deadline and counts["responses"] < MAX_REQUESTS:
                kind, path, extra = REQUESTS[counts["responses"] % len(REQUESTS)]
                request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode()
                try:
                    status, announced, received, closed = reader.response(request)
                except (AssertionError, OSError) as error:
                    self.fail(f"response {counts['responses'] + 1} ({kind}): {error}; so far {counts}")
                self.assertIn(status, (200, 206, 404, 416), kind)
                counts["responses"] += 1
                received_total += received
                if received < announced:
                    counts["short"] += 1
                if closed:
                    reader.close()
                    reader = Reader(port, tls)
        finally:
            reader.close()
            stop.set()
            for t in changers:
                t.join(5)
        # Every response's log line counts the body bytes that went out.
        lines = srv.wait_log_lines(counts["responses"])
        logged = sum(log_status_and_bytes(line)[1] for line in lines)
        self.assertEqual((len(lines), logged), (counts["responses"], received_total), counts)
        # Each response cut short has its console line, which may come a little later.
        if counts["short"]:
            srv.wait_output(b"ended ", count=counts["short"], timeout=5)
        self.assertEqual(srv.output().count(b"ended "), counts["short"], counts)
        return counts

    def test_a_growing_file_gives_no_more_than_its_head_announced(self):
        for tls in (False, True):
            for start_size in (100, 50000):
                with self.subTest(tls=tls, start_size=start_size):
                    self.run_case(tls, grow, start_size)

    def test_an_overwritten_file_ends_its_connection_after_what_it_had(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                self.run_case(tls, overwrite, 60000)


if __name__ == "__main__":
    unittest.main()
