"""halbeksvc: started from a prompt, and started by a service manager
(NOTIFY_SOCKET on Linux, the service control manager through `sc` on Windows)."""

import contextlib
import itertools
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import (BUILD_DIR, ERROR_LINE_END, NO_SUCH_FILE, ON_WINE, Server, basic_ini, free_port, native_path,
                     only_on_windows, read_response, run_windows_program, server_root, skip_on_windows, wait_until)

NOTIFY_ONLY = "the notification socket is the Linux service manager's protocol; on Windows see ControlManager"


@contextlib.contextmanager
def taken_port():
    """A loopback port that something else listens on."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        yield taken.getsockname()[1]


class Manager:
    """The service manager's end of the notification protocol: a datagram socket."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait_for(self, needle, timeout=10):
        """Collects datagrams until one holds needle; returns it."""
        deadline = time.monotonic() + timeout
        for m in self.messages:
            if needle in m:
                return m
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                m = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.messages.append(m)
            if needle in m:
                return m
        raise AssertionError(f"no {needle!r} in {self.messages!r}")

    def close(self):
        self.sock.close()


class Service(unittest.TestCase):
    def test_started_from_a_prompt_writes_three_entries_and_ends(self):
        with Server(program="halbeksvc") as srv:
            env_without = {k: v for k, v in srv.env.items() if k != "NOTIFY_SOCKET"}
            srv.env = env_without
            srv.start(wait_for=None)
            self.assertEqual(srv.wait_exit(), 1)
            log = (srv.dir / "HalbekServiceLog.txt").read_bytes()
            expected = (server_root(srv.dir) + "\r\n" + "Entered service code\r\n\r\n"
                        + "Error code for StartServiceCtrlDispatcher: 1063.\r\n\r\n").encode()
            self.assertEqual(log, expected)
            # One line on standard error tells the user what to run instead.
            set_up = b"install.ps1 sets it up, see README-Windows.txt" if ON_WINE else b"see halbek.service"
            self.assertEqual(srv.output(), b"halbeksvc runs under the service manager (" + set_up + b"); "
                                           b"to run the server from a terminal, start the console program halbek."
                             + ERROR_LINE_END)

    @skip_on_windows(NOTIFY_ONLY)
    def test_under_a_manager_ready_before_serving_then_stops_in_order(self):
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port), port=port) as srv:
            manager = Manager(srv.tmp.name)
            try:
                srv.env["NOTIFY_SOCKET"] = manager.path
                srv.start(wait_for=None)
                manager.wait_for("READY=1")
                status, _, _ = srv.get("/nothing-here")
                self.assertEqual(status, 404)
                # Lines a busy worker holds back are written by the stop too.
                with srv.connect() as s:
                    for i in range(30):
                        s.sendall(f"GET /kept/{i} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                        self.assertEqual(read_response(s)[0], 404)
                # Interrogation reports running again and changes nothing.
                srv.signal(signal.SIGHUP)
                self.assertIn("READY=1", manager.wait_for("STATUS=Running", timeout=5))
                srv.signal(signal.SIGTERM)
                stopping = manager.wait_for("STOPPING=1")
                self.assertIn("STATUS=Stop pending, check point 0", stopping)
                self.assertIn("EXTEND_TIMEOUT_USEC=3000000", stopping)  # the first report promises time too
                manager.wait_for("STATUS=Stopped")
                self.assertEqual(srv.wait_exit(), 1)
            finally:
                manager.close()
            log = (srv.dir / "HalbekServiceLog.txt").read_bytes().decode()
            self.assertIn("SetTheServiceStatus, SERVICE_RUNNING\r\n", log)
            self.assertIn("SetTheServiceStatus, SERVICE_STOPPED\r\n", log)
            self.assertTrue(log.endswith("StartServiceCtrlDispatcher returned!\r\n\r\n"), log)
            self.assertEqual(len(srv.log_lines()), 31)

    def run_until_stopped(self, srv):
        """Starts the service under a manager; returns (exit status, the manager's messages)."""
        manager = Manager(srv.tmp.name)
        try:
            srv.env["NOTIFY_SOCKET"] = manager.path
            srv.start(wait_for=None)
            status = srv.wait_exit()
            manager.sock.setblocking(False)
            while True:
                try:
                    manager.messages.append(manager.sock.recv(4096).decode())
                except BlockingIOError:
                    break
            return status, manager.messages
        finally:
            manager.close()

    def assertFailed(self, srv, exit_status, status_text):
        status, messages = self.run_until_stopped(srv)
        self.assertEqual(status, exit_status, messages)
        # Progress reports of the start (check points) may come first; then only the failure.
        starting = [m for m in messages if m.startswith("STATUS=Start pending, check point ")]
        self.assertTrue(all("EXTEND_TIMEOUT_USEC=3000000" in m for m in starting), starting)
        self.assertEqual(messages[len(starting):], [f"STATUS={status_text}"])
        log = (srv.dir / "HalbekServiceLog.txt").read_bytes().decode()
        self.assertIn(f"{status_text}\r\n\r\nSetTheServiceStatus, SERVICE_STOPPED\r\n", log)
        self.assertNotIn("SERVICE_RUNNING", log)

    @skip_on_windows(NOTIFY_ONLY)
    def test_configurations_that_serve_nothing_fail_without_reporting_ready(self):
        for name, ini, why in (("missing", None, "cannot read {ini} (No such file or directory)"),
                               ("no block", "Timeout 5\n", "{ini} has no <NewServer> block"),
                               ("empty", "", "{ini} holds no directive")):
            with self.subTest(name), Server(program="halbeksvc", ini=ini or "") as srv:
                if ini is None:
                    (srv.dir / "halbek.ini").unlink()
                text = "Nothing to serve: " + why.format(ini=srv.dir.resolve() / "halbek.ini")
                self.assertFailed(srv, 3, text)
                self.assertTrue(srv.output().endswith(f"{text}\r\n".encode()), srv.output())

    @skip_on_windows(NOTIFY_ONLY)
    def test_port_taken_fails_with_a_status_that_says_why(self):
        with taken_port() as port:
            with Server(program="halbeksvc", ini=basic_ini(port), port=port) as srv:
                self.assertFailed(srv, 2, f"No endpoint could be opened: 127.0.0.1:{port} (the console lines say why)")
                self.assertIn(f"Port [{port}] in use.".encode(), srv.output())

    @skip_on_windows(NOTIFY_ONLY)
    def test_listeners_that_all_end_without_a_stop_are_a_failure(self):
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port), port=port) as srv:
            (srv.dir / "access.log").mkdir()  # the listener cannot open its log and ends
            status, messages = self.run_until_stopped(srv)
            self.assertEqual(status, 2, messages)
            self.assertRegex(messages[-1], rf"^STATUS=No endpoint (could be opened|is serving any more): 127.0.0.1:{port} ")
            self.assertIn(b"Can't open log file", srv.output())

    @skip_on_windows(NOTIFY_ONLY)
    def test_journal_gets_bare_line_ends(self):
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port, docroot="missing"), port=port) as srv:
            for journal, line_end in (("this file", b"\n"), ("1:2", b"\r\n")):
                with self.subTest(journal=journal), open(srv.dir / f"out{len(line_end)}.txt", "wb+") as out:
                    if journal == "this file":
                        st = os.fstat(out.fileno())
                        journal = f"{st.st_dev}:{st.st_ino}"
                    manager = Manager(srv.tmp.name)
                    try:
                        env = dict(srv.env, NOTIFY_SOCKET=manager.path, JOURNAL_STREAM=journal)
                        proc = subprocess.Popen([str(srv.dir / "halbeksvc")], stdout=out, stderr=out, env=env)
                        try:
                            manager.wait_for("READY=1")
                            proc.send_signal(signal.SIGTERM)
                            self.assertEqual(proc.wait(timeout=10), 1)
                        finally:
                            if proc.poll() is None:
                                proc.kill()
                                proc.wait()
                    finally:
                        manager.close()
                        os.unlink(manager.path)
                    out.seek(0)
                    text = out.read()
                    self.assertIn(b"Warning Line[7]: DocumentRoot missing: there is no directory " +
                                  str(srv.dir.resolve()).encode() + b"/missing" + line_end, text)
                    self.assertIn(b"HTTP Server Started: [127.0.0.1] on port %d" % port + line_end, text)
                    self.assertEqual(text.count(b"\r"), 0 if line_end == b"\n" else text.count(b"\n"))

SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_RUNNING = 1, 2, 3, 4
SERVICE_CONTROL_STOP = 1
ERROR_SERVICE_SPECIFIC_ERROR = 1066  # the service's own exit code says why it stopped
SERVICE_CONTROL_INTERROGATE = 4
SERVICE_USER_CONTROL = 128
SERVICE_CONTROL_PARAMCHANGE = 6
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\halbek"
SVCCONTROL = BUILD_DIR / "tests" / "windows" / "svccontrol.exe"
_service_numbers = itertools.count(1)


@only_on_windows("the service control manager")
class ControlManager(unittest.TestCase):
    """halbeksvc installed, started, interrogated and stopped through Wine's service manager."""

    def install(self, srv):
        self.name = f"HalbekTest{os.getpid()}n{next(_service_numbers)}"
        code, _ = self.sc("create", self.name, "binPath=", native_path(srv.dir / "halbeksvc.exe"))
        self.assertEqual(code, 0, "sc create failed")
        self.addCleanup(self.remove)

    def remove(self):
        if self.state()[0] not in (None, SERVICE_STOPPED):
            self.sc("stop", self.name)
            self.wait_state(SERVICE_STOPPED)
        self.sc("delete", self.name)

    def sc(self, *args):
        return run_windows_program(["sc", *args])

    def state(self):
        """(state, Win32 exit code, service-specific exit code) as sc query shows them."""
        code, out = self.sc("query", self.name)
        fields = [re.search(rf"{name}\s*:\s*(\d+)", out) for name in ("STATE", "WIN32_EXIT_CODE", "SERVICE_EXIT_CODE")]
        if code != 0 or not all(fields):
            return None, None, None
        return tuple(int(field.group(1)) for field in fields)

    def wait_state(self, wanted, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if state[0] == wanted or time.monotonic() > deadline:
                return state
            time.sleep(0.1)

    def control(self, code):
        """Sends a control; (exit status, the state the service answered with, its wait hint and check point)."""
        status, out = run_windows_program([str(SVCCONTROL), self.name, str(code)])
        match = re.search(r"state (\d+) wait (\d+) checkpoint (\d+)", out)
        return (status, *map(int, match.groups())) if match else (status, out, None, None)

    def service_log(self, srv):
        return (srv.dir / "HalbekServiceLog.txt").read_bytes()

    def test_serves_while_running_answers_controls_and_stops_in_order(self):
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port), port=port) as srv:
            self.install(srv)
            self.assertEqual(self.sc("start", self.name)[0], 0)
            self.assertEqual(self.wait_state(SERVICE_RUNNING), (SERVICE_RUNNING, 0, 0))
            self.assertEqual(srv.get("/nothing-here")[0], 404)
            # Interrogation and any control other than stop report running and change nothing.
            for code in (SERVICE_CONTROL_INTERROGATE, SERVICE_USER_CONTROL):
                with self.subTest(control=code):
                    self.assertEqual(self.control(code), (0, SERVICE_RUNNING, 0, 0))
            self.assertEqual(srv.get("/still-here")[0], 404)
            # The first stop-pending report promises time, so the manager waits for the next.
            status, state, wait_hint, _ = self.control(SERVICE_CONTROL_STOP)
            self.assertEqual((status, state), (0, SERVICE_STOP_PENDING))
            self.assertGreater(wait_hint, 0)
            self.assertEqual(self.wait_state(SERVICE_STOPPED), (SERVICE_STOPPED, 0, 0))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            # The console lines have no console here: they are entries of the service log.
            self.assertEqual(self.service_log(srv), (
                server_root(srv.dir) + "\r\n"
                "Entered service code\r\n\r\n"
                f"HTTP Server Started: [127.0.0.1] on port {port}\r\n\r\n"
                "SetTheServiceStatus, SERVICE_RUNNING\r\n\r\n"
                "SetTheServiceStatus, SERVICE_STOPPED\r\n\r\n"
                "StartServiceCtrlDispatcher returned!\r\n\r\n").encode())
            self.assertEqual(len(srv.log_lines()), 2)

    def test_parameter_change_reloads_the_configuration_and_reopens_the_logs(self):
        port = free_port()
        files = {"htdocs/which.txt": "A", "b/which.txt": "B"}
        with Server(program="halbeksvc", ini=basic_ini(port), port=port, files=files) as srv:
            self.install(srv)
            self.assertEqual(self.sc("start", self.name)[0], 0)
            self.assertEqual(self.wait_state(SERVICE_RUNNING), (SERVICE_RUNNING, 0, 0))
            self.assertEqual(srv.get("/which.txt")[2], b"A")
            # The log is open, and may be renamed all the same.
            (srv.dir / "access.log").rename(srv.dir / "access.log.1")
            srv.write("halbek.ini", basic_ini(port, docroot="b"))
            # The handler returns at once; the reload runs on a thread of its own.
            self.assertEqual(self.control(SERVICE_CONTROL_PARAMCHANGE), (0, SERVICE_RUNNING, 0, 0))
            self.assertTrue(wait_until(lambda: b"Configuration reloaded\r\n" in self.service_log(srv)),
                            self.service_log(srv))
            self.assertEqual(srv.get("/which.txt")[2], b"B")
            # A configuration that serves nothing is not taken; the logs are reopened all the same.
            (srv.dir / "access.log").rename(srv.dir / "access.log.2")
            srv.write("halbek.ini", "Timeout 5\n")
            self.assertEqual(self.control(SERVICE_CONTROL_PARAMCHANGE), (0, SERVICE_RUNNING, 0, 0))
            self.assertTrue(wait_until(lambda: b"Configuration kept" in self.service_log(srv)), self.service_log(srv))
            self.assertEqual(srv.get("/which.txt")[2], b"B")
            self.assertEqual(self.sc("stop", self.name)[0], 0)
            self.assertEqual(self.wait_state(SERVICE_STOPPED), (SERVICE_STOPPED, 0, 0))
            log = self.service_log(srv)
            self.assertIn(b"Configuration reloaded\r\n", log)
            self.assertIn(b"Configuration kept: the new one serves nothing", log)
            self.assertEqual([len(srv.log_lines(name)) for name in ("access.log.1", "access.log.2", "access.log")],
                             [1, 1, 1])

    def test_missing_mime_type_file_never_holds_up_the_start(self):
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port), port=port, mime_types=False) as srv:
            self.install(srv)
            self.sc("start", self.name)
            self.assertEqual(self.wait_state(SERVICE_RUNNING), (SERVICE_RUNNING, 0, 0))
            self.assertEqual(srv.get("/nothing-here")[0], 404)
            self.sc("stop", self.name)
            self.assertEqual(self.wait_state(SERVICE_STOPPED), (SERVICE_STOPPED, 0, 0))

    def checkpoint(self):
        """The check point of the service's last report, as sc query shows it."""
        found = re.search(r"CHECKPOINT\s*:\s*0x([0-9a-fA-F]+)", self.sc("query", self.name)[1])
        return int(found.group(1), 16) if found else None

    def test_a_start_right_after_a_stop_waits_for_its_port_and_reports_progress(self):
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port), port=port) as srv:
            self.install(srv)
            self.assertEqual(self.sc("start", self.name)[0], 0)
            self.assertEqual(self.wait_state(SERVICE_RUNNING), (SERVICE_RUNNING, 0, 0))
            self.assertEqual(srv.get("/nothing-here")[0], 404)
            self.assertEqual(self.sc("stop", self.name)[0], 0)
            self.assertEqual(self.wait_state(SERVICE_STOPPED), (SERVICE_STOPPED, 0, 0))
            # Windows keeps the port of exclusive use taken while the connections of the
            # last run linger; Wine does not, so a listener of the test's stands in for them.
            holder = socket.socket()
            try:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the connections in TIME_WAIT
                holder.bind(("127.0.0.1", port))
                holder.listen()
                self.assertEqual(self.sc("start", self.name)[0], 0)
                self.assertTrue(wait_until(lambda: b"trying again" in self.service_log(srv)), self.service_log(srv))
                # The start reports progress meanwhile, a rising check point within each wait hint.
                # (Wine's sc now and then fails a query on a busy machine: it is asked again.)
                self.assertEqual(self.wait_state(SERVICE_START_PENDING, timeout=5)[0], SERVICE_START_PENDING)
                self.assertTrue(wait_until(lambda: self.checkpoint() is not None, timeout=5))
                first = self.checkpoint() or 0
                self.assertTrue(wait_until(lambda: (self.checkpoint() or 0) > first, timeout=5), first)
            finally:
                holder.close()
            self.assertEqual(self.wait_state(SERVICE_RUNNING), (SERVICE_RUNNING, 0, 0))
            self.assertEqual(srv.get("/nothing-here")[0], 404)
            log = self.service_log(srv).decode()
            self.assertIn(f"Port [{port}] in use: trying again for up to 300 s\r\n\r\n"
                          f"HTTP Server Started: [127.0.0.1] on port {port}\r\n", log)

    def run_until_stopped(self, srv):
        """Installs and starts the service; (state, Win32 and service exit codes) once it stopped, and its log."""
        self.install(srv)
        self.sc("start", self.name)
        return self.wait_state(SERVICE_STOPPED), self.service_log(srv).decode()

    def assertFailed(self, srv, service_code, status_text):
        state, log = self.run_until_stopped(srv)
        self.assertEqual(state, (SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, service_code), log)
        self.assertIn(f"{status_text}\r\n\r\nSetTheServiceStatus, SERVICE_STOPPED\r\n", log)
        self.assertNotIn("SERVICE_RUNNING", log)

    def test_configurations_that_serve_nothing_fail_without_reporting_running(self):
        for name, ini, why in (("missing", None, f"cannot read {{ini}} ({NO_SUCH_FILE})"),
                               ("no block", "Timeout 5\n", "{ini} has no <NewServer> block"),
                               ("empty", "", "{ini} holds no directive")):
            with self.subTest(name), Server(program="halbeksvc", ini=ini or "") as srv:
                if ini is None:
                    (srv.dir / "halbek.ini").unlink()
                self.assertFailed(srv, 3, "Nothing to serve: " + why.format(ini=server_root(srv.dir) + "halbek.ini"))

    def test_port_taken_fails_with_a_code_and_a_log_entry_that_say_why(self):
        with taken_port() as port:
            # The start waits for the port for up to Timeout, as for one its last run left lingering.
            ini = basic_ini(port, extra_global="MaxQueueSize 0\nColour blue\nTimeout 1\n")
            with Server(program="halbeksvc", ini=ini, port=port) as srv:
                self.assertFailed(srv, 2, f"No endpoint could be opened: 127.0.0.1:{port} (the console lines say why)")
                # What the console program would have printed is in the service log, line by line.
                self.assertIn("Entered service code\r\n\r\n"
                              "Error Line[2]: MaxQueueSize 0 holds no connection; using 1\r\n\r\n"
                              "Error line[3] Colour blue\r\n\r\n"
                              f"Port [{port}] in use: trying again for up to 1 s\r\n\r\n"
                              f"Port [{port}] in use.\r\n\r\n"
                              f"No endpoint could be opened: 127.0.0.1:{port} (the console lines say why)\r\n\r\n",
                              self.service_log(srv).decode())
                # Errors also go to the event log, under a source whose message file is the program.
                code, out = run_windows_program(["reg", "query", EVENT_SOURCE_KEY, "/v", "EventMessageFile"])
                self.assertEqual(code, 0, out)
                self.assertIn(native_path(srv.dir / "halbeksvc.exe").lower(), out.lower())

    def test_listeners_that_all_end_without_a_stop_are_a_failure(self):
        port = free_port()
        with Server(program="halbeksvc", ini=basic_ini(port), port=port) as srv:
            (srv.dir / "access.log").mkdir()  # the listener cannot open its log and ends
            state, log = self.run_until_stopped(srv)
            self.assertEqual(state, (SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 2), log)
            self.assertRegex(log, rf"No endpoint (could be opened|is serving any more): 127.0.0.1:{port} ")


if __name__ == "__main__":
    unittest.main()
