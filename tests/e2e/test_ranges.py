"""Byte ranges of static files with AcceptRanges On, and nothing of them without it."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import wave

import test_browser
from harness import Server, basic_ini, free_port, parse_response, read_response, same_bytes

SMALL = bytes(range(256)) * 40  # 10240 bytes, every offset tells its byte
FIVE_GIB = 5 << 30
MARK_4G = b"past-4GiB-mark"  # written at 4 GiB + 7 in the sparse file
MARK_END = b"the-last-bytes"  # the file's last bytes
CURL = shutil.which("curl")


def log_entries(lines):
    """(request line, status, bytes) of each access-log line."""
    found = []
    for line in lines:
        match = re.search(r'"([^"]*)" (\d+) (\d+) "', line)
        found.append((match.group(1), int(match.group(2)), int(match.group(3))))
    return found


def head_without_date(raw):
    head = raw.partition(b"\r\n\r\n")[0]
    return re.sub(rb"Date: [^\r]*", b"Date: -", head)


class RangeServer(unittest.TestCase):
    accept_ranges = "AcceptRanges On\n"

    def setUp(self):
        port = free_port()
        self.srv = Server(ini=basic_ini(port, extra_global=self.accept_ranges), port=port,
                          files={"htdocs/small.bin": SMALL, "htdocs/empty.txt": b""})
        self.addCleanup(self.srv.close)
        self.srv.start()
        head = self.get("/small.bin")[1]
        self.last_modified, self.etag = head["last-modified"], head["etag"]

    def get(self, path, headers=None, method="GET"):
        lines = [f"{method} {path} HTTP/1.1", "Host: localhost"]
        lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
        raw = self.srv.request("\r\n".join(lines + ["Connection: close", "", ""]))
        status, head, body = parse_response(raw)
        return status, head, body, raw


class RangeTest(RangeServer):
    def test_range_table_on_a_small_file(self):
        size = len(SMALL)
        lm, tag = self.last_modified, self.etag
        cases = [
            # headers, status, (first, last) of the part or None for the whole file
            ({"Range": "bytes=0-99"}, 206, (0, 99)),
            ({"Range": "bytes=10000-"}, 206, (10000, size - 1)),
            ({"Range": "bytes=-240"}, 206, (size - 240, size - 1)),
            ({"Range": "bytes=10200-99999"}, 206, (10200, size - 1)),
            ({"Range": "bytes=-99999"}, 206, (0, size - 1)),
            ({"Range": "bytes=5-5"}, 206, (5, 5)),
            ({"Range": f"bytes={size}-"}, 416, None),
            ({"Range": "bytes=99999-100000"}, 416, None),
            ({"Range": "bytes=0-1,5-6"}, 200, None),
            ({"Range": "bytes=9-1"}, 200, None),
            ({"Range": "pages=0-1"}, 200, None),
            ({"Range": "bytes=x-"}, 200, None),
            ({"Range": "bytes=" + ",".join(["0-1"] * 2000)}, 200, None),  # never refused for its length
            ({"range": "bytes=0-1"}, 206, (0, 1)),  # header names are matched without regard to case
            ({"Range": "bytes=1-2", "If-Range": lm}, 206, (1, 2)),
            ({"Range": "bytes=1-2", "If-Range": lm.replace("GMT", "UTC")}, 200, None),
            ({"Range": "bytes=1-2", "If-Range": '"an-etag"'}, 200, None),
            ({"Range": "bytes=1-2", "If-Range": tag}, 206, (1, 2)),
            ({"Range": "bytes=1-2", "If-Range": "W/" + tag}, 200, None),  # a weak tag allows no range
            ({"Range": "bytes=0-1", "If-None-Match": tag}, 304, None),
            ({"Range": f"bytes={size}-", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, None),
            ({"Range": "bytes=0-1", "If-Modified-Since": lm}, 304, None),
        ]
        for headers, want, part in cases:
            with self.subTest(headers=headers):
                status, head, body, _ = self.get("/small.bin", headers)
                self.assertEqual(status, want)
                if want == 206:
                    first, last = part
                    same_bytes(self, body, SMALL[first:last + 1])
                    self.assertEqual(head["content-range"], f"bytes {first}-{last}/{size}")
                    self.assertEqual(int(head["content-length"]), last - first + 1)
                    self.assertEqual(head["accept-ranges"], "bytes")
                    self.assertEqual(head["last-modified"], lm)
                    self.assertEqual(head["etag"], tag)
                elif want == 416:
                    self.assertEqual(head["content-range"], f"bytes */{size}")
                    self.assertEqual(head["content-length"], "0")
                    self.assertEqual(body, b"")
                elif want == 200:
                    same_bytes(self, body, SMALL)
                    self.assertEqual(head["accept-ranges"], "bytes")
                    self.assertNotIn("content-range", head)

        entries = log_entries(self.srv.wait_log_lines(len(cases) + 1))
        logged = [(status, sent) for _, status, sent in entries[1:]]
        expected = []
        for _, want, part in cases:
            sent = {206: part and part[1] - part[0] + 1, 416: 0, 200: size, 304: 0}[want]
            expected.append((want, sent))
        self.assertEqual(logged, expected)

    def test_head_answers_with_the_head_of_a_whole_get(self):
        # Only GET has ranges: a HEAD describes the whole file, Range or not.
        whole = self.get("/small.bin")[3]
        for headers in ({}, {"Range": "bytes=3-7"}, {"Range": "bytes=-3"}, {"Range": "bytes=20000-"}):
            with self.subTest(headers=headers):
                head = self.get("/small.bin", headers, method="HEAD")[3]
                self.assertEqual(head_without_date(head), head_without_date(whole))
                self.assertTrue(head.endswith(b"\r\n\r\n"), "HEAD sends no body")

    def test_empty_file(self):
        status, head, body, _ = self.get("/empty.txt", {"Range": "bytes=0-"})
        self.assertEqual((status, head["content-range"]), (416, "bytes */0"))
        status, head, body, _ = self.get("/empty.txt", {"Range": "bytes=-5"})
        self.assertEqual((status, head["content-length"], body), (200, "0", b""))

    def test_ranges_on_a_kept_alive_connection(self):
        # Each partial answer ends exactly where its Content-Length says.
        with self.srv.connect() as s:
            for value, body in (("bytes=0-2", SMALL[:3]), ("bytes=-2", SMALL[-2:]), ("bytes=9999-", SMALL[9999:])):
                s.sendall(f"GET /small.bin HTTP/1.1\r\nHost: localhost\r\nRange: {value}\r\n\r\n".encode())
                status, head, got, _ = read_response(s)
                self.assertEqual((status, head["connection"], got), (206, "Keep-Alive", body))
            s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(read_response(s)[2], SMALL)

    def test_listings_and_error_pages_take_no_ranges(self):
        self.srv.write("htdocs/list/access.txt", "Options list\n")
        status, head, _, _ = self.get("/list/", {"Range": "bytes=0-3"})
        self.assertEqual(status, 200)
        self.assertNotIn("accept-ranges", head)
        status, head, body, _ = self.get("/missing.bin", {"Range": "bytes=0-3"})
        self.assertEqual(status, 404)
        self.assertNotIn("accept-ranges", head)
        self.assertEqual(body, b"<html><body>error 404</body></html>\n")


class LargeFileTest(RangeServer):
    def setUp(self):
        super().setUp()
        path = self.srv.dir / "htdocs" / "large.bin"
        with open(path, "wb") as f:
            f.truncate(FIVE_GIB)
            f.seek((4 << 30) + 7)
            f.write(MARK_4G)
            f.seek(FIVE_GIB - len(MARK_END))
            f.write(MARK_END)
        if os.stat(path).st_blocks * 512 > (64 << 20):
            self.skipTest("the file system has no sparse files")

    def test_ranges_past_4_gib(self):
        cases = [
            ({"Range": f"bytes={(4 << 30) + 7}-{(4 << 30) + 6 + len(MARK_4G)}"}, 206, MARK_4G),
            ({"Range": f"bytes=-{len(MARK_END)}"}, 206, MARK_END),
            ({"Range": f"bytes={FIVE_GIB - 4}-{FIVE_GIB * 2}"}, 206, MARK_END[-4:]),
            ({"Range": f"bytes={FIVE_GIB}-"}, 416, b""),
        ]
        for headers, want, body in cases:
            with self.subTest(headers=headers):
                status, head, got, _ = self.get("/large.bin", headers)
                self.assertEqual((status, got), (want, body))
                if want == 206:
                    first = FIVE_GIB - len(body) if headers["Range"].startswith("bytes=-") \
                        else int(headers["Range"][6:].split("-")[0])
                    self.assertEqual(head["content-range"], f"bytes {first}-{first + len(body) - 1}/{FIVE_GIB}")
                else:
                    self.assertEqual(head["content-range"], f"bytes */{FIVE_GIB}")
        status, head, body, _ = self.get("/large.bin", method="HEAD")
        self.assertEqual((status, int(head["content-length"]), head["accept-ranges"]), (200, FIVE_GIB, "bytes"))
        entries = log_entries(self.srv.wait_log_lines(len(cases) + 2))
        self.assertEqual([(status, sent) for _, status, sent in entries[1:]],
                         [(206, len(MARK_4G)), (206, len(MARK_END)), (206, 4), (416, 0), (200, 0)])


@unittest.skipIf(CURL is None, "curl is not installed")
class ResumeTest(RangeServer):
    def test_curl_resumes_a_cut_download(self):
        data = os.urandom(3 << 20)
        self.srv.write("htdocs/big.bin", data)
        # A download cut off after the head and some body bytes.
        with self.srv.connect() as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            got = b""
            while len(got) < 1000000:
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                got += chunk
        body = got.partition(b"\r\n\r\n")[2]
        out = self.srv.dir / "download.bin"
        out.write_bytes(body)
        done = subprocess.run([CURL, "-sS", "-C", "-", "-o", str(out), f"http://127.0.0.1:{self.srv.port}/big.bin"],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(hashlib.sha256(out.read_bytes()).digest(), hashlib.sha256(data).digest())
        # The cut download may be logged after curl's request.
        entries = log_entries(self.srv.wait_log_lines(3))
        self.assertIn(("GET /big.bin HTTP/1.1", 206, len(data) - len(body)), entries)


# A page that seeks 50 s into a minute of silence and reports, by the paths
# it asks for, what it saw; it also asks for four bytes with the fetch API.
SEEK_PAGE = """<!DOCTYPE html><html><body>
<audio id="a" preload="metadata" src="tone.wav"></audio>
<script>
const a = document.getElementById('a');
function report(what) { fetch('/report/' + what).catch(() => {}); }
a.addEventListener('loadedmetadata', () => { a.currentTime = 50; });
a.addEventListener('seeked', () => {
  const end = a.seekable.length ? a.seekable.end(0) : -1;
  report('seeked-' + Math.round(a.currentTime) + '-seekable-' + Math.round(end));
});
a.addEventListener('error', () => report('error-' + (a.error && a.error.code)));
fetch('tone.wav', {headers: {Range: 'bytes=0-3'}}).then(r => r.text().then(t =>
  report('fetch-' + r.status + '-' + t + '-' + String(r.headers.get('Content-Range')).replace(/[ /*]/g, '_'))));
</script></body></html>
"""


@unittest.skipIf(test_browser.CHROMIUM is None, "chromium is not installed (Debian package chromium)")
class BrowserSeekTest(RangeServer):
    def wait_log(self, pattern, timeout=test_browser.BROWSER_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            text = "\n".join(self.srv.log_lines())
            if re.search(pattern, text) or time.monotonic() > deadline:
                return text
            time.sleep(0.05)

    def test_browser_seeks_in_audio(self):
        # 60 s of 16-bit stereo silence at 44.1 kHz: 10 MiB, more than a
        # player reads ahead for its metadata.
        with wave.open(str(self.srv.dir / "htdocs" / "tone.wav"), "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(bytes(44100 * 4 * 60))
        size = os.path.getsize(self.srv.dir / "htdocs" / "tone.wav")
        self.srv.write("htdocs/seek.html", SEEK_PAGE)
        # The browser's helper processes may still write into the profile for a
        # moment after it ends: they are ended with it, and a file they leave
        # does not fail the test.
        with tempfile.TemporaryDirectory(prefix="halbek-chromium-", ignore_cleanup_errors=True) as profile:
            browser = subprocess.Popen(
                [test_browser.CHROMIUM, *test_browser.CHROMIUM_FLAGS, "--mute-audio", f"--user-data-dir={profile}",
                 f"http://127.0.0.1:{self.srv.port}/seek.html"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            try:
                log = self.wait_log(r"GET /report/(seeked|error)")
                log = self.wait_log(r"GET /report/fetch")
            finally:
                os.killpg(browser.pid, signal.SIGTERM)
                browser.wait(timeout=30)
        self.assertIn(f"GET /report/fetch-206-RIFF-bytes_0-3_{size} ", log)
        self.assertIn("GET /report/seeked-50-seekable-60 ", log)
        # The first request of the player and at least one more for the seek.
        # A response's line is written once its last byte went out or its
        # client left: the player may hold the last one unread until it ends.
        answered = r'"GET /tone\.wav HTTP/1\.1" 206 [1-9]'
        log = self.wait_log(r"(?s)(" + answered + r".*){3}", 10)
        self.assertGreaterEqual(len(re.findall(answered, log)), 3, log)


class RangesOffTest(RangeServer):
    """Without the directive the answers stay those of a server that knows no ranges."""

    accept_ranges = ""

    def test_range_is_ignored(self):
        cases = ({"Range": "bytes=0-9"}, {"Range": "bytes=99999-"},
                 {"Range": "bytes=0-9", "If-Range": self.last_modified},
                 {"Range": "bytes=" + ",".join(["0-1"] * 2000), "If-Range": "x" * 5000})
        for headers in cases:
            with self.subTest(headers=headers):
                status, head, body, raw = self.get("/small.bin", headers)
                self.assertEqual((status, body), (200, SMALL))
                self.assertEqual(
                    head_without_date(raw),
                    b"HTTP/1.1 200 OK\r\nServer: halbek/4.6\r\nDate: -\r\nContent-type: application/octet-stream\r\n"
                    b"Content-Length: 10240\r\nLast-Modified: " + self.last_modified.encode() +
                    b"\r\nETag: " + self.etag.encode() + b"\r\nConnection: Close")


if __name__ == "__main__":
    unittest.main()
