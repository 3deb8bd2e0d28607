#!/usr/bin/env python3
"""Checks the rules for colour and emoji that README.md states ("Colour and emoji"), with
standard error a pipe or a terminal (a pseudo-terminal) and NO_COLOR set or not.

    python3 tests/docs/console_rules_test.py <tarvikvm>
"""
import os
import pty
import select
import subprocess
import sys
import tempfile

TVM = os.path.abspath(sys.argv[1])
ESC = b"\x1b["
WARN = "\u26a0\ufe0f".encode()
CROSS = "\u274c".encode()
CHECK = "\u2705".encode()

PROGRAM = """fn Main() {
    let unused = 1;
    Console.Ok("fine");
    Console.SetColor(Console.ConsoleColor.Red);
    Console.Write("red");
    Console.SetColor(0);
    Console.WriteLine("");
    return 0;
}
"""


def run(args, cwd, err_terminal=False, no_color=None):
    """Standard output and standard error of tarvikvm with standard output a pipe."""
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    if no_color is not None:
        env["NO_COLOR"] = no_color
    if not err_terminal:
        r = subprocess.run([TVM, *args], capture_output=True, env=env, cwd=cwd, timeout=120)
        return r.stdout, r.stderr
    master, slave = pty.openpty()
    r = subprocess.run([TVM, *args], stdout=subprocess.PIPE, stderr=slave, env=env, cwd=cwd, timeout=120)
    os.close(slave)
    err = b""
    while select.select([master], [], [], 0.5)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        err += data
    os.close(master)
    return r.stdout, err


def main():
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "p.tvs"), "w") as f:
            f.write(PROGRAM)
        note = ["--fifo=1000", "p.tvs"]  # a runtime warning: the FIFO size is rounded up
        # Both streams pipes: runtime warnings plain; the analyzer's diagnostics and the
        # Console marks keep their symbols; SetColor writes nothing.
        out, err = run(note, d)
        expect(b"Warning: Note: FIFO size" in err and WARN + b" Warning: Note" not in err and ESC not in err,
               "pipes: runtime warning plain: %r" % err)
        expect(WARN + b" Warning: p.tvs:2:" in err, "pipes: analyzer warning keeps its symbol: %r" % err)
        expect(out == CHECK + b" fine\nred\n", "pipes: Ok mark, no colour escapes: %r" % out)
        # Standard error a terminal: symbol and colour; NO_COLOR drops the colour only. SetColor
        # then writes into the standard output pipe, NO_COLOR or not.
        for no_color in (None, "", "1"):
            out, err = run(note, d, err_terminal=True, no_color=no_color)
            coloured = no_color in (None, "")
            head = (b"\x1b[33m" if coloured else b"") + WARN + b" Warning: " + (b"\x1b[0m" if coloured else b"")
            expect(head + b"Note: FIFO size" in err, "terminal, NO_COLOR=%r: runtime warning %r" % (no_color, err))
            expect((ESC in err) == coloured, "terminal, NO_COLOR=%r: colour %r" % (no_color, err))
            expect(out == CHECK + b" fine\n\x1b[31mred\x1b[0m\n",
                   "terminal, NO_COLOR=%r: SetColor escapes on standard output %r" % (no_color, out))
        # Syntax errors carry their symbol into a pipe.
        with open(os.path.join(d, "bad.tvs"), "w") as f:
            f.write("fn Main() { let = 1; }\n")
        out, err = run(["bad.tvs"], d)
        expect(CROSS + b" Error: bad.tvs:1:" in err and ESC not in err, "syntax error in a pipe: %r" % err)
        # The --check table keeps its colour escapes in a pipe and with NO_COLOR set.
        out, err = run(["--check", "p.tvs"], d, no_color="1")
        expect(b"JIT eligibility  (\x1b[32m\xe2\x9c\x93\x1b[0m native with --jit" in out, "check table: %r" % out)
    for f in failures:
        print("FAIL", f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
