"""Safe defaults of the Windows platform layer that only a Windows program can
see (tests/windows/safetyprobe.cpp), run under Wine: listening sockets for
exclusive use, filter libraries never taken from the working directory, the
"\\\\?\\" form of long paths, and the message table through which the event
viewer shows the service's errors."""

import unittest

from harness import BIN_DIR, BUILD_DIR, native_path, only_on_windows, run_windows_program

SAFETY_PROBE = BUILD_DIR / "tests" / "windows" / "safetyprobe.exe"
FILTER = BUILD_DIR / "tests" / "filters" / "filter_notify.dll"


@only_on_windows("the Windows platform layer")
class SafeDefaults(unittest.TestCase):
    def test_exclusive_listeners_library_search_long_paths_and_message_table(self):
        status, out = run_windows_program(
            [str(SAFETY_PROBE), native_path(FILTER), native_path(BIN_DIR / "halbeksvc.exe")], timeout=60)
        self.assertEqual((status, out.strip().splitlines()[-1:]), (0, ["ok"]), out)


if __name__ == "__main__":
    unittest.main()
