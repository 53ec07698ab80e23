"""The running console server: start-up and stop, listeners, the pool, keep-alive, the access log."""

import errno
import os
import re
import select
import signal
import socket
import struct
import threading
import time
import unittest

import harness
from harness import (ERROR_LINE_END, ON_WINE, PL_INTERPRETER, Server, basic_ini, free_port, read_response,
                     recv_all, server_root)
from test_cgi import ECHO_PL

LOG_LINE = re.compile(
    r'^(\S+) - - \[(\d\d)/(\w\w\w)/(\d{4}):(\d\d):(\d\d):(\d\d) ([+-]\d{4})\] '
    r'"([^"\\]*(?:\\.[^"\\]*)*)" (\d+) (\d+) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$')


def two_blocks(port1, port2):
    return (
        "ErrorFiles errors\n"
        f"<NewServer 127.0.0.1>\nport {port1}\nServerLog a.log\n"
        "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n"
        f"<NewServer 127.0.0.1>\nport {port2}\nServerLog b.log\n"
        "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n"
    )


# A POST to a program whose body has not come holds its worker: the
# program's input is its wait. Nothing else a client does holds one.
CGI_HANDLER = f"AddHandler {PL_INTERPRETER} .pl\n"
# A request that holds a worker until the test releases it: its program
# waits (at most 20 s) for the file htdocs/cgi/release before it answers.
HOLDING_GET = b"GET /cgi/hold.pl HTTP/1.1\r\nHost: localhost\r\n\r\n"
_HOLD_HEAD = b"Content-type: text/plain\r\n\r\n"
HOLD_PL = (f"waitfile release\nhex {_HOLD_HEAD.hex()}\necho released\n" if ON_WINE else
           "my $t = time; select(undef, undef, undef, 0.02) until -e 'release' or time - $t > 20;\n"
           f'binmode STDOUT; print pack("H*", "{_HOLD_HEAD.hex()}") . "released\\n";\n')


def add_echo_program(srv):
    srv.write("htdocs/cgi/access.txt", "Options cgi\n")
    srv.write("htdocs/cgi/echo.pl", ECHO_PL)
    srv.write("htdocs/cgi/hold.pl", HOLD_PL)


