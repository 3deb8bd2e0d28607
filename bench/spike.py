#!/usr/bin/env python3
"""Resident memory after a spike (bench/spike.tvs): 300 texts of 1 MiB built and dropped, then
the program sleeps, grows slowly, churns without waiting, blocks reading a FIFO or blocks
reading standard input. Reads the child's VmRSS from /proc/PID/status before the spike, its
peak (VmHWM) and the resident size 1, 5 and 12 seconds after the spike was dropped.

Usage: spike.py TARVIKVM [TARVIKVM ...] [--off=TARVIKVM] [--runs=N] [--only=SHAPE;...]
Each TARVIKVM runs every shape N times (5 by default), the builds side by side; --off adds
runs of that build with TARVIK_GIVE_BACK=0, and "live": that build with the give-back off and
no spike at all, the program's own live size at those moments. Prints medians in MB."""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "spike.tvs")
SHAPES = ["idle", "growth", "churn", "fifo", "stdin"]
MOMENTS = [1, 5, 12]
SECONDS = 14  # how long the program goes on after the drop


def status_mb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def run(vm, shape, env, spike, work):
    """(before, peak, resident at each of MOMENTS) in MB for one run."""
    fifo = os.path.join(work, "fifo-%d-%d" % (os.getpid(), threading.get_ident()))
    os.mkfifo(fifo)
    # Held open for writing so that the program's read blocks instead of ending at once.
    writer = os.open(fifo, os.O_RDWR)
    try:
        proc = subprocess.Popen([vm, SCRIPT, shape, str(SECONDS), "1" if spike else "0", fifo],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        assert proc.stdout.readline().startswith("ready")
        time.sleep(0.15)
        before = status_mb(proc.pid, "VmRSS")
        line = proc.stdout.readline()
        assert line.startswith("dropped"), line
        dropped = time.monotonic()
        resident = []
        for moment in MOMENTS:
            time.sleep(max(0.0, dropped + moment - time.monotonic()))
            resident.append(status_mb(proc.pid, "VmRSS"))
        peak = status_mb(proc.pid, "VmHWM")
        os.write(writer, b"a line\n")
        try:
            proc.stdin.write("a line\n")
            proc.stdin.close()
        except BrokenPipeError:
            pass  # the FIFO shape may end before it is written to
        assert proc.stdout.readline().startswith("done true")
        proc.wait()
    finally:
        os.close(writer)
        os.unlink(fifo)
    return [before, peak] + resident


def main():
    vms = [os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    runs = int(options.get("runs", 5))
    shapes = options["only"].split(";") if "only" in options else SHAPES
    builds = [(vm[-30:], vm, None, True) for vm in vms]
    if "off" in options:
        off = os.path.abspath(options["off"])
        env = dict(os.environ, TARVIK_GIVE_BACK="0")
        builds += [(off[-24:] + " off", off, env, True), (off[-23:] + " live", off, env, False)]
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg())
    print("%-7s %-30s %9s %8s %8s %8s %8s" % ("shape", "build", "before", "peak", "1 s", "5 s", "12 s"))
    with tempfile.TemporaryDirectory() as work:
        for shape in shapes:
            results = {name: [] for name, _, _, _ in builds}
            for _ in range(runs):
                # The builds run side by side: a change of the machine's load falls on all alike.
                threads = []
                for name, vm, env, spike in builds:
                    def one(name=name, vm=vm, env=env, spike=spike):
                        results[name].append(run(vm, shape, env, spike, work))
                    threads.append(threading.Thread(target=one))
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            for name, _, _, _ in builds:
                r = results[name]
                figures = [statistics.median(x[i] for x in r) for i in range(2 + len(MOMENTS))]
                print("%-7s %-30s %9.1f %8.1f %8.1f %8.1f %8.1f" % ((shape, name) + tuple(figures)), flush=True)
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
