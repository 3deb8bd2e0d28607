#!/usr/bin/env python3
"""Times the benchmark programs on tarvikvm and on the peer runtimes that are installed.

Each benchmark NAME has NAME.tvs and equivalent NAME.lua and NAME.py programs. Every program
runs --runs times (best time kept); the table shows tarvikvm's time and its ratio to each peer
measured in the same run (a ratio below 1 means tarvikvm is faster). Outputs must agree.

    python3 bench/run.py [--tarvikvm build/tarvikvm] [--runs 3] [--jit] [NAME ...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def find_peer(candidates):
    for c in candidates:
        path = shutil.which(c)
        if path:
            return path
    return None


def time_command(cmd, runs):
    best = None
    output = None
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            return None, proc.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""]
        output = proc.stdout.decode(errors="replace").strip()
        best = elapsed if best is None else min(best, elapsed)
    return best, output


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

    header = "%-12s %10s" % ("benchmark", "tarvikvm") + "".join(
        " %10s %8s" % (name, "ratio") for name, _, _ in peers)
    print(header)
    print("-" * len(header))
    for name in names:
        tvm_cmd = [args.tarvikvm] + (["--jit"] if args.jit else []) + [os.path.join(HERE, name + ".tvs")]
        tvm_time, tvm_out = time_command(tvm_cmd, args.runs)
        row = "%-12s %10s" % (name, "%.3fs" % tvm_time if tvm_time is not None else "failed")
        for peer_name, peer_path, ext in peers:
            script = os.path.join(HERE, name + ext)
            if not os.path.exists(script):
                row += " %10s %8s" % ("-", "-")
                continue
            peer_time, peer_out = time_command([peer_path, script], args.runs)
            if peer_time is None:
                row += " %10s %8s" % ("failed", "-")
                continue
            ratio = "%.2f" % (tvm_time / peer_time) if tvm_time is not None else "-"
            if tvm_time is not None and peer_out != tvm_out:
                ratio += "!"
            row += " %10s %8s" % ("%.3fs" % peer_time, ratio)
        print(row)
        if tvm_time is None:
            print("    tarvikvm: %s" % (tvm_out[0] if tvm_out else ""))
    print("\nratio = tarvikvm time / peer time (best of %d); '!' marks differing output" % args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
