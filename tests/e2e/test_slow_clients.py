"""Slow clients hold no worker: heads and skipped bodies that arrive in pieces,
slow readers, many trickling connections, and a stop in the middle of them."""

import re
import resource
import select
import socket
import threading
import time
import unittest

from harness import (ON_WINE, Server, basic_ini, decode_chunked, free_port, log_status_and_bytes, read_response,
                     recorded_process_ended, recv_all, same_bytes, summary, wait_until)
from test_cgi import cgi_processes
from test_runtime import CGI_HANDLER, add_echo_program, thread_count

MID_POST = b"POST /cgi/echo.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\n"

PAGE = b"<p>small page</p>\n"


def small_window_connect(port):
    """A client whose receive buffer is small from the start: a slow reader."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


# A CGI program's large output: 4 MB of a 4 KB block, its every byte
# checked by the client.
BLOCK = bytes(range(256)) * 16
BLOCKS = 1024
BIG_OUTPUT = BLOCK * BLOCKS


def writing_program(head, blocks=BLOCKS, pidfile=None):
    """A .pl script that writes head and then BLOCK blocks times (0: for ever)."""
    if ON_WINE:  # the test CGI program's script
        return ((f"pidfile {pidfile}\n" if pidfile else "") + f"hex {head.hex()}\n"
                + f"repeat {BLOCK.hex()} 0" + (f" {blocks}" if blocks else "") + "\n")
    record = f"open my $f, '>', '{pidfile}' or die; print $f $$; close $f;\n" if pidfile else ""
    loop = f"for (1 .. {blocks})" if blocks else "while (1)"
    return (record + f'binmode STDOUT; print pack("H*", "{head.hex()}");\n'
            + f'my $b = pack("H*", "{BLOCK.hex()}"); {loop} {{ print $b; }}\n')


def read_slowly(s, timeout=20):
    """Everything up to the connection's end, in small reads."""
    s.settimeout(timeout)
    data = bytearray()
    while chunk := s.recv(16384):
        data += chunk
    return bytes(data)


def read_all_at_once(readers):
    """What each reader gets up to its connection's end, all read at the same
    time: one left waiting while the others are read (seconds on a loaded
    machine) would rightly be cut by the send pace."""
    answers = [b""] * len(readers)

    def take(index):
        answers[index] = read_slowly(readers[index])
    threads = [threading.Thread(target=take, args=(i,)) for i in range(len(readers))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    return answers


# A CGI answer read at a steady pace: more than the system's send buffer
# grows to (4 MB here), since a queue of that size, drained at the client's
# pace, outlasts the send time-out; with Timeout 2 the fault shows in a third
# of the time 16 MB at Timeout 10 takes.
PACED_BLOCKS = 1280  # 5 MB
PACED_OUTPUT = BLOCK * PACED_BLOCKS
PACED_TIMEOUT = 2
PACES = (150_000, 300_000)  # bytes a second: many times the send pace (64 KB per Timeout)


def paced_program():
    return writing_program(b"Content-Length: %d\r\nContent-type: application/octet-stream\r\n\r\n"
                           % len(PACED_OUTPUT), blocks=PACED_BLOCKS)


def paced_socket(port):
    """A client with a 64 KB receive buffer, connected."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.connect(("127.0.0.1", port))
    return s


def read_at_pace(s, rate, timeout=30):
    """Everything up to the connection's end, read at rate bytes a second."""
    s.settimeout(timeout)
    data = bytearray()
    started = time.monotonic()
    while True:
        allowed = int((time.monotonic() - started) * rate) - len(data)
        if allowed < 4096:
            time.sleep(0.01)  # the client's own pace
            continue
        chunk = s.recv(min(allowed, 65536))
        if not chunk:
            return bytes(data)
        data += chunk


def check_paced_answers(test, srv, clients):
    """Reads each (socket, pace) client in a thread of its own; every answer
    must be whole, logged whole, and the console must name no cut."""
    answers = [None] * len(clients)

    def read(index, sock, rate):
        try:
            answers[index] = read_at_pace(sock, rate)
        except OSError as error:
            answers[index] = error

    threads = [threading.Thread(target=read, args=(i, sock, rate)) for i, (sock, rate) in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    for (_, rate), answer in zip(clients, answers):
        with test.subTest(pace=rate):
            test.assertIsInstance(answer, bytes)
            head, _, body = answer.partition(b"\r\n\r\n")
            test.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), summary(head))
            same_bytes(test, body, PACED_OUTPUT)
    logged = [log_status_and_bytes(line) for line in srv.wait_log_lines(len(clients))]
    test.assertEqual(logged, [(200, len(PACED_OUTPUT))] * len(clients))
    test.assertNotIn(b"closed:", srv.output())


