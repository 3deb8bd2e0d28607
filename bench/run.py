#!/usr/bin/env python3
"""Times the benchmark programs on tarvikvm and on the peer runtimes that are installed.

Each benchmark NAME has NAME.tvs and equivalent NAME.lua and NAME.py programs, in bench/ or in a
folder below it (bench/typed/ holds typed kernels the JIT compiles); a program in a folder is
named FOLDER/NAME, and one is found when its NAME.tvs has at least one twin beside it. Every
program runs --runs times (best time kept); a time is the processor time (user and system) the
program's processes used, which a busy machine disturbs far less than the wall-clock time. The
table shows tarvikvm's time and its ratio to each peer measured in the same run (a ratio below
1 means tarvikvm is faster). Outputs must agree.
The Lua twins run on LuaJIT and on Lua 5.4.

With --jit, tarvikvm runs each program both without and with --jit: the "--jit" column gives
the time with it and "x" how many times faster that is than without it; the peers' ratios are
then taken against the --jit time, and the last line gives their geometric means.

The same runs give each program's peak resident memory (the kernel's maximum RSS of the
process, median over the runs): tarvikvm's, and its ratio to each peer's. A process started
from Python inherits Python's own peak into that figure, so the runs go through GNU time
(/usr/bin/time, package `time`), whose small process is what forks the program; without it
the memory columns show '-'.

    python3 bench/run.py [--tarvikvm build/tarvikvm] [--runs 3] [--jit] [--peers luajit,lua,python3]
                         [NAME ...]
"""
import argparse
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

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
    """(best processor seconds, output, median peak RSS in KiB or None); (None, error lines, None) on failure."""
    best = None
    output = None
    peaks = []
    with tempfile.NamedTemporaryFile("r") as report:
        for _ in range(runs):
            run = [GNU_TIME, "-f", "%M", "-o", report.name] + cmd if measure_rss else cmd
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            proc = subprocess.run(run, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            elapsed = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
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


PEERS = [("luajit", ["luajit"], ".lua"), ("lua", ["lua5.4", "lua"], ".lua"), ("python3", ["python3"], ".py")]
TWIN_EXTS = sorted({ext for _, _, ext in PEERS})


def discover():
    """Every program: the .tvs files of bench/ itself, and in each folder below it those with a twin.
    A folder with its own runner (a run_*.py: the programs need inputs it writes and report
    their own times) is left to that runner."""
    names = sorted(f[:-4] for f in os.listdir(HERE) if f.endswith(".tvs"))
    for folder in sorted(os.listdir(HERE)):
        path = os.path.join(HERE, folder)
        if not os.path.isdir(path) or any(f.startswith("run_") and f.endswith(".py") for f in os.listdir(path)):
            continue
        for f in sorted(os.listdir(path)):
            stem = f[:-4]
            if f.endswith(".tvs") and any(os.path.exists(os.path.join(path, stem + e)) for e in TWIN_EXTS):
                names.append(folder + "/" + stem)
    return names


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarvikvm", default=os.path.join(ROOT, "build", "tarvikvm"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--jit", action="store_true", help="also run tarvikvm with --jit")
    parser.add_argument("--peers", default=",".join(p[0] for p in PEERS),
                        help="the peers to compare against, by name (default: all installed)")
    parser.add_argument("names", nargs="*", help="programs (NAME or FOLDER/NAME, or a FOLDER for all of it)")
    args = parser.parse_args()

    if not os.access(args.tarvikvm, os.X_OK):
        print("no tarvikvm at %s (build it with 'make build')" % args.tarvikvm)
        return 1
    everything = discover()
    names = []
    for n in args.names or everything:
        names += [m for m in everything if m.startswith(n.rstrip("/") + "/")] if os.path.isdir(os.path.join(HERE, n)) else [n]
    wanted = [w for w in args.peers.split(",") if w]
    unknown = set(wanted) - {p[0] for p in PEERS}
    if unknown:
        print("unknown peers: " + ", ".join(sorted(unknown)))
        return 1
    peers = [(name, find_peer(cands), ext) for name, cands, ext in PEERS if name in wanted]
    missing = [p[0] for p in peers if not p[1]]
    peers = [p for p in peers if p[1]]
    if missing:
        print("skipping missing peers: " + ", ".join(missing) + " (bench/setup.sh installs them)")

    measure_rss = gnu_time_works()
    if not measure_rss:
        print("no GNU time at %s: memory columns skipped (install the package 'time')" % GNU_TIME)

    header = "%-16s %10s %8s" % ("benchmark", "tarvikvm", "rss")
    if args.jit:
        header += " %10s %7s %8s" % ("--jit", "x", "rss")
    header += "".join(" %10s %8s %8s" % (name, "ratio", "rss") for name, _, _ in peers)
    print(header)
    print("-" * len(header))

    def mib(kib):
        return "%.1fM" % (kib / 1024.0) if kib is not None else "-"

    speedups = []
    peer_ratios = {name: [] for name, _, _ in peers}
    for name in names:
        script = os.path.join(HERE, name + ".tvs")
        plain_time, plain_out, plain_rss = time_command([args.tarvikvm, script], args.runs, measure_rss)
        row = "%-16s %10s %8s" % (name, "%.3fs" % plain_time if plain_time is not None else "failed", mib(plain_rss))
        tvm_time, tvm_out = plain_time, plain_out
        failures = [] if plain_time is not None else ["tarvikvm: %s" % (plain_out[0] if plain_out else "")]
        if args.jit:
            tvm_time, tvm_out, jit_rss = time_command([args.tarvikvm, "--jit", script], args.runs, measure_rss)
            if tvm_time is None:
                failures.append("tarvikvm --jit: %s" % (tvm_out[0] if tvm_out else ""))
                row += " %10s %7s %8s" % ("failed", "-", "-")
            else:
                speedup = "-"
                if plain_time is not None:
                    speedups.append(plain_time / tvm_time)
                    speedup = "%.2f" % speedups[-1] + ("!" if plain_out != tvm_out else "")
                row += " %10s %7s %8s" % ("%.3fs" % tvm_time, speedup, mib(jit_rss))
        for peer_name, peer_path, ext in peers:
            twin = os.path.join(HERE, name + ext)
            if not os.path.exists(twin):
                row += " %10s %8s %8s" % ("-", "-", "-")
                continue
            peer_time, peer_out, peer_rss = time_command([peer_path, twin], args.runs, measure_rss)
            if peer_time is None:
                row += " %10s %8s %8s" % ("failed", "-", "-")
                continue
            ratio = "-"
            if tvm_time is not None:
                peer_ratios[peer_name].append(tvm_time / peer_time)
                ratio = "%.2f" % peer_ratios[peer_name][-1] + ("!" if peer_out != tvm_out else "")
            rss_ratio = "%.2f" % (plain_rss / peer_rss) if plain_rss and peer_rss else "-"
            row += " %10s %8s %8s" % ("%.3fs" % peer_time, ratio, rss_ratio)
        print(row, flush=True)
        for failure in failures:
            print("    " + failure)
    if len(names) > 1:
        row = "%-16s %10s %8s" % ("geometric mean", "", "")
        if args.jit:
            g = geometric_mean(speedups)
            row += " %10s %7s %8s" % ("", "%.2f" % g if g else "-", "")
        for peer_name, _, _ in peers:
            g = geometric_mean(peer_ratios[peer_name])
            row += " %10s %8s %8s" % ("", "%.2f" % g if g else "-", "")
        print(row)
    print("\nratio = tarvikvm%s time / peer time (best of %d); '!' marks differing output"
          % (" --jit" if args.jit else "", args.runs))
    if args.jit:
        print("x = tarvikvm time without --jit / with --jit")
    if measure_rss:
        print("rss = peak resident memory (median of %d runs): tarvikvm's in MiB, then tarvikvm's (without --jit) "
              "/ the peer's" % args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
