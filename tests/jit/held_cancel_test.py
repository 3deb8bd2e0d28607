#!/usr/bin/env python3
"""The one difference a cancel makes between compiled code and the interpreter (README lists
it): a fiber cancelled while it waits in script code that a compiled method called lets go of
its frames' locals at the scheduler's next turn under --jit (from source and from the .tvx
file that --jit --compile writes), where the interpreter lets go of them with the fiber's cell,
which the queue of released cells destroys later. Either way no catch or finally body of the
cancelled fiber runs, and nothing is left at the end under --mem.

usage: held_cancel_test.py TARVIKVM"""
import os
import re
import subprocess
import sys
import tempfile

PROGRAM = r"""
global log = "";

class Item {
    let v: int = 0;
    fn Destructor() {
        log = log + "[item " + str(this.v) + "]";
    }
}

class Base {
    fn hook(x: int): int { return x; }
    fn run(n: int): int {
        let keep: Item = new Item();
        keep.v = n;
        return this.hook(n) + keep.v;
    }
}

class Sleeper : Base {
    fn hook(x) {
        try {
            Fiber.Sleep(100000 + x);
        } catch (e) {
            Console.WriteLine("never caught");
        } finally {
            Console.WriteLine("never finally");
        }
        return x;
    }
}

fn async runner(n) {
    let s = new Sleeper();
    return s.run(n);
}

fn async Main() {
    let a = runner(1);
    let b = runner(2);
    Scheduler.Schedule(a);
    Scheduler.Schedule(b);
    Fiber.Sleep(30);
    Fiber.Cancel(a);
    Fiber.Cancel(b);
    Fiber.Sleep(30);
    Console.WriteLine("after the cancel: ", log);
    return 0;
}
"""


def run(args):
    p = subprocess.run(args, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    return p.returncode, re.sub(r"\n=== Memory Report ===\n.*$", "", p.stdout, flags=re.S)


def main():
    vm = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "cancel.tvs")
        with open(src, "w") as f:
            f.write(PROGRAM)
        tvx = os.path.join(work, "cancel.tvx")
        subprocess.run([vm, "--jit", "--compile", src, tvx], check=True, capture_output=True)
        interpreted = run([vm, "--mem", src])
        if interpreted != (0, "after the cancel: \n"):
            failures.append("interpreted: %r" % (interpreted,))
        for label, args in (("--jit", [vm, "--jit", "--mem", src]), ("--jit from the file", [vm, "--jit", "--mem", "--exec", tvx])):
            status, out = run(args)
            m = re.fullmatch(r"after the cancel: (.*)\n", out)
            items = sorted(re.findall(r"\[item \d\]", m.group(1))) if m else None
            if status != 0 or items != ["[item 1]", "[item 2]"]:
                failures.append("%s: status %d, output %r" % (label, status, out))
    if failures:
        print("\n".join(failures))
        return 1
    print("held cancel: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
