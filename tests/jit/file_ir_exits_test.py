#!/usr/bin/env python3
"""Crafted JIT IR in .tvx files end to end: compiled code never frees a value its caller holds
and never hands the script an address. A host program calls a typed v(s: string, i: int): int
inside try/catch with a 33-byte string it made, then makes more values (a freed cell would be
reused by them) and prints the string; each case replaces the IR of v (or of a function v
calls) in the host's .tvx file and runs it with --jit.

Each case is either refused (the loader's "Ignoring invalid JIT IR", and the run prints what the
interpreted run prints) or compiled and run with the results given here: the caller's string
intact, and every number printed the interpreter's or one the crafted IR computes, never an
address. The cases: an error exit inside a loop whose back edge replaced an owned block by the
caller's string; a run-time test (guard) at a join of a path owning a block and one holding
the caller's string, reached by a jump and by falling through; registers read before they are
written on every path; a callee whose declared result cannot be nil returning nil.

usage: file_ir_exits_test.py TARVIKVM"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ir_craft  # noqa: E402

HOST = r"""
fn w(n: int): int { return n + 33; }
fn wb(n: int): bool { return n > 0; }
fn wf(n: int): float { return n + 0.5; }
fn v(s: string, i: int): int { return w(i) + len(s) - 33; }
fn Main() {
    let k = 6;
    let s = "abcdefghijklmnopqrstuvwxyz012345" + k;
    try {
        Console.WriteLine("v1 ", v(s, 1));
    } catch (e) {
        Console.WriteLine("caught1 ", e.Code);
    }
    try {
        Console.WriteLine("v2 ", v(s, 2));
    } catch (e) {
        Console.WriteLine("caught2 ", e.Code);
    }
    let a = [7, 8, 9, 10, 11, 12];
    let t = "another string of some length " + k;
    let u = [s, t, "third string made to take a cell " + k];
    Console.WriteLine(s, " ", len(s));
    Console.WriteLine(a, " ", t, " ", len(u));
    return 0;
}
"""
INTACT = ["abcdefghijklmnopqrstuvwxyz0123456 33", "[7, 8, 9, 10, 11, 12] another string of some length 6 3"]
INTERPRETED = ["v1 34", "v2 35"] + INTACT
REFUSED = "Ignoring invalid JIT IR"

# ---- The shapes -----------------------------------------------------------------------------

# 1. A block made before a loop, replaced by the caller's string on the way round; the loop's
# second bounds check fails (index 100 of 33 bytes).
LOOP = """
IMM8 r3, 1
HELPER2 r2, r3, r3, 8
IMM8 r4, 0
head: QUANTUM
BOUNDS_CHECK r0, r4
LEN r5, r2
MOV r2, r0
ARITH_IMM8 r4, ADD, r4, 100
LOOP head
"""
CMP_LOOP = """
IMM8 r3, 1
HELPER2 r2, r3, r3, 8
IMM8 r4, 0
IMM8 r6, 9
head: QUANTUM
BOUNDS_CHECK r0, r4
LEN r5, r2
MOV r2, r0
ARITH_IMM8 r4, ADD, r4, 100
CMP_LOOP r4, r6, GT, head
RET r4
"""
# Entered at its bottom: the test at the loop's end is where both ways meet.
BOTTOM_ENTRY = """
IMM8 r3, 1
HELPER2 r2, r3, r3, 8
IMM8 r4, 0
JUMP test
body: MOV r2, r0
ARITH_IMM8 r4, ADD, r4, 100
test: QUANTUM
BOUNDS_CHECK r0, r4
LEN r5, r2
IMM8 r6, 9
CMP_LOOP r4, r6, LT, body
RET r4
"""
# The string arrives through a copy of a copy, and the failing test is a guard (LEN of r7,
# which holds the null word the second time round) instead of a bounds check.
GUARD_IN_LOOP = """
IMM8 r3, 1
HELPER2 r2, r3, r3, 8
MOV r7, r0
head: QUANTUM
LEN r5, r7
LEN r6, r2
MOV r9, r0
MOV r2, r9
IMM8 r7, 0
LOOP head
"""

# 2. A join of a way owning a block (r2, of one element) and a way holding the caller's string
# in r2, with a guard at the join (r7 holds the null word on the way i == 1 takes).
JOIN_BY_JUMP = """
IMM8 r7, 0
MOV r2, r0
IMM8 r3, 1
CMP_JUMP r1, r3, NEQ, join
HELPER2 r2, r3, r3, 8
MOV r7, r0
JUMP join
join: LEN r6, r7
LEN r8, r2
RET r8
"""
JOIN_BY_FALLING = """
IMM8 r7, 0
MOV r2, r0
IMM8 r3, 1
CMP_JUMP r1, r3, NEQ, join
HELPER2 r2, r3, r3, 8
MOV r7, r0
join: LEN r6, r7
LEN r8, r2
RET r8
"""
# The other way round: the jump brings the block, falling through the string.
JOIN_REVERSED = """
IMM8 r7, 0
IMM8 r3, 1
HELPER2 r2, r3, r3, 8
CMP_JUMP r1, r3, NEQ, join
MOV r2, r0
MOV r7, r0
join: LEN r6, r7
LEN r8, r2
RET r8
"""
# A guard after a call at the join: the call's own exit and the guard's.
JOIN_AFTER_CALL = """
IMM8 r7, 0
MOV r2, r0
IMM8 r3, 1
CMP_JUMP r1, r3, NEQ, join
HELPER2 r2, r3, r3, 8
MOV r7, r0
join: CALL r9, (r1), @w
LEN r6, r7
LEN r8, r2
ARITH_II r8, ADD, r8, r9
RET r8
"""

# 3. Registers read before they are written on every path.
UNSET_RETURNED = "RET r9"
UNSET_IN_ARITHMETIC = "ARITH_II r2, ADD, r9, r1\nRET r2"
UNSET_ON_ONE_WAY = """
IMM8 r3, 1
CMP_JUMP r1, r3, NEQ, join
IMM8 r9, 5
join: RET r9
"""
UNSET_DOUBLE = "F2I r2, f9\nRET r2"
UNSET_IN_LOOP = """
IMM8 r3, 0
head: ARITH_IMM8 r5, ADD, r4, 1
IMM8 r4, 1
ARITH_IMM8 r3, ADD, r3, 1
CMP_LOOP r3, r1, LT, head
RET r5
"""

# 4. A callee whose declared result cannot be nil returning nil to a compiled caller.
CALLS_WB = "CALL r2, (r1), @wb\nRET r2"
CALLS_WF = "CALL f2, (r1), @wf\nF2I r3, f2\nRET r3"

CASES = [
    # (what, [(function, IR)], the lines v prints when compiled, or None: refused)
    ("a loop's back edge (LOOP)", [("v", LOOP)], ["caught1 4", "caught2 4"]),
    ("a loop's back edge (CMP_LOOP)", [("v", CMP_LOOP)], ["caught1 4", "caught2 4"]),
    ("a loop entered at its bottom", [("v", BOTTOM_ENTRY)], ["caught1 4", "caught2 4"]),
    ("a guard in a loop", [("v", GUARD_IN_LOOP)], ["caught1 3", "caught2 3"]),
    ("a guard at a join reached by a jump", [("v", JOIN_BY_JUMP)], ["caught1 3", "v2 1"]),
    ("a guard at a join reached by falling through", [("v", JOIN_BY_FALLING)], ["caught1 3", "v2 1"]),
    ("a guard at a join, the block by the jump", [("v", JOIN_REVERSED)], ["caught1 3", "v2 33"]),
    ("a guard after a call at a join", [("v", JOIN_AFTER_CALL)], ["caught1 3", "v2 36"]),
    ("a register never written, returned", [("v", UNSET_RETURNED)], None),
    ("a register never written, added", [("v", UNSET_IN_ARITHMETIC)], None),
    ("a register written on one way only", [("v", UNSET_ON_ONE_WAY)], None),
    ("a double never written", [("v", UNSET_DOUBLE)], None),
    ("a register written in a loop after its read", [("v", UNSET_IN_LOOP)], None),
    ("an int callee returning nil", [("w", "RET_NIL")], None),
    ("an int callee running off its end", [("w", "IMM8 r1, 5")], None),
    ("an int callee returning nil on one way", [("w", "IMM8 r3, 1\nCMP_JUMP r0, r3, NEQ, nil\nRET r0\nnil: RET_NIL")],
     None),
    ("a bool callee returning nil", [("wb", "RET_NIL"), ("v", CALLS_WB)], None),
    ("a float callee returning nil", [("wf", "RET_NIL"), ("v", CALLS_WF)], None),
    # The same callers with callees that return what they declare: compiled, the callees'
    # results (wb(1) is true, wf(2) is 2.5).
    ("a bool callee's result", [("v", CALLS_WB)], ["v1 1", "v2 1"]),
    ("a float callee's result", [("v", CALLS_WF)], ["v1 1", "v2 2"]),
]


def run(vm, options, path):
    return ir_craft.run_exec(vm, options, path, 120)


def compiled_functions(vm, path):
    """The [JIT] lines of a verbose run (which prints more on standard output)."""
    return "\n".join(line for line in run(vm, ["--jit", "--verbose"], path)[2].splitlines() if "[JIT]" in line)


def main():
    vm = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        compiled = ir_craft.compile_host(vm, work, HOST, ["--jit", "--no-opt"])
        status, out, err = run(vm, ["--jit"], compiled)
        if status != 0 or out != INTERPRETED or err != "" or "[JIT] compiled 'v'" not in compiled_functions(vm, compiled):
            failures.append("the host itself: %d %r %s" % (status, out, err))
        for what, replacements, expected in CASES:
            path = os.path.join(work, "case.tvx")
            source = compiled
            for function, text in replacements:
                ir_craft.craft(source, function, path, text)
                source = path
            i_status, i_out, _ = run(vm, [], path)
            status, out, err = run(vm, ["--jit"], path)
            problems = []
            if status >= 128 or status < 0:
                problems.append("crashed (%d)" % status)
            for report in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
                if report in err:
                    problems.append("sanitizer report")
            # Harm shows in the program's own values: the string freed and its cell reused,
            # or an address printed as a number.
            if out[-2:] != INTACT:
                problems.append("the caller's values changed: %r" % out[-2:])
            for line in out:
                for word in line.split():
                    if word.lstrip("-").isdigit() and abs(int(word)) >= 1 << 32:
                        problems.append("an address reached the script: %s" % line)
            refused = REFUSED in err
            if expected is None:
                if not refused:
                    problems.append("not refused: prints %r (%d)" % (out, status))
                elif (status, out) != (i_status, i_out):
                    problems.append("refused, but prints %r (%d) where the interpreter prints %r (%d)" %
                                    (out, status, i_out, i_status))
            else:
                if refused:
                    problems.append("refused")
                elif "[JIT] compiled 'v'" not in compiled_functions(vm, path):
                    problems.append("v not compiled")
                if (status, out) != (0, expected + INTACT):
                    problems.append("prints %r (%d), expected %r" % (out, status, expected + INTACT))
            if problems:
                failures.append("%s: %s\n%s" % (what, "; ".join(problems), err[-2000:]))
    for f in failures:
        print("FAIL " + f)
    if failures:
        return 1
    print("file IR exits: all %d cases passed" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
