"""Server blocks on IPv6 literals in brackets, beside IPv4 blocks."""

import re
import socket
import unittest

from harness import ON_WINE, PL_INTERPRETER, Server, free_port, parse_response, recv_all

ENV_PL = r'''binmode STDOUT;
print "Content-type: text/plain\r\n\r\n";
print "REMOTE_ADDR=$ENV{REMOTE_ADDR}\n";
'''
if ON_WINE:  # the same output from the Windows test CGI program
    ENV_PL = "hex " + b"Content-type: text/plain\r\n\r\n".hex() + "\nvar REMOTE_ADDR\n"


def free_port6():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::1", 0))
        return s.getsockname()[1]


def has_ipv6_loopback():
    try:
        free_port6()
        return True
    except OSError:
        return False


def block(address, port, log):
    return (f"<NewServer {address}>\nport {port}\nServerLog {log}\nDirectoryIndex index.html\n"
            "<VirtualHost localhost>\nDocumentRoot htdocs\n</VirtualHost>\n</NewServer>\n")


def get(family, address, port, path):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect((address, port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        return parse_response(recv_all(s))


@unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")
class IPv6Test(unittest.TestCase):
    def start(self, ini, wait_for=b"HTTP Server Started"):
        srv = Server(ini=f"ErrorFiles errors\nAddHandler {PL_INTERPRETER} .pl\n" + ini,
                     files={"htdocs/index.html": "<p>home</p>\n",
                            "htdocs/cgi/access.txt": "Options cgi\n", "htdocs/cgi/env.pl": ENV_PL})
        self.addCleanup(srv.close)
        return srv.start(wait_for=wait_for)

    def test_block_on_ipv6_loopback(self):
        port = free_port6()
        srv = self.start(block("[::1]", port, "access6.log"))
        self.assertIn(f"HTTP Server Started: [::1] on port {port}\r\n".encode(), srv.output())

        status, _, body = get(socket.AF_INET6, "::1", port, "/")
        self.assertEqual((status, body), (200, b"<p>home</p>\n"))
        status, _, body = get(socket.AF_INET6, "::1", port, "/cgi/env.pl")
        self.assertEqual((status, body), (200, b"REMOTE_ADDR=::1\n"))
        lines = srv.wait_log_lines(2, name="access6.log")
        self.assertRegex(lines[0], r'^::1 - - \[[^]]+\] "GET / HTTP/1\.1" 200 12 "none" "none"$')
        self.assertRegex(lines[1], r'^::1 - - \[.*"GET /cgi/env\.pl HTTP/1\.1" 200 ')
        # An IPv6 block does not answer IPv4 clients.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_ipv4_and_ipv6_blocks_in_one_server(self):
        port4, port6 = free_port(), free_port6()
        srv = self.start(block("127.0.0.1", port4, "access4.log") + block("[::1]", port6, "access6.log"),
                         wait_for=None)
        srv.wait_output(b"HTTP Server Started", count=2)
        out = srv.output()
        self.assertIn(f"HTTP Server Started: [127.0.0.1] on port {port4}\r\n".encode(), out)
        self.assertIn(f"HTTP Server Started: [::1] on port {port6}\r\n".encode(), out)

        for family, address, port in ((socket.AF_INET6, "::1", port6), (socket.AF_INET, "127.0.0.1", port4)):
            status, _, body = get(family, address, port, "/cgi/env.pl")
            self.assertEqual((status, body), (200, f"REMOTE_ADDR={address}\n".encode()))
        self.assertTrue(srv.wait_log_lines(1, name="access6.log")[0].startswith("::1 - - ["))
        self.assertTrue(srv.wait_log_lines(1, name="access4.log")[0].startswith("127.0.0.1 - - ["))

    def test_a_bad_literal_fails_only_its_block(self):
        good = free_port6()
        bad = free_port()
        ini = "".join(block(address, bad, "bad.log") for address in ("[::zz]", "[::1", "[127.0.0.1]"))
        srv = self.start(ini + block("[::1]", good, "access6.log"))
        srv.wait_output(f"Port [{bad}] in use.\r\n", count=3)
        self.assertEqual(get(socket.AF_INET6, "::1", good, "/")[0], 200)
        self.assertEqual(re.findall(rb"HTTP Server Started: (\S*) on port", srv.output()), [b"[::1]"])


if __name__ == "__main__":
    unittest.main()
