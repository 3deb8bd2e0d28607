#!/usr/bin/env python3
"""Times the benchmark programs on tarvikvm and on the peer runtimes that are installed.

Each benchmark NAME has NAME.tvs and equivalent NAME.lua and NAME.py programs. Every program
runs --runs times (best time kept); the table shows tarvikvm's time and its ratio to each peer
measured in the same run (a ratio below 1 means tarvikvm is faster). Outputs must agree.

The same runs give each program's peak resident memory (the kernel's maximum RSS of the
process, median over the runs): tarvikvm's, and its ratio to each peer's. A process started
from Python inherits Python's own peak into that figure, so the runs go through GNU time
(/usr/bin/time, package `time`), whose small process is what forks the program; without it
the memory columns show '-'.

    python3 bench/run.py [--tarvikvm build/tarvikvm] [--runs 3] [--jit] [NAME ...]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def find_peer(candidates):
    for c in candidates:
        path = shutil.which(c)
        if path:
            return path
    return None


GNU_TIME = "/usr/bin/time"


def gnu_time_works():
    """True when /usr/bin/time is GNU time and reports a peak RSS (%M) into a file."""
    if not os.access(GNU_TIME, os.X_OK):
        return False
    with tempfile.NamedTemporaryFile("r") as report:
        proc = subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name, "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return proc.returncode == 0 and report.read().strip().isdigit()


def time_command(cmd, runs, measure_rss):
    """(best seconds, output, median peak RSS in KiB or None); (None, error lines, None) on failure."""
    best = None
    output = None
    peaks = []
    with tempfile.NamedTemporaryFile("r") as report:
        for _ in range(runs):
            run = [GNU_TIME, "-f", "%M", "-o", report.name] + cmd if measure_rss else cmd
            start = time.perf_counter()
            proc = subprocess.run(run, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if proc.returncode != 0:
                return None, proc.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""], None
            output = proc.stdout.decode(errors="replace").strip()
            best = elapsed if best is None else min(best, elapsed)
            if measure_rss:
                report.seek(0)
                lines = report.read().split()
                if lines and lines[-1].isdigit():
                    peaks.append(int(lines[-1]))
    return best, output, (statistics.median(peaks) if peaks else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarvikvm", default=os.path.join(ROOT, "build", "tarvikvm"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--jit", action="store_true", help="run tarvikvm with --jit")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()

    if not os.access(args.tarvikvm, os.X_OK):
        print("no tarvikvm at %s (build it with 'make build')" % args.tarvikvm)
        return 1
    names = args.names or sorted(f[:-4] for f in os.listdir(HERE) if f.endswith(".tvs"))
    peers = [("lua", find_peer(["lua5.4", "lua"]), ".lua"),
             ("python3", find_peer(["python3"]), ".py")]
    peers = [p for p in peers if p[1]]
    missing = {"lua", "python3"} - {p[0] for p in peers}
    if missing:
        print("skipping missing peers: " + ", ".join(sorted(missing)) + " (bench/setup.sh installs them)")

    measure_rss = gnu_time_works()
    if not measure_rss:
        print("no GNU time at %s: memory columns skipped (install the package 'time')" % GNU_TIME)

    header = "%-16s %10s %8s" % ("benchmark", "tarvikvm", "rss") + "".join(
        " %10s %8s %8s" % (name, "ratio", "rss") for name, _, _ in peers)
    print(header)
    print("-" * len(header))

    def mib(kib):
        return "%.1fM" % (kib / 1024.0) if kib is not None else "-"

    for name in names:
        tvm_cmd = [args.tarvikvm] + (["--jit"] if args.jit else []) + [os.path.join(HERE, name + ".tvs")]
        tvm_time, tvm_out, tvm_rss = time_command(tvm_cmd, args.runs, measure_rss)
        row = "%-16s %10s %8s" % (name, "%.3fs" % tvm_time if tvm_time is not None else "failed", mib(tvm_rss))
        for peer_name, peer_path, ext in peers:
            script = os.path.join(HERE, name + ext)
            if not os.path.exists(script):
                row += " %10s %8s %8s" % ("-", "-", "-")
                continue
            peer_time, peer_out, peer_rss = time_command([peer_path, script], args.runs, measure_rss)
            if peer_time is None:
                row += " %10s %8s %8s" % ("failed", "-", "-")
                continue
            ratio = "%.2f" % (tvm_time / peer_time) if tvm_time is not None else "-"
            if tvm_time is not None and peer_out != tvm_out:
                ratio += "!"
            rss_ratio = "%.2f" % (tvm_rss / peer_rss) if tvm_rss and peer_rss else "-"
            row += " %10s %8s %8s" % ("%.3fs" % peer_time, ratio, rss_ratio)
        print(row)
        if tvm_time is None:
            print("    tarvikvm: %s" % (tvm_out[0] if tvm_out else ""))
    print("\nratio = tarvikvm time / peer time (best of %d); '!' marks differing output" % args.runs)
    if measure_rss:
        print("rss = peak resident memory (median of %d runs): tarvikvm's in MiB, then tarvikvm's / the peer's"
              % args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