def large_listing_files(directory="htdocs/many"):
    """A directory whose listing is some 6 MB: more than the system's buffers
    take from a client that reads nothing (about 4 MB here), and more than the
    outbox's bound. (files for the server's tree, the names listed)"""
    names = {f"entry-{i:05d}-{'n' * 140}.txt" for i in range(16500)}
    files = {f"{directory}/access.txt": "Options list\n"}
    files.update({f"{directory}/{name}": b"" for name in names})
    return files, names


def listed_names(page):
    """The names of large_listing_files that a listing page holds."""
    return {name.decode() for name in re.findall(rb"entry-\d{5}-n{140}\.txt", page)}


def same_names(test, page, names):
    """Fails test, with counts and a few of each, unless page lists exactly names."""
    listed = listed_names(page)
    if listed != names:
        missing, extra = sorted(names - listed), sorted(listed - names)
        test.fail(f"listing of {len(page)} bytes: {len(missing)} names missing (first {missing[:3]}), "
                  f"{len(extra)} not expected (first {extra[:3]})")


def raise_descriptor_limit(wanted):
    """Lets this test process hold wanted sockets; returns how many it may."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


class SlowClients(unittest.TestCase):
    def start(self, extra_global="", program=False):
        port = free_port()
        self.srv = Server(ini=basic_ini(port, extra_global=extra_global + (CGI_HANDLER if program else "")),
                          port=port)
        self.srv.write("htdocs/page.html", PAGE)
        if program:
            add_echo_program(self.srv)
        self.addCleanup(self.srv.close)
        self.srv.start()
        return self.srv

    def test_heads_and_skipped_bodies_in_pieces_are_served_in_order(self):
        srv = self.start()
        with srv.connect() as s:
            # A head split inside its final CR LF CR LF, then a GET whose body
            # is skipped in pieces, then a request behind it.
            for piece in (b"GET /page.html HTTP/1.1\r\nHo", b"st: localhost\r\n\r", b"\n"):
                s.sendall(piece)
                time.sleep(0.05)
            self.assertEqual(read_response(s)[:3:2], (200, PAGE))
            s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nab")
            time.sleep(0.05)
            s.sendall(b"cd")
            self.assertEqual(read_response(s)[0], 200)
            time.sleep(0.05)
            s.sendall(b"ef")
            # Bytes after a GET head close the connection after its answer.
            self.assertEqual(recv_all(s), b"")
        self.assertEqual([log_status_and_bytes(line)[0] for line in srv.wait_log_lines(2)], [200, 200])
        self.assertEqual(srv.stop(), 1)

    def test_a_head_not_whole_within_timeout_gets_400_and_a_log_line(self):
        srv = self.start("Timeout 1\n")
        with srv.connect() as s:
            s.sendall(b"GET /page.html HTTP/1.1\r\n")
            s.settimeout(0.2)
            answer = b""
            started = time.monotonic()
            # One byte every 200 ms: the head never ends, each byte comes in time.
            while not answer and time.monotonic() - started < 10:
                try:
                    s.sendall(b"X")
                    answer = s.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    break
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
        lines = srv.wait_log_lines(1)
        self.assertEqual(len(lines), 1)
        self.assertEqual(log_status_and_bytes(lines[0])[0], 400)
        self.assertEqual(srv.stop(), 1)

    def test_a_skipped_body_not_whole_within_timeout_ends_the_connection(self):
        srv = self.start("Timeout 1\n")
        with srv.connect() as s:
            s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nx")
            self.assertEqual(read_response(s)[0], 200)
            s.settimeout(0.2)
            ended = False
            started = time.monotonic()
            while not ended and time.monotonic() - started < 10:
                try:
                    s.sendall(b"x")
                    ended = s.recv(65536) == b""
                except socket.timeout:
                    continue
                except OSError:
                    ended = True
            self.assertTrue(ended)
            self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(len(srv.wait_log_lines(1)), 1)
        self.assertEqual(srv.stop(), 1)

    def test_many_trickling_connections_do_not_stop_a_normal_get(self):
        count = 1000
        if raise_descriptor_limit(count + 100) < count + 100:
            self.skipTest("this process may not hold that many sockets")
        srv = self.start("MaxThreadPoolSize 8\n")
        clients = []
        try:
            for _ in range(count):
                s = srv.connect()
                s.sendall(b"GET /page.html HTTP/1.1\r\n")
                clients.append(s)
            for s in clients:
                s.sendall(b"Ho")
            status, _, body = srv.get("/page.html")
            self.assertEqual((status, body), (200, PAGE))
            if not ON_WINE:
                self.assertLessEqual(thread_count(srv.proc.pid), 8 + 8)  # the workers and a few of the program's own
            # Each of them is served once its head is whole.
            for s in clients[:20]:
                s.sendall(b"st: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[0], 200)
        finally:
            for s in clients:
                s.close()
        self.assertNotIn(b"Queue is full", srv.output())
        self.assertEqual(srv.stop(), 1)

    def test_slow_readers_of_a_large_file_hold_no_worker_and_get_every_byte(self):
        # A response that went whole into the system's buffers waits only
        # KeepAliveTimeout for the next request: the readers read one by one.
        srv = self.start("MinThreadPoolSize 2\nMaxThreadPoolSize 4\nKeepAliveTimeout 60\n")
        big = bytes(range(256)) * (32 * 1024)  # 8 MB
        srv.write("htdocs/big.bin", big)
        request = b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"
        readers = []
        try:
            # More readers than workers may live, none of them reading yet.
            for _ in range(6):
                s = small_window_connect(srv.port)
                s.sendall(request)
                readers.append(s)
            for _ in range(3):
                self.assertEqual(srv.get("/page.html")[::2], (200, PAGE))
            if not ON_WINE:
                self.assertLessEqual(thread_count(srv.proc.pid), 4 + 8)
            for s in readers:
                status, _, body, _ = read_response(s)
                self.assertEqual((status, len(body)), (200, len(big)))
                self.assertTrue(body == big)
                # The connection goes on after the response it was slow to take.
                s.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(s)[::2], (200, PAGE))
        finally:
            for s in readers:
                s.close()
        self.assertEqual(srv.stop(), 1)

    def test_a_reader_slower_than_the_send_pace_is_dropped(self):
        srv = self.start("Timeout 1\n")
        big = b"x" * (24 * 1024 * 1024)  # far more than the system's buffers hold
        srv.write("htdocs/big.bin", big)
        with small_window_connect(srv.port) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            # It takes nothing for longer than Timeout: the console says why it is dropped.
            srv.wait_output(b"closed: the client took", timeout=10)
            body = recv_all(s).partition(b"\r\n\r\n")[2]
        self.assertLess(len(body), len(big))
        # The log counts what went out, not the whole file.
        self.assertEqual(log_status_and_bytes(srv.wait_log_lines(1)[0]), (200, len(body)))
        self.assertEqual(srv.stop(), 1)

    def test_cgi_output_to_slow_readers_holds_no_worker_and_arrives_whole(self):
        # As many workers as readers (and programs that may run at once): a
        # relay that held its worker for its slow reader would leave none for
        # the other clients until the send time-out.
        srv = self.start("MinThreadPoolSize 3\nMaxThreadPoolSize 3\nTimeout 5\n", program=True)
        srv.write("htdocs/cgi/chunked.pl", writing_program(b"Content-type: application/octet-stream\r\n\r\n"))
        srv.write("htdocs/cgi/sized.pl", writing_program(
            b"Content-Length: %d\r\nContent-type: application/octet-stream\r\n\r\n" % len(BIG_OUTPUT)))
        requests = (b"GET /cgi/chunked.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                    b"GET /cgi/sized.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                    b"GET /cgi/chunked.pl HTTP/1.0\r\n\r\n")  # up to the connection's end
        readers = []
        try:
            for request in requests:
                s = small_window_connect(srv.port)
                s.sendall(request)
                readers.append(s)
                # Its answer has begun: the program runs and its relay sends.
                self.assertTrue(select.select([s], [], [], 10)[0])
            with srv.connect(timeout=3) as other:
                other.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(other, timeout=3)[::2], (200, PAGE))
            if not ON_WINE:
                self.assertLessEqual(thread_count(srv.proc.pid), 1 + 8)
            answers = read_all_at_once(readers)
        finally:
            for s in readers:
                s.close()
        heads_and_bodies = [answer.partition(b"\r\n\r\n")[::2] for answer in answers]
        decoded, rest = decode_chunked(heads_and_bodies[0][1])
        same_bytes(self, decoded, BIG_OUTPUT)
        self.assertEqual(len(rest), 0)
        self.assertIn(b"\r\nContent-Length: %d\r\n" % len(BIG_OUTPUT), heads_and_bodies[1][0])
        for _, body in heads_and_bodies[1:]:
            self.assertEqual(len(body), len(BIG_OUTPUT))
            self.assertTrue(body == BIG_OUTPUT)
        logged = sorted(log_status_and_bytes(line) for line in srv.wait_log_lines(4))
        self.assertEqual(logged, [(200, len(PAGE))] + [(200, len(BIG_OUTPUT))] * 3)
        self.assertEqual(srv.stop(), 1)

    def test_cgi_output_read_at_a_steady_pace_arrives_whole(self):
        srv = self.start(f"MinThreadPoolSize 2\nMaxThreadPoolSize 2\nTimeout {PACED_TIMEOUT}\n", program=True)
        srv.write("htdocs/cgi/paced.pl", paced_program())
        clients = []
        try:
            for rate in PACES:
                s = paced_socket(srv.port)
                s.sendall(b"GET /cgi/paced.pl HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                clients.append((s, rate))
            check_paced_answers(self, srv, clients)
        finally:
            for s, _ in clients:
                s.close()

    def test_programs_past_the_pool_size_get_503_until_one_ends(self):
        srv = self.start("MinThreadPoolSize 2\nMaxThreadPoolSize 2\nTimeout 5\n", program=True)
        srv.write("htdocs/cgi/big.pl", writing_program(b"Content-type: application/octet-stream\r\n\r\n"))
        srv.write("htdocs/cgi/small.pl", writing_program(b"Content-type: text/plain\r\n\r\n", blocks=1))
        readers = []
        try:
            # Two programs run for readers that take nothing yet.
            for _ in range(2):
                s = small_window_connect(srv.port)
                s.sendall(b"GET /cgi/big.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertTrue(select.select([s], [], [], 10)[0])  # its answer has begun
                readers.append(s)
            self.assertEqual(srv.get("/cgi/small.pl")[0], 503)
            self.assertEqual(srv.get("/page.html")[::2], (200, PAGE))  # no worker is held
            readers.pop().close()  # its program ends with its connection
            self.assertTrue(wait_until(lambda: srv.get("/cgi/small.pl")[0] == 200, timeout=10))
        finally:
            for s in readers:
                s.close()
        self.assertEqual(srv.stop(), 1)

    def test_a_slow_reader_of_a_large_listing_holds_no_worker_and_gets_it_whole(self):
        # One worker: a listing past the outbox's bound that held it for its
        # slow reader would keep the other clients waiting for the send time-out.
        # Under Wine, reading the 16,500 names of the directory alone may take
        # seconds on a busy machine: the time-out is then longer, and the other
        # client still waits for less than it.
        send_timeout, wait = (30, 20) if ON_WINE else (5, 3)
        srv = self.start(f"MinThreadPoolSize 1\nMaxThreadPoolSize 1\nTimeout {send_timeout}\n")
        files, names = large_listing_files()
        for name, content in files.items():
            srv.write(name, content)
        readers = []
        try:
            for _ in range(2):
                s = small_window_connect(srv.port)
                s.sendall(b"GET /many/ HTTP/1.1\r\nHost: localhost\r\n\r\n")
                readers.append(s)
                self.assertTrue(select.select([s], [], [], 10)[0])  # its answer has begun
            with srv.connect(timeout=wait) as other:
                other.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(read_response(other, timeout=wait)[::2], (200, PAGE))
            if not ON_WINE:
                self.assertLessEqual(thread_count(srv.proc.pid), 1 + 8)
            pages = [answer.partition(b"\r\n\r\n") for answer in read_all_at_once(readers)]
        finally:
            for s in readers:
                s.close()
        for head, _, body in pages:
            self.assertTrue(head.split(b"\r\n")[0].endswith(b" 200 OK"), head)
            self.assertGreater(len(body), 6 * 1000 * 1000)
            self.assertTrue(body.endswith(b"</BODY></HTML>\r\n"), body[-100:])
            same_names(self, body, names)
        self.assertTrue(pages[0][2] == pages[1][2])
        logged = sorted(log_status_and_bytes(line) for line in srv.wait_log_lines(3))
        self.assertEqual(logged, sorted([(200, len(PAGE))] + [(200, len(body)) for _, _, body in pages]))
        self.assertEqual(srv.stop(), 1)

    def test_a_client_that_stops_reading_cgi_output_ends_the_program(self):
        srv = self.start("MinThreadPoolSize 1\nMaxThreadPoolSize 1\nTimeout 1\n", program=True)
        srv.write("htdocs/cgi/endless.pl", writing_program(b"Content-type: text/plain\r\n\r\n", blocks=0,
                                                           pidfile="endless.pid"))
        record = srv.dir / "htdocs/cgi/endless.pid"
        with small_window_connect(srv.port) as s:
            s.sendall(b"GET /cgi/endless.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK\r\n"))
            # It takes nothing more: within the send pace (64 KB a second
            # here) the connection ends, and the program with it, reaped.
            self.assertTrue(wait_until(lambda: record.exists() and recorded_process_ended(record), timeout=5))
            self.assertTrue(wait_until(lambda: cgi_processes(srv) == [], timeout=5), cgi_processes(srv))
            status, sent = log_status_and_bytes(srv.wait_log_lines(1)[0])
            self.assertEqual(status, 200)
            self.assertGreater(sent, 0)
            self.assertIn(b"closed: the client took", srv.output())
            # Its one worker serves again.
            self.assertEqual(srv.get("/page.html")[::2], (200, PAGE))
        self.assertEqual(srv.stop(), 1)

    def timed_stop(self, srv):
        started = time.monotonic()
        self.assertEqual(srv.stop(), 1)
        return time.monotonic() - started

    def test_a_stop_with_clients_mid_head_and_mid_body_ends_at_once(self):
        # What a stop costs this build with nobody connected (more under a
        # sanitizer): the clients below may add less than a second to it.
        idle = self.timed_stop(self.start(program=True))
        srv = self.start(program=True)
        srv.write("htdocs/cgi/endless.pl", writing_program(b"Content-type: text/plain\r\n\r\n", blocks=0,
                                                           pidfile="endless.pid"))
        mid_head, mid_skip, mid_post = srv.connect(), srv.connect(), srv.connect()
        mid_relay = small_window_connect(srv.port)
        try:
            mid_head.sendall(b"GET /page.html HTTP/1.1\r\n")
            mid_skip.sendall(b"GET /page.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50\r\n\r\nx")
            self.assertEqual(read_response(mid_skip)[0], 200)
            # A program's answer its client does not take: the relay waits.
            mid_relay.sendall(b"GET /cgi/endless.pl HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(mid_relay.recv(100).startswith(b"HTTP/1.1 200 OK\r\n"))
            mid_post.sendall(MID_POST)  # its body waits in the poller
            mid_post.sendall(b"b")
            # The console waits for every worker and thread to end before its
            # exit; were one still waiting on its client, the stop would take
            # its whole grace time (seconds).
            self.assertLess(self.timed_stop(srv), idle + 1.0)
            record = srv.dir / "htdocs/cgi/endless.pid"
            self.assertTrue(wait_until(lambda: recorded_process_ended(record), timeout=5))
        finally:
            for s in (mid_head, mid_skip, mid_post, mid_relay):
                s.close()

if __name__ == "__main__":
    unittest.main()