def release_held(srv):
    srv.write("htdocs/cgi/release", "")


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class StartAndStop(unittest.TestCase):
    def test_banner_start_line_and_ctrl_c_with_two_blocks(self):
        p1, p2 = free_port(), free_port()
        with Server(ini=two_blocks(p1, p2)) as srv:
            srv.start()
            out = srv.wait_output(b"HTTP Server Started", count=2)
            self.assertTrue(out.startswith(b"Halbek 4.6\r\n"), out)
            self.assertIn(f"HTTP Server Started: [127.0.0.1] on port {p1}\r\n".encode(), out)
            self.assertIn(f"HTTP Server Started: [127.0.0.1] on port {p2}\r\n".encode(), out)
            self.assertEqual(srv.stop(), 1)
            out = srv.output()
            self.assertTrue(out.endswith(b"Shutting server down..\r\n"), out)
            self.assertNotIn(b"accept on HTTPsocket failed", out)

    def test_configuration_without_server_blocks_ends_at_once(self):
        with Server(ini="Timeout 5\n") as srv:
            srv.start(wait_for=None)
            self.assertEqual(srv.wait_exit(timeout=10), 1)
            ini = (server_root(srv.dir) + "halbek.ini").encode()
            self.assertEqual(srv.output(), b"Halbek 4.6\r\nNothing to serve: " + ini + b" has no <NewServer> block\r\n")

    def test_two_blocks_on_one_port_second_reports_in_use(self):
        port = free_port()
        with Server(ini=two_blocks(port, port), port=port) as srv:
            srv.start()
            srv.wait_output(f"Port [{port}] in use.\r\n")
            out = srv.output()
            self.assertEqual(out.count(b"HTTP Server Started"), 1, out)
            status, _, _ = srv.get("/missing")
            self.assertEqual(status, 404)
            self.assertEqual(srv.stop(), 1)

    def test_bad_address_reports_port_in_use(self):
        port = free_port()
        ini = basic_ini(port).replace("<NewServer 127.0.0.1>", "<NewServer 300.1.2.x>")
        with Server(ini=ini, port=port) as srv:
            srv.start(wait_for=None)
            srv.wait_output(f"Port [{port}] in use.\r\n")
            # With its only listener gone, the console program ends by itself.
            self.assertEqual(srv.wait_exit(), 1)
            self.assertNotIn(b"bind on HTTPsocket failed", srv.output())

    def test_other_bind_errors_also_say_why(self):
        # An address of no interface here (a documentation address).
        port = free_port()
        ini = basic_ini(port).replace("<NewServer 127.0.0.1>", "<NewServer 192.0.2.1>")
        with Server(ini=ini, port=port) as srv:
            srv.start(wait_for=None)
            self.assertEqual(srv.wait_exit(), 1)
            # Wine's message table lacks the socket errors' texts; Windows has them.
            code, text = (10049, ".+") if ON_WINE else (errno.EADDRNOTAVAIL, re.escape(os.strerror(errno.EADDRNOTAVAIL)))
            self.assertRegex(srv.output().decode(),
                             rf"Port \[{port}\] in use\.\r\nbind on HTTPsocket failed: error {code}, {text}\r\n",
                             f"all it wrote: {bytes(srv._out)!r}")  # Wine's own lines too

    def test_block_without_server_log_closes_its_port(self):
        port = free_port()
        ini = basic_ini(port).replace("ServerLog access.log\n", "")
        with Server(ini=ini, port=port) as srv:
            srv.start(wait_for=b"Can't open log file\r\n")
            self.assertIn(f"HTTP Server Started: [127.0.0.1] on port {port}\r\n".encode(), srv.output())
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            self.assertEqual(srv.wait_exit(), 1)


    def test_block_without_virtual_host_is_reported_and_answers_404(self):
        port = free_port()
        ini = ("ErrorFiles errors\nAlias /pub/ /htdocs/\n"
               f"<NewServer 127.0.0.1>\nport {port}\nServerLog access.log\n</NewServer>\n")
        with Server(ini=ini, port=port, files={"htdocs/a.txt": "alias works\n"}) as srv:
            srv.start(wait_for=f"Server [127.0.0.1] on port {port} has no VirtualHost\r\n")
            self.assertEqual(srv.get("/a.txt")[0], 404)
            status, _, body = srv.get("/pub/a.txt")
            self.assertEqual((status, body), (200, b"alias works\n"))
            self.assertEqual(srv.stop(), 1)

    def test_missing_mime_type_file_is_reported_without_waiting_and_files_get_the_default_type(self):
        port = free_port()
        with Server(ini=basic_ini(port), port=port, mime_types=False,
                    files={"htdocs/a.html": "<p>a</p>\n"}) as srv:
            srv.start()
            self.assertIn(b"Error: Could not open config file" + ERROR_LINE_END, srv.output())
            status, headers, body = srv.get("/a.html")
            self.assertEqual((status, headers["content-type"], body), (200, "text/plain", b"<p>a</p>\n"))
            self.assertEqual(srv.stop(), 1)

    def test_clients_that_reset_at_once_never_stop_the_listener(self):
        # A connection reset before the listener takes it is the client's
        # failure, not the listener's: the block serves on.
        port = free_port()
        with Server(ini=basic_ini(port), port=port) as srv:
            srv.start()
            for _ in range(20):
                s = srv.connect()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()  # with an RST
            self.assertEqual(srv.get("/missing")[0], 404)
            self.assertNotIn(b"accept on HTTPsocket failed", srv.output())
            self.assertEqual(srv.stop(), 1)


