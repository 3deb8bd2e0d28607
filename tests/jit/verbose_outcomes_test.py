#!/usr/bin/env python3
"""`--jit --verbose` gives every typed function's outcome: each function the eligibility pass
marks gets a `[JIT] compiled` line, an `IR discarded` line from the lowering or a `[JIT] not
compiled 'NAME': REASON` line from the code generator, and the refusals named below come with
their reasons.

Usage: verbose_outcomes_test.py TARVIKVM
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "scripts")

# Script -> (function, reason) pairs the code generator must report.
CASES = {
    "jit_codegen_registers": [("swapped", "a callee's parameter guard its call does not carry"),
                              ("field_of_second", "an operation compiled code cannot make (LOAD_OBJ_F)")],
    "jit_refusal_again": [("churn", "a script call whose callee compiled code cannot enter")],
    "jit_refusal_dropped_link": [("kparam", "a script call whose callee compiled code cannot enter")],
    "jit_class_change_running": [],
    "jit_running_replaced": [],
    "jit_deep_chain": [],
}


def main():
    vm = sys.argv[1]
    failures = []
    for name, refusals in CASES.items():
        extra = []
        args_file = os.path.join(SCRIPTS, name + ".args")
        if os.path.exists(args_file):
            with open(args_file) as f:
                extra = f.read().split()
        r = subprocess.run([vm] + extra + ["--jit", "--verbose", os.path.join(SCRIPTS, name + ".tvs")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=300)
        text = r.stdout.decode("utf-8", "replace")
        eligible = re.findall(r"signature-eligible: (\S+) \(line", text)
        outcomes = set(re.findall(r"\[JIT\] (?:compiled|not compiled|IR discarded for) '([^']+)'", text))
        silent = sorted(set(e for e in eligible if e not in outcomes))
        if not eligible:
            failures.append("%s: no function marked eligible" % name)
        if silent:
            failures.append("%s: no outcome for %s" % (name, ", ".join(silent)))
        for function, reason in refusals:
            line = "[JIT] not compiled '%s': %s" % (function, reason)
            if line not in text:
                failures.append("%s: missing %r" % (name, line))
    if failures:
        print("\n".join(failures))
        return 1
    print("ok: %d programs" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
