#!/usr/bin/env python3
"""Line readers over inputs without a line feed that never end: each ends at the line limit
(268,435,456 bytes) instead of reading for ever.

- File.Lines (its callback going on) and File.ReadLines over /dev/zero and over a FIFO fed
  NUL bytes without end, and File.Lines over one fed letters without end, raise error 6 with
  what a line one byte over the limit in a regular file gives: the same status and message.
- Stream.ReadLine over a pipe fed letters, or NUL bytes, without end gives nil (its limit).
- Console.ReadLine with /dev/zero as standard input gives the first 268,435,456 bytes (its
  limit cuts the text there).

A line of NUL bytes is never held (its text ends at the first NUL), so those readers stay
about as small as a program that reads a short file; a line of letters is held up to the
limit, and the program takes less than four times the limit beyond a short read (what the
buffer's growth and, under AddressSanitizer, its quarantine of freed memory add). Each
program's own peak (wait4) is compared with that of a short read in the same test.
Usage: endless_lines.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile
import threading

vm = sys.argv[1]
failures = []
MAX_STRING = 268435456
MIB = 1024  # KiB
HELD = 4 * MAX_STRING // 1024  # KiB a line of letters may take

PROGRAM = r'''
fn Main() {
    let a = Os.Args();
    if (a[0] == "lines") {
        let n = File.Lines(a[1], fn (_l) { return true; });
        Console.WriteLine("count ", n);
    } else if (a[0] == "read") {
        Console.WriteLine("lines ", len(File.ReadLines(a[1])));
    } else if (a[0] == "stream") {
        let l = Stream.ReadLine(Stream.Stdin());
        Console.WriteLine("line ", l == nil ? "nil" : len(l));
    } else {
        let l = Console.ReadLine();
        Console.WriteLine("line ", l == nil ? "nil" : len(l));
    }
    return 0;
}
'''


def pour(f, chunk):
    """Writes the chunk to f over and over until its reader has gone."""
    try:
        while True:
            f.write(chunk)
    except (BrokenPipeError, ValueError, OSError):
        pass
    try:
        f.close()
    except OSError:
        pass


def feed_fifo(path, chunk):
    with open(path, "wb") as f:
        pour(f, chunk)


def run(program, args, stdin=subprocess.DEVNULL, feed=None, timeout=600):
    """Runs the program; `feed`, when given, is poured into its standard input without end.
    Gives (status, stdout, stderr, peak KiB, processor seconds) of that one process."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([vm, program] + args, stdin=subprocess.PIPE if feed else stdin, stdout=out, stderr=err)
        if feed:
            threading.Thread(target=pour, args=(p.stdin, feed), daemon=True).start()
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        _, status, usage = os.wait4(p.pid, 0)
        timer.cancel()
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode(), err.read().decode(errors="replace"), usage.ru_maxrss, usage.ru_utime + usage.ru_stime


with tempfile.TemporaryDirectory() as d:
    program = os.path.join(d, "p.tvs")
    with open(program, "w") as f:
        f.write(PROGRAM)
    short = os.path.join(d, "short")
    with open(short, "wb") as f:
        f.write(b"a\n")
    base = run(program, ["lines", short])
    if base[:2] != (0, "count 1\n"):
        failures.append(f"a short file: {base[:3]!r}")
    baseline = base[3]

    # The reference: a line one byte over the limit in a regular file.
    over = os.path.join(d, "over")
    with open(over, "wb") as f:
        piece = b"x" * (1 << 24)
        for _ in range(MAX_STRING // len(piece)):
            f.write(piece)
        f.write(b"y\n")
    reference = {mode: run(program, [mode, over]) for mode in ("lines", "read")}
    for mode, (status, out, err, _, _) in reference.items():
        if status != 6 or "Code: 6, Message: 'Runtime-error'" not in out + err:
            failures.append(f"{mode} of a line over the limit: status {status}, {out!r}, {err[-300:]!r}")
    os.unlink(over)

    fifo = os.path.join(d, "fifo")
    os.mkfifo(fifo)
    # name, path, the chunk fed to the FIFO (None: the path itself never ends), the most the
    # program may take beyond a short read (None: the line is held up to the limit).
    inputs = (("/dev/zero", "/dev/zero", None, 64 * MIB),
              ("a FIFO fed NUL bytes", fifo, b"\0" * 65536, 64 * MIB),
              ("a FIFO fed letters", fifo, b"x" * 65536, None))
    for name, path, chunk, most in inputs:
        # A line of letters fills the buffer both natives share: File.Lines shows it.
        for mode in ("lines", "read") if most is not None else ("lines",):
            if chunk is not None:
                threading.Thread(target=feed_fifo, args=(fifo, chunk), daemon=True).start()
            status, out, err, peak, seconds = run(program, [mode, path])
            want = reference[mode]
            if (status, out, err) != want[:3]:
                failures.append(f"{mode} over {name}: status {status}, {out!r}, {err[-300:]!r}; "
                                f"a long line gives status {want[0]}, {want[1]!r}, {want[2][-300:]!r}")
            limit = most if most is not None else HELD
            if peak > baseline + limit:
                failures.append(f"{mode} over {name}: peak {peak} KiB, a short read's {baseline} KiB")
            print(f"{mode} over {name}: {seconds:.1f} s of processor time, peak {peak // MIB} MiB")

    for name, chunk, most in (("letters", b"x" * 65536, None), ("NUL bytes", b"\0" * 65536, 64 * MIB)):
        status, out, err, peak, seconds = run(program, ["stream"], feed=chunk)
        if (status, out) != (0, "line nil\n"):
            failures.append(f"Stream.ReadLine over a pipe of {name}: status {status}, {out!r}, {err[-300:]!r}")
        limit = most if most is not None else HELD
        if peak > baseline + limit:
            failures.append(f"Stream.ReadLine over a pipe of {name}: peak {peak} KiB, a short read's {baseline} KiB")
        print(f"Stream.ReadLine over a pipe of {name}: {seconds:.1f} s of processor time, peak {peak // MIB} MiB")

    with open("/dev/zero", "rb") as zero:
        status, out, err, peak, seconds = run(program, ["console"], stdin=zero)
    if (status, out) != (0, f"line {MAX_STRING}\n"):
        failures.append(f"Console.ReadLine from /dev/zero: status {status}, {out!r}, {err[-300:]!r}")
    print(f"Console.ReadLine from /dev/zero: {seconds:.1f} s of processor time, peak {peak // MIB} MiB")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("every line reader ends at the limit on an input without end")
