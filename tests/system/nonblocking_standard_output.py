#!/usr/bin/env python3
"""Standard output and standard error that another program left non-blocking (a parent's pipe
whose write end has O_NONBLOCK) lose nothing: with the reader starting 0.3 s late, far more
than a pipe holds (4 MiB) arrives whole from every writer (Console.Write, WriteLine,
WriteLines, Ok flushed only at the end, many small lines, Stream.Stdout, the error printer
on standard error, and both streams on one pipe), the program ends with status 0 and reports
nothing. A reader that goes away still ends the writer as SIGPIPE does, also while it waits
for room.
Usage: nonblocking_standard_output.py TARVIKVM"""
import os
import signal
import subprocess
import sys
import tempfile
import time

vm = sys.argv[1]
failures = []
REPORT = "cannot be written"
LINE = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\\n"  # 63 bytes and a line feed
COUNT = 65536  # lines of 64 bytes: 4 MiB
TEXT = "let text = String.Repeat(\"" + LINE + "\", " + str(COUNT) + ");"
EXPECTED = ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\n" * COUNT).encode()
LINES = 300000
NUMBERED = "".join(f"line {i}\n" for i in range(LINES)).encode()
# An import of an invalid path prints it in an error line on standard error; 64 of 64 KiB.
LONG_PATH = "let path = \"/\" + String.Repeat(\"p\", 65536);"
IMPORTS = (LONG_PATH + " let failed = 0;"
           " iter (i from 1 to 64) { try { VM.Import(path, nil); } catch (e) { failed += 1; } }")
ERROR_TAIL = b"Invalid module path: /" + b"p" * 65536


def error_lines(got):
    """The number of whole error lines in `got` when it holds nothing else, else None."""
    lines = got.split(b"\n")
    if lines[-1] != b"" or not all(line.startswith(b"Error: ") and line.endswith(ERROR_TAIL) for line in lines[:-1]):
        return None
    return len(lines) - 1

STDOUT_WRITERS = {
    "Stream.WriteAll": (TEXT + " Stream.WriteAll(Stream.Stdout(), text);", EXPECTED),
    "Console.Write": (TEXT + " Console.Write(text);", EXPECTED),
    "Console.WriteLine": (TEXT + " Console.WriteLine(text);", EXPECTED + b"\n"),
    "Console.WriteLines": (TEXT + " Console.WriteLines(text, text);", (EXPECTED + b"\n") * 2),
    "Console.Ok, flushed at the end": (TEXT + " Console.Ok(text);", "\u2705 ".encode() + EXPECTED + b"\n"),
    "Console.WriteLine of many lines": (f"iter (i from 0 to {LINES - 1}) {{ Console.WriteLine(\"line \", i); }}",
                                        NUMBERED),
}


def program(body, status=0):
    return "fn Main() {\n    " + body + "\n    return " + str(status) + ";\n}\n"


def run(source, targets, *opts, delay=0.3, read_bytes=None):
    """Runs the program with the streams named in `targets` ("stdout", "stderr" or both) on one
    non-blocking pipe that is read from `delay` seconds after the start, to its end, or, with
    read_bytes, only that much before the reader closes. The other stream goes to a file.
    (status, bytes read from the pipe, the other stream's bytes)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.tvs")
        with open(path, "w") as f:
            f.write(source)
        r, w = os.pipe()
        os.set_blocking(w, False)
        with open(os.path.join(d, "other"), "w+b") as other:
            streams = {name: (w if name in targets else other) for name in ("stdout", "stderr")}
            p = subprocess.Popen([vm, *opts, path], stdin=subprocess.DEVNULL, **streams)
            os.close(w)
            time.sleep(delay)
            got = bytearray()
            with os.fdopen(r, "rb", buffering=0) as reader:
                while read_bytes is None or len(got) < read_bytes:
                    piece = reader.read(1 << 16)
                    if not piece:
                        break
                    got += piece
            try:
                status = p.wait(timeout=300)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                status = "still running after 300 s"
            other.seek(0)
            return status, bytes(got), other.read()


def differs(got, expected):
    if got == expected:
        return None
    same = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    return f"{len(got)} bytes of {len(expected)}, first difference at {same}"


for name, (body, expected) in STDOUT_WRITERS.items():
    for opts in ([], ["--jit"]):
        label = f"{name} {' '.join(opts)}".strip()
        status, got, err = run(program(body), ("stdout",), *opts)
        problem = differs(got, expected)
        if problem or status != 0 or REPORT.encode() in err:
            failures.append(f"{label}: {problem or 'whole'}, status {status}, stderr {err[:200]!r}")

# The error printer on standard error.
status, got, out = run(program(IMPORTS + ' Console.WriteLine("done ", failed);'), ("stderr",))
if status != 0 or error_lines(got) != 64 or out != b"done 64\n":
    failures.append(f"error lines on standard error: {len(got)} bytes, {error_lines(got)} lines, "
                    f"status {status}, stdout {out[:200]!r}")

# Both streams on one pipe, in the order they were written.
status, got, _ = run(program(TEXT + " Console.Write(text); " + IMPORTS + " Console.Write(text);"),
                     ("stdout", "stderr"))
if (status != 0 or not got.startswith(EXPECTED) or not got.endswith(EXPECTED) or
        error_lines(got[len(EXPECTED):-len(EXPECTED)]) != 64):
    failures.append(f"both streams on one pipe: {len(got)} bytes, status {status}")

# A reader that goes while the program waits for room: the end by SIGPIPE, not a wait for ever.
status, got, err = run(program(TEXT + " iter (i from 1 to 100) { Console.Write(text); }"), ("stdout",),
                       read_bytes=1 << 20)
if status != -signal.SIGPIPE or REPORT.encode() in err:
    failures.append(f"reader gone: status {status}, expected the end by SIGPIPE; stderr {err[:200]!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("non-blocking standard output and error lose nothing")
