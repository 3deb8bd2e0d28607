#!/usr/bin/env python3
"""Crafted JIT IR in .tvx files that the code generator and the safety check must read alike:
the register files (register r of the int file and register r of the float file are two
registers), the calls a row's code makes (a native's boxed int arguments, a block element
read), and a fused compare-and-branch.

The host program holds an array [11, 22, 33] in the field f of a Holder, puts dead arrays that
each hold a Keeper, whose destructor replaces that field, first in the queue of released cells,
and calls methods whose IR is replaced: each reads f, makes a call, and stores what it read
into the field g. Then it makes new strings and arrays (which a
freed cell would be reused by) and prints g and them. Each case is refused ("Ignoring invalid
JIT IR", and the run prints what the interpreted run prints) or compiled and run without harm:
the same lines, with the value the IR computes where it computes one.

usage: file_ir_rows_test.py TARVIKVM"""
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ir_craft  # noqa: E402

tj = ir_craft.tj

HOST = r"""
global fired = 0;
class Keeper {
    let target = nil;
    fn Destructor() {
        fired = fired + 1;
        this.target.f = [0];
    }
}
class Holder {
    let f: [int] = [0];
    let g: [int] = [0];
    // Each is replaced by IR that reads f, calls, then stores what it read into g.
    fn native(a: int): int {
        let x = this.f;
        this.g = x;
        let _e = Math.IsEven(a);
        return 9;
    }
    fn element(b: block): int {
        let x = this.f;
        this.g = x;
        let e: int = b[0];
        return e;
    }
}
fn fl(x: float, y: float): float { return x + y; }
// Arguments the compiler cannot fold (fl and fused are pure).
fn id(x) {
    Console.Write("");
    return x;
}
fn fused(a: int, b: int): int { return a + b + 121; }
fn victim(): [int] {
    let a = Array.Create(3, Type.Int);
    a[0] = 11;
    a[1] = 22;
    a[2] = 33;
    return a;
}
// Dead arrays that each hold a Keeper, queued first in the queue of released cells: the next
// cell made takes one, and its Keeper empties h.f.
fn prime(h: Holder): [[int]] {
    let ks = [];
    iter (i from 0 to 899) {
        let k = new Keeper();
        k.target = h;
        ks[i] = [k];
    }
    // Cells made and kept until the queue is empty.
    let keep = [];
    iter (i from 0 to 2999) { keep[i] = [i]; }
    iter (i from 0 to 899) { ks[i] = nil; }
    return keep;
}
fn show(h: Holder, what: string, r: int) {
    let after = [];
    iter (i from 0 to 39) { after[i] = "host filler string number " + i; }
    let arrs = [[5306, 5307], [1, 2]];
    Console.WriteLine(what, " ", r, " g=", h.g, " ", after[39], " ", arrs[0]);
}
fn Main() {
    Console.WriteLine("fl ", fl(id(1.25), id(2.0)));
    Console.WriteLine("fused ", fused(id(0), id(0)));
    let big = 1 << 61;
    let b = Buffer.Create(1, 8);
    b[0] = 1 << 62;
    let h = new Holder();
    h.f = victim();
    let keep = prime(h);
    let r = h.native(big);
    show(h, "native", r);
    h.f = victim();
    keep = prime(h);
    r = h.element(b);
    show(h, "element", r);
    return 0;
}
"""

REFUSED = "Ignoring invalid JIT IR"

# 1. A float register never written read through the int file, and the other way round.
FLOAT_THROUGH_INT = "FIMM f1, 0x3ff8000000000000\nMOV r20, r1\nRET r20"
INT_THROUGH_FLOAT = "IMM r5, 0x3ff8000000000000\nFMOV f20, f5\nRET f20"
PARAMETER_OTHER_FILE = "F2I r2, f0\nMOV r3, r0\nI2F f4, r3\nRET f4"
# Both files of register 2 written: each read takes its own file (7 + 2.0).
BOTH_FILES = "IMM8 r2, 7\nFIMM f2, 0x4000000000000000\nI2F f3, r2\nARITH_FF f4, ADD, f3, f2\nRET f4"

