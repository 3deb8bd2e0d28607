#!/usr/bin/env python3
"""The library benchmarks: each NAME.tvs here has a NAME.py (and NAME.lua where Lua has the
feature) doing the same work on the same input and printing the same result, then a last line
"op_ms N", the time of the library operation alone, measured inside the program.

    python3 bench/lib/run_lib.py [--tarvikvm build/tarvikvm] [--runs 3] [--data DIR] [NAME ...]

The inputs (about 680 MB) are written once into DIR (default: a folder in the system's
temporary directory) and reused while their sizes match; the programs run with DIR as their
working directory, read_lines with lines.txt as standard input. The table shows for tarvikvm
the best whole-process time, the best operation time and the median peak memory, and for each
peer the ratios tarvikvm / peer of the three (below 1: tarvikvm is faster or smaller). A '!'
marks a result that differs from tarvikvm's."""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from run import GNU_TIME, gnu_time_works  # noqa: E402  (the main runner's GNU time probe)
MB = 1024 * 1024

WORDS = ("the quick brown fox jumps over lazy dog quite quiet question queue equal then there "
         "other these those theme within without thesis require unique sequence frequent "
         "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron").split()


def text_block(rng, size, line_words=(5, 14)):
    """ASCII lines of words, about size bytes."""
    lines, total = [], 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(*line_words)))
        if rng.random() < 0.2:
            line += " %d" % rng.randint(0, 10 ** 6)
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines) + "\n"


def json_doc(rng, size):
    """An ASCII document of mixed records; its fractions have short exact forms and no
    integral values, so that every writer prints them alike."""
    records, total, i = [], 0, 0
    while total < size:
        r = {
            "id": i,
            "name": rng.choice(WORDS) + str(rng.randint(0, 99999)),
            "active": rng.random() < 0.5,
            "score": (2 * rng.randint(-400000, 400000) + 1) / 8,
            "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 5))],
            "pos": {"x": rng.randint(-10 ** 6, 10 ** 6), "y": (2 * rng.randint(0, 512) + 1) / 4, "z": None},
            "history": [{"t": rng.randint(0, 2 ** 40), "v": (2 * rng.randint(0, 2000) + 1) / 16}
                        for _ in range(rng.randint(0, 4))],
            "note": None if rng.random() < 0.3 else text_block(rng, 20, (2, 6)).strip(),
        }
        records.append(r)
        total += len(json.dumps(r, separators=(",", ":"))) + 1
        i += 1
    return json.dumps({"records": records, "count": len(records)}, separators=(",", ":"))


