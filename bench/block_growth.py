#!/usr/bin/env python3
"""Values grown by appends: the peak resident memory, page faults and processor time of two
programs, for each tarvikvm build given, medians of --runs runs taken in turn.

    python3 bench/block_growth.py [--runs 5] [--appends 100000] BUILD [BUILD ...]

appends: `Buffer.Append` of a 4 KiB block to one block 100,000 times (409.6 MB), then its
length. inflate: `Compress.Unzip` of a zlib stream (level 6, about 6.6 MB) of 28 MB of generated
text lines, with the time of the call as the program measures it; Python's zlib.decompress of
the same stream runs beside the builds. Peaks are /usr/bin/time's "maximum resident set size"
(KiB, shown divided by 1000)."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import GNU_TIME, gnu_time_works  # noqa: E402

WORDS = ("the quick brown fox jumps over lazy dog quite quiet question queue equal then there other these "
         "those theme within without thesis require unique sequence frequent alpha beta gamma delta epsilon "
         "zeta eta theta iota kappa lambda mu nu xi omicron").split()

APPENDS = """fn Main() {
    let chunk = Buffer.Create(4096, 1);
    let b = Buffer.Create(1, 1);
    for (let i = 0; i < %d; i = i + 1) {
        Buffer.Append(b, chunk);
    }
    Console.WriteLine(len(b));
    return 0;
}
"""

INFLATE = """fn Main() {
    let packed = File.ReadAllBytes("stream.z");
    let t0 = Time.Millis();
    let back = Compress.Unzip(packed);
    let ms = Time.Millis() - t0;
    Console.WriteLine(len(back), " op_ms ", ms);
    return 0;
}
"""

INFLATE_PY = """import time, zlib
packed = open("stream.z", "rb").read()
t0 = time.perf_counter()
back = zlib.decompress(packed)
print(len(back), "op_ms", int((time.perf_counter() - t0) * 1000))
"""


def stream(path):
    rng = random.Random(7)
    lines, total = [], 0
    while total < 28_000_000:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 14)))
        if rng.random() < 0.3:
            line += " %d" % rng.randint(0, 10 ** 6)
        lines.append(line)
        total += len(line) + 1
    with open(path, "wb") as f:
        f.write(zlib.compress(("\n".join(lines) + "\n").encode(), 6))


def measure(command, cwd):
    p = subprocess.run([GNU_TIME, "-f", "%M %R %U %S"] + command, cwd=cwd, capture_output=True, text=True)
    peak, faults, user, system = p.stderr.strip().splitlines()[-1].split()
    out = p.stdout.split()
    op = int(out[out.index("op_ms") + 1]) if "op_ms" in out else None
    return int(peak), int(faults), float(user) + float(system), op, out[0] if out else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--appends", type=int, default=100000)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    if not gnu_time_works():
        print("needs GNU time at %s" % GNU_TIME)
        return 1
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "appends.tvs"), "w") as f:
            f.write(APPENDS % args.appends)
        with open(os.path.join(work, "inflate.tvs"), "w") as f:
            f.write(INFLATE)
        with open(os.path.join(work, "inflate.py"), "w") as f:
            f.write(INFLATE_PY)
        stream(os.path.join(work, "stream.z"))
        shapes = [("appends", {b: [os.path.abspath(b), "appends.tvs"] for b in args.builds}),
                  ("inflate", dict({b: [os.path.abspath(b), "inflate.tvs"] for b in args.builds},
                                   python3=[sys.executable, "inflate.py"]))]
        for shape, commands in shapes:
            results = {name: [] for name in commands}
            for _ in range(args.runs):
                for name, command in commands.items():
                    results[name].append(measure(command, work))
            print(shape)
            for name, rows in results.items():
                ops = [r[3] for r in rows if r[3] is not None]
                print("  %-50s peak %8.1f MB  faults %7d  cpu %5.2f s%s  (%s)" % (
                    name, statistics.median(r[0] for r in rows) / 1000, statistics.median(r[1] for r in rows),
                    statistics.median(r[2] for r in rows), "  op %d ms" % statistics.median(ops) if ops else "",
                    rows[-1][4]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
