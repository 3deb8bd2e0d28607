#!/usr/bin/env python3
"""Reading many lines quickly from a pipe (bench/stdin_lines.tvs): user processor time and wall
time of reading LINES lines of standard input with Console.ReadLine and with Stream.ReadLine on
Stream.Stdin(), the lines coming through a pipe from cat, which keeps ahead of the reader.

Usage: stdin_lines.py TARVIKVM [TARVIKVM ...] [--runs=N] [--lines=N]
Each TARVIKVM reads the lines N times (5 by default), the builds taking turns run by run;
prints the median of each figure."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "stdin_lines.tvs")


def measure(vm, reader, path):
    """(user s, wall s) of one run reading the file's lines through a pipe."""
    started = time.monotonic()
    cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
    proc = subprocess.Popen([vm, SCRIPT] + ([reader] if reader else []), stdin=cat.stdout,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    cat.stdout.close()
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    cat.wait()
    wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0 or err:
        raise SystemExit("%s: status %d, %r %r" % (vm, os.waitstatus_to_exitcode(status), out, err))
    return usage.ru_utime, wall, out.decode().strip()


def main():
    vms = [os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    runs = int(options.get("runs", 5))
    count = int(options.get("lines", 2000000))
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg())
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        for i in range(count):
            f.write("line %d of the input, with some words after it\n" % i)
        f.flush()
        print("%-16s %-40s %7s %7s" % ("reader", "build", "user s", "wall s"))
        for reader in ("", "stream"):
            results = {vm: [] for vm in vms}
            for _ in range(runs):
                for vm in vms:
                    results[vm].append(measure(vm, reader, f.name))
            for vm in vms:
                r = results[vm]
                print("%-16s %-40s %7.2f %7.2f   %s" % ("Stream.ReadLine" if reader else "Console.ReadLine", vm[-40:],
                      statistics.median(x[0] for x in r), statistics.median(x[1] for x in r), r[0][2]), flush=True)
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
