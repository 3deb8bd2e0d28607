#!/usr/bin/env python3
"""The cost of one change early in a compiled loop: bench/jit_change.tvs run under `--jit` with
the change (run(1, ...)) and without (run(0, ...)), instructions counted by valgrind's callgrind.
The two should be within a few per cent: once the invalidated method's activations are gone,
the loop's calls take no slower path.

Usage: jit_change.py [TARVIKVM]   (default: build/tarvikvm)
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def instructions(vm, source):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", vm, "--jit", source],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    found = re.search(rb"I\s+refs:\s+([\d,]+)", r.stderr)
    if r.returncode != 0 or not found:
        sys.exit("%s: status %d\n%s" % (source, r.returncode, r.stderr.decode("utf-8", "replace")))
    return int(found.group(1).replace(b",", b""))


def main():
    vm = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "tarvikvm")
    with open(os.path.join(HERE, "jit_change.tvs")) as f:
        text = f.read()
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for change in (0, 1):
            path = os.path.join(tmp, "jit_change_%d.tvs" % change)
            with open(path, "w") as f:
                f.write(text.replace("run(CHANGE,", "run(%d," % change))
            counts[change] = instructions(vm, path)
    print("without the change: %d instructions" % counts[0])
    print("with one early change: %d instructions (%+.2f%%)" % (counts[1], 100.0 * (counts[1] / counts[0] - 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
