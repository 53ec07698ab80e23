"""What keeps a Windows machine's other users from taking over the server, run
under Wine: the TLS library reads no configuration file anyone could plant, a
TLS key that every user may read gets a warning, CGI programs get the
system's folders as PATH and nothing else, and the package holds the
installer and lays out the folder it may write to."""

import os
import re
import subprocess
import unittest
import zipfile
from pathlib import Path

from harness import (BIN_DIR, BUILD_DIR, Server, basic_ini, free_port, native_path,
                     only_on_windows, program_command, run_windows_program, wait_until, wine_environment,
                     with_wine_environment)
import test_tls
from test_tls import cert_files, tls_connect, tls_ini

ACL_PROBE = BUILD_DIR / "tests" / "windows" / "aclprobe.exe"
PACKAGE_ZIP = os.environ.get("HALBEK_PACKAGE_ZIP")
FOLDER = "halbek-4.6-win64"

# A configuration of the TLS library that, read, would hold every connection
# to TLS 1.2 (in the trial, such a file named an engine DLL to load).
PLANTED_CNF = """\
openssl_conf = planted
[planted]
ssl_conf = planted_ssl
[planted_ssl]
system_default = planted_defaults
[planted_defaults]
MaxProtocol = TLSv1.2
"""


def setUpModule():
    test_tls.setUpModule()


def tearDownModule():
    test_tls.tearDownModule()


def prefix_path(windows_path):
    """The Linux path of a C: path in the run's Wine prefix, each folder matched without regard to case."""
    path = Path(wine_environment()["WINEPREFIX"]) / "drive_c"
    for part in re.split(r"[\\/]", windows_path[3:]):
        existing = [p for p in path.iterdir() if p.name.lower() == part.lower()] if path.is_dir() else []
        path = existing[0] if existing else path / part
    return path


