"""A Wine prefix of its own for one test run of the Windows programs.

Every Wine call of a run uses the same environment (prefix, TMPDIR, no
DISPLAY), so they all talk to one wineserver. The prefix is created once,
before any test time-out starts; the wineserver then stays up (`-p`) so that
services keep running between `sc` calls, and Wine's background processes are
started with /dev/null as their streams so that they never hold a test's pipes.

    python3 wine.py up DIR [--record FILE]   creates DIR/prefix and DIR/wtmp
    python3 wine.py down DIR|--record FILE   ends the wineserver, removes DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BOOT_TIMEOUT = 180


def environment(base_dir, base=None):
    """The environment of every Wine call of the run rooted at base_dir."""
    env = dict(os.environ if base is None else base)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({
        "WINEPREFIX": str(Path(base_dir) / "prefix"),
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "TMPDIR": str(Path(base_dir) / "wtmp"),
    })
    return env


def _quiet(args, env, timeout=BOOT_TIMEOUT):
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def up(base_dir):
    base = Path(base_dir)
    (base / "wtmp").mkdir(parents=True, exist_ok=True)
    env = environment(base)
    _quiet(["wineboot", "--init"], env)
    _quiet(["wineserver", "-w"], env)
    # A persistent server, and Wine's own background processes started now,
    # away from any test's pipes.
    _quiet(["wineserver", "-p"], env)
    _quiet(["wine", "wineboot"], env)
    if not (base / "prefix" / "system.reg").exists():
        raise RuntimeError(f"Wine prefix was not created in {base}")
    return env


def down(base_dir):
    base = Path(base_dir)
    if not ((base / "prefix").is_dir() or (base / "wtmp").is_dir()):
        return  # not a directory that up() made
    if (base / "prefix").exists():
        env = environment(base)
        _quiet(["wineserver", "-k"], env, timeout=60)
        _quiet(["wineserver", "-w"], env, timeout=60)
    shutil.rmtree(base, ignore_errors=True)


def main(argv):
    if len(argv) < 2 or argv[1] not in ("up", "down"):
        print(__doc__, file=sys.stderr)
        return 2
    args = argv[2:]
    record = None
    if "--record" in args:
        at = args.index("--record")
        record = Path(args[at + 1])
        del args[at:at + 2]
    if argv[1] == "up":
        if record and record.exists():  # left by a run that was cut short
            down(Path(record.read_text().strip()))
        base = Path(args[0]) if args else Path(tempfile.mkdtemp(prefix="halbek-wine-"))
        up(base)
        if record:
            record.write_text(str(base))
        print(base)
        return 0
    if args:
        base = Path(args[0])
    elif record and record.exists():
        base = Path(record.read_text().strip())
        record.unlink()
    else:
        return 0
    down(base)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
