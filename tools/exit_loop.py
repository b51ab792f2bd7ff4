#!/usr/bin/env python3
"""Runs tests/exit_while_busy.py many times for each entry point that releases
the interpreter lock and each way of ending, and counts how the runs ended.

    python tools/exit_loop.py [--runs 100] [--jobs 2] [ENTRY ...]

Run it with an interpreter that imports vorna_sdk; each run uses the same one.

Prints one line per entry point and way: runs, clean exits (the script's own
exit code, no "terminate called" on stderr), aborts (SIGABRT) and other
failures (another code, a signal or a hang of more than 60 s). Exits 1 if any
run was not clean.
"""
import argparse
import concurrent.futures
import pathlib
import signal
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "exit_while_busy.py"
sys.path.insert(0, str(SCRIPT.parent))
from exit_while_busy import ENTRY_POINTS, EXIT_CODES  # noqa: E402


def run_once(entry, way):
    try:
        r = subprocess.run([sys.executable, str(SCRIPT), entry, way], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "other"
    if r.returncode == -signal.SIGABRT:
        return "abort"
    if r.returncode == EXIT_CODES[way] and "terminate called" not in r.stderr:
        return "clean"
    return "other"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("entries", nargs="*", default=[*ENTRY_POINTS, "all"])
    args = parser.parse_args()

    all_clean = True
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for entry in args.entries:
            for way in EXIT_CODES:
                outcomes = list(pool.map(lambda _: run_once(entry, way), range(args.runs)))
                counts = {k: outcomes.count(k) for k in ("clean", "abort", "other")}
                all_clean &= counts["clean"] == args.runs
                print(f"{entry} {way}: runs {args.runs}, clean {counts['clean']}, "
                      f"aborts {counts['abort']}, other {counts['other']}", flush=True)
    return 0 if all_clean else 1


if __name__ == "__main__":
    sys.exit(main())
