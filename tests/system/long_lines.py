#!/usr/bin/env python3
"""File.ReadLines and File.Lines give whole lines of any length, checked against Python's own
split of the same bytes: a 20 MB line of JSON (which came back as 306 lines when lines were
cut at 65,535 bytes), and a file of random lines of 0 to 300,000 bytes with LF, CR LF, lone CR
and NUL bytes at random places. The program writes the lines it got back with File.WriteLines,
so the comparison is byte for byte. The line rule (the one short lines have always had): a
line is the bytes before its LF, cut at its first CR or NUL; an LF at the very end adds no line.

Limits: a line of exactly 268,435,456 bytes (the longest string) is read whole, one byte more
raises error 6. The limit counts the bytes before the LF also where a NUL cuts the line's text
(a CR right before the LF not counted): 268,435,456 NUL bytes, CR LF, then a short line are
two lines, one NUL more raises error 6, and so does a 1 GiB file of NUL bytes (sparse) after
File.Lines has handed over its empty text. Such lines are read without holding them in memory
(the text after a NUL is not part of the line). endless_lines.py has inputs without an end.
Usage: long_lines.py TARVIKVM"""
import json
import os
import random
import resource
import subprocess
import sys
import tempfile

vm = sys.argv[1]
failures = []
MAX_STRING = 268435456

ECHO = r'''
fn Main() {
    let a = Os.Args();
    let lines = File.ReadLines(a[0]);
    Console.WriteLine("ReadLines: ", File.WriteLines(a[1], lines));
    let seen = [];
    let n = File.Lines(a[0], fn (l) { Array.Append(seen, l); });
    Console.WriteLine("Lines: ", n, " ", File.WriteLines(a[2], seen));
    return 0;
}
'''

LIMITS = r'''
fn Main() {
    let a = Os.Args();
    if (a[1] == "lines") {
        try {
            let n = File.Lines(a[0], fn (l) { Console.WriteLine("length ", len(l)); });
            Console.WriteLine("count ", n);
        } catch (e) {
            Console.WriteLine("error ", e.Code);
        }
        return 0;
    }
    try {
        let lines = File.ReadLines(a[0]);
        Console.WriteLine("lines ", len(lines), " length ", len(lines[0]));
    } catch (e) {
        Console.WriteLine("error ", e.Code);
    }
    return 0;
}
'''


def expected_lines(data):
    pieces = data.split(b"\n")
    if pieces[-1] == b"":
        pieces.pop()
    out = []
    for p in pieces:
        cut = len(p)
        for stop in (b"\r", b"\0"):
            i = p.find(stop)
            if i >= 0:
                cut = min(cut, i)
        out.append(p[:cut])
    return out


def run(program, args, timeout=600):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "p.tvs")
        with open(path, "w") as f:
            f.write(program)
        return subprocess.run([vm, path] + args, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)


def check_against_python(label, data):
    with tempfile.TemporaryDirectory() as d:
        source = os.path.join(d, "in")
        with open(source, "wb") as f:
            f.write(data)
        outs = [os.path.join(d, "read"), os.path.join(d, "each")]
        p = run(ECHO, [source] + outs)
        want = expected_lines(data)
        if p.returncode != 0 or p.stdout.split() != ["ReadLines:", "true", "Lines:", str(len(want)), "true"]:
            failures.append(f"{label}: status {p.returncode}, output {p.stdout!r}, stderr {p.stderr[-300:]!r}")
            return
        joined = b"".join(line + b"\n" for line in want)
        for out in outs:
            with open(out, "rb") as f:
                got = f.read()
            if got != joined:
                lines = got.split(b"\n")[:-1]
                failures.append(f"{label} ({os.path.basename(out)}): {len(lines)} lines of "
                                f"{[len(x) for x in lines[:6]]}..., expected {len(want)} of {[len(x) for x in want[:6]]}...")


def random_file(rng):
    parts = []
    for _ in range(300):
        kind = rng.random()
        n = rng.choice((0, 1, 2, 100, 65534, 65535, 65536, 65537, 131072, rng.randint(0, 300000)))
        body = bytearray(rng.choice(b"abcdefghij ") for _ in range(min(n, 64))) * (n // 64 + 1)
        body = body[:n]
        if n and kind < 0.1:
            body[rng.randrange(n)] = 13  # a lone CR inside the line
        elif n and kind < 0.15:
            body[rng.randrange(n)] = 0   # a NUL inside the line
        parts.append(bytes(body) + (b"\r\n" if rng.random() < 0.4 else b"\n"))
    data = b"".join(parts)
    return data + b"last line without an LF" if rng.random() < 0.5 else data


def check_nul_lines():
    """Lines of NUL bytes (sparse files) around the limit: File.Lines hands over the empty text,
    then the line ends or raises error 6 at the limit. The bytes after the NUL are only looked
    through, so the program stays about as small as one that reads a short file. Runs before
    the other checks: the peak of the children is the largest of all run so far."""
    with tempfile.TemporaryDirectory() as d:
        cases = (("small", b"a\n", 0, b"", "length 1\ncount 1"),
                 ("1 GiB of NUL bytes", b"", 1 << 30, b"", "length 0\nerror 6"),
                 ("NUL bytes up to the limit, CR LF", b"", MAX_STRING, b"\r\nb", "length 0\nlength 1\ncount 2"),
                 ("NUL bytes one past the limit", b"", MAX_STRING + 1, b"\nb", "length 0\nerror 6"))
        peaks = {}
        for name, head, holes, tail, want in cases:
            path = os.path.join(d, "f")
            with open(path, "wb") as f:
                f.write(head)
                f.truncate(len(head) + holes)
                f.seek(0, 2)
                f.write(tail)
            p = run(LIMITS, [path, "lines"])
            peaks[name] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # KiB
            if p.stdout.strip() != want:
                failures.append(f"{name}: {p.stdout!r}, expected {want!r}, stderr {p.stderr[-300:]!r}")
            if peaks[name] > peaks["small"] + 64 * 1024:
                failures.append(f"{name}: peak {peaks[name]} KiB, a short file's {peaks['small']} KiB")


check_nul_lines()
# A 20 MB line of JSON between two short lines.
doc = json.dumps({"items": [{"id": i, "name": f"item {i}", "tags": ["a", "b"]} for i in range(450000)]})
check_against_python("a 20 MB JSON line", b"first\n" + doc.encode() + b"\nlast\n")
rng = random.Random(75)
for k in range(3):
    check_against_python(f"random lines {k}", random_file(rng))

with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "limit")
    with open(path, "wb") as f:
        piece = b"x" * (1 << 24)
        for _ in range(MAX_STRING // len(piece)):
            f.write(piece)
    for extra, want in ((0, f"lines 1 length {MAX_STRING}"), (1, "error 6")):
        with open(path, "r+b") as f:
            f.truncate(MAX_STRING)
            f.seek(MAX_STRING)
            f.write(b"y" * extra + b"\n")
        p = run(LIMITS, [path, "read"])
        if p.stdout.strip() != want:
            failures.append(f"a line of {MAX_STRING + extra} bytes: {p.stdout!r} (expected {want!r}), "
                            f"status {p.returncode}, stderr {p.stderr[-300:]!r}")


if failures:
    print("\n".join(failures))
    sys.exit(1)
print("whole lines of any length, as Python splits them")
