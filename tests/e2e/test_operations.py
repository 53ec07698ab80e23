"""Operating without downtime: the configuration test, reload, log reopen."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (BIN_DIR, BUILD_DIR, Server, basic_ini, free_port, program_command, read_response,
                     server_root, skip_on_windows, wait_until)
from test_runtime import thread_count
from test_service import Manager

SIGNALS = "the console program takes reload and reopen as signals; on Windows the service's parameter change"
RELOADED = b"Configuration reloaded from "
REFUSED = b"the running configuration stays"
LOG_LINE = re.compile(r'^127\.0\.0\.1 - - \[[^]]+\] "GET (\S+) HTTP/1\.1" \d{3} \d+ "none" "none"$')


def config_test(srv, program="halbek"):
    """Runs `program -t` in srv's directory to its end: (status, output lines)."""
    done = subprocess.run(program_command(srv.dir / program, "-t"), cwd="/", stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=srv.env, timeout=60)
    return done.returncode, done.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()


class ConfigurationTest(unittest.TestCase):
    def test_a_good_configuration_is_fine_for_both_programs_even_with_its_port_taken(self):
        with Server() as srv:
            fine = f"The configuration in {server_root(srv.dir)}halbek.ini is fine"
            for program in ("halbek", "halbeksvc"):
                with self.subTest(program=program):
                    status, lines = config_test(srv, program)
                    self.assertEqual((status, lines[-1]), (0, fine), lines)
            # It opens no endpoint: one held by another process changes nothing.
            with socket.socket() as holder:
                holder.bind(("127.0.0.1", srv.port))
                holder.listen()
                status, lines = config_test(srv)
                self.assertEqual((status, lines), (0, ["Halbek 4.6", fine]))

    def test_each_kind_of_mistake_is_reported_and_counted(self):
        cases = [
            # (what the configuration holds, a line the test prints, messages)
            (basic_ini(1, extra_global="Colour blue\n"), "Error line[2] Colour blue", 1),
            (basic_ini(1, docroot="gone"), "Warning Line[7]: DocumentRoot gone: there is no directory", 1),
            (basic_ini(1).replace("DocumentRoot htdocs\n", ""),
             "Warning Line[6]: VirtualHost localhost has no DocumentRoot", 1),
            (basic_ini(1).replace("ErrorFiles errors", "ErrorFiles lost"),
             "Warning: ErrorFiles lost: there is no directory", 1),
            (basic_ini(1).replace("ServerLog access.log", "ServerLog nowhere/access.log"),
             "Error: ServerLog nowhere/access.log cannot be opened for appending (", 1),
            (basic_ini(1).replace("ServerLog access.log\n", ""), "Error: <NewServer 127.0.0.1> has no ServerLog", 1),
            ("<NewServer 127.0.0.1>\nServerLog access.log\n</NewServer>\n", "Server [127.0.0.1] on port 80 has no VirtualHost", 1),
            (basic_ini(1) * 2, "Error: <NewServer 127.0.0.1> on port 1: an earlier block has that endpoint", 1),
            (basic_ini(1, extra_global="AddFilter missing-filter.so\n"), "Could not load filter1", 1),
            (basic_ini(1, extra_global="CompressCache halbek.ini/copies\n"), "Warning: CompressCache ", 1),
            (basic_ini(1, extra_global="TypesConfig no-types.txt\n"), "Error: Could not open config file", 1),
            ("Timeout 0\nColour blue\n", "has no <NewServer> block", 3),
        ]
        for ini, expected, count in cases:
            with self.subTest(expected=expected), Server(ini=ini) as srv:
                status, lines = config_test(srv)
                self.assertEqual(status, 1, lines)
                self.assertTrue(any(expected in line for line in lines), lines)
                plural = "" if count == 1 else "s"
                self.assertEqual(lines[-1], f"The configuration in {server_root(srv.dir)}halbek.ini drew {count} message{plural}")


