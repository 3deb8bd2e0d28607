#!/usr/bin/env python3
"""Runs the examples of the markdown files given and compares what they print.

    python3 scripts/check-doc-examples.py build/tarvikvm docs/language.md ...

Every fenced block marked `tarvik` is a whole program: it is run with tarvikvm and must exit
with status 0. When the block is followed by a line starting "Output" and a fenced `text`
block, standard output must equal that block; "Output (exit status N):" expects status N.
Blocks marked `tarvik-fragment` are shown to the reader only and not run.
With --update, each Output block is rewritten with what its program printed (read them over
before committing).
"""
import os
import re
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"```tarvik\n(.*?)```\n(?:\s*Output(?: \(exit status (\d+)\))?:\s*\n\s*```text\n(.*?)```)?", re.S)


def main(argv):
    update = "--update" in argv
    argv = [a for a in argv if a != "--update"]
    if len(argv) < 2:
        raise SystemExit(__doc__)
    tvm = os.path.abspath(argv[0])
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        for md in argv[1:]:
            text = open(md, encoding="utf-8").read()
            edits = []
            for match in BLOCK.finditer(text):
                code, status, expected = match.group(1), match.group(2), match.group(3)
                line = text.count("\n", 0, match.start()) + 1
                source = os.path.join(tmp, "example.tvs")
                with open(source, "w", encoding="utf-8") as f:
                    f.write(code)
                try:
                    run = subprocess.run([tvm, source], capture_output=True, text=True, timeout=120, cwd=tmp)
                except subprocess.TimeoutExpired:
                    print(f"{md}:{line}: timed out", file=sys.stderr)
                    failures += 1
                    continue
                checked += 1
                if update and expected is not None and run.stdout != expected:
                    edits.append((match.start(3), match.end(3), run.stdout))
                    expected = run.stdout
                want_status = int(status) if status else 0
                problems = []
                if run.returncode != want_status:
                    problems.append(f"exit status {run.returncode}, expected {want_status}")
                if expected is not None and run.stdout != expected:
                    problems.append("output differs:\n--- expected\n" + expected + "--- got\n" + run.stdout)
                if problems:
                    failures += 1
                    print(f"{md}:{line}: " + "; ".join(problems) + ("\nstderr:\n" + run.stderr if run.stderr else ""),
                          file=sys.stderr)
            for start, end, new in reversed(edits):
                text = text[:start] + new + text[end:]
            if edits:
                with open(md, "w", encoding="utf-8") as f:
                    f.write(text)
    print(f"{checked} examples run, {failures} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
