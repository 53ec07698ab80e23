"""What an operator meets: the installation, start-up messages, --help and --version."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import (BIN_DIR, BUILD_DIR, NO_SUCH_FILE, ON_WINE, Server, basic_ini, free_port, program_command, server_root,
                     skip_on_windows, with_wine_environment)

SOURCE_DIR = Path(__file__).resolve().parents[2]
STAGE_SCRIPT = SOURCE_DIR / "cmake" / "stage_site.cmake"
CMAKE = shutil.which("cmake")


def run(args, **kwargs):
    """Runs a program to its end; its output as text with line ends as written."""
    done = subprocess.run([str(a) for a in args], capture_output=True, timeout=120, **kwargs)
    done.stdout, done.stderr = done.stdout.decode(), done.stderr.decode()
    return done


@unittest.skipIf(CMAKE is None, "cmake is not installed")
class Installation(unittest.TestCase):
    def install(self, prefix):
        done = run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_edited_configuration_and_page_survive_a_reinstall(self):
        port = free_port()
        with Server(program="inst/halbek", port=port) as srv:
            prefix = srv.dir / "inst"
            self.install(prefix)
            ini, page = prefix / "halbek.ini", prefix / "htdocs" / "index.html"
            # The home page names this installation's own files.
            for name in ("halbek.ini", "htdocs/index.html", "access.log"):
                self.assertIn(f"<code>{prefix}/{name}</code>", page.read_text())
            self.assertIn(f"ExecStart={prefix}/halbeksvc\n", (prefix / "halbek.service").read_text())

            ini.write_text(ini.read_text().replace("port 8080", f"port {port}"))
            page.write_text("<p>my own page</p>\n")
            (prefix / "errors" / "404.htm").unlink()
            edited_ini = ini.read_text()

            out = self.install(prefix)
            self.assertIn(f"Kept {ini}: it was edited", out)
            self.assertIn(f"Kept {page}: it was edited", out)
            self.assertEqual(ini.read_text(), edited_ini)
            self.assertTrue((prefix / "errors" / "404.htm").exists())
            # Once edited, a file stays edited for every later install.
            self.assertIn(f"Kept {ini}: it was edited", self.install(prefix))

            srv.start(wait_for=f"HTTP Server Started: [127.0.0.1] on port {port}")
            status, _, body = srv.get("/")
            self.assertEqual((status, body), (200, b"<p>my own page</p>\n"))
            self.assertEqual(len(srv.wait_log_lines(1, name="inst/access.log")), 1)
            self.assertEqual(srv.stop(), 1)

    def test_staging_updates_what_was_not_edited_and_keeps_what_was(self):
        with tempfile.TemporaryDirectory(prefix="halbek-stage-") as tmp:
            site, dest = Path(tmp) / "site", Path(tmp) / "dest"
            (site / "htdocs").mkdir(parents=True)
            (site / "halbek.ini").write_text("bundled 1\n")
            (site / "mime_types.txt").write_text("bundled 1\n")
            (site / "htdocs" / "index.html").write_text("home @HALBEK_HOME@\n")

            def stage():
                done = run([CMAKE, f"-DSOURCE={site}", f"-DDEST={dest}", "-P", STAGE_SCRIPT])
                self.assertEqual(done.returncode, 0, done.stderr)
                return done.stdout + done.stderr

            self.assertNotIn("Kept", stage())
            self.assertEqual((dest / "htdocs" / "index.html").read_text(), f"home {dest}/\n")

            # A new bundled version of both files; the user edited one of them.
            (site / "halbek.ini").write_text("bundled 2\n")
            (site / "mime_types.txt").write_text("bundled 2\n")
            (dest / "halbek.ini").write_text("mine\n")
            out = stage()
            self.assertEqual((dest / "halbek.ini").read_text(), "mine\n")
            self.assertEqual((dest / "mime_types.txt").read_text(), "bundled 2\n")
            self.assertIn(f"Kept {dest}/halbek.ini", out)
            self.assertNotIn("mime_types.txt", out)

            # A file that was there before the first staging and differs is the user's.
            other = Path(tmp) / "other"
            other.mkdir()
            (other / "halbek.ini").write_text("theirs\n")
            done = run([CMAKE, f"-DSOURCE={site}", f"-DDEST={other}", "-P", STAGE_SCRIPT])
            self.assertIn(f"Kept {other}/halbek.ini", done.stdout + done.stderr)
            self.assertEqual((other / "halbek.ini").read_text(), "theirs\n")
            self.assertEqual((other / "mime_types.txt").read_text(), "bundled 2\n")


class StartUpMessages(unittest.TestCase):
    def test_broken_configurations_are_reported_with_their_line(self):
        port = free_port()
        block = f"<NewServer 127.0.0.1>\nport {port}\nServerLog access.log\n<VirtualHost localhost>\n" \
                "DocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n"
        cases = [
            # Blank lines and comments count: the mistake is on line 5.
            ("\n\n# comment\n\nBogus value\n" + block, ["Error line[5] Bogus value"]),
            (block.replace(f"port {port}\n", f"port {port}\nport 80x92\n"),
             ["Error Line[3]: port 80x92 is not a whole number; the line is ignored"]),
            (block.replace(f"port {port}\n", f"port {port}\nport 70000\n"),
             ["Error Line[3]: port 70000 is out of range (1 to 65535); the line is ignored"]),
            # A port after its block is reported and leaves the closed block alone.
            (block + "port 9\n", ["Error Line[8]: Must use port with <NewServer *>"]),
            ("MaxThreadPoolSize ten\nTimeout -3\nKeepAliveTimeout 0\n" + block,
             ["Error Line[1]: MaxThreadPoolSize ten is not a whole number; the line is ignored",
              "Error Line[2]: Timeout -3 is negative; using 0, no time limit: clients may hold workers for ever",
              "Warning Line[3]: KeepAliveTimeout 0 sets no time limit: clients may hold workers for ever"]),
            (block.replace("htdocs", "nowhere"), ["Warning Line[5]: DocumentRoot nowhere: there is no directory {root}nowhere"]),
        ]
        for ini, messages in cases:
            with self.subTest(ini=ini), Server(ini=ini, port=port) as srv:
                srv.start(wait_for=f"HTTP Server Started: [127.0.0.1] on port {port}\r\n")
                out = srv.output().decode()
                self.assertEqual(srv.stop(), 1)
                got = out.split("\r\n")[1:1 + len(messages)]
                self.assertEqual(got, [m.format(root=server_root(srv.dir)) for m in messages], out)

    def test_pool_settings_that_cannot_work_are_replaced_and_clients_served(self):
        port = free_port()
        ini = "MinThreadPoolSize 0\nMaxThreadPoolSize 0\nMaxQueueSize -1\n" + basic_ini(port)
        with Server(ini=ini, port=port, files={"htdocs/a.txt": "served\n"}) as srv:
            out = srv.start().output().decode()
            self.assertIn("Error Line[2]: MaxThreadPoolSize 0 leaves no worker; using 1\r\n"
                          "Error Line[3]: MaxQueueSize -1 holds no connection; using 1\r\n", out)
            for _ in range(3):
                self.assertEqual(srv.get("/a.txt")[2], b"served\n")
            self.assertEqual(srv.stop(), 1)

    def test_nothing_to_serve_is_the_last_line_and_names_the_file(self):
        for name, ini, why in (("missing", None, f"cannot read {{ini}} ({NO_SUCH_FILE})"),
                               ("empty", "", "{ini} holds no directive"),
                               ("no block", "Timeout 5\n", "{ini} has no <NewServer> block")):
            with self.subTest(name), Server(ini=ini or "") as srv:
                if ini is None:
                    (srv.dir / "halbek.ini").unlink()
                srv.start(wait_for=None)
                self.assertEqual(srv.wait_exit(), 1)
                line = "Nothing to serve: " + why.format(ini=server_root(srv.dir) + "halbek.ini")
                self.assertEqual(srv.output(), f"Halbek 4.6\r\n{line}\r\n".encode())

    @skip_on_windows("control characters cannot be part of a Windows file name")
    def test_bytes_of_the_path_that_are_not_printable_are_escaped(self):
        with Server(ini="") as srv:
            odd = srv.dir / "a\x1b[31m\x07b"
            odd.mkdir()
            shutil.copy2(srv.dir / "halbek", odd / "halbek")
            srv.program = odd.name + "/halbek"
            srv.start(wait_for=None)
            self.assertEqual(srv.wait_exit(), 1)
            expected = f"Nothing to serve: cannot read {srv.dir.resolve()}/a\\x1B[31m\\x07b/halbek.ini"
            self.assertIn(expected.encode(), srv.output())
            self.assertNotIn(b"\x1b", srv.output())


class InformationOptions(unittest.TestCase):
    def test_help_and_version(self):
        for program, first_line in (("halbek", "halbek: the halbek web server as a console program."),
                                    ("halbeksvc", "halbeksvc: the halbek web server as a service program,")):
            with self.subTest(program):
                directory = server_root(BIN_DIR)[:-1]
                done = run(program_command(BIN_DIR / program, "--version"), env=with_wine_environment(os.environ))
                self.assertEqual((done.returncode, done.stdout), (0, f"{program} 4.6\r\n"))
                done = run(program_command(BIN_DIR / program, "ignored", "--help"), env=with_wine_environment({}))
                self.assertEqual(done.returncode, 0)
                lines = done.stdout.split("\r\n")
                self.assertTrue(lines[0].startswith(first_line), done.stdout)
                self.assertIn(f"Usage: {program} [-t | --help | --version]", lines)
                self.assertIn(f"Configuration: {directory}/halbek.ini (always the one beside the program)", lines)
                self.assertIn(f"Documentation: {directory}/{'README-Windows.txt' if ON_WINE else 'README.md'}", lines)
                # How the service is set up: the unit on Linux, the installer on Windows.
                if program == "halbeksvc":
                    self.assertIn("install.ps1" if ON_WINE else "halbek.service", done.stdout)
                    self.assertNotIn("halbek.service" if ON_WINE else "install.ps1", done.stdout)
                self.assertEqual(done.stderr, "")  # halbeksvc did not try the service manager

    def test_other_arguments_are_ignored(self):
        port = free_port()
        with Server(ini=basic_ini(port), port=port) as srv:
            srv.proc = None
            proc = subprocess.Popen(program_command(srv.dir / "halbek", "--verbose"), stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=srv.env)
            try:
                self.assertEqual(proc.stdout.readline(), b"Halbek 4.6\r\n")
                self.assertEqual(proc.stdout.readline(),
                                 f"HTTP Server Started: [127.0.0.1] on port {port}\r\n".encode())
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=10), 1)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
