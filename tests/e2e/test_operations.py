"""Operating without downtime: the configuration test, reload, log reopen."""

import socket
import subprocess
import unittest

from harness import (NO_SUCH_FILE, Server, basic_ini, program_command, with_wine_environment)


def config_test(srv, program="halbek"):
    """Runs `program -t` in srv's directory to its end: (status, output lines)."""
    done = subprocess.run(program_command(srv.dir / program, "-t"), cwd="/", stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=srv.env, timeout=60)
    return done.returncode, done.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()


class ConfigurationTest(unittest.TestCase):
    def test_a_good_configuration_is_fine_for_both_programs_even_with_its_port_taken(self):
        with Server() as srv:
            ini = srv.dir / "halbek.ini"
            fine = f"The configuration in {ini} is fine"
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
             f"Error: ServerLog nowhere/access.log cannot be opened for appending ({NO_SUCH_FILE})", 1),
            (basic_ini(1).replace("ServerLog access.log\n", ""), "Error: <NewServer 127.0.0.1> has no ServerLog", 1),
            (basic_ini(1, extra_global="AddFilter missing-filter.so\n"), "Could not load filter1", 1),
            (basic_ini(1, extra_global="TypesConfig no-types.txt\n"), "Error: Could not open config file", 1),
            ("Timeout 0\nColour blue\n", "has no <NewServer> block", 3),
        ]
        for ini, expected, count in cases:
            with self.subTest(expected=expected), Server(ini=ini) as srv:
                status, lines = config_test(srv)
                self.assertEqual(status, 1, lines)
                self.assertTrue(any(expected in line for line in lines), lines)
                plural = "" if count == 1 else "s"
                self.assertEqual(lines[-1], f"The configuration in {srv.dir / 'halbek.ini'} drew {count} message{plural}")


if __name__ == "__main__":
    unittest.main()
