#!/usr/bin/env python3
"""Programs that change classes and functions while compiled code relies on them.

The script tests tests/scripts/jit_class_change_*.tvs and jit_function_change.tvs run in every
mode through CTest. Here each also runs from the .tvx file that `--jit --compile` writes (its
functions compiled from the JIT IR the file carries) and from source with `--jit`, and each run
must print the script's .out and compile the functions named below, so that the shapes keep
reaching compiled code as the compiler changes. The programs of JIT_ONLY (tests/jit) show
differences of compiled code and run with --jit only, against their NAME.jit.out.

Usage: class_change_test.py TARVIKVM
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "scripts")

# Script -> functions that must be compiled (the callers whose facts change, and callees).
CASES = {
    "jit_class_change_methods": ["viaThis", "viaSuper", "viaParam", "viaStatic", "twice"],
    "jit_class_change_fields": ["getC", "setC", "getA", "peekC", "pokeC", "peekA", "pokeA", "localC"],
    "jit_function_change": ["user", "helper", "callsLeaf", "leaf", "makeSum", "sum"],
    "jit_class_change_running": ["run", "step", "hook", "swap", "twice"],
    "jit_running_replaced": ["work", "inner", "churn", "helper", "bump", "up"],
    "jit_deep_chain": ["get"],
    "jit_class_change_suspend": ["run", "hook", "step"],
    "jit_class_change_relink": ["getA", "getW", "getZ", "setZ", "peekA", "peekZ", "pokeA", "peekW", "localSum"],
    "jit_rebound_typed_global": ["caller", "arm", "loopCaller", "g", "strict"],
    "patch_function_cycles": [],
}


# Programs of tests/jit whose output under --jit differs from the interpreter's on purpose
# (README names each difference) -> functions that must be compiled; NAME.jit.out holds the
# output under --jit.
JIT_ONLY = {
    "held_waits": ["run"],
}

# Script tests that run without --jit only (NAME.nojit: their output under --jit differs on
# purpose) -> functions that must be compiled; NAME.jit.out holds the output under --jit, and
# NAME.status the status of both.
SCRIPTS_JIT_OUT = {
    "jit_end_dtor_error": ["run", "drop"],
    "jit_held_resume": ["run"],
    "jit_nil_array_item": ["third", "at", "third_float", "sum", "length", "store"],
}


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          timeout=300)


def compiled_names(stderr):
    return set(re.findall(r"\[JIT\] compiled '([^']+)'", stderr.decode("utf-8", "replace")))


def main():
    vm = sys.argv[1]
    failures = []
    programs = [(name, wanted, SCRIPTS, ".out") for name, wanted in CASES.items()]
    programs += [(name, wanted, HERE, ".jit.out") for name, wanted in JIT_ONLY.items()]
    programs += [(name, wanted, SCRIPTS, ".jit.out") for name, wanted in SCRIPTS_JIT_OUT.items()]
    with tempfile.TemporaryDirectory() as tmp:
        for name, wanted, folder, out_suffix in programs:
            source = os.path.join(folder, name + ".tvs")
            with open(os.path.join(folder, name + out_suffix), "rb") as f:
                expected = f.read()
            status = 0
            status_file = os.path.join(folder, name + ".status")
            if os.path.exists(status_file):
                with open(status_file) as f:
                    status = int(f.read())
            extra = []
            args_file = os.path.join(folder, name + ".args")
            if os.path.exists(args_file):
                with open(args_file) as f:
                    extra = f.read().split()
            tvx = os.path.join(tmp, name + ".tvx")
            built = run([vm] + extra + ["--jit", "--compile", source, tvx])
            if built.returncode != 0:
                failures.append("%s: --jit --compile ended with %d: %s" % (name, built.returncode, built.stderr))
                continue
            for label, cmd in (("source", [vm] + extra + ["--jit", "--verbose", source]),
                               ("file", [vm] + extra + ["--jit", "--verbose", "--exec", tvx])):
                r = run(cmd)
                # --verbose ends standard output with the run's time.
                out = re.sub(rb"\[Time\] Execution took [^\n]*\n", b"", r.stdout)
                # --mem ends it with the memory report, whose sizes vary (a leak makes the status 3).
                out = re.sub(rb"\n=== Memory Report ===\n.*$", b"", out, flags=re.S)
                if r.returncode != status or out != expected:
                    failures.append("%s (%s): status %d (expected %d), stdout\n%s\nexpected\n%s" % (
                        name, label, r.returncode, status, out.decode("utf-8", "replace"),
                        expected.decode("utf-8", "replace")))
                missing = [w for w in wanted if w not in compiled_names(r.stderr)]
                if missing:
                    failures.append("%s (%s): not compiled: %s" % (name, label, ", ".join(missing)))
        # Waits held above compiled code, ended by their fibers' own returns, by a cancel, by
        # the end of all work, by another fiber's VM.Exit and by an error no handler takes:
        # everything is released, also what the cut-short compiled frames held.
        for name, status in (("jit_class_change_suspend", 0), ("jit_held_exit", 5), ("jit_held_error", 4)):
            r = run([vm, "--jit", "--mem", os.path.join(SCRIPTS, name + ".tvs")])
            if r.returncode != status or b"Leaked objects:          0" not in r.stdout:
                failures.append("%s under --jit --mem: status %d (expected %d)\n%s" % (
                    name, r.returncode, status, r.stdout.decode("utf-8", "replace")[-600:]))
    # Programs of the JIT fuzzer that once leaked under --jit (tests/fuzz/regressions/opt_diff_jit/):
    # the --jit run under --mem ends with status 0 as the interpreted run does (a leak ends with
    # 3). (Their outputs may show the differences README lists.)
    regressions = os.path.join(HERE, "..", "fuzz", "regressions", "opt_diff_jit")
    replayed = 0
    for name in sorted(os.listdir(regressions)):
        if not name.endswith(".tvs"):
            continue
        replayed += 1
        path = os.path.join(regressions, name)
        a = run([vm, "--mem", "--unsafe", path])
        b = run([vm, "--jit", "--mem", "--unsafe", path])
        if a.returncode != 0 or b.returncode != 0:
            failures.append("%s: interpreted status %d, --jit status %d" % (name, a.returncode, b.returncode))
    if failures:
        print("\n\n".join(failures))
        return 1
    print("ok: %d programs from source and from their .tvx files, %d fuzzer regressions" % (len(programs), replayed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