def access_log(rng, lines):
    """Web-server access-log lines in the combined format, one in forty malformed (a request
    line the client cut off, or no request at all)."""
    methods = ("GET", "GET", "GET", "POST", "HEAD", "PUT", "DELETE")
    months = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
    agents = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0",
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
              "curl/8.4.0", "Googlebot/2.1 (+http://www.google.com/bot.html)", "-")
    out = []
    for i in range(lines):
        ip = "%d.%d.%d.%d" % (rng.randint(1, 223), rng.randint(0, 255), rng.randint(0, 255), rng.randint(1, 254))
        user = rng.choice(("-", "-", "-", rng.choice(WORDS)))
        when = "%02d/%s/2024:%02d:%02d:%02d +0000" % (rng.randint(1, 28), rng.choice(months),
                                                      rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
        path = "/" + "/".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.3:
            path += "?id=%d&q=%s" % (rng.randint(0, 99999), rng.choice(WORDS))
        status = rng.choice((200, 200, 200, 200, 304, 301, 404, 500))
        size = "-" if status == 304 else str(rng.randint(0, 200000))
        ref = rng.choice(("-", "https://example.com/" + rng.choice(WORDS)))
        request = "%s %s HTTP/1.1" % (rng.choice(methods), path)
        if i % 40 == 7:
            request = rng.choice(("-", "GET " + path[:5]))
        out.append('%s - %s [%s] "%s" %d %s "%s" "%s"' % (ip, user, when, request, status, size, ref,
                                                          rng.choice(agents)))
    return "\n".join(out) + "\n"


def write_repeated(path, block, size):
    with open(path, "w") as f:
        written = 0
        while written < size:
            piece = block[:size - written]
            f.write(piece)
            written += len(piece)


def setup(data):
    os.makedirs(data, exist_ok=True)
    rng = random.Random(40)
    wanted = {"big.txt": 200 * MB, "lines.txt": 100 * MB, "data.bin": 100 * MB}
    for name, size in wanted.items():
        path = os.path.join(data, name)
        if os.path.exists(path) and os.path.getsize(path) == size:
            continue
        write_repeated(path, text_block(rng, 4 * MB), size)
    path = os.path.join(data, "text.txt")
    if not os.path.exists(path) or os.path.getsize(path) != 20 * MB:
        write_repeated(path, text_block(rng, 20 * MB), 20 * MB)
    path = os.path.join(data, "access.log")
    if not os.path.exists(path):
        with open(path + ".tmp", "w") as f:
            f.write(access_log(random.Random(88), 200000))
        os.replace(path + ".tmp", path)
    path = os.path.join(data, "doc.json")
    if not os.path.exists(path):
        with open(path + ".tmp", "w") as f:
            f.write(json_doc(rng, 20 * MB))
        os.replace(path + ".tmp", path)


def time_command(cmd, name, data, runs, measure_rss):
    """(best seconds, best op ms, result text, median peak KiB or None), or None on failure."""
    best = best_op = None
    result, peaks = None, []
    stdin_path = os.path.join(data, "lines.txt") if name == "read_lines" else os.devnull
    with tempfile.NamedTemporaryFile("r") as report:
        for _ in range(runs):
            run = [GNU_TIME, "-f", "%M", "-o", report.name] + cmd if measure_rss else cmd
            with open(stdin_path, "rb") as stdin:
                start = time.perf_counter()
                proc = subprocess.run(run, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=stdin, cwd=data)
                elapsed = time.perf_counter() - start
            if proc.returncode != 0:
                sys.stderr.write("%s failed: %s\n" % (" ".join(cmd), proc.stderr.decode(errors="replace")[-300:]))
                return None
            lines = proc.stdout.decode(errors="replace").strip().splitlines()
            op = int(lines[-1].split()[1]) if lines and lines[-1].startswith("op_ms") else None
            result = "\n".join(l for l in lines if not l.startswith("op_ms"))
            best = elapsed if best is None else min(best, elapsed)
            if op is not None:
                best_op = op if best_op is None else min(best_op, op)
            if measure_rss:
                report.seek(0)
                words = report.read().split()
                if words and words[-1].isdigit():
                    peaks.append(int(words[-1]))
    return best, best_op, result, (statistics.median(peaks) if peaks else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarvikvm", default=os.path.join(ROOT, "build", "tarvikvm"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "tarvik-bench-lib"))
    parser.add_argument("--jit", action="store_true")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    tarvikvm = os.path.abspath(args.tarvikvm)
    if not os.access(tarvikvm, os.X_OK):
        print("no tarvikvm at %s" % tarvikvm)
        return 1
    setup(args.data)
    names = args.names or sorted(f[:-4] for f in os.listdir(HERE) if f.endswith(".tvs"))
    peers = [(n, p, e) for n, p, e in (("lua", shutil.which("lua5.4") or shutil.which("lua"), ".lua"),
                                       ("python3", shutil.which("python3"), ".py")) if p]
    measure_rss = gnu_time_works()
    head = "%-14s %9s %8s %8s" % ("benchmark", "tarvikvm", "op", "rss") + "".join(
        " | %-7s %6s %6s %6s" % (n, "time", "op", "rss") for n, _, _ in peers)
    print(head)
    print("-" * len(head))

    def ratio(a, b):
        return "%.2f" % (a / b) if a and b else "-"

    for name in names:
        cmd = [tarvikvm] + (["--jit"] if args.jit else []) + [os.path.join(HERE, name + ".tvs")]
        mine = time_command(cmd, name, args.data, args.runs, measure_rss)
        if mine is None:
            print("%-14s failed" % name)
            continue
        t, op, out, rss = mine
        row = "%-14s %8.3fs %6sms %7.1fM" % (name, t, op, (rss or 0) / 1024.0)
        for peer, path, ext in peers:
            script = os.path.join(HERE, name + ext)
            theirs = time_command([path, script], name, args.data, args.runs, measure_rss) \
                if os.path.exists(script) else None
            if theirs is None:
                row += " | %-7s %6s %6s %6s" % (peer, "-", "-", "-")
                continue
            pt, pop, pout, prss = theirs
            mark = "!" if pout != out else ""
            row += " | %-7s %6s %6s %6s" % (peer, ratio(t, pt) + mark, ratio(op, pop), ratio(rss, prss))
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
