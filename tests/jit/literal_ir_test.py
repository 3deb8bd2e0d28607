#!/usr/bin/env python3
"""JIT IR on function literals in .tvx files. The compiler gives IR only to functions declared
at a program's top level and to class methods; a function literal (whose closures share its
record's chunk) never has any. A file whose literals carry IR anyway (the IR of a declared
function copied onto them, with the chunk's IR flag and the function's FN_HAS_JIT_IR flag) is
read with that IR dropped: under --jit the closures run interpreted and give what the
interpreter gives, --verbose names each dropped IR, nothing leaks under --mem, and the
declared function beside them still compiles from the same file. The same holds for IR given to
an async function, which the compiler never compiles either. Literals of every place are
crafted: made in a loop and freed one by one (the first freed must not take the code of the
next), nested in another literal, and bound to a global at the top level.

usage: literal_ir_test.py TARVIKVM"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fuzz"))
import tvx_jit_ir as tj  # noqa: E402

HOST = r"""
global top = fn (x: int): int { return x * 2 + 1; };

fn twice(x: int): int { return x * 2; }

fn async later(x: int): int { return x * 2; }

fn make(_k: int) {
    return fn (x: int): int { return x * 2; };
}

fn async Main() {
    let total = 0;
    for (let round = 0; round < 40; round++) {
        let f = make(round);
        let g = make(round + 1);
        total = total + f(round);
        f = nil;
        let junk = [[round], { r: round }, "text " + round];
        total = total + g(1) + len(junk);
        let h = fn (y: int): int {
            let inner = fn (x: int): int { return x * 2; };
            return inner(y) + 1;
        };
        total = total + h(round) + top(round);
    }
    Console.WriteLine(total, " ", twice(21), " ", await later(4));
    return 0;
}
"""

def run(vm, args):
    p = subprocess.run([vm] + args, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def strip_report(out):
    return re.sub(r"\n=== Memory Report ===\n.*$", "", out, flags=re.S)


def main():
    vm = sys.argv[1]
    failures = []

    def expect(what, want, got):
        if want != got:
            failures.append("%s:\n  expected %r\n  got      %r" % (what, want, got))

    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "host.tvs")
        with open(src, "w") as f:
            f.write(HOST)
        interpreted = run(vm, ["--mem", src])
        expect("interpreted run", 0, interpreted[0])
        want = strip_report(interpreted[1])
        host = os.path.join(work, "host.tvx")
        subprocess.run([vm, "--jit", "--compile", src, host], check=True, capture_output=True)
        data = open(host, "rb").read()
        blocks, bodies = tj.walk(data)
        donor = next(b for b in blocks if b.name == "twice")
        def literal(b):
            return b.block is None and (b.place == "nested" or b.name is None)

        literals = [b for b in bodies if literal(b)]
        # make's literal, h, h's inner, and the global's literal at the top level.
        expect("literal bodies found", 4, len(literals))
        declared = [b.name for b in bodies if b.place == "declared" and b.name]
        expect("declared functions", ["twice", "later", "make", "Main"], declared)

        # Each literal alone, then all of them at once (offsets move: walk again each time).
        crafted = []
        for i in range(len(literals)):
            out = data
            target = [b for b in tj.walk(out)[1] if literal(b)][i]
            out = tj.add_ir(out, target, donor.ir)
            crafted.append(("literal %d" % i, out, 1))
        out = data
        for _ in range(len(literals)):
            target = next(b for b in tj.walk(out)[1] if literal(b))
            out = tj.add_ir(out, target, donor.ir)
        crafted.append(("every literal", out, len(literals)))
        # An async function, declared at the top level, is never compiled either.
        target = next(b for b in bodies if b.name == "later")
        crafted.append(("async", tj.add_ir(data, target, donor.ir), 0))

        for label, image, dropped in crafted:
            path = os.path.join(work, "crafted.tvx")
            with open(path, "wb") as f:
                f.write(image)
            status, out, err = run(vm, ["--jit", "--mem", "--exec", path])
            expect("%s: status under --jit --mem" % label, 0, status)
            expect("%s: output under --jit" % label, want, strip_report(out))
            status, out, err = run(vm, ["--jit", "--verbose", "--exec", path])
            expect("%s: IR dropped" % label, dropped,
                   len(re.findall(r"\[JIT\] IR dropped for '[^']*': only declared functions and methods are "
                                  r"compiled", err)))
            expect("%s: async IR dropped" % label, 1 if label == "async" else 0,
                   len(re.findall(r"\[JIT\] IR dropped for 'later': an async function is never compiled", err)))
            expect("%s: the declared function compiles from the file" % label, 1,
                   len(re.findall(r"\[JIT\] compiled 'twice'", err)))
            expect("%s: no IR refused as invalid" % label, [], re.findall(r"Ignoring invalid JIT IR", err))
            status, out, err = run(vm, ["--mem", "--exec", path])
            expect("%s: interpreted from the file" % label, (0, want), (status, strip_report(out)))

    if failures:
        print("\n".join(failures))
        return 1
    print("literal IR: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
