"""Reloads that keep what runs: a certificate or key that fails, settings that
follow, a refusal that says why, and log files that follow a rotation.

On Linux the console program is reloaded with SIGUSR2 and its logs reopened
with SIGUSR1; on Windows the service is installed and gets its parameter
change and reopen controls, and its console lines are in its service log.
"""

import os
import re
import signal
import socket
import subprocess
import unittest

import test_tls
from harness import (ON_WINE, Server, basic_ini, free_port, native_path, read_response, run_windows_program,
                     server_root, skip_on_windows, wait_until)
from test_operations import config_test
from test_service import (SERVICE_CONTROL_PARAMCHANGE, SERVICE_RUNNING, SERVICE_STOPPED, SVCCONTROL,
                          _service_numbers)
from test_tls import cert_files, client_context, der, tls_connect

RELOADED = "Configuration reloaded from "
REFUSED = "; the running configuration stays"
SERVICE_CONTROL_REOPEN_LOGS = 256


def setUpModule():
    test_tls.setUpModule()


def tearDownModule():
    test_tls.tearDownModule()


class Reloading(unittest.TestCase):
    """Starts, reloads and reads the console of a server as each system runs one."""

    def serve(self, srv, blocks=1):
        """Starts srv; returns once each of its blocks has tried its endpoint."""
        if not ON_WINE:
            srv.start()
            srv.wait_output(b"HTTP Server Started", count=blocks)
            return
        self.service = f"HalbekTest{os.getpid()}r{next(_service_numbers)}"
        code, _ = run_windows_program(["sc", "create", self.service, "binPath=",
                                       native_path(srv.dir / "halbeksvc.exe")])
        self.assertEqual(code, 0, "sc create failed")
        self.addCleanup(self.remove_service)
        run_windows_program(["sc", "start", self.service])
        self.assertTrue(wait_until(lambda: self.service_state() == SERVICE_RUNNING, timeout=30))

    def service_state(self):
        code, out = run_windows_program(["sc", "query", self.service])
        found = re.search(r"STATE\s*:\s*(\d+)", out)
        return int(found.group(1)) if code == 0 and found else None

    def remove_service(self):
        if self.service_state() not in (None, SERVICE_STOPPED):
            run_windows_program(["sc", "stop", self.service])
            wait_until(lambda: self.service_state() in (None, SERVICE_STOPPED), timeout=30)
        run_windows_program(["sc", "delete", self.service])

    def server(self, ini, files=None, port=None):
        """A server of the program each system reloads (the service on Windows); port: the one srv.get asks."""
        srv = Server(ini=ini, files=files, program="halbeksvc" if ON_WINE else "halbek", port=port)
        self.addCleanup(srv.close)
        for key in srv.dir.glob("certs/*.key"):
            key.chmod(0o600)
        return srv

    def console(self, srv):
        if ON_WINE:
            log = srv.dir / "HalbekServiceLog.txt"
            return log.read_bytes().decode("latin-1") if log.exists() else ""
        return srv.output().decode("latin-1")

    def control(self, srv, code, outcome):
        """Sends a control and returns the console once outcome is in it one more time."""
        count = self.console(srv).count(outcome) + 1
        if ON_WINE:
            status, _ = run_windows_program([str(SVCCONTROL), self.service, str(code)])
            self.assertEqual(status, 0)
            self.assertTrue(wait_until(lambda: self.console(srv).count(outcome) >= count))
            return self.console(srv)
        srv.signal(code)
        return srv.wait_output(outcome, count=count).decode("latin-1")

    def reload(self, srv, outcome=RELOADED):
        return self.control(srv, SERVICE_CONTROL_PARAMCHANGE if ON_WINE else signal.SIGUSR2, outcome)

    def reopen(self, srv):
        return self.control(srv, SERVICE_CONTROL_REOPEN_LOGS if ON_WINE else signal.SIGUSR1, "Log files reopened")

    def line_of(self, ini, text):
        """The number of the last line of ini that is text."""
        return max(number for number, line in enumerate(ini.split("\n"), 1) if line == text)


def two_blocks(plain, tls, docroot="a", block_key="certs/rsa.key", host_key="certs/ec.key"):
    """A plain block and an HTTPS block with a virtual host of its own certificate."""
    return (basic_ini(plain, docroot=docroot) +
            f"<NewServer 127.0.0.1>\nport {tls}\nServerLog access.log\n"
            f"TLSCertificate certs/rsa.crt\nTLSKey {block_key}\n"
            f"<VirtualHost localhost>\nDocumentRoot {docroot}\n</VirtualHost>\n"
            f"<VirtualHost ec.test>\nDocumentRoot {docroot}\nTLSCertificate certs/ec.crt\nTLSKey {host_key}\n"
            "</VirtualHost>\n</NewServer>\n")


