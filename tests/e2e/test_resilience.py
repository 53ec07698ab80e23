"""Hostile and unlucky clients: the server keeps accepting, and no client holds a worker for ever."""

import resource
import socket
import threading
import time
import unittest

from harness import (Server, basic_ini, free_port, log_status_and_bytes, parse_response, recv_all,
                     skip_on_windows, wait_until)

ACCEPT_FAILED = b"accept on HTTPsocket failed.\r\n"


class AcceptFailures(unittest.TestCase):
    @skip_on_windows("a Unix descriptor limit (RLIMIT_NOFILE); a Windows process has no such limit to set")
    def test_out_of_descriptors_is_retried_and_the_server_recovers(self):
        port = free_port()
        with Server(ini=basic_ini(port), port=port, files={"htdocs/index.html": "home\n"}) as srv:
            srv.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
            clients = []
            try:
                first = time.monotonic()  # no message can come before this
                for _ in range(80):
                    clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
                srv.wait_output(ACCEPT_FAILED)
                # Still retrying, and never more than one message a second.
                srv.wait_output(ACCEPT_FAILED, count=2, timeout=10)
                self.assertIsNone(srv.proc.poll())
                messages = srv.output().count(ACCEPT_FAILED)
                self.assertLessEqual(messages, time.monotonic() - first + 1)
            finally:
                for c in clients:
                    c.close()

            def served():
                try:
                    return srv.get("/")[:3:2] == (200, b"home\n")
                except OSError:
                    return False

            self.assertTrue(wait_until(served, 15), srv.output()[-300:])
            self.assertEqual(srv.stop(), 1)


class SlowClients(unittest.TestCase):
    """Two workers; one of them is held by a slow client while the other serves."""

    def start(self, files=None):
        port = free_port()
        ini = "Timeout 2\nMinThreadPoolSize 2\nMaxThreadPoolSize 2\n" + basic_ini(port)
        srv = Server(ini=ini, port=port, files={"htdocs/small.txt": "small\n", **(files or {})})
        self.addCleanup(srv.close)
        return srv.start()

    def test_head_that_trickles_in_is_cut_and_logged_400(self):
        srv = self.start()
        head = b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"s" * 200 + b"\r\n\r\n"
        result = {}

        def trickle():
            with srv.connect() as s:
                started = time.monotonic()
                try:
                    for byte in head:  # a byte each 100 ms: 20 s for the head
                        s.sendall(bytes([byte]))
                        time.sleep(0.1)
                except OSError:
                    pass
                result["response"] = recv_all(s, timeout=10)
                result["took"] = time.monotonic() - started

        slow = threading.Thread(target=trickle)
        slow.start()
        self.assertEqual(srv.get("/small.txt")[:3:2], (200, b"small\n"))
        slow.join(30)
        self.assertFalse(slow.is_alive())
        status, headers, _ = parse_response(result["response"])
        self.assertEqual((status, headers.get("connection")), (400, "Close"))
        self.assertLess(result["took"], 2 + 3)  # Timeout after the first byte, and some slack
        lines = srv.wait_log_lines(2)
        self.assertEqual(sorted(log_status_and_bytes(l)[0] for l in lines), [200, 400])
        self.assertEqual(srv.stop(), 1)

    def test_client_that_reads_a_trickle_is_cut_within_its_bound(self):
        size = 32 << 20
        srv = self.start(files={"htdocs/big.bin": b"b" * size})
        stop = threading.Event()
        received = [0]

        def trickle():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            with s:
                s.connect(("127.0.0.1", srv.port))
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
                while not stop.is_set():  # 20 KB a second, far below 64 KB per Timeout
                    try:
                        chunk = s.recv(2048)
                    except OSError:
                        return
                    if not chunk:
                        return
                    received[0] += len(chunk)
                    time.sleep(0.1)

        slow = threading.Thread(target=trickle)
        started = time.monotonic()
        slow.start()
        try:
            self.assertEqual(srv.get("/small.txt")[:3:2], (200, b"small\n"))
            # The worker gives up: its log line appears long before the file could have gone out.
            self.assertTrue(wait_until(lambda: len(srv.log_lines()) == 2, 60))
            took = time.monotonic() - started
        finally:
            stop.set()
            slow.join(15)
        status, sent = log_status_and_bytes(srv.log_lines()[1])
        self.assertEqual(status, 200)
        self.assertLess(sent, size)
        # Timeout for each 64 KB the client did take, one more, and some slack.
        self.assertLess(took, 2 * (2 + sent / 65536) + 5)
        self.assertEqual(srv.stop(), 1)


class Stop(unittest.TestCase):
    def test_stop_while_clients_hold_workers_and_wait_in_the_queue(self):
        port = free_port()
        ini = "MinThreadPoolSize 1\nMaxThreadPoolSize 2\n" + basic_ini(port)
        with Server(ini=ini, port=port) as srv:
            srv.start()
            clients = [srv.connect() for _ in range(4)]  # two served, two queued
            try:
                clients[0].sendall(b"GET /")  # a head under way
                self.assertEqual(srv.stop(), 1)
            finally:
                for c in clients:
                    c.close()
            self.assertEqual(srv.log_lines(), [])


if __name__ == "__main__":
    unittest.main()
