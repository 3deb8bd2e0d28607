#!/usr/bin/env python3
"""Writes that do not reach the disk are never reported as done. The program runs under a file
size limit of 2 MiB (RLIMIT_FSIZE, as `ulimit -f` sets it, with SIGXFSZ at its default action,
which ends a program that writes past the limit: the fixture shows it does with `head`) and
every writer of the system library writes 3 MiB: the program is not ended, each writer gives
its failure result (a write past the limit fails with EFBIG as a write to a full disk fails
with ENOSPC), no file grows past the limit, and a WriteAtomic that fails leaves the old
contents and no temporary file behind. Standard output redirected to a file past the limit is
reported once and the program goes on, ending with status 1. The same programs without the
limit are the baseline: every writer succeeds there.
Usage: full_disk_writes.py TARVIKVM"""
import os
import resource
import signal
import subprocess
import sys
import tempfile

vm = sys.argv[1]
LIMIT = 2 << 20
BIG = 3 << 20

PROGRAM = r'''
fn show(label, v) {
    Console.WriteLine(label, ": ", v);
}

fn async Main() {
    let dir = Os.Args()[0];
    let big = String.Repeat("0123456789abcde\n", 196608);
    let lines = [];
    iter (i from 0 to 196607) { Array.Append(lines, "0123456789abcde"); }
    let s = Stream.Open(dir + "/stream.txt", "w");
    show("Stream.WriteString", Stream.WriteString(s, big));
    show("Stream.Flush", Stream.Flush(s));
    show("Stream.Close", Stream.Close(s));
    s = Stream.Open(dir + "/all.txt", "w");
    show("Stream.WriteAll", Stream.WriteAll(s, big));
    Stream.Close(s);
    let source = Stream.Open(dir + "/source.txt", "r");
    s = Stream.Open(dir + "/streamcopy.txt", "w");
    show("Stream.Copy", Stream.Copy(source, s));
    Stream.Close(s);
    Stream.Close(source);
    show("File.WriteText", File.WriteText(dir + "/text.txt", big));
    show("File.AppendText", File.AppendText(dir + "/append.txt", big));
    show("File.WriteLines", File.WriteLines(dir + "/lines.txt", lines));
    show("File.AppendLines", File.AppendLines(dir + "/appendlines.txt", lines));
    show("File.WriteAllBytes", File.WriteAllBytes(dir + "/bytes.txt", big));
    show("File.WriteAtomic", File.WriteAtomic(dir + "/atomic.txt", big));
    show("File.Copy", File.Copy(dir + "/source.txt", dir + "/copy.txt"));
    show("File.WriteTextAsync", await File.WriteTextAsync(dir + "/textasync.txt", big));
    show("File.CopyAsync", await File.CopyAsync(dir + "/source.txt", dir + "/copyasync.txt"));
    show("Directory.Copy", Directory.Copy(dir + "/tree", dir + "/treecopy"));
    return 0;
}
'''

FAILED = {
    "Stream.WriteString": "false", "Stream.Flush": "true", "Stream.Close": "true",
    "Stream.WriteAll": "false", "Stream.Copy": "false",
    "File.WriteText": "nil", "File.AppendText": "nil", "File.WriteLines": "nil",
    "File.AppendLines": "nil", "File.WriteAllBytes": "false", "File.WriteAtomic": "false",
    "File.Copy": "nil", "File.WriteTextAsync": "false", "File.CopyAsync": "nil",
    "Directory.Copy": "false",
}
SUCCEEDED = {label: "true" for label in FAILED}

failures = []


def limit_file_size():
    # SIGXFSZ keeps its default action (subprocess restores it in the child).
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


STDOUT_PROGRAM = r'''
fn Main() {
    let big = String.Repeat("0123456789abcde\n", 4096);
    iter (i from 1 to 48) { Console.Write(big); }
    Stream.WriteString(Stream.Stderr(), "still running\n");
    return 0;
}
'''


