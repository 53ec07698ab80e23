"""The Windows package (halbek-<version>-win64.zip) as a Windows user gets it:
what it holds, and its bundled site and batch CGI example served from it."""

import os
import re
import shutil
import struct
import unittest
import zipfile
from pathlib import Path

from harness import BUILD_DIR, SITE_DIR, Server, free_port, only_on_windows, parse_response

PACKAGE_ZIP = os.environ.get("HALBEK_PACKAGE_ZIP")
FOLDER = "halbek-4.6-win64"

# Every file of the package; besides them only libraries the build made (.dll).
EXPECTED = {
    "halbek.exe", "halbeksvc.exe", "halbek.ini", "mime_types.txt", "README-Windows.txt",
    "install.ps1", "uninstall.ps1", "logs/about.txt",
    "cgi-bin/access.txt", "cgi-bin/hello.bat",
    *(f"errors/{status}.htm" for status in (400, 401, 403, 404, 405, 413, 500, 501, 502)),
    *(f"icons/{name}.gif" for name in ("alert.red", "back", "binary", "compressed", "folder", "generic", "image1",
                                        "image2", "image3", "layout", "p", "script", "text")),
    "htdocs/index.html", "htdocs/docs/access.txt", "htdocs/docs/changes", "htdocs/docs/landscape.png",
    "htdocs/docs/notes.html", "htdocs/docs/readme.txt", "htdocs/docs/examples/access.txt",
    "htdocs/docs/examples/hello.js", "htdocs/docs/examples/notes.txt",
}


def coff_symbols(program):
    """(symbol table offset, symbol count) of a Windows program: both 0 once stripped."""
    data = program.read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0] + 4  # past the "PE\0\0" signature
    return struct.unpack_from("<II", data, header + 8)


@only_on_windows("the package of the Windows build")
class Package(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PACKAGE_ZIP and Path(PACKAGE_ZIP).exists(), PACKAGE_ZIP)
        self.root = SITE_DIR  # the package, unzipped by the test run

    def test_contents(self):
        with zipfile.ZipFile(PACKAGE_ZIP) as package:
            names = [n for n in package.namelist() if not n.endswith("/")]
        self.assertTrue(all(n.startswith(FOLDER + "/") for n in names), names)
        files = {n[len(FOLDER) + 1:] for n in names}
        self.assertEqual(EXPECTED - files, set(), "missing")
        self.assertEqual({f for f in files - EXPECTED if not f.endswith(".dll")}, set(), "not expected")

        for program in ("halbek.exe", "halbeksvc.exe"):
            with self.subTest(program=program):
                self.assertEqual(coff_symbols(self.root / program), (0, 0))
                # Stripped: OpenSSL, linked in, is some 2.5 MB of it; unstripped it is over 13 MB.
                self.assertLess((self.root / program).stat().st_size, 6 * 2**20)
                # The version its properties show (a resource, kept by the strip).
                wide = [re.escape(text.encode("utf-16-le")) for text in ("FileVersion", "4.6")]
                self.assertRegex((self.root / program).read_bytes(), wide[0] + rb"(\0\0)+" + wide[1])

        ini = (self.root / "halbek.ini").read_bytes()
        self.assertIn(b"\r\nAddHandler run .bat\r\nAddHandler run .cmd\r\n", ini)
        self.assertNotIn(b"perl", ini)
        page = (self.root / "htdocs" / "index.html").read_text()
        self.assertNotIn(str(BUILD_DIR.parent), page)
        self.assertNotIn("@HALBEK_HOME@", page)
        self.assertIn(f"<code>{FOLDER}\\halbek.ini</code>", page)
        self.assertIn('href="/cgi-bin/hello.bat"', page)
        self.assertNotIn("never overwrites", page)  # unzipping again does
        readme = (self.root / "README-Windows.txt").read_bytes()
        self.assertNotRegex(readme, rb"[^\r]\n")
        self.assertIn(b"install.ps1", readme)
        self.assertNotIn(b"type nul >", readme)  # it would empty a log that is there

    def test_bundled_site_and_batch_example_run_from_the_package(self):
        port = free_port()
        ini = (self.root / "halbek.ini").read_text().replace("port 8080", f"port {port}")
        with Server(ini=ini, port=port, error_pages=False) as srv:
            for name in ("htdocs", "cgi-bin", "icons", "errors", "logs"):
                shutil.copytree(self.root / name, srv.dir / name, dirs_exist_ok=True)
            srv.start()
            self.assertEqual(srv.get("/")[0], 200)
            self.assertEqual(srv.get("/icons/back.gif")[0], 200)
            self.assertEqual(srv.get("/docs/")[0], 200)
            # A client's "&" reaches the program as text, never as a command of cmd.
            status, headers, body = srv.get("/cgi-bin/hello.bat?a&echo%20INJECTED")
            self.assertEqual((status, headers.get("content-type")), (200, "text/plain"), body)
            text = body.decode()
            self.assertIn("Hello from a batch file run by halbek.", text)
            self.assertIn("REQUEST_METHOD=GET", text)
            self.assertIn("QUERY_STRING=a&echo%20INJECTED", text)
            self.assertNotRegex(text, r"(?m)^INJECTED")
            self.assertEqual(srv.stop(), 1)


if __name__ == "__main__":
    unittest.main()
