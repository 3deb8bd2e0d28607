#!/usr/bin/env python3
"""Page faults and processor time of the build-and-drop programs (bench/drop_*.tvs): each
TARVIKVM runs each program RUNS times (in turn, one build after the other); prints the minor
page faults, the peak resident size and the least processor time (user + system) of the runs.

Usage: drop_faults.py TARVIKVM [TARVIKVM ...] [--runs=N]"""
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(vm, script):
    proc = subprocess.Popen([vm, script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s %s ended with %d" % (vm, script, os.waitstatus_to_exitcode(status)))
    return usage.ru_minflt, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def main():
    vms = [os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    runs = int(options.get("runs", 3))
    print("%-16s %-36s %10s %9s %8s" % ("program", "build", "faults", "peak MB", "cpu s"))
    for script in sorted(glob.glob(os.path.join(HERE, "drop_*.tvs"))):
        results = {vm: [] for vm in vms}
        for _ in range(runs):
            for vm in vms:
                results[vm].append(measure(vm, script))
        for vm in vms:
            r = results[vm]
            faults = sorted(x[0] for x in r)[len(r) // 2]
            peak = sorted(x[1] for x in r)[len(r) // 2]
            cpu = min(x[2] for x in r)
            print("%-16s %-36s %10d %9.1f %8.2f" % (os.path.basename(script)[:-4], vm[-36:], faults, peak, cpu))


if __name__ == "__main__":
    main()
