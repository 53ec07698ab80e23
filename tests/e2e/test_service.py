"""halbeksvc: started from a prompt, and started by a service manager (NOTIFY_SOCKET)."""

import os
import signal
import socket
import time
import unittest

from harness import Server, basic_ini, free_port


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
            expected = (str(srv.dir.resolve()) + "/\r\n" + "Entered service code\r\n\r\n"
                        + "Error code for StartServiceCtrlDispatcher: 1063.\r\n\r\n").encode()
            self.assertEqual(log, expected)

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
                # Interrogation reports running again and changes nothing.
                srv.signal(signal.SIGHUP)
                self.assertIn("READY=1", manager.wait_for("STATUS=Running", timeout=5))
                srv.signal(signal.SIGTERM)
                stopping = manager.wait_for("STOPPING=1")
                self.assertIn("STATUS=Stop pending, check point 0", stopping)
                manager.wait_for("STATUS=Stopped")
                self.assertEqual(srv.wait_exit(), 1)
            finally:
                manager.close()
            log = (srv.dir / "HalbekServiceLog.txt").read_bytes().decode()
            self.assertIn("SetTheServiceStatus, SERVICE_RUNNING\r\n", log)
            self.assertIn("SetTheServiceStatus, SERVICE_STOPPED\r\n", log)
            self.assertTrue(log.endswith("StartServiceCtrlDispatcher returned!\r\n\r\n"), log)
            self.assertEqual(len(srv.log_lines()), 1)

    def test_missing_configuration_reports_only_stopped(self):
        with Server(program="halbeksvc") as srv:
            (srv.dir / "halbek.ini").unlink()
            manager = Manager(srv.tmp.name)
            try:
                srv.env["NOTIFY_SOCKET"] = manager.path
                srv.start(wait_for=None)
                manager.wait_for("STATUS=Stopped")
                self.assertEqual(srv.wait_exit(), 1)
                self.assertFalse(any("READY=1" in m for m in manager.messages), manager.messages)
            finally:
                manager.close()
            log = (srv.dir / "HalbekServiceLog.txt").read_bytes().decode()
            self.assertIn("SetTheServiceStatus, SERVICE_STOPPED\r\n", log)
            self.assertNotIn("SERVICE_RUNNING", log)

    def test_without_server_blocks_stops_in_order(self):
        with Server(program="halbeksvc", ini="Timeout 5\n") as srv:
            manager = Manager(srv.tmp.name)
            try:
                srv.env["NOTIFY_SOCKET"] = manager.path
                srv.start(wait_for=None)
                manager.wait_for("STATUS=Stopped")
                self.assertEqual(srv.wait_exit(), 1)
            finally:
                manager.close()
            log = (srv.dir / "HalbekServiceLog.txt").read_bytes().decode()
            self.assertIn("API = No server block to serve", log)
            self.assertIn("SetTheServiceStatus, SERVICE_STOPPED\r\n", log)


if __name__ == "__main__":
    unittest.main()
