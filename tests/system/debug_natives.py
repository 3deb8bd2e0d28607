#!/usr/bin/env python3
"""Debug natives whose output names paths and addresses: a failed Debug.Assert prints its
report (line, both values with type numbers, the message, the stack trace) and exits 3 as
VM.Exit(3) does (the destructors still due run once, and fibers waiting above compiled methods
let go of what those hold: nothing is left under --mem, --jit included); AssertTrue reports its
condition; Debug.Here names file, line and function; GuardAddress
reports the first access to the watched address once.
Usage: debug_natives.py TARVIKVM"""
import os
import re
import subprocess
import sys
import tempfile

vm = sys.argv[1]
failures = []

def run(source, *opts):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.tvs")
        with open(path, "w") as f:
            f.write(source)
        p = subprocess.run([vm, *opts, path], capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout

rc, out = run('fn check() {\n    Debug.Here("point");\n    Debug.Assert("left", "right", "they differ");\n'
              '    Console.WriteLine("not reached");\n}\n\nfn Main() {\n    check();\n    return 0;\n}\n')
expected = [r"\[Here\] point \| .*t\.tvs:2 in check",
            r"❌ Assertion failed on line 3:",
            r"  Left  \(16\): left",
            r"  Right \(16\): right",
            r"  Message: they differ",
            r"\[at Main .*line=8.*at check .*line=3"]
lines = out.splitlines()
if rc != 3:
    failures.append(f"Assert: status {rc}")
if "not reached" in out or len(lines) < len(expected):
    failures.append("Assert: output " + out)
for pattern, line in zip(expected, lines):
    if not re.fullmatch(pattern, line.strip("\n")) and not re.match(pattern, line):
        failures.append(f"Assert: {line!r} does not match {pattern!r}")

rc, out = run('fn Main() {\n    Debug.AssertTrue(0, "zero is false");\n    return 0;\n}\n')
if rc != 3 or "  Condition (8): 0" not in out or "  Message: zero is false" not in out:
    failures.append(f"AssertTrue: {rc} {out}")

rc, out = run('fn Main() {\n    Debug.Assert(1, 2);\n    return 0;\n}\n')
if rc != 3 or "  Left  (8): 1" not in out or "  Right (8): 2" not in out:
    failures.append(f"Assert(1, 2): {rc} {out}")

# A failed assertion while four fibers wait in an interpreted override that compiled methods
# called, each owning an int array, and Main holds an instance with a destructor.
HELD = """class Guard {
    fn Destructor() { Console.WriteLine("guard released"); }
}
class Base {
    fn hook(x: int): int { return x; }
    fn run(n: int): int {
        let arr: [int] = Array.Create(4, Type.Int);
        arr[1] = n;
        return this.hook(n) + arr[1];
    }
}
class Sleeper : Base {
    fn hook(x) {
        Fiber.Sleep(60000);
        return x;
    }
}
fn Main() {
    let g = new Guard();
    let fs = [];
    iter (i from 0 to 3) {
        Array.Append(fs, Fiber.Run(fn() { return new Sleeper().run(i); }));
    }
    Fiber.Sleep(50);
    Debug.AssertTrue(len(fs) == 0, "fibers");
    Console.WriteLine("not reached");
    return 0;
}
"""
for mode in ([], ["--no-opt"], ["--jit"]):
    rc, out = run(HELD, "--mem", *mode)
    if (rc != 3 or "  Message: fibers" not in out or out.count("guard released") != 1
            or "not reached" in out or "Leak:" in out or "Leaked objects:          0" not in out):
        failures.append(f"Assert above compiled code {mode}: {rc} {out}")

rc, out = run('fn Main() {\n    let b = Buffer.Create(4, 1);\n    Debug.GuardAddress(Buffer.GetAddress(b));\n'
              '    Memory.Read8(b);\n    Memory.Read8(b);\n    Console.WriteLine("done");\n    return 0;\n}\n', "--unsafe")
reports = [l for l in out.splitlines() if l.startswith("[Mem-guard]")]
if rc != 0 or len(reports) != 1 or "in function Main, line 4" not in reports[0] or not out.rstrip().endswith("done"):
    failures.append(f"GuardAddress: {rc} {out}")

if failures:
    sys.exit("\n".join(failures))
print("debug natives ok")
