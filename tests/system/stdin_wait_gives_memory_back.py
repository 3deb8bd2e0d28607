#!/usr/bin/env python3
"""Memory of a spike goes back to the system while the program waits for standard input.

A program builds rows and texts of 1 MiB, drops them all and then reads standard input, which
is a pipe that stays open with nothing in it: the read waits. Its resident size (VmRSS of
/proc/PID/status) must come back to within SLACK_MB of what it was before the spike within
LIMIT_S seconds of the drop (the runtime gives it back before the read begins to wait; the
limit leaves room for a busy machine). Then a line is written to the pipe: the program must read
it and go on. Each blocking reader of standard input is checked: the Console line, number,
character, password and key readers, and Stream readers of Stream.Stdin(). The spike itself must
have raised the resident size by most of its bytes, or the check would prove nothing.

Under a sanitizer's allocator (which keeps freed memory in a quarantine of its own) the check
is skipped.

Usage: stdin_wait_gives_memory_back.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile

from memory_helpers import sanitized, watch_spike

VM = os.path.abspath(sys.argv[1])
SLACK_MB = 24
LIMIT_S = 5.0

PROGRAM = """
fn spike() {
    let rows = [];
    iter (i from 1 to 150000) {
        Array.Append(rows, {k: i, s: "row " + str(i)});
    }
    let texts = [];
    iter (i from 1 to 100) {
        Array.Append(texts, String.Repeat(str(i %% 10), 1048576));
    }
    return len(rows) + len(texts);
}

fn Main() {
    Console.WriteLine("ready");
    Fiber.Sleep(300);
    Console.WriteLine("dropped ", spike());
    let got = %s;
    Console.WriteLine("got ", got);
    Console.WriteLine("done");
    return 0;
}
"""

# reader: (expression, line written, what the program prints after "got ")
READERS = {
    "Console.ReadLine": ("Console.ReadLine()", "a line", "a line"),
    "Console.ReadChar": ("Console.ReadChar()", "x", "x"),
    "Console.ReadInt": ("Console.ReadInt()", "42", "42"),
    "Console.ReadFloat": ("Console.ReadFloat()", "2.5", "2.5"),
    "Console.ReadPassword": ("Console.ReadPassword()", "secret", "secret"),
    "Console.ReadKey": ("Console.ReadKey().Key", "k", "k"),
    "Stream.ReadLine": ("Stream.ReadLine(Stream.Stdin())", "a line", "a line"),
    "Stream.ReadByte": ("Stream.ReadByte(Stream.Stdin())", "A", "65"),
}


def check(script, line, expected):
    """(before, peak, seconds until back or None, failure or None) of one run."""
    proc = subprocess.Popen([VM, script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        before, peak, back = watch_spike(proc, LIMIT_S, SLACK_MB)
        # The program still waits for its input; it goes on once the line comes.
        if proc.poll() is not None:
            return before, peak, back, "ended before its input came (status %d)" % proc.returncode
        out, err = proc.communicate(line + "\n", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    rest = [l.strip() for l in out.splitlines() if l.strip()]
    if proc.returncode != 0 or err or rest != ["got " + expected, "done"]:
        return before, peak, back, "after the input: status %d, output %r, errors %r" % (proc.returncode, rest, err)
    return before, peak, back, None


def main():
    if sanitized(VM):
        print("skipped: the sanitizer's allocator keeps freed memory in its own quarantine")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as d:
        for name, (expression, line, expected) in READERS.items():
            script = os.path.join(d, "reader.tvs")
            with open(script, "w") as f:
                f.write(PROGRAM % expression)
            before, peak, back, failure = check(script, line, expected)
            print("%-22s: before %6.1f MB, peak %6.1f MB, back within %s MB after %s"
                  % (name, before, peak, SLACK_MB, "%.2f s" % back if back is not None else "never"))
            if peak < before + 120:
                failures.append("%s: the spike raised the resident size by %.1f MB only" % (name, peak - before))
            elif back is None:
                failures.append("%s: still above %.1f MB after %.1f s of waiting for input"
                                % (name, before + SLACK_MB, LIMIT_S))
            if failure:
                failures.append("%s: %s" % (name, failure))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
