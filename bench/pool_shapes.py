#!/usr/bin/env python3
"""The page pool's shapes (bench/pool_shapes.tvs) run by several builds side by side, run by run.

For each shape and build: minor page faults, user and system processor time of the whole run
(the child's rusage), its peak resident size (VmHWM), the resident and mapped size (VmRSS,
VmSize) at the program's end, and what the program printed (the milliseconds of its timed part, how many
blocks fit); the median of the runs.

Usage: pool_shapes.py NAME=TARVIKVM [NAME=TARVIKVM ...] [--runs=5] [--shapes=a,b] [--env=NAME:VAR=VALUE]
Shapes: churn20 churn40 churn100 churn400 holes100 holes1000 holes10000 holes20000 appends
unzip address address_limit limit64 mixed (mixed runs --mixed-seconds, 900 by default).
--env=off:TARVIK_GIVE_BACK=0 gives the build named off that variable.
"""
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "pool_shapes.tvs")


def unzip_file():
    """A zlib stream of about 5.9 MB that inflates to 28 MB (words drawn with a fixed seed)."""
    path = os.path.join(tempfile.gettempdir(), "pool_shapes_unzip.z")
    if not os.path.exists(path):
        rng = random.Random(92)
        words = ["%x" % rng.getrandbits(rng.choice([8, 12, 16, 20, 24])) for _ in range(4000)]
        parts, size = [], 0
        while size < 28 * 1000 * 1000:
            w = rng.choice(words) + rng.choice([" ", " ", ", ", ".\n"])
            parts.append(w)
            size += len(w)
        data = "".join(parts).encode()[: 28 * 1000 * 1000]
        with open(path, "wb") as f:
            f.write(zlib.compress(data, 6))
    return path


def shapes(mixed_seconds):
    s = {}
    for kb in (20, 40, 100, 400):
        s["churn%d" % kb] = (["churn", str(kb * 1000), "100000"], None)
    for holes in (100, 1000, 10000, 20000):
        s["holes%d" % holes] = (["holes", str(holes)], None)
    s["appends"] = (["appends", "100000"], None)
    s["unzip"] = (["unzip", unzip_file()], None)
    s["address"] = (["address"], None)
    s["address_limit"] = (["address"], 600000)
    s["limit64"] = (["limit", "64"], 1000000)
    s["mixed"] = (["mixed", str(mixed_seconds), "7"], None)
    return s


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run_once(vm, args, limit_kb, env):
    def limit():
        if limit_kb:
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))
    proc = subprocess.Popen([vm, PROGRAM] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=limit, env=env)
    printed = {}
    end_rss = end_size = end_peak = 0
    for raw in proc.stdout:
        line = raw.decode(errors="replace").strip()
        if line == "end":
            end_rss = status_kb(proc.pid, "VmRSS")
            end_size = status_kb(proc.pid, "VmSize")
            end_peak = status_kb(proc.pid, "VmHWM")
            proc.stdin.write(b"\n")
            proc.stdin.flush()
            continue
        key, _, value = line.partition(" ")
        printed[key] = value
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    return {
        "status": code,
        "faults": usage.ru_minflt,
        "user": usage.ru_utime,
        "sys": usage.ru_stime,
        # (ru_maxrss would count the driver's own size, from before the child's exec)
        "peak_mb": end_peak / 1024.0,
        "end_rss_mb": end_rss / 1024.0,
        "mapped_mb": end_size / 1024.0,
        "ms": float(printed["ms"]) if "ms" in printed else None,
        "blocks": printed.get("blocks"),
        "result": printed.get("result"),
        "err": err.decode(errors="replace").strip()[-200:],
    }


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    builds = []
    runs = 5
    only = None
    envs = {}
    mixed_seconds = 900
    for a in sys.argv[1:]:
        if a.startswith("--runs="):
            runs = int(a[7:])
        elif a.startswith("--shapes="):
            only = a[9:].split(",")
        elif a.startswith("--mixed-seconds="):
            mixed_seconds = int(a[16:])
        elif a.startswith("--env="):
            name, _, var = a[6:].partition(":")
            k, _, v = var.partition("=")
            envs.setdefault(name, {})[k] = v
        else:
            name, _, vm = a.partition("=")
            builds.append((name, os.path.abspath(vm)))
    table = shapes(mixed_seconds)
    names = only or list(table)
    print("| shape | build | faults | user s | sys s | peak MB | end RSS MB | mapped MB | ms | blocks | status |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for shape in names:
        args, limit_kb = table[shape]
        results = {name: [] for name, _ in builds}
        for _ in range(runs):
            for name, vm in builds:  # side by side, run by run
                env = dict(os.environ)
                env.update(envs.get(name, {}))
                results[name].append(run_once(vm, args, limit_kb, env))
        for name, _ in builds:
            rs = results[name]
            m = {k: median([r[k] for r in rs]) for k in ("faults", "user", "sys", "peak_mb", "end_rss_mb", "mapped_mb", "ms")}
            blocks = ",".join(sorted(set(str(r["blocks"]) for r in rs)))
            status = ",".join(sorted(set(str(r["status"]) for r in rs)))
            fmt = lambda v, f: "-" if v is None else f % v
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                shape, name, fmt(m["faults"], "%d"), fmt(m["user"], "%.2f"), fmt(m["sys"], "%.2f"),
                fmt(m["peak_mb"], "%.1f"), fmt(m["end_rss_mb"], "%.1f"), fmt(m["mapped_mb"], "%.1f"),
                fmt(m["ms"], "%.0f"), blocks, status))
            for r in rs:
                if r["status"] != 0 and r["err"]:
                    print("    (%s: %s)" % (name, r["err"].splitlines()[-1]), file=sys.stderr)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
