"""The Windows platform layer's own checks (tests/windows/platformprobe.cpp), run under Wine.

The poller's contract (one report per watch, Rearm, Forget, Wake and watches
from other threads reaching the wait under way), the waits of the
non-blocking client sockets and the end's wait for started threads to be gone
can only be seen from inside a Windows program.
"""

import unittest

from harness import BUILD_DIR, only_on_windows, run_windows_program

PLATFORM_PROBE = BUILD_DIR / "tests" / "windows" / "platformprobe.exe"


@only_on_windows("the Windows socket layer")
class SocketLayer(unittest.TestCase):
    def test_poller_and_client_socket_waits_keep_their_contract(self):
        status, out = run_windows_program([str(PLATFORM_PROBE)], timeout=120)
        self.assertEqual((status, out.strip().splitlines()[-1:]), (0, ["ok"]), out)


if __name__ == "__main__":
    unittest.main()
