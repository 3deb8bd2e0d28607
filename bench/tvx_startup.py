#!/usr/bin/env python3
"""Start-up of a compiled program against compiling its source.

Writes a program of about 10,000 lines (functions with strings, objects and arrays), runs it
from source and, compiled once with --compile, with --exec; prints the best wall time and the
best CPU time (user + system) of each over --runs runs. Outputs must agree.

    python3 bench/tvx_startup.py [--tarvikvm build/tarvikvm] [--runs 15] [--lines 10000]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def program(lines_wanted):
    lines, i = [], 0
    while len(lines) < lines_wanted - 6:
        lines += [f"fn f{i}(a, b) {{",
                  f"    let s = \"name{i}\" + str(a);",
                  f"    if (a > b) {{ return a - b + {i}; }}",
                  f"    let o = {{k: a, v: [b, {i}, 2.5]}};",
                  f"    return o.k + b * {i % 7};",
                  "}"]
        i += 1
    lines += ["fn Main() {", "    let t = f0(1, 2) + f1(3, 1);", "    Console.WriteLine(t);",
              "    return 0;", "}"]
    return "\n".join(lines) + "\n"


def best_times(cmd, runs):
    wall, cpu, out = None, None, None
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        elapsed = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if run.returncode != 0:
            sys.exit(f"{' '.join(cmd)} ended with {run.returncode}: {run.stderr.decode()}")
        out = run.stdout
        wall = elapsed if wall is None else min(wall, elapsed)
        cpu = used if cpu is None else min(cpu, used)
    return wall, cpu, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarvikvm", default=os.path.join(ROOT, "build", "tarvikvm"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--lines", type=int, default=10000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "big.tvs")
        compiled = os.path.join(work, "big.tvx")
        with open(source, "w") as f:
            f.write(program(args.lines))
        subprocess.run([args.tarvikvm, "--compile", source, compiled], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        src_wall, src_cpu, src_out = best_times([args.tarvikvm, source], args.runs)
        tvx_wall, tvx_cpu, tvx_out = best_times([args.tarvikvm, "--exec", compiled], args.runs)
        if src_out != tvx_out:
            sys.exit("outputs differ")
        print(f"{args.lines} lines, {os.path.getsize(source)} source bytes, {os.path.getsize(compiled)} .tvx bytes")
        print(f"source : wall {src_wall * 1000:8.2f} ms   cpu {src_cpu * 1000:8.2f} ms")
        print(f"--exec : wall {tvx_wall * 1000:8.2f} ms   cpu {tvx_cpu * 1000:8.2f} ms")
        print(f"ratio  : wall {src_wall / tvx_wall:6.2f}x      cpu {src_cpu / max(tvx_cpu, 1e-9):6.2f}x")


if __name__ == "__main__":
    main()
