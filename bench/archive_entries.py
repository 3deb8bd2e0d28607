#!/usr/bin/env python3
"""Reading every entry of an archive of many small entries, against Python's zipfile.

Writes archives of small text entries with Python's zipfile (stored, as zipfile writes them
by default; --deflated for deflated ones) for each entry count asked for, then times two
programs on each: a tarvikvm script that opens the archive with Archive.OpenFile, lists it and
reads every entry by name, and a Python program that does the same with zipfile. Both print the
number of entries and the total of their sizes, which must agree. The runs of the two take
turns, --runs times; the table gives the best CPU time (user + system) of each and their ratio,
so that only the ratio within one row means anything on a busy machine.

    python3 bench/archive_entries.py [--tarvikvm build/tarvikvm] [--runs 3] [--deflated]
                                     [COUNT ...]        (default: 2000 20000 70000)
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TVS = """fn Main() {
    let r = Archive.OpenFile(Os.Args()[0]);
    let entries = r.List();
    let total = 0;
    for (let i = 0; i < len(entries); i = i + 1) {
        total = total + len(r.Read(entries[i].Name));
    }
    Console.WriteLine(len(entries), " ", total);
    return 0;
}
"""

PY = """import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    total = sum(len(z.read(i.filename)) for i in infos)
print(len(infos), total)
"""


def write_archive(path, count, deflated):
    method = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
    with zipfile.ZipFile(path, "w", method) as z:
        for i in range(count):
            z.writestr(f"dir{i % 50}/file{i:06d}.txt", f"entry {i} " * (1 + i % 7))


def cpu_time(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if run.returncode != 0:
        sys.exit(f"{' '.join(cmd)} ended with {run.returncode}: {run.stderr.decode()}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), run.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarvikvm", default=os.path.join(ROOT, "build", "tarvikvm"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--deflated", action="store_true")
    parser.add_argument("counts", nargs="*", type=int, default=[2000, 20000, 70000])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        tvs = os.path.join(work, "read_all.tvs")
        py = os.path.join(work, "read_all.py")
        with open(tvs, "w") as f:
            f.write(TVS)
        with open(py, "w") as f:
            f.write(PY)
        print(f"{'entries':>8} {'bytes':>10} {'tarvikvm s':>11} {'zipfile s':>10} {'ratio':>6}")
        for count in args.counts:
            archive = os.path.join(work, f"{count}.zip")
            write_archive(archive, count, args.deflated)
            ours, theirs = [], []
            for _ in range(args.runs):
                t, out_t = cpu_time([args.tarvikvm, "-u", tvs, archive])
                p, out_p = cpu_time([sys.executable, py, archive])
                if out_t.split() != out_p.split():
                    sys.exit(f"outputs differ for {count} entries: {out_t!r} against {out_p!r}")
                ours.append(t)
                theirs.append(p)
            print(f"{count:>8} {os.path.getsize(archive):>10} {min(ours):>11.3f} {min(theirs):>10.3f} "
                  f"{min(ours) / min(theirs):>6.2f}")


if __name__ == "__main__":
    main()
