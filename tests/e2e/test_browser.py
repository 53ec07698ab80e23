"""A real browser renders a directory listing of the bundled site, and a page
over HTTPS.

Headless Chromium opens a listable directory through the running server,
dumps the page it built and saves a screenshot under the build tree
(screenshots/listing.png) for a person to look at.
"""

import base64
import hashlib
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness
import test_tls

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--window-size=1024,768",
]
BROWSER_TIMEOUT = 90
SCREENSHOT = harness.BUILD_DIR / "screenshots" / "listing.png"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def is_listable(access_file):
    for line in access_file.read_text(errors="replace").splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) == 2 and words[0].lower() == "options" and words[1].lower() == "list":
            return True
    return False


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium)")
class BrowserListingTest(unittest.TestCase):
    def setUp(self):
        port = harness.free_port()
        ini = harness.basic_ini(port, extra_global="Alias /icons/ /icons/\n")
        self.server = harness.Server(ini=ini, port=port, error_pages=False)
        self.addCleanup(self.server.close)
        for name in ("htdocs", "icons", "errors"):
            if (harness.SITE_DIR / name).is_dir():
                shutil.copytree(harness.SITE_DIR / name, self.server.dir / name, dirs_exist_ok=True)
        self.listed = self.listable_directory()

    def listable_directory(self):
        """The first listable directory of the staged site, as a request path."""
        htdocs = self.server.dir / "htdocs"
        for access_file in sorted(htdocs.rglob("access.txt")):
            has_index = any((access_file.parent / name).exists() for name in ("index.html", "index.htm"))
            if is_listable(access_file) and not has_index:
                rel = access_file.parent.relative_to(htdocs).as_posix()
                return "/" if rel == "." else f"/{rel}/"
        # The bundled site has none: stage one beside its pages.
        self.server.write("htdocs/files/access.txt", "Options list\n")
        self.server.write("htdocs/files/notes.txt", "notes\n")
        self.server.write("htdocs/files/logo.gif", (harness.SITE_DIR / "icons" / "image2.gif").read_bytes())
        self.server.write("htdocs/files/sub/readme", "read me\n")
        return "/files/"

    def run_chromium(self, *args):
        # The browser's helper processes may still write into the profile for
        # a moment after it ends: a file they leave does not fail the test.
        with tempfile.TemporaryDirectory(prefix="halbek-chromium-", ignore_cleanup_errors=True) as profile:
            url = f"http://127.0.0.1:{self.server.port}{self.listed}"
            return subprocess.run([CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", *args, url],
                                  capture_output=True, timeout=BROWSER_TIMEOUT)

    def test_listing_renders(self):
        self.server.start()
        dom = self.run_chromium("--dump-dom").stdout.decode(errors="replace")
        self.assertIn(f"Index of {self.listed}", dom)
        self.assertIn('alt="[DIR]"', dom)
        self.assertIn("Parent Directory", dom)
        self.assertGreaterEqual(len(re.findall(r"<a href=", dom)), 2, dom)

        SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
        SCREENSHOT.unlink(missing_ok=True)
        done = self.run_chromium(f"--screenshot={SCREENSHOT}")
        self.assertTrue(SCREENSHOT.exists(), done.stderr.decode(errors="replace")[-2000:])
        png = SCREENSHOT.read_bytes()
        self.assertTrue(png.startswith(PNG_SIGNATURE))
        # A blank 1024x768 page compresses to a few hundred bytes.
        self.assertGreater(len(png), 4000)

        # The browser fetched the page and its icons through the alias.
        log = "\n".join(self.server.wait_log_lines(3))
        self.assertRegex(log, rf'"GET {re.escape(self.listed)} HTTP/1\.1" 200 ')
        self.assertRegex(log, r'"GET /icons/(back|folder)\.gif HTTP/1\.1" 200 [1-9]')
        self.assertEqual(self.server.stop(), 1)


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium)")
class BrowserHttpsTest(unittest.TestCase):
    def setUp(self):
        test_tls.setUpModule()
        self.addCleanup(test_tls.tearDownModule)

    def spki_hash(self, name):
        """The base64 SHA-256 of the certificate's public key: the browser trusts that key."""
        pem = (test_tls.CERTS / f"{name}.crt").read_bytes()
        key = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=pem, capture_output=True,
                             check=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key, capture_output=True,
                             check=True).stdout
        return base64.b64encode(hashlib.sha256(der).digest()).decode()

    def test_a_page_over_https(self):
        port = harness.free_port()
        files = test_tls.cert_files("rsa", "ec")
        files["htdocs/index.html"] = "<html><body><h1 id=x>Over TLS</h1></body></html>\n"
        with test_tls.start(test_tls.tls_ini(port), files, port=port) as server:
            with tempfile.TemporaryDirectory(prefix="halbek-chromium-", ignore_cleanup_errors=True) as profile:
                done = subprocess.run(
                    [CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                     f"--ignore-certificate-errors-spki-list={self.spki_hash('rsa')}",
                     "--dump-dom", f"https://localhost:{port}/"],
                    capture_output=True, timeout=BROWSER_TIMEOUT)
            self.assertIn("Over TLS", done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")[-2000:])
            log = "\n".join(server.wait_log_lines(1))
            # The browser takes the HTTP/2 the block offers in its handshake.
            self.assertRegex(log, r'"GET / HTTP/2\.0" 200 ')


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium)")
class BrowserCharsetTest(unittest.TestCase):
    """With DefaultCharset utf-8 the browser shows UTF-8 text and names as they are."""

    TEXT = "Grüße aus Köln, café crème, Ελληνικά, ✓\n"
    NAMES = ("café.txt", "Ελληνικά.txt", "日本語.txt", "Ünïcödé")

    def run_chromium(self, url, *args):
        with tempfile.TemporaryDirectory(prefix="halbek-chromium-", ignore_cleanup_errors=True) as profile:
            return subprocess.run([CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", *args, url],
                                  capture_output=True, timeout=BROWSER_TIMEOUT)

    def test_utf8_text_and_listing(self):
        port = harness.free_port()
        ini = harness.basic_ini(port, extra_global="DefaultCharset utf-8\n")
        server = harness.Server(ini=ini, port=port, error_pages=False)
        self.addCleanup(server.close)
        server.write("htdocs/notes.txt", self.TEXT.encode())
        server.write("htdocs/names/access.txt", "Options list\n")
        for name in self.NAMES:
            server.write(f"htdocs/names/{name}", b"x")
        server.start()
        base = f"http://127.0.0.1:{port}"
        dom = self.run_chromium(f"{base}/notes.txt", "--dump-dom").stdout.decode()
        self.assertIn(self.TEXT.strip(), dom)
        dom = self.run_chromium(f"{base}/names/", "--dump-dom").stdout.decode()
        for name in self.NAMES:
            self.assertIn(f">{name}</a>", dom)

        shot = SCREENSHOT.parent / "utf8-text.png"
        shot.parent.mkdir(parents=True, exist_ok=True)
        shot.unlink(missing_ok=True)
        done = self.run_chromium(f"{base}/notes.txt", f"--screenshot={shot}")
        self.assertTrue(shot.exists(), done.stderr.decode(errors="replace")[-2000:])
        self.assertTrue(shot.read_bytes().startswith(PNG_SIGNATURE))
        self.assertEqual(server.stop(), 1)


if __name__ == "__main__":
    unittest.main()
