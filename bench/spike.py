#!/usr/bin/env python3
"""Resident memory after a spike: runs bench/spike.tvs (and its Python twin, bench/spike_twin.py)
with each spike (300 texts of 1 MiB, 100 blocks of 4 MiB) and reads the child's VmRSS from /proc/PID/status before the spike, at its peak and one second
after the spike was dropped, while the program goes on with small work.

Usage: spike.py TARVIKVM [TARVIKVM ...] [--python] [--runs=N]
Each TARVIKVM runs the program (the previous head's build and this one, say); --python adds
python3. Prints the figures in MB, the median of N runs (3 by default)."""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def run(command, kind):
    """(before, peak, after one second) in MB for one run of command with a spike of kind."""
    proc = subprocess.Popen(command + [kind, "3"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert proc.stdout.readline().startswith("ready")
        time.sleep(0.15)
        before = rss_mb(proc.pid)
        peak = before
        # The spike is on until "dropped"; the peak is sampled meanwhile by a reader of the
        # child's peak (VmHWM) once it is over.
        line = proc.stdout.readline()
        assert line.startswith("dropped"), line
        dropped = time.monotonic()
        with open("/proc/%d/status" % proc.pid) as f:
            for l in f:
                if l.startswith("VmHWM:"):
                    peak = int(l.split()[1]) / 1024.0
        time.sleep(max(0.0, dropped + 1.0 - time.monotonic()))
        after = rss_mb(proc.pid)
        assert proc.stdout.readline().startswith("done")
    finally:
        proc.wait()
    return before, peak, after


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    runs = int(options.get("runs", 3))
    commands = [[os.path.abspath(vm), os.path.join(HERE, "spike.tvs")] for vm in args]
    if "--python" in sys.argv[1:]:
        commands.append(["python3", os.path.join(HERE, "spike_twin.py")])
    print("%-7s %-36s %10s %10s %14s" % ("spike", "program", "before MB", "peak MB", "after 1 s MB"))
    for kind in ("texts", "blocks"):
        for command in commands:
            results = [run(command, kind) for _ in range(runs)]
            before, peak, after = (statistics.median(r[i] for r in results) for i in range(3))
            print("%-7s %-36s %10.1f %10.1f %14.1f" % (kind, command[0][-36:], before, peak, after))


if __name__ == "__main__":
    main()