def check_fixture():
    """A program that writes past the limit is ended by SIGXFSZ: the limit works and the
    signal has its default action in the programs this test starts."""
    with tempfile.TemporaryDirectory() as d, open(os.path.join(d, "out"), "wb") as out:
        p = subprocess.run(["head", "-c", str(BIG), "/dev/zero"], stdout=out, timeout=60,
                           preexec_fn=limit_file_size)
    if p.returncode != -signal.SIGXFSZ:
        failures.append(f"fixture: head past the limit ended with {p.returncode}, not by SIGXFSZ")


def check_standard_output(limited):
    label = "standard output " + ("limited" if limited else "baseline")
    with tempfile.TemporaryDirectory() as d:
        program = os.path.join(d, "out.tvs")
        with open(program, "w") as f:
            f.write(STDOUT_PROGRAM)
        with open(os.path.join(d, "out.txt"), "wb") as out:
            p = subprocess.run([vm, program], stdout=out, stderr=subprocess.PIPE, text=True, timeout=300,
                               stdin=subprocess.DEVNULL, preexec_fn=limit_file_size if limited else None)
        size = os.path.getsize(os.path.join(d, "out.txt"))
    reports = p.stderr.count("Standard output cannot be written")
    want = (1, 1, LIMIT) if limited else (0, 0, BIG)
    if (p.returncode, reports, size) != want or "still running" not in p.stderr:
        failures.append(f"{label}: status {p.returncode}, {reports} reports, {size} bytes written "
                        f"(expected {want}), stderr {p.stderr!r}")


def run(limited):
    with tempfile.TemporaryDirectory() as d:
        program = os.path.join(d, "writes.tvs")
        with open(program, "w") as f:
            f.write(PROGRAM)
        with open(os.path.join(d, "source.txt"), "wb") as f:
            f.write(b"x" * BIG)
        os.mkdir(os.path.join(d, "tree"))
        with open(os.path.join(d, "tree", "big.txt"), "wb") as f:
            f.write(b"y" * BIG)
        with open(os.path.join(d, "atomic.txt"), "w") as f:
            f.write("old contents")
        p = subprocess.run([vm, program, d], capture_output=True, text=True, timeout=600,
                           stdin=subprocess.DEVNULL, preexec_fn=limit_file_size if limited else None)
        results = dict(line.split(": ", 1) for line in p.stdout.splitlines() if ": " in line)
        sizes = {}
        for root, _, files in os.walk(d):
            for name in files:
                path = os.path.join(root, name)
                sizes[os.path.relpath(path, d)] = os.path.getsize(path)
        with open(os.path.join(d, "atomic.txt")) as f:
            atomic = f.read()
        return p, results, sizes, atomic


check_fixture()
for limited in (False, True):
    check_standard_output(limited)
for limited, expected in ((False, SUCCEEDED), (True, FAILED)):
    label = "limited" if limited else "baseline"
    p, results, sizes, atomic = run(limited)
    if p.returncode != 0:
        failures.append(f"{label}: status {p.returncode}, stderr {p.stderr!r}")
    for what, want in expected.items():
        got = results.get(what)
        if got != want:
            failures.append(f"{label}: {what} gave {got}, expected {want}")
    if limited:
        for name, size in sizes.items():
            if size > LIMIT and name not in ("source.txt", os.path.join("tree", "big.txt")):
                failures.append(f"{label}: {name} holds {size} bytes, past the limit")
        if atomic != "old contents":
            failures.append(f"{label}: a failed WriteAtomic changed the file")
        left = [n for n in sizes if ".tarviktmp_" in n]
        if left:
            failures.append(f"{label}: temporary files left behind: {left}")
        if sizes.get("stream.txt", 0) == 0:
            failures.append(f"{label}: the stream wrote nothing before the limit (the fixture did not work)")
    else:
        if sizes.get("stream.txt") != BIG or atomic.startswith("old"):
            failures.append(f"{label}: the writes did not complete: {sizes}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("full disk write checks passed")
