"""Filter libraries named with AddFilter: what start-up prints for them.

The test filters are built from tests/filters/*.cpp (as .so libraries, or
as DLLs for the Windows programs). Their HttpFilterProc aborts, so a server
that delivered any notification would die.
"""

import shutil
import unittest

import harness

FILTER_DIR = harness.BUILD_DIR / "tests" / "filters"
BANNER = b"Halbek 4.6\r\n"
STARTED = b"HTTP Server Started"
SUFFIX = harness.LIBRARY_SUFFIX


def lib(name):
    return name + SUFFIX

NOTIFY = (
    lib("filter_notify").encode() + b"\r\n"
    + b".Notify sample filter for server 4.6\r\n"
    b"SF_NOTIFY_NONSECURE_PORT\r\n"
    b"SF_NOTIFY_ORDER_DEFAULT\r\n"
    b"SF_NOTIFY_ORDER_LOW\r\n"
    b"SF_NOTIFY_READ_RAW_DATA\r\n"
    b"SF_NOTIFY_PREPROC_HEADERS\r\n"
    b"SF_NOTIFY_URL_MAP\r\n"
    b"SF_NOTIFY_AUTHENTICATION\r\n"
    b"SF_NOTIFY_SEND_RESPONSE\r\n"
    b"SF_NOTIFY_SEND_RAW_DATA\r\n"
    b"SF_NOTIFY_END_OF_REQUEST\r\n"
    b"SF_NOTIFY_LOG\r\n"
    b"SF_NOTIFY_END_OF_NET_SESSION\r\n"
)
# 257 bytes without a terminator: only the first 256 are printed.
LONG_DESC = (
    lib("filter_long_desc").encode() + b"\r\n"
    + b"." + b"x" * 256 + b"\r\n"
    b"SF_NOTIFY_ORDER_DEFAULT\r\n"
    b"SF_NOTIFY_ORDER_LOW\r\n"
)

# (case, AddFilter values in order, console text between banner and start line)
CASES = [
    ("many notifications, table order", [lib("filter_notify")],
     b"Loding Filters\r\n" + NOTIFY + b"\r\n"),
    ("two filters, one closing line end", [lib("filter_notify"), lib("filter_long_desc")],
     b"Loding Filters\r\n" + NOTIFY + LONG_DESC + b"\r\n"),
    ("missing library stops the list", [lib("missing_filter"), lib("filter_notify")],
     b"Loding Filters\r\n" + lib("missing_filter").encode() + b"\r\nCould not load filter1\r\n"),
    ("no GetFilterVersion", [lib("filter_no_version"), lib("filter_notify")],
     b"Loding Filters\r\n" + lib("filter_no_version").encode() + b"\r\nCould not load filter2\r\n"),
    ("no HttpFilterProc", [lib("filter_no_proc"), lib("filter_notify")],
     b"Loding Filters\r\n" + lib("filter_no_proc").encode() + b"\r\nCould not load filter3\r\n"),
    ("GetFilterVersion returns 0", [lib("filter_version_zero")],
     b"Loding Filters\r\n" + lib("filter_version_zero").encode() + b"\r\nCould not load filter4\r\n"),
    ("GetFilterVersion returns 2", [lib("filter_notify"), lib("filter_version_two"), lib("filter_long_desc")],
     b"Loding Filters\r\n" + NOTIFY + lib("filter_version_two").encode() + b"\r\nCould not load filter4\r\n"),
    ("no AddFilter line", [], b""),
]


def filter_console_text(output):
    """The console text between the banner and the start line."""
    _, banner, rest = output.partition(BANNER)
    assert banner, f"no banner in {output!r}"
    return rest.partition(STARTED)[0]


class FilterLoadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [lib(name) for name in ("filter_notify", "filter_long_desc", "filter_no_proc",
                                             "filter_no_version", "filter_version_zero", "filter_version_two")
                   if not (FILTER_DIR / lib(name)).exists()]
        if missing:
            raise AssertionError(f"test filters not built in {FILTER_DIR}: {missing}")

    def test_console_listing(self):
        for name, libraries, expected in CASES:
            with self.subTest(name):
                port = harness.free_port()
                lines = "".join(f"AddFilter {lib}\n" for lib in libraries)
                with harness.Server(ini=harness.basic_ini(port, extra_global=lines), port=port) as srv:
                    for built in FILTER_DIR.glob("*" + SUFFIX):
                        shutil.copy2(built, srv.dir / built.name)
                    srv.start()
                    self.assertEqual(filter_console_text(srv.output()), expected)
                    # Serving goes on, and no filter is ever notified.
                    reply = srv.request(b"GET / HTTP/1.0\r\n\r\n")
                    self.assertTrue(reply.startswith(b"HTTP/1.1 "), reply)
                    self.assertEqual(srv.stop(), 1)


if __name__ == "__main__":
    unittest.main()