class Looper(threading.Thread):
    """A client asking for path again and again on kept-alive connections until told to stop.

    Records each body with the time it came, and every failure."""

    def __init__(self, srv, path):
        super().__init__(daemon=True)
        self.srv, self.path = srv, path
        self.bodies, self.failures = [], []
        self.stopping = threading.Event()
        self.changed = threading.Condition()

    def run(self):
        request = f"GET {self.path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
        while not self.stopping.is_set():
            try:
                with self.srv.connect() as s:
                    while not self.stopping.is_set():
                        s.sendall(request)
                        status, headers, body, _ = read_response(s)
                        if status != 200:
                            self.failures.append(status)
                        with self.changed:
                            self.bodies.append((time.monotonic(), body))
                            self.changed.notify_all()
                        if headers.get("connection", "").lower() == "close":
                            break  # the keep-alive count is spent: a new connection
            except (OSError, AssertionError) as error:
                self.failures.append(repr(error))
                return

    def wait(self, predicate, timeout=10):
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self.bodies), timeout)

    def stop(self):
        self.stopping.set()
        self.join(10)


@skip_on_windows(SIGNALS)
class Reload(unittest.TestCase):
    def reload(self, srv, count=1, outcome=RELOADED):
        srv.signal(signal.SIGUSR2)
        return srv.wait_output(outcome, count=count)

    def test_under_load_no_request_fails_and_a_download_under_way_ends_byte_exact(self):
        big = random.Random(22).randbytes(20 * 1024 * 1024)
        with Server(files={"a/which.txt": "A", "b/which.txt": "B", "a/big.bin": big}) as srv:
            srv.write("halbek.ini", basic_ini(srv.port, docroot="a"))
            srv.start()
            download = srv.connect(timeout=30)
            download.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            download.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            received = bytearray(download.recv(1024 * 1024))
            loopers = [Looper(srv, "/which.txt") for _ in range(4)]
            for looper in loopers:
                looper.start()
            try:
                for looper in loopers:
                    self.assertTrue(looper.wait(lambda bodies: len(bodies) >= 20), looper.failures)
                srv.write("halbek.ini", basic_ini(srv.port, docroot="b"))
                asked = time.monotonic()
                self.reload(srv)
                self.assertEqual(srv.get("/which.txt")[2], b"B")
                for looper in loopers:
                    self.assertTrue(looper.wait(lambda bodies: bodies[-1][1] == b"B", timeout=5))
                    first_new = next(t for t, body in looper.bodies if body == b"B")
                    self.assertLess(first_new - asked, 1.0)
                    self.assertNotIn(b"A", [body for t, body in looper.bodies if t > first_new])
            finally:
                for looper in loopers:
                    looper.stop()
            for looper in loopers:
                self.assertEqual(looper.failures, [])
            # The download started under the old configuration ends whole.
            while True:
                chunk = download.recv(1024 * 1024)
                if not chunk:
                    break
                received += chunk
            download.close()
            head, _, body = bytes(received).partition(b"\r\n\r\n")
            self.assertIn(b" 200 ", head.split(b"\r\n")[0])
            self.assertEqual(len(body), len(big))
            self.assertTrue(body == big, "the download differs from the file")
            self.assertEqual(srv.stop(), 1)

    def test_a_block_added_opens_its_endpoint_and_removed_closes_it(self):
        second = free_port()
        extra = ("<NewServer 127.0.0.1>\n"
                 f"port {second}\nServerLog second.log\n"
                 "<VirtualHost localhost>\nDocumentRoot b\n</VirtualHost>\n</NewServer>\n")
        # The kept-alive client waits between its requests for as long as the reloads take.
        patient = "KeepAliveTimeout 60\n"
        with Server(files={"htdocs/which.txt": "A", "b/which.txt": "B"}) as srv:
            srv.write("halbek.ini", basic_ini(srv.port, extra_global=patient))
            srv.start()
            kept = srv.connect()  # a client of the endpoint both configurations have
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", second), timeout=5).close()
            srv.write("halbek.ini", basic_ini(srv.port, extra_global=patient) + extra)
            output = self.reload(srv)
            self.assertIn(f"HTTP Server Started: [127.0.0.1] on port {second}".encode(), output)
            with socket.create_connection(("127.0.0.1", second), timeout=5) as s:
                s.sendall(b"GET /which.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[2], b"B")
            kept.sendall(b"GET /which.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(read_response(kept)[2], b"A")

            srv.write("halbek.ini", basic_ini(srv.port, extra_global=patient))
            self.reload(srv, count=2)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", second), timeout=5).close()
            kept.sendall(b"GET /which.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(read_response(kept)[2], b"A")
            kept.close()
            self.assertEqual(srv.get("/which.txt")[2], b"A")
            self.assertEqual(srv.stop(), 1)
            self.assertEqual(len(srv.log_lines("second.log")), 1)

    def test_a_larger_minimum_pool_starts_its_workers(self):
        with Server() as srv:
            srv.write("halbek.ini", basic_ini(srv.port, extra_global="MinThreadPoolSize 2\n"))
            srv.start()
            self.assertEqual(srv.get("/")[0], 404)
            before = thread_count(srv.proc.pid)
            srv.write("halbek.ini", basic_ini(srv.port, extra_global="MinThreadPoolSize 12\n"))
            self.reload(srv)
            self.assertTrue(wait_until(lambda: thread_count(srv.proc.pid) >= before + 10),
                            (before, thread_count(srv.proc.pid)))
            self.assertEqual(srv.stop(), 1)

    def test_a_configuration_that_serves_nothing_leaves_the_running_one(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            cases = [
                ("Timeout 5\n", b"Nothing to serve: "),
                (basic_ini(taken, docroot="b"), f"Port [{taken}] in use.".encode()),
            ]
            with Server(files={"htdocs/which.txt": "A", "b/which.txt": "B"}) as srv:
                srv.start()
                for count, (ini, why) in enumerate(cases, 1):
                    with self.subTest(why=why):
                        srv.write("halbek.ini", ini)
                        output = self.reload(srv, count=count, outcome=REFUSED)
                        self.assertIn(why, output)
                        self.assertEqual(srv.get("/which.txt")[2], b"A")
                self.assertNotIn(RELOADED, srv.output())
                self.assertEqual(srv.stop(), 1)


@skip_on_windows(SIGNALS)
class LogReopen(unittest.TestCase):
    def test_after_a_rename_every_line_is_in_one_of_the_two_files_whole(self):
        with Server() as srv:
            srv.start()
            loopers = [Looper(srv, f"/r{n}") for n in range(4)]
            for looper in loopers:
                looper.path = f"/r{id(looper)}"
                looper.start()
            try:
                for looper in loopers:
                    self.assertTrue(looper.wait(lambda bodies: len(bodies) >= 50), looper.failures)
                (srv.dir / "access.log").rename(srv.dir / "access.log.1")
                srv.signal(signal.SIGUSR1)
                srv.wait_output(b"Log files reopened")
                for looper in loopers:
                    done = len(looper.bodies)
                    self.assertTrue(looper.wait(lambda bodies: len(bodies) >= done + 50), looper.failures)
            finally:
                for looper in loopers:
                    looper.stop()
            self.assertEqual(srv.stop(), 1)
            for looper in loopers:
                self.assertEqual(looper.failures, [404] * len(looper.bodies))
            old, new = srv.log_lines("access.log.1"), srv.log_lines("access.log")
            self.assertTrue(old and new)
            for line in old + new:
                self.assertRegex(line, LOG_LINE)
            counts = {}
            for line in old + new:
                path = LOG_LINE.match(line).group(1)
                counts[path] = counts.get(path, 0) + 1
            self.assertEqual(counts, {looper.path: len(looper.bodies) for looper in loopers})


@skip_on_windows("the notification socket is the Linux service manager's protocol")
class ServiceReload(unittest.TestCase):
    def test_reload_is_announced_to_the_manager_and_written_in_the_service_log(self):
        with Server(program="halbeksvc", files={"htdocs/which.txt": "A", "b/which.txt": "B"}) as srv:
            manager = Manager(srv.tmp.name)
            try:
                srv.env["NOTIFY_SOCKET"] = manager.path
                srv.start(wait_for=None)
                manager.wait_for("READY=1")
                srv.write("halbek.ini", basic_ini(srv.port, docroot="b"))
                manager.messages.clear()
                srv.signal(signal.SIGUSR2)
                self.assertIn("MONOTONIC_USEC=", manager.wait_for("RELOADING=1"))
                manager.messages.clear()  # then ready again
                manager.wait_for("READY=1")
                self.assertEqual(srv.get("/which.txt")[2], b"B")
                (srv.dir / "access.log").rename(srv.dir / "access.log.1")
                srv.signal(signal.SIGUSR1)
                self.assertTrue(wait_until(lambda: b"Log files reopened" in (srv.dir / "HalbekServiceLog.txt").read_bytes()))
                self.assertEqual(srv.get("/which.txt")[2], b"B")
                srv.signal(signal.SIGTERM)
                self.assertEqual(srv.wait_exit(), 1)
            finally:
                manager.close()
            log = (srv.dir / "HalbekServiceLog.txt").read_bytes().decode()
            self.assertIn("Configuration reloaded\r\n", log)
            self.assertEqual(len(srv.log_lines("access.log.1")), 1)
            self.assertEqual(len(srv.log_lines()), 1)


# The most that systemd's own rating of the unit's exposure may reach.
MOST_EXPOSURE = 2.5
SYSTEMD_ANALYZE = shutil.which("systemd-analyze")


@skip_on_windows("a systemd unit")
@unittest.skipIf(SYSTEMD_ANALYZE is None, "systemd-analyze is not installed (scripts/setup.sh --test installs it)")
class ServiceUnit(unittest.TestCase):
    def test_the_unit_with_its_paths_filled_in_rates_as_little_exposed(self):
        unit = BIN_DIR / "halbek.service"
        done = subprocess.run([SYSTEMD_ANALYZE, "security", "--offline=true", "--no-pager", str(unit)],
                              capture_output=True, text=True, timeout=120)
        match = re.search(r"Overall exposure level for halbek\.service: (\d+\.\d+)", done.stdout)
        self.assertIsNotNone(match, done.stdout + done.stderr)
        self.assertLessEqual(float(match.group(1)), MOST_EXPOSURE, done.stdout)
        self.assertIn("Service runs under a static non-root user identity", done.stdout)


def systemd_runs_here():
    return os.path.isdir("/run/systemd/system") and os.geteuid() == 0 and shutil.which("systemctl") is not None


@skip_on_windows("a systemd unit")
@unittest.skipUnless(systemd_runs_here(), "systemd is not the service manager here (or not as root)")
class ServiceUnderSystemd(unittest.TestCase):
    """The installed unit started by systemd: served as its user, with CGI, reloaded."""

    def run_command(self, *args):
        done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, f"{args}: {done.stdout}{done.stderr}")
        return done.stdout

    def test_serves_runs_cgi_and_reloads_as_its_unprivileged_user(self):
        if subprocess.run(["id", "halbek"], capture_output=True).returncode != 0:
            self.run_command("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "halbek")
        # Outside /tmp and home directories, which the unit hides or makes read-only.
        prefix = f"/opt/halbek-e2e-{os.getpid()}"
        name = f"halbek-e2e-{os.getpid()}.service"
        unit = f"/run/systemd/system/{name}"
        self.addCleanup(shutil.rmtree, prefix, True)
        self.run_command("cmake", "--install", BUILD_DIR, "--prefix", prefix)
        port = free_port()
        ini = os.path.join(prefix, "halbek.ini")
        with open(ini) as f:
            text = f.read().replace("port 8080", f"port {port}")
        with open(ini, "w") as f:
            f.write(text)
        shutil.copy(os.path.join(prefix, "halbek.service"), unit)
        self.addCleanup(lambda: (subprocess.run(["systemctl", "stop", name]), os.remove(unit),
                                 subprocess.run(["systemctl", "daemon-reload"])))
        self.run_command("systemctl", "daemon-reload")
        self.run_command("systemctl", "start", name)  # Type=notify: returns once it is ready
        pid = self.run_command("systemctl", "show", "--value", "-p", "MainPID", name).strip()
        self.assertEqual(self.run_command("ps", "-o", "user=", "-p", pid).strip(), "halbek")

        def get(path):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                return read_response(s)

        self.assertEqual(get("/")[0], 200)
        self.assertEqual(get("/cgi-bin/hello.pl")[0], 200)
        os.makedirs(os.path.join(prefix, "other"))
        with open(os.path.join(prefix, "other", "index.html"), "w") as f:
            f.write("other")
        with open(ini, "w") as f:
            f.write(text.replace("DocumentRoot htdocs", "DocumentRoot other"))
        self.run_command("systemctl", "reload", name)
        self.assertTrue(wait_until(lambda: get("/")[2] == b"other"))
        self.run_command("systemctl", "stop", name)
        with open(os.path.join(prefix, "HalbekServiceLog.txt"), "rb") as f:
            self.assertIn(b"Configuration reloaded", f.read())


if __name__ == "__main__":
    unittest.main()