class CertificateThatFails(Reloading):
    def served(self, port, name):
        """(the certificate the HTTPS block shows for name, the body of /which.txt)."""
        with tls_connect(port, name, client_context(verify=False)) as s:
            s.sendall(f"GET /which.txt HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode())
            return s.getpeercert(binary_form=True), read_response(s)[2]

    def test_the_running_certificate_stays_and_every_other_change_is_taken(self):
        plain, tls = free_port(), free_port()
        files = {**cert_files("rsa", "ec"), "a/which.txt": "A", "b/which.txt": "B", "c/which.txt": "C"}
        srv = self.server(two_blocks(plain, tls), files, port=plain)
        self.serve(srv, blocks=2)
        self.assertEqual(self.served(tls, "localhost"), (der("rsa"), b"A"))

        # A virtual host's key that fails: the host keeps its certificate, the rest changes.
        ini = two_blocks(plain, tls, docroot="b", host_key="certs/broken.key")
        srv.write("certs/broken.key", "not a key\n", mode=0o600)
        srv.write("halbek.ini", ini)
        console = self.reload(srv)
        self.assertIn(f"Warning Line[{self.line_of(ini, 'TLSCertificate certs/ec.crt')}]: VirtualHost ec.test "
                      "keeps the certificate it had", console)
        self.assertEqual(self.served(tls, "ec.test"), (der("ec"), b"B"))
        self.assertEqual(self.served(tls, "localhost"), (der("rsa"), b"B"))

        # The block's own key replaced with garbage: HTTPS goes on with the old
        # certificates, the new document roots are taken on both ports.
        ini = two_blocks(plain, tls, docroot="c")
        srv.write("certs/rsa.key", "garbage\n", mode=0o600)
        srv.write("halbek.ini", ini)
        console = self.reload(srv)
        key_line = self.line_of(ini, "TLSKey certs/rsa.key")
        self.assertIn(f"Error Line[{key_line}]: TLSKey certs/rsa.key holds no PEM private key", console)
        self.assertIn(f"Warning Line[{self.line_of(ini, 'TLSCertificate certs/rsa.crt')}]: <NewServer 127.0.0.1> "
                      f"on port {tls} keeps the certificates it had", console)
        self.assertEqual(self.served(tls, "localhost"), (der("rsa"), b"C"))
        self.assertEqual(self.served(tls, "ec.test"), (der("ec"), b"C"))
        self.assertEqual(srv.get("/which.txt")[2], b"C")

        # The configuration test finds the same fault.
        status, lines = config_test(srv, srv.program)
        self.assertEqual(status, 1, lines)
        self.assertTrue(any(line.startswith(f"Error Line[{key_line}]: TLSKey certs/rsa.key holds no PEM private key")
                            for line in lines), lines)

    def test_a_block_that_spoke_no_tls_is_not_served_with_a_certificate_that_fails(self):
        plain, other = free_port(), free_port()
        files = {**cert_files("rsa"), "a/which.txt": "A"}
        srv = self.server(basic_ini(plain, docroot="a") + basic_ini(other, docroot="a"), files, port=plain)
        self.serve(srv, blocks=2)
        srv.write("certs/rsa.key", "garbage\n", mode=0o600)
        srv.write("halbek.ini", basic_ini(plain, docroot="a") + basic_ini(
            other, docroot="a", extra_server="TLSCertificate certs/rsa.crt\nTLSKey certs/rsa.key\n"))
        console = self.reload(srv)
        self.assertIn(f"<NewServer 127.0.0.1> on port {other} is not served without a usable certificate", console)
        self.assertTrue(wait_until(lambda: not answers(other)), f"port {other} still answers")
        self.assertEqual(srv.get("/which.txt")[2], b"A")


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


class Settings(Reloading):
    def test_a_changed_default_charset_applies_to_the_next_response(self):
        port = free_port()
        files = {"htdocs/page.txt": "text", "htdocs/list/one.txt": "1", "htdocs/list/access.txt": "Options list\n"}
        ini = "KeepAliveTimeout 60\nDefaultCharset utf-8\n"
        srv = self.server(basic_ini(port, extra_global=ini), files, port=port)
        self.serve(srv)

        def page_type(s):
            s.sendall(b"GET /page.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            status, headers, _, _ = read_response(s)
            self.assertEqual(status, 200)
            return headers.get("content-type")

        def listing_type():
            status, headers, _ = srv.get("/list/")
            self.assertEqual(status, 200)
            return headers.get("content-type")

        with srv.connect() as kept:
            self.assertEqual((page_type(kept), listing_type()), ("text/plain; charset=utf-8", "text/html; charset=utf-8"))
            srv.write("halbek.ini", basic_ini(port, extra_global=ini.replace("utf-8", "iso-8859-1")))
            self.reload(srv)
            # The kept-alive client's next request too.
            self.assertEqual((page_type(kept), listing_type()),
                             ("text/plain; charset=iso-8859-1", "text/html; charset=iso-8859-1"))


class Refused(Reloading):
    def test_the_line_of_a_refused_reload_says_why(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            taken, port, fresh = holder.getsockname()[1], free_port(), free_port()
            files = {**cert_files("rsa"), "htdocs/which.txt": "A"}
            srv = self.server(basic_ini(port), files, port=port)
            self.serve(srv)
            path = server_root(srv.dir) + "halbek.ini"
            cases = [
                ("Timeout 5\n", f"Nothing to serve: {path} has no <NewServer> block"),
                (basic_ini(taken), f"no block of it could serve (127.0.0.1:{taken} cannot be opened)"),
                (basic_ini(port).replace("ServerLog access.log", "ServerLog nowhere/access.log"),
                 f"no block of it could serve (127.0.0.1:{port} has no access log)"),
                (basic_ini(fresh, extra_server="TLSCertificate certs/rsa.crt\nTLSKey certs/none.key\n"),
                 f"no block of it could serve (127.0.0.1:{fresh} has no usable certificate)"),
            ]
            for ini, why in cases:
                with self.subTest(why=why):
                    srv.write("halbek.ini", ini)
                    console = self.reload(srv, outcome=REFUSED)
                    self.assertIn(f"Reload of {path} refused: {why}; the running configuration stays", console)
                    self.assertEqual(srv.get("/which.txt")[2], b"A")
            self.assertIn("Can't open log file nowhere/access.log (", self.console(srv))
            self.assertEqual(self.console(srv).count(RELOADED), 0)


def descriptors_to(pid, directory):
    """The names of the files in directory that descriptors of the process are open on, with repeats."""
    names = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if os.path.dirname(target) == str(directory):
            names.append(os.path.basename(target))
    return sorted(names)


@skip_on_windows("a process's descriptors are read from /proc")
class LogFiles(Reloading):
    def test_after_a_reload_and_a_reopen_no_descriptor_is_left_on_a_renamed_log(self):
        port = free_port()
        big = os.urandom(8 * 1024 * 1024)
        ini = "KeepAliveTimeout 60\n"
        srv = self.server(basic_ini(port, extra_global=ini), {"htdocs/big.bin": big}, port=port)
        self.serve(srv)
        directory = os.path.realpath(srv.dir)
        # Served under the start-up configuration: a kept-alive client, idle
        # after its first request, and a download its client is slow to take.
        idle = srv.connect()
        idle.sendall(b"GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(read_response(idle)[0], 404)
        download = srv.connect(timeout=30)
        download.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        download.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        received = bytearray(download.recv(65536))

        srv.write("halbek.ini", basic_ini(port, extra_global=ini).replace("access.log", "other.log"))
        self.reload(srv)
        self.assertEqual(srv.get("/second")[0], 404)
        srv.wait_log_lines(1)  # a line may reach its file a moment after its response
        os.rename(srv.dir / "access.log", srv.dir / "access.log.1")
        self.reopen(srv)
        self.assertEqual(descriptors_to(srv.proc.pid, directory), ["access.log", "other.log"])

        # The download ends under the configuration it began with, its line in
        # that configuration's log, opened anew by name.
        while chunk := download.recv(1024 * 1024):
            received += chunk
        download.close()
        self.assertTrue(bytes(received).endswith(big), "the download differs from the file")
        idle.sendall(b"GET /third HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertEqual(read_response(idle)[0], 404)
        idle.close()
        # Once its last client is gone the replaced configuration's log is closed.
        self.assertTrue(wait_until(lambda: descriptors_to(srv.proc.pid, directory) == ["other.log"]),
                        descriptors_to(srv.proc.pid, directory))
        self.assertEqual(srv.stop(), 1)
        paths = {name: [line.split('"')[1].split(" ")[1] for line in srv.log_lines(name)]
                 for name in ("access.log.1", "access.log", "other.log")}
        # The download's line goes to the log of the configuration it ends
        # under, written after the reopen either way.
        self.assertEqual(paths["access.log.1"], ["/first"])
        self.assertEqual(sorted(paths["access.log"] + paths["other.log"]), ["/big.bin", "/second", "/third"])


if __name__ == "__main__":
    unittest.main()
