"""Safe defaults of the Windows platform layer that only a Windows program can
see (tests/windows/safetyprobe.cpp), run under Wine: listening sockets for
exclusive use, filter libraries never taken from the working directory, and
the "\\\\?\\" form of long paths."""

import unittest

from harness import BUILD_DIR, native_path, only_on_windows, run_windows_program

SAFETY_PROBE = BUILD_DIR / "tests" / "windows" / "safetyprobe.exe"
FILTER = BUILD_DIR / "tests" / "filters" / "filter_notify.dll"


@only_on_windows("the Windows platform layer")
class SafeDefaults(unittest.TestCase):
    def test_exclusive_listeners_library_search_and_long_paths(self):
        status, out = run_windows_program([str(SAFETY_PROBE), native_path(FILTER)], timeout=60)
        self.assertEqual((status, out.strip().splitlines()[-1:]), (0, ["ok"]), out)


if __name__ == "__main__":
    unittest.main()