class Pool(unittest.TestCase):
    def test_queue_size_zero_is_reported_and_queues_one(self):
        port = free_port()
        with Server(ini="MaxQueueSize 0\n" + basic_ini(port), port=port) as srv:
            srv.start()
            self.assertIn(b"Error Line[1]: MaxQueueSize 0 holds no connection; using 1\r\n", srv.output())
            self.assertEqual(srv.get("/")[0], 404)
            self.assertEqual(len(srv.wait_log_lines(1)), 1)
            self.assertEqual(srv.stop(), 1)

    def test_with_every_worker_held_clients_queue_and_past_the_queue_are_refused(self):
        port = free_port()
        ini = "MinThreadPoolSize 1\nMaxThreadPoolSize 1\nMaxQueueSize 1\n" + CGI_HANDLER + basic_ini(port)
        with Server(ini=ini, port=port) as srv:
            add_echo_program(srv)
            srv.start()
            holder = srv.connect()
            others = []
            try:
                holder.sendall(HOLDING_GET)  # holds the one worker
                # Clients that came before it was held wait for their request
                # without a worker; of the later ones one is queued and the
                # rest are turned away at once, without a byte.
                others = [srv.connect() for _ in range(8)]
                srv.wait_output(b"Queue is full\r\n")
                readable, _, _ = select.select(others, [], [], 10)
                self.assertTrue(readable)
                for s in readable:
                    self.assertEqual(recv_all(s), b"")
                release_held(srv)
                self.assertEqual(read_response(holder)[0], 200)
            finally:
                for s in [holder, *others]:
                    s.close()
            self.assertEqual(srv.stop(), 1)

    def test_pool_grows_under_load_and_shrinks_back_when_idle(self):
        port = free_port()
        ini = "MinThreadPoolSize 2\nMaxThreadPoolSize 8\n" + CGI_HANDLER + basic_ini(port)
        with Server(ini=ini, port=port) as srv:
            add_echo_program(srv)
            srv.start()
            pid = srv.proc.pid
            self.assertTrue(wait_for(lambda: thread_count(pid) > 0, 5))
            baseline = thread_count(pid)
            idle = [srv.connect() for _ in range(6)]
            try:
                # Six clients whose programs wait keep six workers busy:
                # four more than the minimum.
                for s in idle:
                    s.sendall(HOLDING_GET)
                self.assertTrue(wait_for(lambda: thread_count(pid) >= baseline + 4, 10),
                                (baseline, thread_count(pid)))
                grown = thread_count(pid)
                self.assertLessEqual(grown, baseline + 6)
            finally:
                release_held(srv)
                for s in idle:
                    s.close()
            # Workers above the minimum retire after 10 idle seconds.
            self.assertTrue(wait_for(lambda: thread_count(pid) == baseline, 25),
                            (baseline, thread_count(pid)))
            self.assertEqual(srv.stop(), 1)