# 2. A field's value held across a call that may make a cell (a pure native's boxed int
# argument and its own cells), then stored; a block element read, which makes none.
NATIVE = """
LOAD_THIS_OBJ r1, @f
MOV r2, r0
CALL_GENERIC r3, 0, (r2:1), ISEVEN
CALL_GENERIC r4, 0, (r2:1), ISEVEN
STORE_THIS_BOX r1, @g
IMM8 r5, 9
RET r5
"""
ELEMENT = """
LOAD_THIS_OBJ r1, @f
IMM8 r2, 0
BLOCK_LD r3, r0, r2, 8
STORE_THIS_BOX r1, @g
RET r3
"""

# 3. A fused compare-and-branch whose tested register is a compare operand: the rows mean 121.
FUSED = """
IMM8 r7, 1
IMM8 r6, 0
IMM8 r5, 0
CMP_JUMP r5, r7, LT, l1
IMM8 r5, 1
l1: IMM8 r8, 0
CMP_JUMP r5, r8, NEQ, l2
JUMP l3
l2: IMM8 r2, 100
RET r2
l3: ARITH_IMM8 r2, ADD, r5, 120
RET r2
"""
FUSED_OTHER_OPERAND = FUSED.replace("CMP_JUMP r5, r7, LT, l1", "CMP_JUMP r7, r5, GT, l1")

CASES = [
    # (what, function, IR, the lines that differ from the interpreted run when compiled; None:
    # refused)
    ("a float register read through the int file", "fl", FLOAT_THROUGH_INT, None),
    ("an int register read through the float file", "fl", INT_THROUGH_FLOAT, None),
    ("a float parameter's int register", "fl", PARAMETER_OTHER_FILE, None),
    ("both files of one register", "fl", BOTH_FILES, {"fl 3.25": "fl 9"}),
    ("a field's value across a native call", "native", NATIVE, None),
    ("a field's value across a block read", "element", ELEMENT, {}),
    ("a fused compare over its tested register", "fused", FUSED, {}),
    ("a fused compare over its tested register, second operand", "fused", FUSED_OTHER_OPERAND, {}),
]


def run(vm, options, path):
    return ir_craft.run_exec(vm, options, path)


def is_even_numbers(data):
    """The module and function numbers of Math.IsEven, read off the host's own call of it."""
    for block in tj.parse(data):
        if block.name != "native":
            continue
        for at, _n in tj.instructions(block.ir):
            if tj.OPS[block.ir[at]][0] == "CALL_GENERIC":
                (_dst, _obj, _regs, _kinds, tail, _result), _ = tj.call_layout(block.ir, at)
                return "%d, %d" % (tail[0][0], tail[1][0])
    raise KeyError("no call of Math.IsEven in the host")


def craft(data, function, out_path, text):
    """The host's image with the IR of `function` replaced: @name is a name's hash, ISEVEN the
    numbers of Math.IsEven."""
    text = re.sub(r"@(\w+)", lambda m: "0x%x" % ir_craft.xxhash64(m.group(1).encode()), text)
    text = text.replace("ISEVEN", is_even_numbers(data))
    for block in tj.parse(data):
        if block.name == function:
            with open(out_path, "wb") as f:
                f.write(tj.replace_ir(data, block, tj.assemble(text)))
            return
    raise KeyError("no IR of %s in the host" % function)


def main():
    vm = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        compiled = ir_craft.compile_host(vm, work, HOST, ["--jit"])
        with open(compiled, "rb") as f:
            image = f.read()
        status, interpreted, err = run(vm, [], compiled)
        if status != 0 or err != "" or len(interpreted) != 4:
            print("the host itself: %d %r %s" % (status, interpreted, err))
            return 1
        for what, function, ir, changed in CASES:
            out_path = os.path.join(work, "case.tvx")
            try:
                craft(image, function, out_path, ir)
            except Exception as e:  # noqa: BLE001
                failures.append("%s: not crafted: %s" % (what, e))
                continue
            status, out, err = run(vm, ["--jit"], out_path)
            refused = REFUSED in err
            if changed is None:
                expected = interpreted
                if not refused:
                    failures.append("%s: compiled, should be refused" % what)
            else:
                expected = [changed.get(line, line) for line in interpreted]
                if refused:
                    failures.append("%s: refused, should compile" % what)
            if status != 0 or out != expected:
                failures.append("%s: status %d\n  got      %r\n  expected %r\n  %s" % (what, status, out, expected,
                                                                                       err.strip()))
    for f in failures:
        print("FAIL " + f)
    print("%d cases, %d failures" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