def run_program(srv, *args):
    done = subprocess.run(program_command(srv.dir / "halbek", *args), cwd=srv.dir, env=with_wine_environment(srv.env),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode(errors="replace")


@only_on_windows("the Windows build of the TLS library and the Windows programs")
class Hardening(unittest.TestCase):
    def test_a_planted_openssl_cnf_is_never_read(self):
        # Where the library would look: the configuration folder compiled into
        # it, which also holds its default certificate file.
        found = re.search(rb"([A-Za-z]:/[ -~]*?)/cert\.pem\0", (BIN_DIR / "halbek.exe").read_bytes())
        self.assertIsNotNone(found, "the program names no configuration folder")
        folder = found.group(1).decode()
        self.assertRegex(folder, r"(?i)^C:/Windows/System32/", "a folder only administrators can create")
        planted = prefix_path(folder + "/openssl.cnf")
        planted.parent.mkdir(parents=True, exist_ok=True)
        planted.write_text(PLANTED_CNF)
        self.addCleanup(planted.unlink)
        port = free_port()
        # The variable that names a configuration file is not followed either.
        srv = Server(ini=tls_ini(port), files=cert_files("rsa", "ec"), port=port)
        srv.env["OPENSSL_CONF"] = folder.replace("/", "\\") + "\\openssl.cnf"
        with srv:
            for key in srv.dir.glob("certs/*.key"):
                key.chmod(0o600)
            srv.start()
            with tls_connect(port) as connection:
                self.assertEqual(connection.version(), "TLSv1.3")

    def test_a_key_every_user_may_read_gets_a_warning(self):
        # SDDL access lists: SY = SYSTEM, BA = Administrators, WD = Everyone, AU = Authenticated Users,
        # BU = Users; FA all, FR read, FW write (no reading of data), 0x1200a9 read and execute.
        owner_only = "D:P(A;;FA;;;SY)(A;;FA;;;BA)"
        cases = (("administrators only", owner_only, False),
                 ("Everyone reads", owner_only + "(A;;FR;;;WD)", True),
                 ("Authenticated Users read", owner_only + "(A;;FR;;;AU)", True),
                 ("Users read and execute", owner_only + "(A;;0x1200a9;;;BU)", True),
                 ("Everyone writes only", owner_only + "(A;;FW;;;WD)", False))
        ini = tls_ini(free_port())
        line = ini.split("\n").index("TLSKey certs/rsa.key") + 1
        warning = f"Warning Line[{line}]: TLSKey certs/rsa.key can be read by other users"
        with Server(ini=ini, files=cert_files("rsa", "ec")) as srv:
            status, out = run_windows_program([str(ACL_PROBE), owner_only, native_path(srv.dir / "certs" / "ec.key")])
            self.assertEqual(status, 0, out)
            for name, sddl, warned in cases:
                with self.subTest(name):
                    status, out = run_windows_program([str(ACL_PROBE), sddl, native_path(srv.dir / "certs" / "rsa.key")])
                    self.assertEqual(status, 0, out)
                    group = re.findall(r";(\w+)\)", sddl)[-1]
                    if not re.search(rf";{group}\)", out):
                        # Wine keeps what Unix permissions can hold: SYSTEM, the owner, Everyone.
                        self.skipTest(f"Wine does not keep an entry for {group}: {out.strip()}")
                    status, out = run_program(srv, "-t")
                    self.assertEqual((warning in out, "ec.key can be read" in out), (warned, False), out)
            # The start says it too.
            run_windows_program([str(ACL_PROBE), cases[1][1], native_path(srv.dir / "certs" / "rsa.key")])
            srv.start()
            self.assertIn(warning, srv.output().decode())

    def test_a_batch_program_runs_the_systems_commands_with_the_systems_path_alone(self):
        port = free_port()
        ini = basic_ini(port, extra_global="AddHandler run .bat\n")
        batch = ("@echo off\r\necho Content-Type: text/plain\r\necho.\r\n"
                 "echo needle in a haystack| find \"needle\"\r\nset PATH\r\n")
        # (Not named find.bat: cmd would find the batch file itself first.)
        files = {"htdocs/cgi/access.txt": "Options cgi\n", "htdocs/cgi/search.bat": batch}
        with Server(ini=ini, files=files, port=port) as srv:
            srv.start()
            status, _, body = srv.get("/cgi/search.bat")
            text = body.decode(errors="replace")
            self.assertEqual(status, 200, text[:300])
            self.assertIn("needle in a haystack", text, text[:300])
            paths = re.findall(r"(?im)^PATH=(.*?)\r?$", text)
            self.assertEqual(paths, ["C:\\windows\\system32;C:\\windows;C:\\windows\\System32\\Wbem"], text[:300])


@only_on_windows("the package of the Windows build")
class Installer(unittest.TestCase):
    """Wine has no PowerShell (its powershell.exe runs no script), so the scripts
    cannot run here: what can be checked is the package that carries them."""

    def test_the_package_carries_the_scripts_and_the_folder_the_service_writes_to(self):
        with zipfile.ZipFile(PACKAGE_ZIP) as package:
            names = set(package.namelist())
            read = lambda name: package.read(f"{FOLDER}/{name}")
            for script in ("install.ps1", "uninstall.ps1"):
                with self.subTest(script):
                    self.assertIn(f"{FOLDER}/{script}", names)
                    text = read(script)
                    # Windows PowerShell 5.1 reads a file without a byte order mark as ANSI text.
                    self.assertTrue(all(b < 0x80 for b in text), "ASCII only")
                    self.assertNotRegex(text, rb"[^\r]\n")
                    self.assertTrue(text.startswith(b"#Requires -Version 5.1\r\n"))
            self.assertIn(f"{FOLDER}/logs/about.txt", names)
            ini = read("halbek.ini")
            self.assertEqual(re.findall(rb"(?m)^#?ServerLog (\S+)\r$", ini), [b"logs/access.log"] * 3)
        install = (BIN_DIR / "install.ps1").read_text()
        # The steps a review looks for, each with the setting it must make.
        for step in ("'/inheritance:r'", "'/reset'", "${Administrators}:(OI)(CI)F", "${System}:(OI)(CI)F",
                     "${Account}:(OI)(CI)RX", "${Account}:(OI)(CI)M", "'obj=', $Account", "'start=', 'delayed-auto'",
                     "'restart/5000/restart/5000//0'", "New-NetFirewallRule", "EventMessageFile",
                     "$ImagePath = '\"' + $Program + '\"'"):
            with self.subTest(step=step):
                self.assertIn(step, install)

    def test_the_installers_service_calls_that_wines_sc_knows(self):
        # Wine's sc has create, description, failure, start, stop and delete (no config,
        # failureflag or qc): the installer's calls of those run here as it makes them.
        install = (BIN_DIR / "install.ps1").read_text()
        name = f"HalbekInstall{os.getpid()}"
        calls = [[word.strip("'") for word in re.findall(r"'[^']*'|\$\w+", arguments)]
                 for arguments in re.findall(r"(?m)^\s*Invoke-Tool sc\.exe @\((.*)\)\s*$", install)]
        known = [[{"$ServiceName": name}.get(word, word) for word in call] for call in calls
                 if call[0] in ("description", "failure")]
        self.assertEqual([call[0] for call in known], ["description", "failure"])
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port), port=port) as srv:
            # The path quoted, as the installer gives it (a blank in it must not split it).
            program = '"' + native_path(srv.dir / "halbeksvc.exe") + '"'
            status, out = run_windows_program(["sc", "create", name, "binPath=", program, "obj=", f"NT SERVICE\\{name}"])
            self.assertEqual(status, 0, out)
            self.addCleanup(run_windows_program, ["sc", "delete", name])
            for call in known:
                with self.subTest(call[0]):
                    self.assertEqual(run_windows_program(["sc", *call])[0], 0, call)
            self.assertEqual(run_windows_program(["sc", "start", name])[0], 0)
            self.addCleanup(run_windows_program, ["sc", "stop", name])
            self.assertTrue(wait_until(lambda: "RUNNING" in run_windows_program(["sc", "query", name])[1], timeout=30))
            self.assertEqual(srv.get("/nothing-here")[0], 404)
            self.assertEqual(run_windows_program(["sc", "stop", name])[0], 0)

    def test_the_package_runs_with_its_logs_folder(self):
        port = free_port()
        ini = (BIN_DIR / "halbek.ini").read_text().replace("port 8080", f"port {port}")
        with Server(ini=ini, port=port) as srv:
            (srv.dir / "logs").mkdir()
            srv.start()
            self.assertEqual(srv.get("/nothing-here")[0], 404)
            self.assertEqual(srv.stop(), 1)
            self.assertEqual(len(srv.log_lines("logs/access.log")), 1)


if __name__ == "__main__":
    unittest.main()