class KeepAlive(unittest.TestCase):
    def test_last_allowed_request_says_close(self):
        port = free_port()
        with Server(ini="MaxKeepAliveRequests 3\n" + basic_ini(port), port=port) as srv:
            srv.start()
            with srv.connect() as s:
                for i in range(3):
                    s.sendall(b"PUT /x HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    status, headers, body, _ = read_response(s)
                    self.assertEqual(status, 501)
                    self.assertEqual(headers["connection"], "Close" if i == 2 else "Keep-Alive")
                    self.assertEqual(body, b"<html><body>error 501</body></html>\n")
                self.assertEqual(recv_all(s, timeout=5), b"")
            lines = srv.wait_log_lines(3)
            self.assertEqual(len(lines), 3)
            for line in lines:
                m = LOG_LINE.match(line)
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group(9), "PUT /x HTTP/1.1")
                self.assertEqual(m.group(10), "501")
            self.assertEqual(srv.stop(), 1)

    def test_zero_requests_closes_without_reading_or_logging(self):
        port = free_port()
        with Server(ini="MaxKeepAliveRequests 0\n" + basic_ini(port), port=port) as srv:
            srv.start()
            with srv.connect() as s:
                s.sendall(b"PUT / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(recv_all(s, timeout=5), b"")
            self.assertEqual(srv.log_lines(), [])
            self.assertEqual(srv.stop(), 1)

    def test_negative_count_serves_until_the_client_closes(self):
        port = free_port()
        with Server(ini="MaxKeepAliveRequests -1\n" + basic_ini(port), port=port) as srv:
            srv.start()
            with srv.connect() as s:
                for _ in range(5):
                    s.sendall(b"PUT / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    status, headers, _, _ = read_response(s)
                    self.assertEqual((status, headers["connection"]), (501, "Keep-Alive"))
            self.assertEqual(len(srv.wait_log_lines(5)), 5)
            self.assertEqual(srv.stop(), 1)

    def test_keep_alive_timeout_drops_an_idle_client(self):
        port = free_port()
        with Server(ini="KeepAliveTimeout 1\n" + basic_ini(port), port=port) as srv:
            srv.start()
            with srv.connect() as s:
                s.sendall(b"PUT / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                read_response(s)
                started = time.monotonic()
                self.assertEqual(recv_all(s, timeout=10), b"")
                self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(len(srv.log_lines()), 1)
            self.assertEqual(srv.stop(), 1)

    def test_timeout_drops_a_client_that_never_asks(self):
        # The wait for the first request is bounded by Timeout, not KeepAliveTimeout.
        port = free_port()
        with Server(ini="Timeout 1\nKeepAliveTimeout 30\n" + basic_ini(port), port=port) as srv:
            srv.start()
            with srv.connect() as s:
                started = time.monotonic()
                self.assertEqual(recv_all(s, timeout=10), b"")
                self.assertLess(time.monotonic() - started, 5)
            with srv.connect() as s:
                s.sendall(b"PUT / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[0], 501)
            self.assertEqual(len(srv.wait_log_lines(1)), 1)
            self.assertEqual(srv.stop(), 1)

    def test_bytes_after_a_get_head_are_the_next_request(self):
        port = free_port()
        with Server(ini=basic_ini(port), port=port) as srv:
            srv.start()
            with srv.connect() as s:
                s.sendall(b"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                          b"GET /again HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                raw = recv_all(s, timeout=5)
            self.assertEqual(raw.count(b"HTTP/1.1 404 Not Found"), 2, raw)
            self.assertIn(b"Connection: Keep-Alive\r\n", raw)
            self.assertTrue(raw.endswith(b"Connection: Close\r\n\r\n<html><body>error 404</body></html>\n"), raw)
            self.assertEqual(len(srv.wait_log_lines(2)), 2)
            self.assertEqual(srv.stop(), 1)


class AccessLog(unittest.TestCase):
    def test_no_line_is_lost_when_the_server_stops_right_after_the_requests(self):
        # Workers may hold their lines back for a moment; every stop writes them.
        # (Under Wine only Ctrl+C reaches the program.)
        stops = [signal.SIGINT] + ([] if harness.ON_WINE else [signal.SIGTERM, signal.SIGHUP])
        per_connection, connections = 40, 6
        for stop in stops:
            with self.subTest(stop.name):
                port = free_port()
                with Server(ini=basic_ini(port), port=port) as srv:
                    srv.start()

                    def client(n):
                        with srv.connect() as s:
                            for i in range(per_connection):
                                s.sendall(f"GET /c{n}/{i} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                                read_response(s)

                    threads = [threading.Thread(target=client, args=(n,)) for n in range(connections)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join(60)
                    self.assertEqual(srv.stop(stop), 1)
                    lines = srv.log_lines()
                    self.assertEqual(len(lines), per_connection * connections)
                    self.assertEqual(len({line.split('"')[1] for line in lines}), per_connection * connections)

    def test_parallel_requests_leave_one_whole_line_each(self):
        port = free_port()
        with Server(ini=basic_ini(port), port=port) as srv:
            srv.start()
            per_thread, threads = 25, 8
            errors = []

            def client(n):
                try:
                    for i in range(per_thread):
                        with srv.connect() as s:
                            s.sendall(f"PUT /t{n}/{i}?q=1 HTTP/1.0\r\nUser-Agent: load \"{n}\"\r\n\r\n".encode())
                            recv_all(s, timeout=10)
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(e)

            workers = [threading.Thread(target=client, args=(n,)) for n in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(60)
            self.assertEqual(errors, [])
            lines = srv.wait_log_lines(per_thread * threads)
            self.assertEqual(len(lines), per_thread * threads)
            seen = set()
            for line in lines:
                m = LOG_LINE.match(line)
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group(1), "127.0.0.1")
                self.assertEqual(m.group(10), "501")
                self.assertTrue(m.group(13).startswith('load \\"'), line)
                seen.add(m.group(9))
            self.assertEqual(len(seen), per_thread * threads)
            self.assertTrue(all("?" not in r for r in seen))
            self.assertEqual(srv.stop(), 1)

    def test_request_line_without_protocol_logs_none(self):
        port = free_port()
        with Server(ini=basic_ini(port), port=port) as srv:
            srv.start()
            srv.request(b"PUT /x\r\n\r\n")
            lines = srv.wait_log_lines(1)
            m = LOG_LINE.match(lines[0])
            self.assertIsNotNone(m, lines)
            self.assertEqual(m.group(9), "PUT /x none")
            self.assertEqual((m.group(12), m.group(13)), ("none", "none"))
            self.assertEqual(srv.stop(), 1)


if __name__ == "__main__":
    unittest.main()
