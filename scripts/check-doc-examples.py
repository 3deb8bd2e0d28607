#!/usr/bin/env python3
"""Runs every example of the markdown files given and compares what they print.

    python3 scripts/check-doc-examples.py build/tarvikvm docs/language.md ...

Every fenced block must be one of these, or the check fails (an example nobody runs is soon
an example that does not work):

- `tarvik`: a whole program. It is run with tarvikvm and must exit with status 0. When the
  block is followed by a line starting "Output" and a fenced `text` block, standard output
  must equal that block; "Output (exit status N):" expects status N.
- `tarvik compile=PATH`: a library module. It is compiled with `tarvikvm --compile` to PATH
  (a leading `~` is the example folder, which is also HOME for every run, so `~/.tarvik/libs`
  is the default library folder of the programs that follow) and must compile cleanly.
- `text`: only as the Output block of a program.

The blocks of one file run in order in one temporary folder, so a module compiled by one block
is there for the programs after it.
With --update, each Output block is rewritten with what its program printed (read them over
before committing).
"""
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.S | re.M)
OUTPUT = re.compile(r"\s*Output(?: \(exit status (\d+)\))?:\s*")


def run(cmd, tmp):
    env = dict(os.environ, HOME=tmp)
    env.pop("TARVIK_LIBS", None)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=tmp, env=env)


def blocks(text):
    """(info, code, code start, code end, fence start, fence end, line) of every fenced block."""
    for m in FENCE.finditer(text):
        yield (m.group(1).strip(), m.group(2), m.start(2), m.end(2), m.start(), m.end(),
               text.count("\n", 0, m.start()) + 1)


def check_file(tvm, md, tmp, update):
    text = open(md, encoding="utf-8").read()
    found = list(blocks(text))
    failures, checked, edits = 0, 0, []
    taken = set()  # indexes of text blocks that serve as Output blocks

    def fail(line, message):
        nonlocal failures
        failures += 1
        print(f"{md}:{line}: {message}", file=sys.stderr)

    for i, (info, code, _, _, _, fence_end, line) in enumerate(found):
        words = info.split()
        kind = words[0] if words else ""
        options = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        if kind == "text":
            if i not in taken:
                fail(line, "a text block that is no program's Output block is not checked")
            continue
        if kind != "tarvik" or any("=" not in w for w in words[1:]) or set(options) - {"compile"}:
            fail(line, f"block '{info}' is not checked: mark it tarvik or tarvik compile=PATH")
            continue
        if "compile" in options:
            target = options["compile"]
            if target.startswith("~"):
                target = tmp + target[1:]
            source = os.path.join(tmp, os.path.splitext(os.path.basename(target))[0] + ".tvs")
            with open(source, "w", encoding="utf-8") as f:
                f.write(code)
            os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
            r = run([tvm, "--compile", source, target], tmp)
            checked += 1
            if r.returncode != 0 or "Warning" in r.stderr or "Error" in r.stderr:
                fail(line, f"module does not compile cleanly (status {r.returncode}):\n{r.stderr}")
            continue
        # A program, with its Output block when the next block is one.
        expected, status, out_span = None, None, None
        if i + 1 < len(found) and found[i + 1][0] == "text":
            m = OUTPUT.fullmatch(text[fence_end:found[i + 1][4]])
            if m:
                taken.add(i + 1)
                expected, status = found[i + 1][1], m.group(1)
                out_span = (found[i + 1][2], found[i + 1][3])
        source = os.path.join(tmp, "example.tvs")
        with open(source, "w", encoding="utf-8") as f:
            f.write(code)
        try:
            r = run([tvm, source], tmp)
        except subprocess.TimeoutExpired:
            fail(line, "timed out")
            continue
        checked += 1
        if update and expected is not None and r.stdout != expected:
            edits.append((out_span[0], out_span[1], r.stdout))
            expected = r.stdout
        want = int(status) if status else 0
        problems = []
        if r.returncode != want:
            problems.append(f"exit status {r.returncode}, expected {want}")
        if expected is not None and r.stdout != expected:
            problems.append("output differs:\n--- expected\n" + expected + "--- got\n" + r.stdout)
        if problems:
            fail(line, "; ".join(problems) + ("\nstderr:\n" + r.stderr if r.stderr else ""))
    for start, end, new in reversed(edits):
        text = text[:start] + new + text[end:]
    if edits:
        with open(md, "w", encoding="utf-8") as f:
            f.write(text)
    return checked, failures


def main(argv):
    update = "--update" in argv
    argv = [a for a in argv if a != "--update"]
    if len(argv) < 2:
        raise SystemExit(__doc__)
    tvm = os.path.abspath(argv[0])
    checked = failures = 0
    for md in argv[1:]:
        with tempfile.TemporaryDirectory() as tmp:
            c, f = check_file(tvm, md, tmp, update)
            checked += c
            failures += f
    print(f"{checked} examples run, {failures} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
