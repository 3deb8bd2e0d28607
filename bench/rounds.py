#!/usr/bin/env python3
"""Rounds that build, drop and sleep (bench/rounds.tvs): minor page faults, user processor time,
peak resident size and wall time of whole runs, for one fiber and four, with short and long
sleeps between the rounds and rounds of two sizes.

Usage: rounds.py TARVIKVM [TARVIKVM ...] [--runs=N] [--only=NAME,...]
Each TARVIKVM runs each program N times (5 by default), the builds taking turns run by run so
that a change in the machine's load falls on all of them alike; prints the median of each
figure. --only picks programs by name (see PROGRAMS)."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "rounds.tvs")

# name: the arguments of rounds.tvs (FIBERS ROUNDS SLEEP SPREAD ROWS BLOCKS TEXTS KEEP)
PROGRAMS = {
    "1 fiber, 600-750 ms": [1, 5, 600, 150, 60000, 4, 8, 0],
    "4 fibers, 600-750 ms": [4, 5, 600, 150, 60000, 4, 8, 0],
    "4 fibers, 600-750 ms, kept rows": [4, 5, 600, 150, 60000, 4, 8, 20000],
    "1 fiber, 200-250 ms": [1, 5, 200, 50, 60000, 4, 8, 0],
    "4 fibers, 200-250 ms": [4, 5, 200, 50, 60000, 4, 8, 0],
    "1 fiber, 1500-1650 ms": [1, 5, 1500, 150, 60000, 4, 8, 0],
    "4 fibers, 1500-1650 ms": [4, 5, 1500, 150, 60000, 4, 8, 0],
    "4 fibers small, 600-750 ms": [4, 5, 600, 150, 15000, 1, 2, 0],
    "1 fiber small, 200-250 ms": [1, 5, 200, 50, 15000, 1, 2, 0],
}


def measure(vm, args):
    """(minor faults, user s, peak MB, wall s) of one run, after checking its output."""
    started = time.monotonic()
    proc = subprocess.Popen([vm, SCRIPT] + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    if proc.returncode != 0 or err or b"changed" in out:
        raise SystemExit("%s %s: status %d, %r %r" % (vm, args, proc.returncode, out, err))
    return usage.ru_minflt, usage.ru_utime, usage.ru_maxrss / 1024.0, wall


def main():
    vms = [os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    runs = int(options.get("runs", 5))
    only = options.get("only")
    names = [n for n in PROGRAMS if only is None or n in only.split(",")]
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg())
    print("%-34s %-40s %8s %7s %8s %7s" % ("program", "build", "faults", "user s", "peak MB", "wall s"))
    for name in names:
        results = {vm: [] for vm in vms}
        for _ in range(runs):
            for vm in vms:
                results[vm].append(measure(vm, PROGRAMS[name]))
        for vm in vms:
            r = results[vm]
            faults, user, peak, wall = (statistics.median(x[i] for x in r) for i in range(4))
            print("%-34s %-40s %8d %7.2f %8.1f %7.2f" % (name, vm[-40:], faults, user, peak, wall), flush=True)
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
