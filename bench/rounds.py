#!/usr/bin/env python3
"""Rounds that build, drop and pause (bench/rounds.tvs): minor page faults, user processor
time, peak resident size, the resident size after the last round's pause (read from
/proc/PID/status when the program prints its result) and wall time of whole runs, for one
fiber and four, pausing between rounds by sleeping 0.2, 0.7, 1.5 or 3 seconds or by computing 0.7 or 2
seconds, and one fiber whose rounds wait for a line of standard input that comes every 1.5
seconds.

Usage: rounds.py TARVIKVM [TARVIKVM ...] [--off=TARVIKVM] [--runs=N] [--only=NAME;...]
Each TARVIKVM runs each program N times (5 by default); --off adds that build run with
TARVIK_GIVE_BACK=0. The builds run side by side, run by run, so that a change in the machine's
load falls on all of them alike; prints the median of each figure. --only picks programs by
name (see PROGRAMS)."""
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "rounds.tvs")

# name: the arguments of rounds.tvs (FIBERS ROUNDS PAUSE SPREAD ROWS BLOCKS TEXTS KEEP MODE)
PROGRAMS = {}
for fibers in (1, 4):
    for pause, spread in ((200, 50), (700, 150), (1500, 150), (3000, 150)):
        PROGRAMS["%d %s, sleeps %.1f s" % (fibers, "fiber" if fibers == 1 else "fibers", pause / 1000)] = \
            [fibers, 5, pause, spread, 60000, 4, 8, 0, "sleep"]
    for pause in (700, 2000):
        PROGRAMS["%d %s, busy %.1f s" % (fibers, "fiber" if fibers == 1 else "fibers", pause / 1000)] = \
            [fibers, 5, pause, 0, 60000, 4, 8, 0, "busy"]
PROGRAMS["4 fibers, sleeps 0.7 s, kept rows"] = [4, 5, 600, 150, 60000, 4, 8, 20000, "sleep"]
PROGRAMS["1 fiber, stdin every 1.5 s"] = [1, 5, 1500, 0, 60000, 4, 8, 0, "stdin"]


def resident_mb(pid):
    """VmRSS of a process in MB, or None when it cannot be read."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def measure(vm, args, env):
    """(minor faults, user s, peak MB, resident MB at the end, wall s) of one run, after checking
    its output."""
    started = time.monotonic()
    proc = subprocess.Popen([vm, SCRIPT] + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.PIPE, env=env)
    if args[-1] == "stdin":
        # A line every PAUSE milliseconds for the rounds after the first.
        def feed():
            for _ in range(args[1] - 1):
                time.sleep(args[2] / 1000.0)
                proc.stdin.write(b"next round\n")
                proc.stdin.flush()
            proc.stdin.close()
        feeder = threading.Thread(target=feed)
        feeder.start()
    else:
        proc.stdin.close()
        feeder = None
    first = proc.stdout.readline()
    end = resident_mb(proc.pid) or 0.0
    out = first + proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if feeder:
        feeder.join()
    code = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    if code != 0 or err or b"changed" in out:
        raise SystemExit("%s %s: status %d, %r %r" % (vm, args, code, out, err))
    return usage.ru_minflt, usage.ru_utime, usage.ru_maxrss / 1024.0, end, wall


def main():
    vms = [os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    runs = int(options.get("runs", 5))
    only = options.get("only")
    names = [n for n in PROGRAMS if only is None or n in only.split(";")]
    builds = [(vm[-36:], vm, None) for vm in vms]
    if "off" in options:
        off = os.path.abspath(options["off"])
        builds.append((off[-32:] + " off", off, dict(os.environ, TARVIK_GIVE_BACK="0")))
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg())
    print("%-34s %-36s %8s %7s %8s %7s %7s" % ("program", "build", "faults", "user s", "peak MB", "end MB", "wall s"))
    for name in names:
        results = {b[0]: [] for b in builds}
        for _ in range(runs):
            threads = [threading.Thread(target=lambda b=b: results[b[0]].append(measure(b[1], PROGRAMS[name], b[2])))
                       for b in builds]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        for label, _, _ in builds:
            r = results[label]
            faults, user, peak, end, wall = (statistics.median(x[i] for x in r) for i in range(5))
            print("%-34s %-36s %8d %7.2f %8.1f %7.1f %7.2f" % (name, label, faults, user, peak, end, wall), flush=True)
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
