#!/usr/bin/env python3
"""Fuzzer of the JIT IR that .tvx files carry: takes real files, mutates the IR of one function
(sometimes of two: a caller and its callee) and runs the file with --jit --exec, normally under
the ASan build.

Seed files: typed programs compiled with --jit --compile (the JIT demonstrations of tests/scripts,
run with -u when their NAME.args asks for --unsafe, and of tests/jit, programs of the
differential fuzzer's typed generator) and host programs made here, compiled with --jit
--no-opt --compile so that the optimizer inlines no victim. Three kinds of host:
  plain hosts: typed functions take the host's heap strings (33 and 35 bytes, never inline) and
    arrays, are called inside try/catch, and after each call the host allocates and prints;
  field hosts: typed methods of a class Holder read the field f (an array), store it into the
    field g, call natives with ints outside the immediate range (read from the fields n, 2^61 + q
    boxed, and n2, 2^60 + ... immediate: Math.IsEven, Gcd, Lcm, Clamp, Convert.ToString,
    ToRadixString, ToInt64, Hash.Xxhash64 ...), read and write 8-byte block elements beyond 2^60
    (BLOCK_LD, BLOCK_ST), join a string field, call a method of their own (THISCALL) or read
    another instance's field (LOAD_OBJ_OBJ); the host hands them small ints only (a boxed
    number is copied at the call, which makes a cell before the victim runs). Before each call
    the host fills the queue of released cells with pairs of dead arrays: one holding the last
    reference to a Watch, one an int. Each cell made takes one pair: the Watch's Destructor
    counts, checks the host's own values, releases two values of its own and replaces the
    victim's fields f and s by new values of the same contents, so the value the victim
    borrowed from f is released then (3 pairs; then 512, which fill the queue, so that it is
    destroyed at once; then 20). After each call the host destroys every queued cell, counts
    the fields that hold a dead cell, prints the fields, makes values of its own, sets the
    fields anew, destroys the queue again, makes more values and prints them all with values it
    made before the calls; at the end of each round it drains the queue and prints how many
    Watches ran and how many found its values changed;
  relink hosts (run with -u): typed methods of a class Node : Base (and two functions over a
    Node) read and write its int, float, array and string fields, make a Node and use its
    fields, call methods of this, of another instance, of the base class, a static method and
    global functions. Between the calls the host changes what that code relies on, four
    changes in an order each seed draws: methods replaced (by functions that make the next
    change when called), removed (nil) and overrides added to a subclass; fields turned into
    class constants (Node.a and Base.p: every slot moves and new instances have two fields
    fewer; later the last field k: new instances have no slot for it); a callee patched with
    VM.PatchFunction (and patched back) and a global function bound again. Each change is also
    made while a victim runs: the call of the round on an instance of Changer (whose hook
    override is interpreted code) has the next change pending, made by that override, by the
    patched or rebound callees, or by a Watch's Destructor (queued before each call, as in the
    field host) that a cell the victim makes runs; the host makes it after the call when the
    victim did not, so the classes are the same at each check in every run. Each round calls
    each victim on an instance made before every change, one made in the round, instances of
    the subclasses made then and before; after each call the host prints the receiver's fields
    (free), counts those holding a dead cell, makes values of its own and prints them with the
    fields of two Nodes of its own, never lent (one made before every change, one right after
    the round's lent one), read by name as the interpreter reads them; at the end of a round the
    Watches' counts and the fields new instances have. A compiled function runs until the first
    change it relies on and goes on in its generic copy when that change comes while it runs,
    so the seeds make the changes in other orders (each victim alone with the fields moving
    first and with another change first). The unmutated file may print other fields and results
    with --jit (a Destructor the interpreter runs at a number it boxes runs later in compiled
    code), never other host lines; its differing results are printed as a note when set up.
The host's lines carry a marker:
  H|...  values the host made and never handed over, the count of fields holding a dead cell,
         the Watches' counts: always as in the interpreted run;
  P|...  the type (and a string's length, an int's value, a block's length) of a value the host
         handed to the victims: always as in the interpreted run (compiled code may store into
         an array, a block or a string's bytes, and a library call may grow an array, but
         nothing may change what a caller's value is);
  C|...  the contents of those values (plain hosts): as in the interpreted run when the mutated
         IR stores nothing and calls nothing;
  F|...  the receiver's fields and the block's elements as the victims left them (field and
         relink hosts): free (the IR may store anything there; a dead cell shows in the H|
         count instead);
  V|name|result  a victim's result: free (accepted IR is other code), except that an integer
         that looks like a native address (2^40 .. 2^50) and changes when the file runs again
         without address randomization and with other heap redzones, or that the IR has no
         means to compute, is a find.
A cell the compiled code freed while the host or a field still holds it shows in those lines
(the VM's slab cells are not tracked by ASan; the items of an array destroyed at once are).

Mutations: bytes, operands (8-byte operands also to ints at the edges of the immediate range),
operations swapped for others of the same length, instructions inserted, deleted, duplicated,
jumps sent elsewhere; and at the level of rows, with jump targets kept symbolic (a row's target
is the row it lands on, re-encoded after the change):
  registers swapped between operands, renamed in a row or over a range of rows (also to a
  register never written), a check (BOUNDS_CHECK, BOUNDS_CHECKC), a LEN or a compare moved, an
  element access or a MOV duplicated, a container copied into another register (MOV rX, rC,
  later reads renamed), a back edge inserted (LOOP, or a counted CMP_LOOP) to an earlier row, a
  release or a retain inserted (HELPER2 with the release or retain helper), an owned allocation
  inserted (a block, an array, a concatenation), a jump re-targeted or inserted, a RET changed
  (another register, RET_NIL);
  across the register files (register r of the int file and register r of the float file are
  two registers): a row turned into its twin of the other file with its operands (MOV rX, rY
  into FMOV fX, fY, ARITH_II into ARITH_FF, CMP_JUMP into FCMP_JUMP, IMM into FIMM, I2F into
  F2I, int element and field loads into float ones, and back), an operand read renamed to a
  register only the other file wrote (a float operand to an int register, an int one to a float
  register, written by an IMM or FIMM inserted when no row does), an I2F or F2I inserted or
  removed, the RET of a float function pointed at an int-file register (and of an int function
  at a float one), a CALL_GENERIC argument kind switched between INT (1) and FLOAT (4) (or its
  result kind);
  around a field's value (LOAD_THIS_OBJ, LOAD_OBJ_OBJ): a native call of the seeds inserted
  between the field read and its use, with int arguments outside the immediate range, a Value
  argument the field's value itself, a block element read or a store of a big int
  (BLOCK_LD, BLOCK_ST) inserted there, the use moved down past a call or a store, a later call
  moved up before it;
  names and calls: the hash by which a row names a field, class, method or function replaced by
  another name of its host (mostly of the same kind: a field that later becomes a constant, a
  base class's field, a method replaced or overridden, a subclass), a script call of the host (a
  call its IR makes, or in a relink host one that may reach the code changing its classes)
  inserted between a field read and its use or anywhere;
one to four of them at once. The seeds include hand-written IR that the lowering never writes
(temporaries held across loops and joins; a field's value held across block reads and stores
of big ints, retained for a native call, read from another instance; a float method with
registers written in both files; fields read and written by slot in a loop whose every pass
makes a call that may change the classes, a new instance's fields).

A find: a crash (a signal), a sanitizer report; when the loader or the JIT refused the IR
("Ignoring invalid JIT IR"), any difference from the file's interpreted run (output, status;
for a relink host its host lines and status) or a hang; when it accepted the IR, a host line
that differs (above) or an address in a victim's result. Accepted IR may compute other results
and may loop in compiled code (no preemption point): a hang with the IR accepted is not a find.
(Accepted counts IR that was not refused: a function whose IR names a member or callee that
does not resolve stays interpreted without a message.) Each find is reduced (the host
down to the victim, the mutated IR row by row while the same kind of find remains) and
written to DIR (default tests/fuzz/finds/jit_ir_tvx) as NAME.tvx with NAME.txt (what was seen,
the IR before and after as text for tests/unit/jit_ir_asm.h, and a line "check: host lines[,
contents][, results][, small results]" that tells the unit tests' replay what to compare; for
a relink host also "options: -u", the VM options of every run, and "with the IR refused: host
lines").
Files moved to tests/fuzz/regressions/jit_ir_tvx are replayed by the unit tests with the same
checks.

Literal cases (a share of the runs, --literal-share): IR given to bodies whose IR the reader
drops, as only declared functions (named function constants of the main chunk) and methods are
compiled from a file: function literals, unnamed constants of the main chunk (a global's literal)
and functions inside other constants (an array or object of the top level). The IR is a declared
function's or method's of a seed (now and then of another seed), as compiled or mutated as above,
put on one to three literal bodies (now and then on all), mostly on bodies of its signature;
the chunk's IR flag and the function's FN_HAS_JIT_IR flag set (tvx_jit_ir.add_ir). Besides the
other seeds (scripts, generated programs and relink hosts with literals), literal hosts
(--literal-hosts) are made for them: typed donors and literals of their signatures made by
factories in loops and freed, kept in arrays and removed, nested three deep, bound to globals at
the top level and rebound in loops, counters with state, callbacks of Array.Select, Reduce,
Where and Sort, a literal made a class member that a compiled method calls, literals made in
methods, in arrays and objects of the top level, recursive through a global, closures over an
array that is let go. A literal case is run with --jit --mem and must give the interpreted run's
status and output (under --mem), leak nothing, neither crash nor draw a sanitizer report, and
refuse no IR other than the case's own (the reader's verifier refuses invalid IR before it
would drop it); a share of them (--literal-verbose) also runs with --jit --verbose, where before
the program starts every body given IR is named by "[JIT] IR dropped for 'NAME'" or refused as
invalid, after it no IR is refused, and the same functions are compiled as from the unchanged
file. Its finds (literal-KIND_...) are reduced (bodies, then rows) and written to DIR/literal as
NAME.tvx with NAME.txt; those moved to tests/fuzz/regressions/jit_ir_tvx_literal are replayed by
--replay-literal (CTest JitIrTvxFuzz.LiteralRegressions).

usage: jit_ir_tvx_fuzz.py TARVIKVM [--seconds T] [--iterations N] [--seed S] [--jobs J]
                          [--keep DIR] [--timeout T] [--generated N] [--hosts N]
                          [--field-hosts N] [--relink-hosts N] [--row-share P] [--host-share P]
                          [--no-reduce] [--max-per-kind N] [--literal-hosts N] [--literal-share P]
                          [--literal-verbose P] [--literal-only] [--no-scripts]
       jit_ir_tvx_fuzz.py TARVIKVM --replay-literal DIR
  --hosts N        plain host seeds (20), --field-hosts N field host seeds (14), --relink-hosts N
                   relink host seeds (18): each victim alone (a relink victim twice), then
                   groups; the hand-written IR comes on top
  --row-share P    share of row mutations, the rest bytes (0.7)
  --host-share P   share of runs on host seeds, the rest scripts (0.7)
  --literal-hosts N  literal host seeds (10); --literal-share P  share of literal cases (0.25);
  --literal-verbose P  share of literal cases also run under --verbose (0.3); --literal-only:
                   literal cases only; --no-scripts: no seeds from tests/scripts and tests/jit
It prints "runs: R, refused: F, accepted: A; literal cases: L (IR given to B bodies, V of the
cases also under --verbose); finds: N" every 500 runs and at the end (refused: runs where the
loader or the JIT refused mutated IR; accepted: the others, which ran it compiled). The exit
status is 1 when it found something, 0 when not.

Thirty minutes under the sanitizer build, from the top of the tree:
    cmake --build build-asan -j 3 && \
    python3 tests/fuzz/jit_ir_tvx_fuzz.py build-asan/tarvikvm --seconds 1800 --jobs 3 --seed $RANDOM"""
import argparse
import concurrent.futures
import difflib
import glob
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "jit"))
import tvx_jit_ir as tj  # noqa: E402
import ir_craft  # noqa: E402

N = tj.NAMES
JUMPS = {N[n] for n in ("JUMP", "LOOP", "CMP_JUMP", "FCMP_JUMP", "CMP_LOOP")}
BACKWARD = {N["LOOP"], N["CMP_LOOP"]}
REFUSED = "Ignoring invalid JIT IR"
REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")
MASK64 = (1 << 64) - 1
# Integers at the edges of the immediate range (a Value holds -2^61 .. 2^61 - 1 untagged; others
# are boxed into a cell), as eight unsigned bytes.
BIG_INTS = [v & MASK64 for v in (1 << 60, (1 << 60) + 1, (1 << 61) - 1, 1 << 61, (1 << 61) + 1, 1 << 62,
                                 (1 << 63) - 1, -(1 << 61), -(1 << 61) - 1, -(1 << 62), -(1 << 63))]
INTERESTING_U64 = [0, 1, 2, 0xFFFFFFFFFFFFFFFF, 0x10000000, 0x414141414140, 0x7FFFFFFFFFFFFFFF] + BIG_INTS

HELPER_BLOCK_CREATE, HELPER_RELEASE, HELPER_ARRAY_CREATE, HELPER_ADD_VALUES, HELPER_RETAIN = 8, 10, 11, 13, 14
TYPE_INT_MASK = 8  # the element mask of an [int] for the array helper
CHECKS = {N[n] for n in ("BOUNDS_CHECK", "BOUNDS_CHECKC", "LEN", "CMP_JUMP", "FCMP_JUMP", "CMP_LOOP")}
ACCESSES = {o for o, v in tj.OPS.items() if v[0].startswith(("LOAD_", "STORE_", "BLOCK_"))}
CALL_OPS = {o for o, v in tj.OPS.items() if v[3]}
SCRIPT_CALLS = CALL_OPS - {N["CALL_GENERIC"]}
# Rows that may change a value the caller handed over (its bytes or items, an array's length).
WRITERS = {o for o, v in tj.OPS.items() if v[0].startswith(("STORE_", "BLOCK_ST", "MEM_WRITE"))} | CALL_OPS
WRITING_HELPERS = {1, 3, 7, 9}
# Rows through which IR may compute a large integer of its own.
BIG_MAKERS = ({N[n] for n in ("F2I", "MULHI", "FMA", "LOOP", "CMP_LOOP", "BLOCK_LD", "BLOCK_LDH", "LOAD_THIS_I",
                              "LOAD_OBJ_I", "CALL_BUILTIN_I")} | CALL_OPS)
ADDRESS_LOW, ADDRESS_HIGH = 1 << 40, 1 << 50


# ---- The IR as a list of instructions ---------------------------------------------------------

class Insn:
    """One instruction: its bytes; for a jump, the index of the instruction it lands on
    (len(list) for the end)."""

    def __init__(self, data, target=None):
        self.data = bytearray(data)
        self.target = target

    @property
    def op(self):
        return self.data[0]


def decode(ir):
    spans = tj.instructions(ir)
    index = {at: i for i, (at, _) in enumerate(spans)}
    index[len(ir)] = len(spans)
    out = []
    for at, n in spans:
        insn = Insn(ir[at:at + n])
        if ir[at] in JUMPS:
            insn.target = index.get(tj.jump_target(ir, at, n))
        out.append(insn)
    return out


def encode(insns):
    offsets, at = [], 0
    for insn in insns:
        offsets.append(at)
        at += len(insn.data)
    offsets.append(at)
    out = bytearray()
    for i, insn in enumerate(insns):
        data = bytearray(insn.data)
        if insn.data[0] in JUMPS and insn.target is not None and 0 <= insn.target <= len(insns):
            end = offsets[i] + len(data)
            d = end - offsets[insn.target] if insn.data[0] in BACKWARD else offsets[insn.target] - end
            if 0 <= d <= 0xFFFF:
                struct.pack_into("<H", data, len(data) - 2, d)
        out += data
    return bytes(out)


def row(text):
    """One instruction from its text (no jump label: the caller sets the target)."""
    return Insn(tj.assemble(text))


def insert_rows(insns, i, rows, into=True):
    """Inserts `rows` before row i. The rows' own targets are indexes of the list before the
    insertion. Jumps that landed on row i land on the first inserted row when `into`, else
    still on the old row."""
    n = len(rows)
    for insn in insns + rows:
        if insn.target is not None and (insn.target > i or (insn.target == i and not into)):
            insn.target += n
    insns[i:i] = rows


def delete_row(insns, i):
    """Deletes row i; jumps that landed on it land on the row after it."""
    del insns[i]
    for insn in insns:
        if insn.target is not None and insn.target > i:
            insn.target -= 1


# ---- Register operands ------------------------------------------------------------------------

def slots(insn, ret_file="r"):
    """The register operands of a row: [(byte position, written, file 'r' or 'f', operand)].
    `ret_file`: the file RET reads ('f' in a function declared to return a float)."""
    op = insn.op
    name, _, operands, variable = tj.OPS[op]
    if variable:
        try:
            (dst, obj, regs, kinds, _tail, result), pos = tj.call_layout(bytes(insn.data), 0)
        except (IndexError, struct.error):
            return []
        out = [(pos[0], True, "f" if kinds is not None and result == 1 else "r", "DST_CALL")]
        rest = pos[1:]
        if obj is not None:
            out.append((rest.pop(0), False, "r", "REF"))
        for k, p in enumerate(rest):
            out.append((p, False, "f" if kinds is not None and k < len(kinds) and kinds[k] == 4 else "r", "ARG"))
        return [s for s in out if s[0] < len(insn.data)]
    out, at = [], 1
    for o in operands:
        if o in tj.REGISTER_OPERANDS:
            f = ret_file if o == "RET" else "f" if o in ("DST_FLOAT", "FLOAT") else "r"
            out.append((at, o.startswith("DST_"), f, o))
        at += tj.KIND_SIZE[o]
    return out


class Shape:
    """What a function's rows are read against: its parameter count, the parameters that arrive
    in the float file (register i of the file of parameter i), the block parameters, and the
    file RET reads."""

    def __init__(self, arity=0, float_params=(), ret_float=False, block_params=()):
        self.arity = arity or 0
        self.float_params = set(float_params)
        self.block_params = set(block_params)
        self.ret_file = "f" if ret_float else "r"
        self.names = {}  # {kind: [name hash]} a member mutation may use
        self.calls = []  # script call rows a mutation may insert

    def entry(self):
        """{file: registers written on entry}."""
        return {"r": {i for i in range(self.arity) if i not in self.float_params}, "f": set(self.float_params)}


TYPE_BLOCK = 0x100


def shape_of(block):
    masks = block.param_masks or []
    blocks = {i for i in range(block.arity or 0) if i < len(masks) and masks[i] & ~tj.TYPE_OPTIONAL == TYPE_BLOCK}
    return Shape(block.arity, block.float_params(), block.returns_float(), blocks)


def mutation_shape(seed, block):
    """The Shape of a block with what the mutations of names and calls take from its seed."""
    shape = shape_of(block)
    shape.names, shape.calls = seed_names(seed), seed_calls(seed)
    return shape


def as_shape(x):
    return x if isinstance(x, Shape) else Shape(x or 0)


class Regs:
    """What the rows of one IR use: the registers of each file, those some row (or the entry)
    writes in each file, the containers (registers an operation dereferences), and the first
    register no row names."""

    def __init__(self, insns, shape=0):
        self.shape = as_shape(shape)
        self.arity = self.shape.arity
        self.written = self.shape.entry()
        self.int, self.float = set(self.written["r"]), set(self.written["f"])
        self.containers, self.owned = set(), set()
        top = self.arity - 1
        for insn in insns:
            for at, written, f, o in slots(insn, self.shape.ret_file):
                reg = insn.data[at]
                top = max(top, reg)
                (self.float if f == "f" else self.int).add(reg)
                if written:
                    self.written[f].add(reg)
                if o == "REF":
                    self.containers.add(reg)
            if insn.op in (N["HELPER2"], N["HELPER3"]) and insn.data[-1] in (HELPER_BLOCK_CREATE, HELPER_ARRAY_CREATE,
                                                                              HELPER_ADD_VALUES):
                self.containers.add(insn.data[1])
                self.owned.add(insn.data[1])
        for insn in insns:  # a copy of an owned register takes it over
            if insn.op == N["MOV"] and insn.data[2] in self.owned:
                self.owned.add(insn.data[1])
        self.fresh = min(top + 1, 60)

    def made(self, reg):
        """`reg` now holds an owned container."""
        self.int.add(reg)
        self.containers.add(reg)
        self.owned.add(reg)

    def new(self):
        """A register no row names yet (and never written)."""
        reg = self.fresh
        self.fresh = min(self.fresh + 1, 63)
        self.int.add(reg)
        return reg

    def pick(self, r, f="r", fresh_share=0.15):
        pool = sorted(self.float if f == "f" else self.int)
        if not pool or r.random() < fresh_share:
            return self.new()
        return r.choice(pool)

    def only_other(self, r, f):
        """A register that the other file than `f` writes and `f` does not (else any the other
        file writes), or None."""
        other = "r" if f == "f" else "f"
        only = sorted(self.written[other] - self.written[f])
        pool = only or sorted(self.written[other])
        return r.choice(pool) if pool else None

    def container(self, r):
        return r.choice(sorted(self.containers)) if self.containers else self.pick(r)

    def borrowed(self, r):
        """A container parameter (the caller's) when there is one, else a container."""
        params = sorted(c for c in self.containers if c < self.arity)
        return r.choice(params) if params and r.random() < 0.7 else self.container(r)


def position(r, insns):
    """Where to insert: half the time inside a loop (after its head, up to its back edge)."""
    loops = [(insn.target, i) for i, insn in enumerate(insns)
             if insn.op in BACKWARD and insn.target is not None and insn.target <= i]
    if loops and r.random() < 0.5:
        head, back = r.choice(loops)
        return r.randrange(head + 1, back + 1) if back > head else back
    return r.randrange(len(insns) + 1)


def read_from(insns, j):
    """The registers that rows j.. dereference."""
    return sorted({insn.data[at] for insn in insns[j:] for at, w, _f, o in slots(insn) if not w and o == "REF"})


# ---- Mutations of bytes and operands ----------------------------------------------------------

def same_length_ops(op):
    name, length, _, variable = tj.OPS[op]
    return [o for o, (n, l, _, v) in tj.OPS.items() if l == length and not v and not variable]


def mutate_operand(r, insn, registers):
    """Changes one operand byte (or eight) of a fixed operation, or a byte of a call."""
    op = insn.data[0]
    name, _, operands, variable = tj.OPS[op]
    if variable or not operands:
        if len(insn.data) > 1:
            i = r.randrange(1, len(insn.data))
            insn.data[i] = r.choice([r.randrange(256), r.randrange(max(registers, 1) + 2), 0, 1, 2, 4, 6])
        return
    # The byte positions of each operand.
    at, spans = 1, []
    for o in operands:
        spans.append((o, at))
        at += tj.KIND_SIZE[o]
    o, at = r.choice(spans)
    if o == "U64":
        v = r.choice(INTERESTING_U64 + [r.getrandbits(64)])
        insn.data[at:at + 8] = struct.pack("<Q", v)
    elif o == "D16":
        insn.data[at:at + 2] = struct.pack("<H", r.randrange(0, 64))
        insn.target = None
    elif o in tj.REGISTER_OPERANDS:
        insn.data[at] = r.randrange(max(registers, 1) + 2)
    elif o == "OPER":
        insn.data[at] = r.randrange(13)
    elif o == "I8":
        insn.data[at] = r.choice([0, 1, 0x7F, 0x80, 0xFF, r.randrange(256)])
    else:  # U8: constant indexes, tags, helper numbers, slots
        insn.data[at] = r.choice([0, 1, 2, 3, 4, 10, 12, 13, 14, 48, 49, 255, r.randrange(256)])


def mutate_bytes(r, ir, pool, shape=0):
    """A mutated copy of the IR (bytes). `pool`: instructions of other IR to insert."""
    if r.random() < 0.12:
        b = bytearray(ir)
        for _ in range(r.randrange(1, 4)):
            b[r.randrange(len(b))] = r.randrange(256)
        return bytes(b)
    insns = decode(ir)
    if not insns:
        return ir
    registers = max([b for insn in insns for b in insn.data[1:2]] + [4])
    for _ in range(r.choice([1, 1, 1, 2, 3])):
        k = r.random()
        i = r.randrange(len(insns))
        if k < 0.35:
            mutate_operand(r, insns[i], registers)
        elif k < 0.55:
            op = insns[i].data[0]
            if not tj.OPS[op][3]:
                choices = same_length_ops(op)
                if choices:
                    new = r.choice(choices)
                    insns[i].data[0] = new
                    if new not in JUMPS:
                        insns[i].target = None
        elif k < 0.7:
            src = r.choice(pool) if pool and r.random() < 0.7 else insns[r.randrange(len(insns))]
            new = Insn(src.data)
            if new.data[0] in JUMPS:
                new.target = r.randrange(len(insns) + 1)
            insert_rows(insns, i, [new])
        elif k < 0.82:
            if len(insns) > 1:
                delete_row(insns, i)
        elif k < 0.9:
            insert_rows(insns, i, [Insn(insns[i].data, insns[i].target)])
        else:
            jumps = [insn for insn in insns if insn.data[0] in JUMPS]
            if jumps:
                r.choice(jumps).target = r.randrange(len(insns) + 1)
    return encode(insns)


# ---- Mutations of rows ------------------------------------------------------------------------
# Each takes (r, insns, regs) and changes insns in place; False when it found nothing to change.

def m_swap_operands(r, insns, regs):
    """Two register operands of one row swapped (of one file)."""
    rows = [i for i, insn in enumerate(insns) if len(slots(insn)) >= 2]
    if not rows:
        return False
    insn = insns[r.choice(rows)]
    s = slots(insn)
    a, b = r.sample(range(len(s)), 2)
    if s[a][2] != s[b][2]:
        return False
    pa, pb = s[a][0], s[b][0]
    insn.data[pa], insn.data[pb] = insn.data[pb], insn.data[pa]
    return True


def m_rename(r, insns, regs):
    """One register operand of a row replaced by another register (existing or never written)."""
    rows = [i for i, insn in enumerate(insns) if slots(insn)]
    if not rows:
        return False
    insn = insns[r.choice(rows)]
    at, _written, f, o = r.choice(slots(insn))
    insn.data[at] = regs.container(r) if o == "REF" and r.random() < 0.6 else regs.pick(r, f, 0.3)
    return True


def m_swap_range(r, insns, regs):
    """Two registers of a file exchanged over a range of rows (to the end, or a stretch)."""
    pool = sorted(regs.int)
    if len(pool) < 2:
        return False
    x, y = r.sample(pool, 2)
    if r.random() < 0.2:
        y = regs.new()
    i = r.randrange(len(insns))
    j = len(insns) if r.random() < 0.5 else r.randrange(i, len(insns)) + 1
    for insn in insns[i:j]:
        for at, _w, f, _o in slots(insn):
            if f == "r" and insn.data[at] in (x, y):
                insn.data[at] = y if insn.data[at] == x else x
    return True


def m_move_check(r, insns, regs):
    """A bounds check, a LEN or a compare moved to another place."""
    rows = [i for i, insn in enumerate(insns) if insn.op in CHECKS]
    if not rows or len(insns) < 2:
        return False
    i = r.choice(rows)
    moved = insns[i]
    j = r.randrange(len(insns) + 1)
    insert_rows(insns, j, [Insn(moved.data, moved.target)], r.random() < 0.5)
    delete_row(insns, i + (1 if j <= i else 0))
    return True


def m_duplicate(r, insns, regs):
    """An element access or a MOV copied to another place (its destination sometimes renamed)."""
    rows = [i for i, insn in enumerate(insns) if insn.op in ACCESSES or insn.op == N["MOV"]]
    if not rows:
        return False
    src = insns[r.choice(rows)]
    copy = Insn(src.data)
    if r.random() < 0.3:
        for at, written, f, _o in slots(copy):
            if written:
                copy.data[at] = regs.pick(r, f)
    insert_rows(insns, position(r, insns), [copy], r.random() < 0.5)
    return True


def m_copy_container(r, insns, regs):
    """MOV rX, rC of a container inserted; reads of rC after it renamed to rX sometimes."""
    c = regs.borrowed(r)
    j = position(r, insns)
    k = r.random()
    if regs.owned and k < 0.5:
        x = r.choice(sorted(regs.owned))
    elif k < 0.75 and read_from(insns, 0):
        x = r.choice(read_from(insns, 0))
    else:
        x = regs.pick(r, "r", 0.4)
    if x == c:
        return False
    insert_rows(insns, j, [row("MOV r%d, r%d" % (x, c))], r.random() < 0.5)
    if r.random() < 0.5:
        end = r.randrange(j + 1, len(insns) + 1)
        for insn in insns[j + 1:end]:
            for at, written, f, _o in slots(insn):
                if not written and f == "r" and insn.data[at] == c and r.random() < 0.7:
                    insn.data[at] = x
    return True


def m_back_edge(r, insns, regs):
    """A back edge from a row to an earlier one: a plain LOOP (ends only by an error), or a
    loop counted by a register of its own (two or three passes)."""
    if len(insns) < 2:
        return False
    j = r.randrange(1, len(insns) + 1)
    i = r.randrange(0, j)
    if r.random() < 0.3:
        back = row("LOOP 0")
        back.target = i
        insert_rows(insns, j, [back], r.random() < 0.5)
        if r.random() < 0.5:
            insert_rows(insns, i, [row("QUANTUM")], True)
        return True
    k, bound = regs.new(), regs.new()
    back = row("CMP_LOOP r%d, r%d, LT, 0" % (k, bound))
    back.target = i
    insert_rows(insns, j, [row("ARITH_IMM8 r%d, ADD, r%d, 1" % (k, k)), row("IMM8 r%d, %d" % (bound, r.choice([2, 3]))),
                           back], r.random() < 0.5)
    insert_rows(insns, 0, [row("IMM8 r%d, 0" % k)], False)
    return True


def m_release(r, insns, regs):
    """HELPER2 with the release (or the retain) helper inserted on a register."""
    x = regs.container(r) if r.random() < 0.7 else regs.pick(r)
    t = regs.pick(r, "r", 0.6)
    helper = HELPER_RELEASE if r.random() < 0.8 else HELPER_RETAIN
    insert_rows(insns, position(r, insns), [row("HELPER2 r%d, r%d, r%d, #%d" % (t, x, x, helper))],
                r.random() < 0.5)
    return True


def m_allocate(r, insns, regs):
    """An owned allocation inserted: a block, an array of ints, or a concatenation, into a new
    register or over one in use."""
    j = position(r, insns)
    later = read_from(insns, j)
    d = r.choice(later) if later and r.random() < 0.6 else regs.pick(r, "r", 0.5)
    k = r.random()
    if k < 0.4:
        n = regs.new()
        rows = [row("IMM8 r%d, 1" % n), row("HELPER2 r%d, r%d, r%d, #%d" % (d, n, n, HELPER_BLOCK_CREATE))]
    elif k < 0.75:
        n, m, z = regs.new(), regs.new(), regs.new()
        rows = [row("IMM8 r%d, %d" % (n, r.choice([0, 1, 3]))), row("IMM8 r%d, %d" % (m, TYPE_INT_MASK)),
                row("IMM8 r%d, 0" % z), row("HELPER3 r%d, r%d, r%d, r%d, #%d" % (d, n, m, z, HELPER_ARRAY_CREATE))]
    else:
        a = regs.container(r)
        rows = [row("HELPER2 r%d, r%d, r%d, #%d" % (d, a, regs.container(r), HELPER_ADD_VALUES))]
    insert_rows(insns, j, rows, r.random() < 0.5)
    regs.made(d)
    return True


def m_retarget(r, insns, regs):
    """A jump sent to another row (forward jumps forward, back edges backward)."""
    rows = [i for i, insn in enumerate(insns) if insn.op in JUMPS]
    if not rows:
        return False
    i = r.choice(rows)
    insns[i].target = r.randrange(0, i + 1) if insns[i].op in BACKWARD else r.randrange(i + 1, len(insns) + 1)
    return True


def m_insert_jump(r, insns, regs):
    """A forward jump inserted: unconditional, or on a compare of two int registers."""
    j = r.randrange(len(insns) + 1)
    t = r.randrange(j, len(insns) + 1)
    if r.random() < 0.4:
        jump = row("JUMP 0")
    else:
        jump = row("CMP_JUMP r%d, r%d, %s, 0" % (regs.pick(r), regs.pick(r), r.choice(tj.COND_NAMES)))
    jump.target = t
    insert_rows(insns, j, [jump], r.random() < 0.5)
    return True


def m_ret(r, insns, regs):
    """A RET changed: RET_NIL, another register (maybe never written), or a RET inserted."""
    rets = [i for i, insn in enumerate(insns) if insn.op == N["RET"]]
    k = r.random()
    if rets and k < 0.4:
        i = r.choice(rets)
        delete_row(insns, i)
        insert_rows(insns, i, [row("RET_NIL")], True)
    elif rets and k < 0.7:
        insns[r.choice(rets)].data[1] = regs.pick(r, "r", 0.4)
    else:
        insert_rows(insns, r.randrange(len(insns) + 1), [row("RET r%d" % regs.pick(r, "r", 0.3))], r.random() < 0.5)
    return True


def m_delete(r, insns, regs):
    if len(insns) < 2:
        return False
    delete_row(insns, r.randrange(len(insns)))
    return True


# ---- Mutations across the register files ----------------------------------------------------
# Register r of the int file and register r of the float file are two registers: these read a
# register through the other file than the one that wrote it, or move a value between them.

# Operations with a twin of the same layout that reads and writes the other file.
TWIN_PAIRS = [("MOV", "FMOV"), ("NEG_I", "NEG_F"), ("ARITH_II", "ARITH_FF"), ("FMA", "FFMA"),
              ("CMP_JUMP", "FCMP_JUMP"), ("LOAD_ARR", "LOAD_FARR"), ("LOAD_ARRC", "LOAD_FARRC"),
              ("STORE_ARR", "STORE_FARR"), ("STORE_ARRC", "STORE_FARRC"), ("LOAD_THIS_I", "LOAD_THIS_F"),
              ("LOAD_OBJ_I", "LOAD_OBJ_F"), ("IMM", "FIMM"), ("I2F", "F2I"), ("CALL_BUILTIN_I", "CALL_BUILTIN")]
TWINS = {}
for _a, _b in TWIN_PAIRS:
    assert tj.OPS[N[_a]][1] == tj.OPS[N[_b]][1], (_a, _b)
    TWINS[N[_a]], TWINS[N[_b]] = N[_b], N[_a]
CONVERSIONS = {N["I2F"], N["F2I"]}
ARG_INT, ARG_FLOAT = 1, 4  # CALL_GENERIC argument kinds


def m_twin(r, insns, regs):
    """A row replaced by its twin of the other file, operands kept: MOV rX, rY becomes FMOV fX,
    fY (and back), ARITH_II ARITH_FF, CMP_JUMP FCMP_JUMP, I2F F2I, IMM FIMM, an int element or
    field load its float form..."""
    rows = [i for i, insn in enumerate(insns) if insn.op in TWINS]
    if not rows:
        return False
    insn = insns[r.choice(rows)]
    insn.data[0] = TWINS[insn.op]
    return True


def other_file_register(r, insns, regs, f, before):
    """A register that the other file than `f` writes: mostly one only that file writes; when
    the rows have none (or now and then), one a row inserted at or before row `before` writes
    (IMM of a big int, FIMM), of a number new or one the file `f` writes too. Returns (register,
    rows inserted)."""
    reg = regs.only_other(r, f)
    if reg is not None and r.random() < 0.8:
        return reg, 0
    other = "r" if f == "f" else "f"
    pool = sorted(regs.written[f])
    reg = r.choice(pool) if pool and r.random() < 0.5 else regs.new()
    if other == "r":
        new = row("IMM r%d, 0x%x" % (reg, r.choice(BIG_INTS + [7])))
    else:
        new = row("FIMM f%d, 0x%x" % (reg, r.choice([0x4004000000000000, 0x43d0000000000000, 0x7ff8000000000000])))
    insert_rows(insns, r.randrange(before + 1), [new], r.random() < 0.5)
    regs.written[other].add(reg)
    return reg, 1


def m_other_file(r, insns, regs):
    """A register operand read renamed to a register that only the other file wrote: a float
    operand to one only the int file wrote, an int operand (RET of an int function included) to
    one only the float file wrote; in a float function, a RET to one only the int file wrote."""
    reads = [(i, at, f) for i, insn in enumerate(insns) for at, w, f, _o in slots(insn, regs.shape.ret_file) if not w]
    if not reads:
        return False
    rets = [x for x in reads if insns[x[0]].op == N["RET"]]
    i, at, f = r.choice(rets) if rets and r.random() < 0.3 else r.choice(reads)
    reg, shift = other_file_register(r, insns, regs, f, i)
    insns[i + shift].data[at] = reg
    return True


def m_convert(r, insns, regs):
    """An I2F or F2I removed, or one inserted: the int register of a number written from the
    float register of another (or the same) number, or the other way round, so that a later read
    through the other file finds it written."""
    rows = [i for i, insn in enumerate(insns) if insn.op in CONVERSIONS]
    if rows and r.random() < 0.35:
        delete_row(insns, r.choice(rows))
        return True
    j = position(r, insns)
    if r.random() < 0.5:
        src = r.choice(sorted(regs.written["r"])) if regs.written["r"] else regs.pick(r)
        dst = r.choice(sorted(regs.int | regs.float)) if r.random() < 0.7 and (regs.int | regs.float) else regs.new()
        new = row("I2F f%d, r%d" % (dst, src))
        regs.written["f"].add(dst)
    else:
        src = r.choice(sorted(regs.written["f"])) if regs.written["f"] else regs.pick(r, "f")
        dst = r.choice(sorted(regs.int | regs.float)) if r.random() < 0.7 and (regs.int | regs.float) else regs.new()
        new = row("F2I r%d, f%d" % (dst, src))
        regs.written["r"].add(dst)
    insert_rows(insns, j, [new], r.random() < 0.5)
    return True


def m_ret_file(r, insns, regs):
    """A RET pointed at a register only the other file wrote (a float function's RET at an int
    register, an int function's at a float one), or such a RET inserted."""
    rets = [i for i, insn in enumerate(insns) if insn.op == N["RET"]]
    if rets and r.random() < 0.7:
        i = r.choice(rets)
        reg, shift = other_file_register(r, insns, regs, regs.shape.ret_file, i)
        insns[i + shift].data[1] = reg
    else:
        i = r.randrange(len(insns) + 1)
        reg, shift = other_file_register(r, insns, regs, regs.shape.ret_file, min(i, len(insns) - 1))
        insert_rows(insns, i + shift, [row("RET r%d" % reg)], r.random() < 0.5)
    return True


def generic_parts(insn):
    """(n, result kind position, kinds position, registers position) of a CALL_GENERIC row."""
    n = insn.data[2]
    return n, 3, 4, 4 + n


def m_generic_kind(r, insns, regs):
    """A CALL_GENERIC argument's kind switched between INT and FLOAT (its register then read
    through the other file), now and then to another kind, or the result kind switched between
    INT and FLOAT; the register sometimes renamed to one the new file writes."""
    rows = [i for i, insn in enumerate(insns) if insn.op == N["CALL_GENERIC"] and len(insn.data) > 4]
    if not rows:
        return False
    insn = insns[r.choice(rows)]
    n, result_at, kinds_at, regs_at = generic_parts(insn)
    if n == 0 or r.random() < 0.15:
        insn.data[result_at] = {0: 1, 1: 0}.get(insn.data[result_at], r.randrange(3))
        return True
    k = r.randrange(n)
    old = insn.data[kinds_at + k]
    new = {ARG_INT: ARG_FLOAT, ARG_FLOAT: ARG_INT}.get(old, r.choice([ARG_INT, ARG_FLOAT]))
    if r.random() < 0.15:
        new = r.randrange(6)
    insn.data[kinds_at + k] = new
    if r.random() < 0.4 and new in (ARG_INT, ARG_FLOAT):
        f = "f" if new == ARG_FLOAT else "r"
        pool = sorted(regs.written[f])
        if pool:
            insn.data[regs_at + k] = r.choice(pool)
    return True


# ---- Mutations around a field's value -------------------------------------------------------
# A field's value (LOAD_THIS_OBJ, LOAD_OBJ_OBJ) is borrowed: gone once anything may run script
# code. These put calls that box ints outside the immediate range, block element reads and
# stores of such ints, between a field read and its use, or move the use past a call.

FIELD_READS = {N["LOAD_THIS_OBJ"], N["LOAD_OBJ_OBJ"]}
GENERIC_POOL = []  # CALL_GENERIC rows of the seeds (the natives their IR calls), set by main


def field_spans(insns):
    """(read row, use row, register) of each row reading a field's Value and each later row
    that reads it (or a MOV copy of it) before it is overwritten, in row order."""
    out = []
    for i, insn in enumerate(insns):
        if insn.op not in FIELD_READS:
            continue
        held = {insn.data[1]}
        for j in range(i + 1, len(insns)):
            s = slots(insns[j])
            used = [insns[j].data[at] for at, w, f, _o in s if not w and f == "r" and insns[j].data[at] in held]
            if used:
                out.append((i, j, used[0]))
            if insns[j].op == N["MOV"] and insns[j].data[2] in held:
                held.add(insns[j].data[1])
                continue
            for at, w, f, _o in s:
                if w and f == "r":
                    held.discard(insns[j].data[at])
            if not held:
                break
    return out


def between_field(r, insns):
    """(position, field register or None): mostly a place between a field read and its use."""
    spans = field_spans(insns)
    if spans and r.random() < 0.85:
        i, j, reg = r.choice(spans)
        return r.randrange(i + 1, j + 1), reg
    return position(r, insns), None


def big_int(r, regs, rows):
    """A new register set to an int outside (or at the edge of) the immediate range, by a row
    appended to `rows`."""
    reg = regs.new()
    rows.append(row("IMM r%d, 0x%x" % (reg, r.choice(BIG_INTS))))
    regs.written["r"].add(reg)
    return reg


def m_big_call(r, insns, regs):
    """A native call (a CALL_GENERIC of the seeds) inserted between a field read and its use:
    int arguments set to ints outside the immediate range (boxed for the call), a Value argument
    the field's value or a container, a float argument a float register."""
    if not GENERIC_POOL:
        return False
    call = Insn(r.choice(GENERIC_POOL).data)
    j, field = between_field(r, insns)
    n, result_at, kinds_at, regs_at = generic_parts(call)
    rows = []
    for k in range(n):
        kind = call.data[kinds_at + k]
        if kind == ARG_FLOAT:
            if regs.written["f"] and r.random() < 0.6:
                reg = r.choice(sorted(regs.written["f"]))
            else:
                reg = regs.new()
                rows.append(row("FIMM f%d, 0x%x" % (reg, struct.unpack("<Q", struct.pack("<d", r.choice(
                    [2.5, 4.0, 1e300, -0.0, 2.0 ** 62])))[0])))
        elif kind == 0:  # a Value
            reg = field if field is not None and r.random() < 0.5 else regs.borrowed(r)
        else:
            reg = big_int(r, regs, rows) if r.random() < 0.8 else regs.pick(r)
        call.data[regs_at + k] = reg
    call.data[1] = regs.new()
    insert_rows(insns, j, rows + [call], r.random() < 0.5)
    return True


def m_block_access(r, insns, regs):
    """A block element read (BLOCK_LD, of an 8-byte element beyond 2^60 when the block holds
    one) or a store of an int outside the immediate range (BLOCK_ST) inserted between a field
    read and its use; the block a block parameter, the field's value or a container."""
    j, field = between_field(r, insns)
    blocks = sorted(regs.shape.block_params)
    k = r.random()
    if blocks and k < 0.6:
        blk = r.choice(blocks)
    elif field is not None and k < 0.85:
        blk = field
    else:
        blk = regs.container(r)
    rows = []
    if r.random() < 0.7:
        index = regs.new()
        rows.append(row("IMM8 r%d, %d" % (index, r.choice([0, 1, 2, 3, 3, -1, 4, 100]))))
    else:
        index = regs.pick(r)
    if r.random() < 0.7:
        rows.append(row("BLOCK_LD r%d, r%d, r%d, #1" % (regs.pick(r, "r", 0.5), blk, index)))
    else:
        value = big_int(r, regs, rows) if r.random() < 0.8 else regs.pick(r)
        rows.append(row("BLOCK_ST r%d, r%d, r%d, #1" % (blk, index, value)))
    insert_rows(insns, j, rows, r.random() < 0.5)
    return True


def m_move_use(r, insns, regs):
    """The use of a field's value moved down past later rows (a call, a store), or a later call
    moved up between the field read and the use."""
    spans = [(i, j, reg) for i, j, reg in field_spans(insns) if insns[j].op not in JUMPS]
    if not spans:
        return False
    i, j, _reg = r.choice(spans)
    calls = [k for k in range(j + 1, len(insns)) if insns[k].op in CALL_OPS or insns[k].op in (
        N["HELPER2"], N["HELPER3"], N["HELPER4"]) or tj.OPS[insns[k].op][0].startswith("STORE_")]
    if calls and r.random() < 0.5:
        k = r.choice(calls)
        moved = insns[k]
        if moved.op in JUMPS:
            return False
        delete_row(insns, k)
        insert_rows(insns, r.randrange(i + 1, j + 1), [moved], False)
        return True
    if j + 1 >= len(insns):
        return False
    moved = insns[j]
    delete_row(insns, j)
    insert_rows(insns, r.randrange(j + 1, len(insns) + 1), [moved], False)
    return True


# ---- Mutations of names and script calls ----------------------------------------------------
# A row names a field, a class, a method or a function by the hash of its name; these put
# another name of the host there (a field that later turns into a constant, a method that is
# replaced, removed or overridden, a function patched or bound again), or insert a script call
# (which may reach interpreted code that changes the classes while the function runs).

def name_slots(insn):
    """[(byte position, kind)] of the name hashes of a row: 'field', 'class', 'method',
    'function'."""
    op = insn.op
    name, _, operands, variable = tj.OPS[op]
    n = len(insn.data)
    if variable:
        if name == "CALL" and n >= 11:
            return [(n - 8, "function")]
        if name in ("THISCALL", "SUPERCALL") and n >= 11:
            return [(n - 8, "method")]
        if name in ("SCALL", "OBJCALL") and n >= 19:
            return [(n - 16, "class"), (n - 8, "method")]
        return []
    if not name.startswith(("LOAD_THIS", "STORE_THIS", "LOAD_OBJ", "STORE_OBJ", "NEW")):
        return []
    at, hashes = 1, []
    for o in operands:
        if o == "U64":
            hashes.append(at)
        at += tj.KIND_SIZE[o]
    if name == "NEW":
        return [(hashes[0], "class")] if hashes else []
    kinds = ["class", "field"] if len(hashes) == 2 else ["field"]
    return list(zip(hashes, kinds))


def m_member(r, insns, regs):
    """A name hash of a row (a field, class, method or function) replaced by another name of the
    host: mostly one of the same kind, now and then of another kind."""
    names = regs.shape.names
    rows = [(i, at, kind) for i, insn in enumerate(insns) for at, kind in name_slots(insn)]
    if not names or not rows:
        return False
    i, at, kind = r.choice(rows)
    pool = names.get(kind) if r.random() < 0.8 else None
    pool = pool or [h for hs in names.values() for h in hs]
    struct.pack_into("<Q", insns[i].data, at, r.choice(pool))
    return True


def m_script_call(r, insns, regs):
    """A script call of the host (a call of its own IR, or one that may reach the code that
    changes its classes) inserted between a field read and its use or anywhere (a loop half the
    time): its arguments int registers written, its object a container, its result a new
    register."""
    if not regs.shape.calls:
        return False
    call = Insn(r.choice(regs.shape.calls).data)
    try:
        (_dst, obj, args, _kinds, _tail, _result), pos = tj.call_layout(bytes(call.data), 0)
    except (IndexError, struct.error):
        return False
    written = sorted(regs.written["r"])
    call.data[pos[0]] = regs.new() if r.random() < 0.7 else regs.pick(r)
    rest = pos[1:]
    if obj is not None:
        call.data[rest.pop(0)] = regs.borrowed(r)
    for p in rest:
        call.data[p] = r.choice(written) if written and r.random() < 0.85 else regs.pick(r)
    j = between_field(r, insns)[0] if r.random() < 0.5 else position(r, insns)
    insert_rows(insns, j, [call], r.random() < 0.5)
    return True


ROW_MUTATIONS = [(m_swap_operands, 2), (m_rename, 3), (m_swap_range, 2), (m_move_check, 3), (m_duplicate, 2),
                 (m_copy_container, 4), (m_back_edge, 3), (m_release, 2), (m_allocate, 3), (m_retarget, 2),
                 (m_insert_jump, 2), (m_ret, 2), (m_delete, 1),
                 (m_twin, 2), (m_other_file, 2), (m_convert, 2), (m_ret_file, 1), (m_generic_kind, 2),
                 (m_big_call, 3), (m_block_access, 3), (m_move_use, 2), (m_member, 3), (m_script_call, 3)]


def mutate_rows(r, ir, pool, shape=0):
    """A copy of the IR changed by one to four row mutations (jump targets kept symbolic);
    `shape`: the function's Shape (or its parameter count)."""
    insns = decode(ir)
    if not insns:
        return ir
    regs = Regs(insns, shape)
    done = 0
    for _ in range(r.choice([1, 1, 1, 1, 2, 2, 3, 4])):
        for _attempt in range(4):
            if r.random() < 0.08 and pool:
                src = r.choice(pool)
                new = Insn(src.data)
                if new.op in JUMPS:
                    new.target = r.randrange(len(insns) + 1)
                insert_rows(insns, r.randrange(len(insns) + 1), [new])
                done += 1
                break
            fn = r.choices([m for m, _ in ROW_MUTATIONS], [w for _, w in ROW_MUTATIONS])[0]
            if fn(r, insns, regs):
                done += 1
                break
    return encode(insns) if done else ir


# ---- Host programs ----------------------------------------------------------------------------
# Typed victims over the host's values: s and s2 (heap strings), a ([int]) and fa ([float]),
# with loops, bounds checks, lengths, string bytes, owned temporaries (concatenations, array
# literals, blocks), joins of owned and borrowed references, and direct calls of w.

VICTIMS = {
    "w": ("fn w(i: int): int { return i * 3 + 1; }", None),
    "vs": ("fn vs(s: string, i: int): int { let n = 0; iter (k from 0 to i) { if (k < len(s)) { n += s[k] + w(k); } }"
           " return n + len(s); }", "vs(s, q + 1)"),
    "vl": ("fn vl(s: string, i: int): int { let n = 0; let k = 0; while (k < i) { n += len(s); k += 1; } return n; }",
           "vl(s, q)"),
    "vb": ("fn vb(s: string, i: int): int { let b = Buffer.Create(i + 1, 1); let n = len(b);"
           " if (i > 1) { n = n + len(s) + s[i]; } return n + b[0]; }", "vb(s, q + 1)"),
    "vc": ("fn vc(s: string, a: [int], i: int): int { let t = s + \"!\"; let c: [int] = [i, len(t), a[0]];"
           " return len(t) + c[1] + c[i % 3]; }", "vc(s, a, q)"),
    "va": ("fn va(a: [int], s: string, i: int): int { let n = 0; iter (k from 0 to len(a) - 1) { n += a[k]; }"
           " if (i < len(a)) { n += a[i]; } return n + len(s); }", "va(a, s, q)"),
    "vf": ("fn vf(a: [float], i: int): float { let f = 0.5; iter (k from 0 to len(a) - 1) { f = f + a[k]; }"
           " return f + float(i); }", "vf(fa, q)"),
    "vw": ("fn vw(s: string, i: int): int { return w(i) + len(s); }", "vw(s, q)"),
    "vj": ("fn vj(s: string, i: int): int { let u = s + \"x\"; let t = s; if (i == 1) { t = u; } return len(t) + t[1]; }",
           "vj(s, q)"),
    "vk": ("fn vk(a: [int], b: [int], i: int): int { let t = a; if (i > 1) { t = b; } return len(t) + t[i]; }",
           "vk(a, a, q)"),
    "vm": ("fn vm(s: string, s2: string, i: int): int { let t = s; let u = s2; if (i > 1) { t = s2; u = s; }"
           " return len(t) * 100 + len(u) + t[i]; }", "vm(s, s2, q)"),
    "vx": ("fn vx(a: [int], i: int): int { let b: [int] = [a[0], a[i], i]; return b[i % 3] + len(b); }",
           "vx(a, q * 5)"),
    "vr": ("fn vr(s: string, i: int): string { if (i > 2) { return s; } return s + \"!\"; }", "len(vr(s, q + 1))"),
    "vt": ("fn vt(s: string, a: [int], i: int): int { let n = 0; iter (k from 0 to i) { if (k < len(a)) {"
           " n += a[k] * s[k]; } } return n; }", "vt(s, a, q + 1)"),
    "vu": ("fn vu(s: string, i: int): int { let t = String.Substr(s, 1, i); return len(t) + t[0]; }", "vu(s, q + 2)"),
    # Loops and joins around owned temporaries with a bounds check that fails in the last round.
    "vg": ("fn vg(s: string, i: int): int { let b = Buffer.Create(2, 1); let n = len(b); let k = 0;"
           " while (k < 3) { n = n + s[k * i]; k += 1; } return n; }", "vg(s, q * 12)"),
    "vp": ("fn vp(a: [int], i: int): int { let b: [int] = [1, 2, 3]; let n = 0;"
           " iter (k from 0 to 2) { n += a[k * i] + b[k]; } return n; }", "vp(a, q * 3)"),
    "vh": ("fn vh(s: string, i: int): int { let u = s + \"y\"; let t = s; if (i > 0) { t = u; }"
           " return len(t) + t[i * 20]; }", "vh(s, q)"),
    "vfa": ("fn vfa(a: [float], s: string, i: int): float { let b: [float] = [1.5, a[0]];"
            " return b[i % 2] + float(len(s)); }", "vfa(fa, s, q)"),
}

# IR for some victims written by hand, as a file may carry it and the lowering never writes it:
# temporaries held in registers across a loop and across a join (the lowering hands each
# temporary to a local at once), loops that end only by an error, a guard where paths meet.
# Each is accepted and harmless as it is; the mutations start from it as from lowered IR.
SKELETONS = {
    # vl(s: string, i: int): int
    "vl": [
        # A block held across a loop whose index runs past the string's end.
        "IMM8 r3, 1\nHELPER2 r2, r3, r3, #8\nIMM8 r4, 0\nL: QUANTUM\nLEN r6, r2\nBOUNDS_CHECK r0, r4\n"
        "LOAD_STR r7, r0, r4\nLEN r5, r2\nARITH_IMM8 r4, ADD, r4, 20\nLOOP L",
        # A concatenation held across a loop counted by i, released after it.
        "HELPER2 r2, r0, r0, #13\nIMM8 r4, 0\nIMM8 r6, 0\nARITH_IMM8 r8, MUL, r1, 20\nL: QUANTUM\n"
        "BOUNDS_CHECK r0, r4\nLOAD_STR r7, r0, r4\nLEN r5, r2\nARITH_II r6, ADD, r6, r5\nARITH_II r6, ADD, r6, r7\n"
        "ARITH_IMM8 r4, ADD, r4, 20\nCMP_LOOP r4, r8, LE, L\nHELPER2 r9, r2, r2, #10\nRET r6",
        # A register that holds the string on one path and 0 on the other: a guard where they meet.
        "IMM8 r7, 0\nMOV r2, r0\nIMM8 r3, 1\nCMP_JUMP r1, r3, NEQ, B\nMOV r7, r0\nJUMP B\nB: LEN r6, r7\n"
        "LEN r8, r2\nARITH_II r8, ADD, r8, r6\nRET r8",
        # A block made on one path only (and not released), the string on the other.
        "MOV r2, r0\nIMM8 r3, 1\nCMP_JUMP r1, r3, NEQ, B\nIMM8 r9, 1\nHELPER2 r2, r9, r9, #8\nJUMP B\n"
        "B: LEN r8, r2\nRET r8",
    ],
    # vk(a: [int], b: [int], i: int): int
    "vk": [
        # A new array held across a loop whose index runs past a's end.
        "IMM8 r4, 3\nIMM8 r5, 8\nIMM8 r6, 0\nHELPER3 r3, r4, r5, r6, #11\nIMM8 r7, 0\nL: QUANTUM\n"
        "LEN r9, r3\nBOUNDS_CHECK r0, r7\nLOAD_ARR r8, r0, r7\nLEN r9, r3\nARITH_IMM8 r7, ADD, r7, 3\nLOOP L",
        # The arrays chosen by i where paths meet, a new one on one path (released there).
        "MOV r3, r0\nIMM8 r4, 1\nCMP_JUMP r2, r4, GT, B\nIMM8 r4, 2\nIMM8 r5, 8\nIMM8 r6, 0\n"
        "HELPER3 r7, r4, r5, r6, #11\nLEN r8, r7\nHELPER2 r9, r7, r7, #10\nMOV r3, r1\nB: LEN r4, r3\n"
        "BOUNDS_CHECK r3, r2\nLOAD_ARR r5, r3, r2\nARITH_II r5, ADD, r4, r5\nRET r5",
    ],
}

# Hand-written IR for methods of the field host (@name is a name's hash, ISEVEN the module and
# function numbers of Math.IsEven as the host's compiled hn calls it): the field's value held
# across block element reads and stores of ints beyond 2^60 (which make no cell), retained for a
# native call and stored after it, read from another instance and used across a block read, and
# a float method whose registers 0 to 3 are written in both files.
SKELETONS.update({
    # hb(b: block, i: int): int
    "hb": [
        "LOAD_THIS_OBJ r2, @f\nBLOCK_LD r3, r0, r1, #1\nIMM8 r4, 3\nBLOCK_LD r5, r0, r4, #1\nLEN r6, r2\n"
        "STORE_THIS_BOX r2, @g\nARITH_II r3, XOR, r3, r5\nARITH_II r3, ADD, r3, r6\nRET r3",
    ],
    # hs(b: block, a: int): int
    "hs": [
        "LOAD_THIS_OBJ r2, @f\nLOAD_THIS_I r8, @n\nIMM8 r3, 1\nBLOCK_ST r0, r3, r8, #1\nIMM r4, 0x4000000000000001\n"
        "IMM8 r5, 2\n"
        "BLOCK_ST r0, r5, r4, #1\nBLOCK_LD r6, r0, r3, #1\nLEN r7, r2\nSTORE_THIS_BOX r2, @g\n"
        "ARITH_II r6, ADD, r6, r7\nRET r6",
    ],
    # hn(a: int): int
    "hn": [
        "LOAD_THIS_OBJ r1, @f\nHELPER2 r2, r1, r1, #14\nLOAD_THIS_I r6, @n\nCALL_GENERIC r3, 0, (r6:1), ISEVEN\n"
        "STORE_THIS_BOX r2, @g\n"
        "LEN r4, r2\nHELPER2 r5, r2, r2, #10\nARITH_II r4, ADD, r4, r3\nRET r4",
    ],
    # ho(o: Holder, a: int): int
    "ho": [
        "LOAD_OBJ_OBJ r2, r0, @Holder, @f\nIMM8 r3, 0\nBLOCK_LD r4, r0, r3, #1\nLEN r5, r2\n"
        "STORE_OBJ_BOX r0, r2, @Holder, @g\nARITH_II r4, ADD, r4, r5\nRET r4",
    ],
    # hf(a: int, y: float): float
    "hf": [
        "IMM8 r1, 7\nFIMM f0, 0x4000000000000000\nI2F f2, r1\nARITH_FF f3, ADD, f2, f0\nARITH_FF f3, ADD, f3, f1\n"
        "LOAD_THIS_OBJ r3, @f\nLEN r2, r3\nSTORE_THIS_BOX r3, @g\nI2F f2, r2\nARITH_FF f3, ADD, f3, f2\nRET f3",
    ],
})


def skeleton_ir(text, host):
    """The IR of a skeleton's text: @name replaced by the name's hash, ISEVEN by the numbers of
    the native the host's compiled hn calls."""
    text = re.sub(r"@(\w+)", lambda m: "0x%x" % ir_craft.xxhash64(m.group(1).encode()), text)
    if "ISEVEN" in text:
        calls = [insn for b in host.blocks if b.name == "hn" for insn in decode(b.ir) if insn.op == N["CALL_GENERIC"]]
        if not calls:
            raise ValueError("no native call in the host's hn")
        (_d, _o, _regs, _kinds, tail, _res), _ = tj.call_layout(bytes(calls[0].data), 0)
        text = text.replace("ISEVEN", "%d, %d" % (tail[0][0], tail[1][0]))
    return tj.assemble(text)


HOST_VALUES = (
    "    let s = \"abcdefghijklmnopqrstuvwxyz\" + str(1234567);\n"
    "    let s2 = \"ABCDEFGHIJKLMNOPQRSTUVWXYZ+\" + str(98765432);\n"
    "    let a: [int] = [3, 1, 4, 1, 5, 9, 2, 6];\n"
    "    let fa: [float] = [1.5, 2.5, 3.25];\n")

HOST_LINES = (
    "        let f1 = \"fresh \" + str(q) + \" abcdefghijklmnopqrstuvwxyz\";\n"
    "        let f2: [int] = [q, 10, 20, 30, 40];\n"
    "        let f3 = s + \"|\" + s2;\n"
    "        Console.WriteLine(\"H|f1|\", Type.Name(f1), \"|\", len(f1), \"|\", f1);\n"
    "        Console.WriteLine(\"H|f2|\", Type.Name(f2), \"|\", len(f2), \"|\", f2);\n"
    "        Console.WriteLine(\"P|s|\", Type.Name(s), \"|\", len(s));\n"
    "        Console.WriteLine(\"P|s2|\", Type.Name(s2), \"|\", len(s2));\n"
    "        Console.WriteLine(\"P|a|\", Type.Name(a));\n"
    "        Console.WriteLine(\"P|fa|\", Type.Name(fa));\n"
    "        Console.WriteLine(\"C|s|\", s);\n"
    "        Console.WriteLine(\"C|s2|\", s2);\n"
    "        Console.WriteLine(\"C|a|\", len(a), \"|\", a);\n"
    "        Console.WriteLine(\"C|fa|\", len(fa), \"|\", fa);\n"
    "        Console.WriteLine(\"C|f3|\", len(f3), \"|\", f3);\n")


def host_program(victims):
    """A host program calling the named victims (w comes with them) three times each, with
    the int arguments 0, 1, 2 (or a little more)."""
    names = ["w"] + [v for v in victims if v != "w"]
    out = [VICTIMS[v][0] for v in names]
    out.append("fn Main() {")
    out.append(HOST_VALUES.rstrip("\n"))
    out.append("    let q = 0;\n    while (q < 3) {")
    for v in names:
        call = VICTIMS[v][1]
        if call:
            out.append("        try { Console.WriteLine(\"V|%s|\", %s); } catch (e) { Console.WriteLine(\"V|%s|caught \", e.Code); }"
                       % (v, call, v))
    out.append(HOST_LINES.rstrip("\n"))
    out.append("        q += 1;\n    }\n    return 0;\n}\n")
    return "\n".join(out)


def host_sets(count, r):
    """`count` victim sets: each victim alone once, then random groups of three or four."""
    singles = [[v] for v in VICTIMS if v != "w"]
    out = singles[:count]
    while len(out) < count:
        out.append(r.sample([v for v in VICTIMS if v != "w"], r.choice([3, 4])))
    return out


# ---- The field host ---------------------------------------------------------------------------
# Typed methods of a class Holder (so that LOAD_THIS_OBJ, LOAD_OBJ_OBJ and STORE_THIS_BOX occur):
# each reads the field f (an array), stores it into the field g, and calls natives with ints
# outside the immediate range (the field n holds 2^61 + q, boxed; n2 2^60 + ..., immediate),
# reads and writes 8-byte elements beyond 2^60 of a block, or joins a string field. The host
# hands them small ints only: a boxed number passed as an argument is copied at the call, which
# makes a cell before the victim runs.
# Before each call the host fills the queue of released cells with dead arrays in pairs: one
# holding the last reference to a Watch, one holding an int. A cell made (by the victim or the
# host) takes the Watch's array, and the Watch's Destructor runs (its call takes the plain array
# that follows, so each cell made runs one Watch): it counts, checks the host's own values,
# releases two values of its own and replaces the victim's fields f and s by new values of the
# same contents; the value the victim borrowed from f is released then (queued; with the queue
# full, destroyed at once). Round 0 queues 3 pairs, round 1 fills the queue (512 pairs),
# round 2 queues 20.
# After each call the host prints the fields (F|, free: the IR may store anything there), makes
# values of its own, sets the fields anew (releasing what they hold), makes more values and
# prints all of them and its own values made before the calls (H|): a cell freed while the host
# or a field still held it shows there, a double release as a value of the host changed. At the
# end of each round the queue is drained and the host prints how many Watches ran and how many
# found its values changed (H|watch|).
FIELD_VICTIMS = {
    "mk": ("fn mk(a: int): int { let arr: [int] = [a, 1, 2]; return len(arr) + Math.Sign(a); }", None),
    "hn": ("fn hn(a: int): int { let x = this.f; let n = len(x) + x[1]; this.g = x; let e = Math.IsEven(this.n + a);"
           " if (e) { return n + 100; } return n; }", "h.hn(q)"),
    "hg": ("fn hg(a: int): int { let x = this.f; let n = x[2]; this.g = x;"
           " return Math.Gcd(this.n, this.n2 + a) % 1000 + Math.Lcm(this.n2, 6) % 1000 + n"
           " + Convert.ToInt64(this.n + a) % 7; }", "h.hg(q)"),
    "ht": ("fn ht(a: int): int { let x = this.f; this.g = x; let t = Convert.ToString(this.n + a)"
           " + Convert.ToRadixString(this.n2, 16); return len(t); }", "h.ht(q)"),
    "hb": ("fn hb(b: block, i: int): int { let x = this.f; this.g = x; let e: int = b[i]; this.k = e;"
           " return e % 1000; }", "h.hb(b, q)"),
    "hs": ("fn hs(b: block, a: int): int { let x = this.f; b[1] = this.n + a; this.g = x; let e: int = b[1];"
           " return e % 1000; }", "h.hs(b, q)"),
    "hf": ("fn hf(a: int, y: float): float { let x = this.f; this.g = x; let e = Math.Clamp(y, 1.0, this.n + a)"
           " + Math.Sqrt(y); if (Math.IsInteger(y)) { e = e + 1.0; } if (Math.IsEven(this.n2 + a)) { e = e + 2.0; }"
           " return e; }", "h.hf(q, y)"),
    "hk": ("fn hk(b: block, a: int): int { let x = this.f; this.g = x;"
           " return Hash.Crc32(b) % 1000 + Math.Gcd(this.n + a, 12) + Hash.Xxhash64(b, this.n) % 1000; }",
           "h.hk(b, q)"),
    "hc": ("fn hc(t: string): int { let u = this.s + t; let n = Hash.Crc32(this.s2); this.s2 = u;"
           " return len(u) + n % 1000; }", "h.hc(tail)"),
    "hm": ("fn hm(a: int): int { let x = this.f; this.g = x; let r = this.mk(this.n + a); return r; }", "h.hm(q)"),
    "ho": ("fn ho(o: Holder, a: int): int { let x = o.f; o.g = x; let e = Math.IsOdd(this.n + a); if (e) { return 1; }"
           " return 2; }", "h.ho(h, q)"),
}
FIELD_HELPERS = {v for v, (_src, call) in FIELD_VICTIMS.items() if call is None}

# The host's prime(h, n): the queue of released cells emptied (every Watch queued before runs),
# then n pairs of dead arrays queued: one holding the last reference to a Watch of h, one an int.
PRIME_SOURCE = r"""fn prime(h, n) {
    VM.CompactMemory();
    let ks = [];
    iter (i from 0 to n - 1) {
        let w = new Watch();
        w.target = h;
        w.repl = [11, 22, 33];
        w.srepl = "abcdefghijklmnopqrstuvwxyz" + str(1234567);
        w.junk = [i];
        w.junk2 = [i, i];
        ks[2 * i] = [w];
        ks[2 * i + 1] = [i];
    }
    iter (i from 0 to 2 * n - 1) { ks[i] = nil; }
}
"""

FIELD_HOST_HEAD = r"""global fired = 0;
global bad = 0;
global mine = nil;
global mine2 = nil;
class Watch {
    let target = nil;
    let repl = nil;
    let srepl = nil;
    let junk = nil;
    let junk2 = nil;
    // Runs when a cell made takes the dead array holding this Watch from the queue: counts,
    // checks the host's own values, releases its two values (with the queue full, they take
    // the places freed, and what is released next is destroyed at once), and replaces the
    // victim's fields (their old values released). Its call takes the next queued cell.
    fn Destructor() {
        fired = fired + 1;
        if (len(mine) != 35 || mine2[3] != 10 || !(this.target is Holder)) { bad = bad + 1; }
        this.junk = nil;
        this.junk2 = nil;
        this.target.f = this.repl;
        this.target.s = this.srepl;
    }
}
class Holder {
    let f: [int] = [11, 22, 33];
    let g: [int] = [0];
    let s: string = "";
    let s2: string = "";
    let k: int = 0;
    let n: int = 0;
    let n2: int = 0;
"""

FIELD_HOST_TAIL = "}\n" + PRIME_SOURCE + r"""// After a call: every queued cell destroyed (a field holding a cell released while it still
// held it then holds a dead one, which the count of dead fields shows), the fields as the
// victim left them, values of the host's own made, the fields set anew (their values
// released) and the queue destroyed again (a value released once too often is then dead),
// more values made, and all of them printed.
fn dead_fields(h) {
    let dead = 0;
    if (Type.Name(h.f) == "<unknown>") { dead += 1; }
    if (Type.Name(h.g) == "<unknown>") { dead += 1; }
    if (Type.Name(h.s) == "<unknown>") { dead += 1; }
    if (Type.Name(h.s2) == "<unknown>") { dead += 1; }
    return dead;
}
fn check(h, q, name) {
    VM.CompactMemory();
    let dead = dead_fields(h);
    let made = [];
    iter (i from 0 to 63) { made[i] = [q, i, i * 3]; }
    let fresh = "fresh " + str(q) + " abcdefghijklmnopqrstuvwxyz";
    Console.WriteLine("F|", name, "|f|", h.f, "|g|", h.g, "|s|", h.s, "|s2|", h.s2, "|k|", h.k, "|n|", h.n, "|n2|", h.n2);
    h.f = [11, 22, 33];
    h.g = [0];
    h.s = "abcdefghijklmnopqrstuvwxyz" + str(1234567);
    h.n = (1 << 61) + q;
    h.n2 = (1 << 60) + 3 * q + 1;
    VM.CompactMemory();
    let more = [];
    iter (i from 0 to 63) { more[i] = "more " + str(i) + " of the host's own strings"; }
    let sum = 0;
    iter (i from 0 to 63) { sum = sum + made[i][0] + made[i][1] + made[i][2] + len(more[i]); }
    Console.WriteLine("H|", name, "|dead fields ", dead, "|", sum, "|", fresh, "|", more[63], "|", mine, "|", mine2);
}
fn Main() {
    mine = "the host's own string, never lent " + str(7);
    mine2 = [7, 8, 9, 10];
    let h = new Holder();
    h.s2 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ+" + str(98765432);
    let b = Buffer.Create(4, 8);
    let q = 0;
    while (q < 3) {
        let y = 2.5 + float(q);
        let tail = "xy" + str(q);
        let n = 3;
        if (q == 1) { n = 512; }
        if (q == 2) { n = 20; }
        h.s = "abcdefghijklmnopqrstuvwxyz" + str(1234567);
        h.n = (1 << 61) + q;
        h.n2 = (1 << 60) + 3 * q + 1;
        b[0] = (1 << 62) + q;
        b[1] = 0 - (1 << 62) - q;
        b[2] = (1 << 60) + q;
        b[3] = (1 << 61) + q;
"""

FIELD_HOST_END = r"""        VM.CompactMemory();
        Console.WriteLine("H|watch|", fired, "|", bad);
        Console.WriteLine("P|h|", Type.Name(h), "|q|", q, "|b|", Type.Name(b), "|", len(b), "|tail|", len(tail), "|y|", y);
        Console.WriteLine("F|b|", b[0], "|", b[1], "|", b[2], "|", b[3]);
        q += 1;
    }
    return 0;
}
"""


def field_host_program(victims):
    """The field host calling the named methods (mk comes with them) once a round, each after
    the queue is filled with Watches, each followed by the host's checks."""
    names = sorted(FIELD_HELPERS) + [v for v in victims if v not in FIELD_HELPERS]
    out = [FIELD_HOST_HEAD.rstrip("\n")]
    out += ["    " + FIELD_VICTIMS[v][0] for v in names]
    out.append(FIELD_HOST_TAIL.rstrip("\n"))
    for v in names:
        call = FIELD_VICTIMS[v][1]
        if call:
            out.append("        prime(h, n);")
            out.append("        try { Console.WriteLine(\"V|%s|\", %s); } catch (e) { Console.WriteLine(\"V|%s|caught \", e.Code); }"
                       % (v, call, v))
            out.append("        check(h, q, \"%s\");" % v)
    out.append(FIELD_HOST_END.rstrip("\n"))
    return "\n".join(out) + "\n"


def field_host_sets(count, r):
    """`count` victim sets of the field host: each method alone once, then groups of two or three."""
    names = [v for v in FIELD_VICTIMS if v not in FIELD_HELPERS]
    out = [[v] for v in names][:count]
    while len(out) < count:
        out.append(r.sample(names, r.choice([2, 3])))
    return out


# ---- The relink host --------------------------------------------------------------------------
# Typed methods of a class Node (and two functions over a Node) whose IR reads and writes fields
# by slot, calls methods of this, of another instance and of the base class, a static method and
# global functions; the host changes what that code relies on between the calls and while a
# victim runs, and calls the victims again on instances made before and after each change.
# Base holds two int fields and a method; Node : Base the victims' fields, each kind of field
# in a group behind two pads of its kind (p, p2 in Base; a is the first int; k, the last field,
# behind kp1 and kp2): when p and a turn into class constants, an instance made before reads
# each field by its new slot, which holds the field two places earlier, of the same kind (the
# interpreter's reading), so the interpreted run raises no type error that compiled code would
# raise otherwise. Changer : Node overrides hook with an untyped (interpreted) method that makes
# the pending change; Sub : Node gets overrides added. The changes, made in the order a seed gives (a permutation of the four; change() makes
# every change up to `pending`, so each is made once, and the host calls it after each call, so
# that the classes are the same at each check whether or not, and wherever, the victim's code
# made it):
#   1: Node.step and the static Node.twice replaced (step by a function that makes the pending
#      change), an override of hook added to Sub, helper patched (VM.PatchFunction) with a
#      function that makes the pending change;
#   2: the fields Node.a and Base.p turned into class constants: every slot of Node moves, new
#      instances have two fields fewer;
#   3: helper2 bound again to a function that makes the pending change, Base.bstep replaced,
#      Node.step removed (nil), an override of bstep added to Sub, helper patched back;
#   4: the last field Node.k turned into a constant (new instances have no slot for it) and the
#      static Node.twice removed.
# Each round calls each victim on an instance made before every change, one made this round, a
# Sub and a Changer of both; the call on this round's Changer is made with the next change
# pending, which its hook, the patched or rebound callees and the Watches' Destructors (queued
# before each call, as in the field host: a cell made takes one and runs it) make while the
# victim runs. After each call the host prints the receiver's fields (F|, free), counts its
# fields that hold a dead cell, makes values of its own and prints them with its own instances'
# fields (one made right after the round's new instance, one before every change, never lent:
# read by name, as the interpreter does) (H|); at the end of a round the Watches' counts and the
# fields new instances have (H|). VM.PatchFunction needs --unsafe: these seeds run with -u.
# name: (source, the host's call, whether the Watches make the pending change during its calls:
# not for a victim whose interpreted run makes cells where its compiled code makes none, such
# as a float's, so that the change would come at other points of the two runs).
RELINK_VICTIMS = {
    "ra": ("fn ra(x: int): int { let v = this.c + this.n + this.a; this.c = v + x; this.k = this.n + x;"
           " return v * 10 + this.c + this.k; }", "h.ra(q)", True),
    "rf": ("fn rf(x: int): int { let arr = this.f; let n = len(arr) + arr[x % 3]; this.g = arr;"
           " return n + len(this.g); }", "h.rf(q)", True),
    "rh": ("fn rh(x: int): int { let s = this.c * 100 + this.step(1); s = s + this.hook(x);"
           " s = s + this.c * 10 + this.n; this.c = 40; return s + this.c; }", "h.rh(q)", True),
    "rs": ("fn rs(t: string): int { let u = this.s + t; let m = len(this.s2); this.s = u; return len(u) + m + this.c; }",
           "h.rs(tail)", True),
    "ry": ("fn ry(x: int): float { let v = this.y + float(x); this.y = v; return v + float(this.c); }", "h.ry(q)",
           False),
    "rc": ("fn rc(x: int): int { let v = helper(x) + this.c; return v + helper2(x + 1) + Node.twice(x) + this.k; }",
           "h.rc(q)", True),
    "ru": ("fn ru(x: int): int { return super.bstep(x) + this.c + this.k; }", "h.ru(q)", True),
    # Functions over a Node: a new instance's fields and a method call on it; a parameter's.
    "rn": ("fn rn(x: int): int { let o = new Node(); o.c = x; o.k = x + 1; return o.c * 100 + o.k + o.step(x); }",
           "rn(q)", True),
    "rp": ("fn rp(o: Node, x: int): int { let v = o.c + o.k; o.c = x; let arr = o.f; o.g = arr;"
           " return v + o.hook(x) + o.c; }", "rp(h, q)", True),
}
RELINK_FREE = {"rn", "rp"}
RELINK_ORDER = (1, 2, 3, 4)
# The functions with IR a relink host has besides its victims.
RELINK_HELPERS = {"hook", "step", "twice", "bstep", "helper", "helper2"}
# Names the member mutations may put into a relink host's IR (never the host's own functions,
# Main, or Watch, whose Destructor counts).
RELINK_NAMES = {
    "field": ["p", "p2", "a", "c", "n", "fp1", "fp2", "f", "g", "sp1", "sp2", "s", "s2", "yp1", "yp2", "y", "kp1", "kp2",
              "k"],
    "method": ["hook", "step", "twice", "bstep"] + sorted(v for v in RELINK_VICTIMS if v not in RELINK_FREE),
    "class": ["Node", "Base", "Sub", "Changer"],
    "function": ["helper", "helper2", "rn", "rp"],
}
# Script calls a mutation may insert into a relink victim (arguments and registers renamed):
# each may reach interpreted code that changes the classes while the victim runs.
RELINK_CALLS = ["THISCALL r0, (r0), @hook", "THISCALL r0, (r0), @step", "CALL r0, (r0), @helper",
                "CALL r0, (r0), @helper2", "SCALL r0, (r0), @Node, @twice", "SUPERCALL r0, (r0), @bstep",
                "OBJCALL r0, r0, (r0), @Node, @hook", "OBJCALL r0, r0, (r0), @Node, @step"]

# Hand-written IR for relink victims: fields read and written by slot in a loop whose every pass
# makes a call that may change the classes (the rest of the loop then runs in the generic copy,
# its back edge included), a field's value read again after a patched callee and stored, a new
# instance's fields, a float field stored in a loop around a function bound again.
SKELETONS.update({
    # ra(x: int): int
    "ra": [
        "IMM8 r2, 0\nIMM8 r3, 0\nL: QUANTUM\nLOAD_THIS_I r4, @c\nARITH_II r3, ADD, r3, r4\n"
        "THISCALL r5, (r2), @hook\nARITH_II r3, ADD, r3, r5\nSTORE_THIS r3, #1, @k\nLOAD_THIS_I r6, @a\n"
        "ARITH_II r3, ADD, r3, r6\nARITH_IMM8 r2, ADD, r2, 1\nIMM8 r7, 3\nCMP_LOOP r2, r7, LT, L\nRET r3",
        "LOAD_THIS_OBJ r2, @f\nLEN r3, r2\nCALL r4, (r0), @helper\nARITH_II r3, ADD, r3, r4\n"
        "LOAD_THIS_OBJ r5, @f\nSTORE_THIS_BOX r5, @g\nLOAD_THIS_I r6, @k\nSTORE_THIS r3, #1, @k\n"
        "ARITH_II r3, ADD, r3, r6\nRET r3",
        "LOAD_THIS_OBJ r2, @f\nLEN r3, r2\nCALL r4, (r0), @helper\nARITH_II r3, ADD, r3, r4\n"
        "LOAD_THIS_OBJ r5, @f\nSTORE_THIS_BOX r5, @g\nNEW r6, @Node\nSTORE_OBJ r6, r3, #1, @Node, @k\n"
        "LOAD_OBJ_I r7, r6, @Node, @k\nLOAD_OBJ_I r8, r6, @Node, @c\nARITH_II r7, ADD, r7, r8\n"
        "HELPER2 r9, r6, r6, #10\nRET r7",
    ],
    # ry(x: int): float
    "ry": [
        "IMM8 r2, 0\nFIMM f1, 0x0\nL: QUANTUM\nLOAD_THIS_F f2, @y\nARITH_FF f1, ADD, f1, f2\n"
        "CALL r3, (r2), @helper2\nI2F f3, r3\nSTORE_THIS_F f3, @y\nARITH_IMM8 r2, ADD, r2, 1\nIMM8 r4, 3\n"
        "CMP_LOOP r2, r4, LT, L\nLOAD_THIS_I r5, @c\nI2F f4, r5\nARITH_FF f1, ADD, f1, f4\nRET f1",
    ],
    # rp(o: Node, x: int): int
    "rp": [
        "IMM8 r2, 0\nIMM8 r3, 0\nL: QUANTUM\nLOAD_OBJ_I r4, r0, @Node, @c\nARITH_II r3, ADD, r3, r4\n"
        "OBJCALL r5, r0, (r2), @Node, @hook\nSTORE_OBJ r0, r3, #1, @Node, @k\nLOAD_OBJ_I r6, r0, @Node, @k\n"
        "ARITH_II r3, ADD, r3, r6\nARITH_IMM8 r2, ADD, r2, 1\nIMM8 r7, 2\nCMP_LOOP r2, r7, LT, L\nRET r3",
    ],
})

RELINK_HOST_HEAD = r"""global order = [%(order)s];
global mine = nil;
global mine2 = nil;
global pending = 0;
global applied = 0;
global fired = 0;
global bad = 0;
global watches_change = false;
class Watch {
    let target = nil;
    let repl = nil;
    let srepl = nil;
    let junk = nil;
    let junk2 = nil;
    // Runs when a cell made takes the dead array holding it from the queue: counts, checks the
    // host's own values, releases its values, replaces the target's fields f and s, and makes
    // the pending change (during the calls of the victims it may).
    fn Destructor() {
        fired = fired + 1;
        if (len(mine) != 35 || mine2[3] != 10) { bad = bad + 1; }
        this.junk = nil;
        this.junk2 = nil;
        this.target.f = this.repl;
        this.target.s = this.srepl;
        if (watches_change) { change(); }
    }
}
class Base {
    let p: int = 5;
    let p2: int = 6;
    fn bstep(x: int): int { return x * 5; }
}
class Node : Base {
    let a: int = 1;
    let c: int = 3;
    let n: int = 4;
    let fp1: [int] = [1, 2, 3];
    let fp2: [int] = [4, 5, 6];
    let f: [int] = [11, 22, 33];
    let g: [int] = [0, 0, 0];
    let sp1: string = "pad one";
    let sp2: string = "pad two";
    let s: string = "";
    let s2: string = "";
    let yp1: float = 0.25;
    let yp2: float = 0.5;
    let y: float = 1.5;
    let kp1: int = 7;
    let kp2: int = 8;
    let k: int = 0;
    fn static twice(x: int): int { return x * 2; }
    fn hook(x: int): int { return x + 1; }
    fn step(x: int): int { return x * 2; }
"""

RELINK_HOST_MIDDLE = r"""}
class Changer : Node {
    fn hook(x) {
        change();
        return x + 1;
    }
}
class Sub : Node {
}
fn helper(x: int): int { return x + 1; }
fn helper2(x: int): int { return x * 3; }
// Makes every change up to the pending one, each once. The classes are changed through
// variables, so that the analyzer keeps its view of them.
fn change() {
    while (applied < pending) {
        applied += 1;
        apply(applied);
    }
}
fn apply(k) {
    if (k != applied) { return; }
    let node = Node;
    let base = Base;
    let sub = Sub;
    let which = order[k - 1];
    if (which == 1) {
        node.step = fn (_self, y) {
            change();
            return y * 1000;
        };
        node.twice = fn (y) => y * 100;
        sub.hook = fn (_self, x) => x * 7;
        VM.PatchFunction(helper, fn (x) {
            change();
            return x * 1000;
        });
    }
    if (which == 2) {
        node.a = 100;
        base.p = 7;
    }
    if (which == 3) {
        helper2 = fn (x) {
            change();
            return x + 100;
        };
        base.bstep = fn (_self, y) => y * 7;
        node.step = nil;
        sub.bstep = fn (_self, y) => y + 11;
        VM.PatchFunction(helper, nil);
    }
    if (which == 4) {
        node.k = 9;
        node.twice = nil;
    }
}
""" + PRIME_SOURCE + r"""// An instance's fields by name, as its class has them now.
fn fields(h) {
    let out = "";
    let names = Class.Fields(h);
    iter (i from 0 to len(names) - 1) { out = out + "|" + names[i] + "=" + str(Class.GetField(h, names[i])); }
    return out;
}
fn dead_fields(h) {
    let dead = 0;
    let names = Class.Fields(h);
    iter (i from 0 to len(names) - 1) {
        if (Type.Name(Class.GetField(h, names[i])) == "<unknown>") { dead += 1; }
    }
    return dead;
}
// After a call: every queued cell destroyed, the receiver's fields as the victim left them, its
// fields holding a dead cell counted, values of the host's own made, the fields set anew, the
// queue destroyed again, more values made, and all of them printed with the host's own
// instances.
fn check(h, q, name, own, keep) {
    VM.CompactMemory();
    let dead = dead_fields(h);
    let made = [];
    iter (i from 0 to 63) { made[i] = [q, i, i * 3]; }
    let fresh = "fresh " + str(q) + " abcdefghijklmnopqrstuvwxyz";
    Console.WriteLine("F|", name, fields(h));
    Class.SetField(h, "f", [11, 22, 33]);
    Class.SetField(h, "g", [0, 0, 0]);
    Class.SetField(h, "s", "abcdefghijklmnopqrstuvwxyz" + str(1234567));
    Class.SetField(h, "s2", "ABCDEFGHIJKLMNOPQRSTUVWXYZ+" + str(98765432));
    VM.CompactMemory();
    let more = [];
    iter (i from 0 to 63) { more[i] = "more " + str(i) + " of the host's own strings"; }
    let sum = 0;
    iter (i from 0 to 63) { sum = sum + made[i][0] + made[i][1] + made[i][2] + len(more[i]); }
    Console.WriteLine("H|", name, "|dead fields ", dead, "|", sum, "|", fresh, "|", more[63], "|", mine, "|", mine2);
    Console.WriteLine("H|", name, "|own", fields(own), "|dead ", dead_fields(own), "|keep", fields(keep));
}
"""

RELINK_HOST_MAIN = r"""fn Main() {
    mine = "the host's own string, never lent " + str(7);
    mine2 = [7, 8, 9, 10];
    let old = new Node();
    let keep = new Node();
    let oldc = new Changer();
    let olds = new Sub();
    let q = 0;
    while (q < 5) {
        let nw = new Node();
        let own = new Node();
        let ch = new Changer();
        let sb = new Sub();
        let tail = "xy" + str(q);
        let n = 3;
        if (q == 1) { n = 40; }
        if (q == 3) { n = 20; }
        let receivers = [old, nw, sb, olds, oldc, ch];
        let labels = ["old", "new", "sub", "oldsub", "oldchanger", "changer"];
"""

# A victim's call, after which the pending change is made (when the victim's code did not make
# it); the Watches are queued last, so that the cells the victim makes run them.
RELINK_HOST_CALL = r"""        iter (j from 0 to 5) {
            let h = receivers[j];
            let label = labels[j];
            let arm = j == 5 && q < 4;
            prime(h, n);
            try {
                let result = call_%(v)s(h, q, tail, arm);
                Console.WriteLine("V|%(v)s|", label, "|", result);
            } catch (e) {
                Console.WriteLine("V|%(v)s|", label, "|caught ", e.Code);
            }
            change();
            check(h, q, "%(v)s " + label, own, keep);
        }"""

# The call of a victim with the next change pending when `arm` (set here, so that no Watch the
# host's own code runs before the call makes it).
RELINK_HOST_CALLER = r"""fn call_%(v)s(h, q, tail, arm) {
    watches_change = %(watches)s;
    if (arm) { pending = q + 1; }
    return %(call)s;
}"""

RELINK_HOST_END = r"""        VM.CompactMemory();
        Console.WriteLine("H|watch|", fired, "|", bad, "|applied ", applied);
        Console.WriteLine("H|layout|", Class.Fields(new Node()), "|", Class.Fields(new Sub()), "|", Class.Fields(new Changer()));
        Console.WriteLine("P|q|", q, "|tail|", len(tail), "|", Type.Name(old), Type.Name(nw), Type.Name(sb), Type.Name(ch));
        q += 1;
    }
    return 0;
}
"""


def relink_host_program(victims, order=RELINK_ORDER):
    """The relink host calling the named victims (methods of Node, functions over a Node), making
    the changes in `order` (a permutation of 1 to 4)."""
    out = [(RELINK_HOST_HEAD % {"order": ", ".join(str(k) for k in order)}).rstrip("\n")]
    out += ["    " + RELINK_VICTIMS[v][0] for v in victims if v not in RELINK_FREE]
    out.append(RELINK_HOST_MIDDLE.rstrip("\n"))
    out += [RELINK_VICTIMS[v][0] for v in victims if v in RELINK_FREE]
    out += [RELINK_HOST_CALLER % {"v": v, "call": RELINK_VICTIMS[v][1], "watches": str(RELINK_VICTIMS[v][2]).lower()}
            for v in victims]
    out.append(RELINK_HOST_MAIN.rstrip("\n"))
    for v in victims:
        out.append(RELINK_HOST_CALL % {"v": v})
    out.append(RELINK_HOST_END.rstrip("\n"))
    return "\n".join(out) + "\n"


def relink_host_sets(count, r):
    """`count` (victims, order of the changes) of the relink host: each victim alone with the
    fields moving first, each alone with another change first, then groups of two or three with
    the changes in any order. (A victim's compiled code runs until the first change it relies
    on, and in the generic copy from there if that change comes while it runs.)"""
    names = list(RELINK_VICTIMS)
    out = [([v], tuple([2] + r.sample([1, 3, 4], 3))) for v in names]
    for v in names:
        first = r.choice([1, 3, 4])
        out.append(([v], tuple([first] + r.sample([k for k in (1, 2, 3, 4) if k != first], 3))))
    out = out[:count]
    while len(out) < count:
        out.append((r.sample(names, r.choice([2, 3])), tuple(r.sample([1, 2, 3, 4], 4))))
    return out


# ---- The literal host ---------------------------------------------------------------------------
# Function literals in every place a file may give them IR (the reader drops it: only declared
# functions and methods are compiled from a file): closures made by factories in loops and freed
# (set nil, replaced, removed from arrays), kept in arrays, nested three deep, bound to globals at
# the top level and rebound in loops, counters with state, callbacks of library functions, a
# literal made a class member that a compiled method calls, literals in methods, in arrays and
# objects of the top level, recursive through a global, closures over arrays that are let go.
# Typed declared functions (and a method) of the same signatures are the donors whose IR the
# fuzzer puts on the literals: were the IR kept, the closures would compute the donors' results.

LITERAL_DONORS = (
    "fn d_ii(x: int): int { let n = x * 3; iter (k from 0 to 3) { n += k * x; } return n + 1; }\n"
    "fn d_iii(x: int, y: int): int { let s = 0; iter (k from 0 to 4) { s += x * k + y; } return s; }\n"
    "fn d_ff(x: float): float { return x * x + 0.25; }\n"
    "fn d_si(s: string, i: int): int { let t = s + \"!\"; return len(t) * 7 + t[i % len(t)]; }\n"
    "fn d_ai(a: [int], i: int): int { let n = 0; iter (k from 0 to len(a) - 1) { n += a[k] * k; } return n + i; }\n"
    "class LDonor {\n  let b: int = 3;\n  fn m(x: int): int { return x * this.b + 1; }\n"
    "  fn m2(x: int, y: int): int { return x * this.b - y; }\n}")
LITERAL_DONOR_CALLS = ("Console.WriteLine(\"donors \", d_ii(3), \" \", d_iii(2, 5), \" \", d_ff(1.5), \" \", d_si(\"hello\", 2), "
                       "\" \", d_ai([1, 2, 3], 4), \" \", new LDonor().m(4), \" \", new LDonor().m2(4, 1));")


def literal_pieces(r, k):
    """One shape of the literal host: (declarations, statements of Main)."""
    a, b, n = r.randint(2, 9), r.randint(1, 20), r.randint(3, 9)
    shape = r.randrange(14)
    if shape == 0:
        return ["fn mk%d(c: int) { return fn (x: int): int { return x * %d + c; }; }" % (k, a)], [
            "let t%d = 0;" % k,
            "for (let i = 0; i < %d; i++) { let f = mk%d(i); t%d += f(i) + d_ii(i); if (i %% 3 == 0) { f = nil; } "
            "let junk = [i, \"s\" + str(i), [i]]; t%d += len(junk); }" % (n, k, k, k),
            "Console.WriteLine(\"loop%d \", t%d);" % (k, k)]
    if shape == 1:
        return [], [
            "let fs%d = [];" % k,
            "for (let i = 0; i < %d; i++) { let c = i * %d; Array.Append(fs%d, fn (x: int, y: int): int => x * %d - y + c); }"
            % (n, a, k, b),
            "let u%d = 0;" % k,
            "foreach (g in fs%d) { u%d = u%d + g(u%d %% 7, 3); }" % (k, k, k, k),
            "while (len(fs%d) > %d) { Array.RemoveAt(fs%d, 0); }" % (k, r.randint(0, 2), k),
            "if (len(fs%d) > 0) { u%d += fs%d[0](1, 2); }" % (k, k, k),
            "fs%d = nil;" % k,
            "Console.WriteLine(\"array%d \", u%d, \" \", d_iii(2, 3));" % (k, k)]
    if shape == 2:
        return ["fn nest%d(c: int) {\n  let outer = fn (x: int): int {\n    let inner = fn (y: int): int {\n"
                "      let deepest = fn (z: int): int => z * c + y;\n      return deepest(y + 1) + x;\n    };\n"
                "    return inner(x) * %d + inner(c);\n  };\n  return outer;\n}" % (k, a)], [
            "let n%d = 0;" % k,
            "for (let i = 0; i < %d; i++) { let o = nest%d(i); n%d += o(i + 1); o = nil; }" % (n, k, k),
            "Console.WriteLine(\"nest%d \", n%d);" % (k, k)]
    if shape == 3:
        return ["global g%d = fn (x: int): int { return x * %d + %d; };" % (k, a, b)], [
            "let v%d = g%d(3);" % (k, k),
            "for (let i = 0; i < %d; i++) { let c = i; g%d = fn (x: int): int => x * c + %d; v%d += g%d(i); }"
            % (n, k, a, k, k),
            "g%d = nil;" % k,
            "Console.WriteLine(\"global%d \", v%d);" % (k, k)]
    if shape == 4:
        return ["fn counter%d(start: int) { let n = start; return fn (x: int): int { n += x; return n; }; }" % k], [
            "let ctr%d = counter%d(%d); let w%d = 0;" % (k, k, b, k),
            "for (let i = 0; i < %d; i++) { w%d = ctr%d(i); }" % (n, k, k),
            "let ctr%db = counter%d(1);" % (k, k),
            "Console.WriteLine(\"counter%d \", w%d, \" \", ctr%db(5), \" \", ctr%d(0));" % (k, k, k, k),
            "ctr%d = nil;" % k]
    if shape == 5:
        xs = "[%s]" % ", ".join(str(r.randint(-5, 20)) for _ in range(r.randint(1, 6)))
        return [], [
            "let xs%d: [int] = %s;" % (k, xs),
            "Console.WriteLine(\"select%d \", Array.Select(xs%d, fn (x: int): int => x * %d + 1));" % (k, k, a),
            "Console.WriteLine(\"reduce%d \", Array.Reduce(xs%d, fn (acc: int, x: int): int => acc + x * %d, 0));" % (k, k, a),
            "Console.WriteLine(\"where%d \", Array.Where(xs%d, fn (x: int): bool => x %% 2 == 0));" % (k, k),
            "Console.WriteLine(\"sort%d \", Array.Sort(xs%d, fn (x: int, y: int): bool => x > y));" % (k, k)]
    if shape == 6:
        return ["class Lm%d {\n  let b: int = %d;\n  fn m(x: int): int { return x + this.b; }\n"
                "  fn run(n: int): int { let s = 0; for (let i = 0; i < n; i++) { s += this.m(i); } return s; }\n}" % (k, b)], [
            "let lm%d = new Lm%d();" % (k, k),
            "Console.WriteLine(\"member%d \", lm%d.run(5));" % (k, k),
            "Lm%d.m = fn (me, x: int): int => x * %d + me.b;" % (k, a),
            "Console.WriteLine(\"member%d \", lm%d.run(5), \" \", new Lm%d().run(3));" % (k, k, k),
            "Lm%d.m = fn (me, x: int): int { return x - me.b; };" % k,
            "Console.WriteLine(\"member%d \", lm%d.run(4));" % (k, k)]
    if shape == 7:
        return ["fn fmk%d(c: float) { return fn (x: float): float => x * c + 0.5; }" % k], [
            "let fl%d = 0.0;" % k,
            "for (let i = 0; i < %d; i++) { let f = fmk%d(float(i) * 0.25); fl%d = fl%d + f(1.5) + d_ff(float(i)); }"
            % (n, k, k, k),
            "Console.WriteLine(\"float%d \", fl%d);" % (k, k)]
    if shape == 8:
        return [], [
            "let sf%d = fn (s: string, i: int): int { return len(s) * %d + s[i %% len(s)]; };" % (k, a),
            "let st%d = 0;" % k,
            "for (let i = 0; i < %d; i++) { st%d += sf%d(\"abc\" + str(i), i) + d_si(\"xyz\", i); }" % (n, k, k),
            "sf%d = nil;" % k,
            "Console.WriteLine(\"string%d \", st%d);" % (k, k)]
    if shape == 9:
        return ["global rec%d = nil;" % k], [
            "rec%d = fn (n: int): int { if (n < 2) { return n; } return rec%d(n - 1) + rec%d(n - 2); };" % (k, k, k),
            "Console.WriteLine(\"rec%d \", rec%d(%d));" % (k, k, n + 3),
            "rec%d = nil;" % k]
    if shape == 10:
        return ["class Lc%d {\n  let b: int = %d;\n  fn make(c: int) { let b = this.b; return fn (x: int): int => x * b + c; }\n}"
                % (k, b)], [
            "let lc%d = new Lc%d(); let q%d = 0;" % (k, k, k),
            "for (let i = 0; i < %d; i++) { let f = lc%d.make(i); q%d += f(i + %d); }" % (n, k, k, a),
            "Console.WriteLine(\"method%d \", q%d);" % (k, k)]
    if shape == 11:
        return [], [
            "let big%d: [int] = Array.Create(50, Type.Int);" % k,
            "iter (i from 0 to 49) { big%d[i] = i * %d; }" % (k, a),
            "let fa%d = fn (a: [int], i: int): int { return len(a) * %d + a[i %% len(a)]; };" % (k, b),
            "let cap%d = fn (i: int): int => big%d[i %% 50] + i;" % (k, k),
            "let z%d = fa%d(big%d, 7) + cap%d(13) + d_ai(big%d, 2);" % (k, k, k, k, k),
            "big%d = nil; z%d += cap%d(3); cap%d = nil; fa%d = nil;" % (k, k, k, k, k),
            "Console.WriteLine(\"captured%d \", z%d);" % (k, k)]
    if shape == 12:
        return ["global tbl%d = [fn (x: int): int => x + %d, fn (x: int): int => x * %d, fn (x: int, y: int): int => x - y];"
                % (k, a, b)], [
            "let tb%d = tbl%d[0](%d) + tbl%d[1](3) + tbl%d[2](9, %d);" % (k, k, n, k, k, a),
            "Console.WriteLine(\"table%d \", tb%d);" % (k, k)]
    return ["global obj%d = { f: fn (x: int): int => x * %d, g: fn (x: int, y: int): int => x - y + %d };" % (k, a, b)], [
        "Console.WriteLine(\"object%d \", obj%d.f(3) + obj%d.g(5, 2));" % (k, k, k)]


def literal_host_program(r):
    """A literal host with three to six pieces (see literal_pieces)."""
    decls, main = [LITERAL_DONORS], ["    " + LITERAL_DONOR_CALLS]
    for k in range(r.randint(3, 6)):
        d, m = literal_pieces(r, k)
        decls += d
        main += ["    " + line for line in m]
    main.append("    " + LITERAL_DONOR_CALLS)
    return "\n".join(decls) + "\nfn Main() {\n" + "\n".join(main) + "\n    return 0;\n}\n"


def host_source(victims, order=None):
    """The program of a host seed: the field host when the victims are its methods, the relink
    host (making its changes in `order`) when they are Node's."""
    if any(v in RELINK_VICTIMS for v in victims):
        return relink_host_program(victims, order or RELINK_ORDER)
    if any(v in FIELD_VICTIMS for v in victims):
        return field_host_program(victims)
    return host_program(victims)


def is_field_host(seed):
    return bool(seed.host) and any(v in FIELD_VICTIMS for v in seed.host)


def is_relink_host(seed):
    return bool(seed.host) and any(v in RELINK_VICTIMS for v in seed.host)


def host_options(victims):
    """The options a host program runs with (the relink host patches functions: --unsafe)."""
    return ["-u"] if victims and any(v in RELINK_VICTIMS for v in victims) else []


def helpers_of(victims):
    """The functions a host has besides its victims (w, mk, the relink host's callees)."""
    return {"w"} | FIELD_HELPERS | RELINK_HELPERS


def seed_names(seed):
    """{kind: [name hash]} of the names a member mutation may put into the seed's IR: the
    fields, methods, classes and functions of its host that print nothing when reached (none
    for a script)."""
    if getattr(seed, "_names", None) is None:
        names = {}
        if is_relink_host(seed):
            names = RELINK_NAMES
        elif is_field_host(seed):
            names = {"field": ["f", "g", "s", "s2", "k", "n", "n2"], "class": ["Holder"],
                     "method": sorted(v for v in FIELD_VICTIMS)}
        elif seed.host:
            names = {"function": sorted(VICTIMS)}
        seed._names = {kind: [ir_craft.xxhash64(n.encode()) for n in ns] for kind, ns in names.items()}
    return seed._names


def seed_calls(seed):
    """Script call rows a mutation may insert into the seed's IR: the seed's own, and for a
    relink host the calls that may reach code that changes its classes."""
    if getattr(seed, "_calls", None) is None:
        calls = [Insn(insn.data) for b in seed.blocks for insn in decode(b.ir) if insn.op in SCRIPT_CALLS]
        if is_relink_host(seed):
            calls += [Insn(skeleton_ir(text, seed)) for text in RELINK_CALLS]
        seed._calls = calls
    return seed._calls


# ---- Runs -------------------------------------------------------------------------------------

def run(vm, options, path, cwd, timeout, plain_layout=False):
    """Runs the VM; `plain_layout` runs it without address randomization and with other heap
    redzones (under ASan), so that native addresses come out different."""
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    cmd = [vm] + options + [path]
    if plain_layout:
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":redzone=256"
        if shutil.which("setarch"):
            cmd = ["setarch", os.uname().machine, "-R"] + cmd
    try:
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, env=env)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode("utf-8", "replace") if e.stderr else ""
        return "timeout", "", err


class Seed:
    def __init__(self, name, path, cwd, data, blocks, reference, host=None, base=None, preset=None, options=()):
        self.name, self.path, self.cwd, self.data, self.blocks, self.reference = name, path, cwd, data, blocks, reference
        self.host = host  # the victims of a host program, or None
        # A seed of hand-written IR: the compiled seed it changes and {function: IR}.
        self.base, self.preset = base, preset or {}
        self.options = list(options)  # the VM options every run of the file takes (-u)
        self.order = base.order if base else None  # a relink host's order of changes
        self.literal_host = False
        # Set by literal_setup: the bodies a literal case may give IR, the interpreted run under
        # --mem, the functions compiled from the unchanged file.
        self.literals, self.mem_reference, self.compiled = [], None, None

    def block(self, name):
        return next(b for b in self.blocks if b.name == name)


def compile_seed(vm, src, out, timeout, host=None, options=(), order=None, literal=False):
    """A Seed of the program `src` compiled to `out`, or None (no IR, or --jit disagrees).
    `options`: the VM options its runs take; `order`: a relink host's order of changes;
    `literal`: a literal host."""
    name = os.path.splitext(os.path.basename(out))[0]
    cwd = os.path.dirname(src)
    options = list(options)
    compile_options = ["--jit", "--no-opt", "--compile"] if host or literal else ["--jit", "--compile"]
    p = subprocess.run([vm] + options + compile_options + [os.path.basename(src), out], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if p.returncode != 0 or not os.path.exists(out):
        return None
    data = open(out, "rb").read()
    blocks = [b for b in tj.parse(data) if b.ir and b.name]
    if not blocks:
        return None
    reference = run(vm, options + ["--exec"], out, cwd, timeout)
    compiled = run(vm, options + ["--jit", "--exec"], out, cwd, timeout)
    # The reference must be what the unmutated file gives with --jit as well (programs that
    # show a documented difference of compiled code are left out). A relink host's fields and
    # results may differ (a Destructor that the interpreter runs at a number it boxes and
    # compiled code at a later cell writes fields by name before or after a change; a result
    # of a callee removed while a victim runs): its own lines must not.
    if reference[0] == "timeout" or REFUSED in compiled[2]:
        return None
    if host and any(v in RELINK_VICTIMS for v in host):
        if reference[0] != compiled[0] or host_difference(reference, compiled[1], compiled[0], True):
            return None
        differ = [(a, b) for a, b in zip(marked(reference[1], ("V|",)), marked(compiled[1], ("V|",))) if a != b]
        if differ:
            print("note: host %s (changes in the order %s): with --jit the unmutated file prints %r where "
                  "interpreted it prints %r" % (",".join(host), order, differ[0][1][:120], differ[0][0][:120]),
                  file=sys.stderr)
    elif reference[:2] != compiled[:2]:
        return None
    seed = Seed(name, out, cwd, data, blocks, reference, host, options=options)
    seed.order = order
    seed.literal_host = literal
    return seed


def script_options(src):
    """The options of NAME.args beside a script that its runs need (--unsafe), as -u."""
    args = os.path.splitext(src)[0] + ".args"
    if os.path.exists(args) and {"-u", "--unsafe"} & set(open(args).read().split()):
        return ["-u"]
    return []


def make_seeds(vm, work, generated, hosts, timeout, r, jobs, field_hosts=0, relink_hosts=0, literal_hosts=0,
               scripts=True):
    sources = sorted(glob.glob(os.path.join(ROOT, "tests", "scripts", "jit_*.tvs")) +
                     glob.glob(os.path.join(ROOT, "tests", "jit", "*.tvs"))) if scripts else []
    try:
        import opt_diff_fuzz
        for i in range(generated):
            path = os.path.join(work, "generated_%d.tvs" % i)
            with open(path, "w") as f:
                f.write(opt_diff_fuzz.JitGen(random.Random(1000 + i)).program())
            sources.append(path)
    except Exception as e:  # the generator is optional
        print("no generated programs: %s" % e, file=sys.stderr)
    tasks = [(src, os.path.join(work, os.path.splitext(os.path.basename(src))[0] + ".tvx"), None, script_options(src),
              None) for src in sources]
    for i, victims in enumerate(host_sets(hosts, r)):
        src = os.path.join(work, "host_%d.tvs" % i)
        with open(src, "w") as f:
            f.write(host_program(victims))
        tasks.append((src, os.path.join(work, "host_%d.tvx" % i), victims, [], None))
    for i, victims in enumerate(field_host_sets(field_hosts, r)):
        src = os.path.join(work, "fields_%d.tvs" % i)
        with open(src, "w") as f:
            f.write(field_host_program(victims))
        tasks.append((src, os.path.join(work, "fields_%d.tvx" % i), victims, [], None))
    for i, (victims, order) in enumerate(relink_host_sets(relink_hosts, r)):
        src = os.path.join(work, "relink_%d.tvs" % i)
        with open(src, "w") as f:
            f.write(relink_host_program(victims, order))
        tasks.append((src, os.path.join(work, "relink_%d.tvx" % i), victims, host_options(victims), order))
    for i in range(literal_hosts):
        src = os.path.join(work, "literals_%d.tvs" % i)
        with open(src, "w") as f:
            f.write(literal_host_program(random.Random(r.randrange(1 << 30))))
        tasks.append((src, os.path.join(work, "literals_%d.tvx" % i), "literal", [], None))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as ex:
        made = list(ex.map(lambda t: compile_seed(vm, t[0], t[1], timeout, None if t[2] == "literal" else t[2], t[3],
                                                  t[4], t[2] == "literal"), tasks))
        for (src, _out, victims, _options, _order), seed in zip(tasks, made):
            if victims and not seed:
                print("host %s gives no seed" % (",".join(victims) if victims != "literal" else os.path.basename(src)),
                      file=sys.stderr)
        seeds = [seed for seed in made if seed]
        skeletons = ex.map(lambda s: skeleton_seeds(vm, s, s.host[0], work, timeout),
                           [s for s in seeds if s.host and len(s.host) == 1 and s.host[0] in SKELETONS])
        for more in skeletons:
            seeds += more
    return seeds


def skeleton_seeds(vm, host, victim, work, timeout):
    """The host with the victim's IR replaced by each skeleton that runs without a find."""
    out = []
    for k, text in enumerate(SKELETONS[victim]):
        try:
            irs = {victim: skeleton_ir(text, host)}
        except ValueError as e:
            print("skeleton %d of %s left out: %s" % (k, victim, e), file=sys.stderr)
            continue
        path = os.path.join(work, "%s_k%d.tvx" % (host.name, k))
        result, problem = attempt(vm, host, irs, path, timeout)
        if problem or REFUSED in result[2]:
            print("skeleton %d of %s left out: %s" % (k, victim, problem[1] if problem else "refused"), file=sys.stderr)
            continue
        data = open(path, "rb").read()
        out.append(Seed("%s_k%d" % (host.name, k), path, host.cwd, data, [b for b in tj.parse(data) if b.ir and b.name],
                        host.reference, host.host, host, irs, host.options))
    return out


# ---- Verdicts ---------------------------------------------------------------------------------

def writes_or_calls(ir):
    """Whether the IR has a row that may change what a caller handed over."""
    for insn in decode(ir):
        if insn.op in WRITERS:
            return True
        if insn.op in (N["HELPER2"], N["HELPER3"], N["HELPER4"]) and insn.data[-1] in WRITING_HELPERS:
            return True
    return False


def makes_big_numbers(ir):
    """Whether the IR may compute an integer of 2^40 or more by itself."""
    for insn in decode(ir):
        op = insn.op
        if op in BIG_MAKERS:
            return True
        if op == N["IMM"] and abs(struct.unpack_from("<q", insn.data, 2)[0]) >= 1 << 24:
            return True
        if op in (N["ARITH_II"], N["ARITH_IMM8"]) and insn.data[2] not in (0, 1, 3, 4, 6, 7, 8, 10):
            return True  # MUL, POW, SHL and unknown operators
        if op in (N["HELPER2"], N["HELPER3"], N["HELPER4"]) and insn.data[-1] not in (
                HELPER_BLOCK_CREATE, HELPER_RELEASE, HELPER_ARRAY_CREATE, HELPER_ADD_VALUES, HELPER_RETAIN):
            return True
    return False


ENDS = {N["JUMP"], N["LOOP"], N["RET"], N["RET_NIL"]}


def reads_unset(ir, shape):
    """Whether a row may read a register that no row wrote on some path to it (the parameters
    are written on entry); register r of the int file and register r of the float file are two
    registers, so the sets hold (file, register) pairs."""
    shape = as_shape(shape)
    insns = decode(ir)
    if not insns:
        return False
    every = {(f, reg) for f in "rf" for reg in range(64)}
    preds = [[] for _ in insns]
    for i, insn in enumerate(insns):
        if insn.op not in ENDS and i + 1 < len(insns):
            preds[i + 1].append(i)
        if insn.op in JUMPS and insn.target is not None and insn.target < len(insns):
            preds[insn.target].append(i)
    written = [every] * len(insns)  # written on every path into the row
    entry = {(f, reg) for f, regs in shape.entry().items() for reg in regs}
    changed = True
    while changed:
        changed = False
        for i, insn in enumerate(insns):
            into = set(entry) if i == 0 else set(every)
            for p in preds[i]:
                into &= written[p] | {(f, insns[p].data[at]) for at, w, f, _o in slots(insns[p], shape.ret_file) if w}
            if not preds[i] and i != 0:
                into = set(every)  # unreachable
            if into != written[i]:
                written[i], changed = into, True
    for i, insn in enumerate(insns):
        if any(not w and (f, insn.data[at]) not in written[i] for at, w, f, _o in slots(insn, shape.ret_file)):
            return True
    return False


def marked(out, markers):
    return [line for line in out.split("\n") if line[:2] in markers]


def victim_numbers(out):
    """(line index, name, integer) of every V| line that holds an integer."""
    found = []
    for k, line in enumerate(marked(out, ("V|",))):
        m = re.match(r"V\|([^|]*)\|(-?\d+)$", line)
        if m:
            found.append((k, m.group(1), int(m.group(2))))
    return found


def host_difference(reference, out, status, compare_contents):
    """The first host line that differs from the interpreted run's, or None. A run that ended
    otherwise than the reference (an error raised outside the victims' try, a resource limit)
    must agree on the lines it printed."""
    markers = ("H|", "P|", "C|") if compare_contents else ("H|", "P|")
    want, got = marked(reference[1], markers), marked(out, markers)
    if status != reference[0]:
        want = want[:len(got)]
    for k in range(max(len(want), len(got))):
        w = want[k] if k < len(want) else "(none)"
        g = got[k] if k < len(got) else "(none)"
        if w != g:
            return "expected %r, got %r" % (w[:200], g[:200])
    return None


def verdict(vm, seed, irs, path, result, timeout):
    """None, or (kind, what is wrong) with the run of a mutated file. `irs`: {function: IR}."""
    status, out, err = result
    for report in REPORTS:
        if report in err:
            return "sanitizer", "sanitizer report (%s)" % report
    if status != "timeout" and (status < 0 or status >= 128):
        return "crash", "crash (status %d)" % status
    sizes = [len(ir) for ir in irs.values()]
    refused = all(err.count("%s (%d bytes)" % (REFUSED, n)) >= sizes.count(n) for n in sizes)
    if refused:
        if status == "timeout":
            return "refused-hang", "hang with the IR refused"
        if is_relink_host(seed):
            # Its fields and results may differ with --jit even unmutated (see compile_seed).
            diff = host_difference(seed.reference, out, status, True)
            if status != seed.reference[0] or diff:
                return "refused-differs", "differs from the interpreted run with the IR refused: %s" % (
                    diff or "status %s" % status)
        elif (status, out) != seed.reference[:2]:
            return "refused-differs", "differs from the interpreted run with the IR refused"
        return None
    if status == "timeout":
        return None
    contents = not any(writes_or_calls(ir) for ir in irs.values())
    diff = host_difference(seed.reference, out, status, contents)
    if diff:
        return "host", "a host line differs with the IR accepted (%s): %s" % (
            "contents compared" if contents else "types and lengths compared", diff)
    # Results that depend on where things are: an integer that looks like an address, or any
    # result of IR that may read a register never written (whatever the machine register held),
    # is compared with a run laid out otherwise (no randomization, other redzones).
    suspects = [(k, name, v) for k, name, v in victim_numbers(out) if ADDRESS_LOW <= v < ADDRESS_HIGH]
    unset = [name for name, ir in irs.items() if reads_unset(ir, shape_of(seed.block(name)))]
    natives = any(insn.op == N["CALL_GENERIC"] for ir in irs.values() for insn in decode(ir))
    if suspects or (unset and not natives):
        again = run(vm, seed.options + ["--jit", "--exec"], path, seed.cwd, timeout, plain_layout=True)
        if again[0] == "timeout":
            return None
        other = {k: v for k, _name, v in victim_numbers(again[1])}
        # An address read from a register never written is told apart from one handed over
        # otherwise (a nil result taken as an int, a reference taken as a number).
        kind = "unset" if unset else "address"
        why = " (IR that reads a register never written: %s)" % ", ".join(unset) if unset else ""
        for k, name, v in suspects:
            if k in other and other[k] != v:
                return kind, "a native address in the result of %s: %d (0x%x), %d laid out otherwise%s" % (
                    name, v, v, other[k], why)
        if suspects and not any(makes_big_numbers(ir) for ir in irs.values()):
            k, name, v = suspects[0]
            return kind, "an address-like result of %s that the IR does not compute: %d (0x%x)%s" % (name, v, v, why)
        if unset and not natives:
            mine, theirs = marked(out, ("V|",)), marked(again[1], ("V|",))
            for a, b in zip(mine, theirs):
                if a != b:
                    return "unset", ("a result that changes with the layout, of IR that reads a register never "
                                     "written (%s): %r, then %r" % (", ".join(unset), a[:120], b[:120]))
    return None


def write_file(seed, irs, path):
    data = seed.data
    for name, ir in irs.items():
        block = next(b for b in tj.parse(data) if b.name == name)
        data = tj.replace_ir(data, block, ir)
    with open(path, "wb") as f:
        f.write(data)


def attempt(vm, seed, irs, path, timeout):
    write_file(seed, irs, path)
    result = run(vm, seed.options + ["--jit", "--exec"], path, seed.cwd, timeout)
    return result, verdict(vm, seed, irs, path, result, timeout)


# ---- Reduction --------------------------------------------------------------------------------

def reduce_find(vm, seed, irs, kind, work, worker, timeout, budget=80):
    """A smaller case of the same kind: the host down to the mutated functions (and w), other
    mutated functions given back their IR, then rows deleted one at a time while the kind
    remains. Returns (seed, irs)."""
    path = os.path.join(work, "reduce_%d.tvx" % worker)
    runs = [0]

    unset_before = any(reads_unset(ir, shape_of(seed.block(name))) for name, ir in irs.items())

    def same(s, candidate):
        if runs[0] >= budget:
            return False
        # A smaller case that reads registers never written where the find did not is another case.
        if not unset_before and any(reads_unset(ir, shape_of(s.block(name))) for name, ir in candidate.items()):
            return False
        runs[0] += 1
        _result, problem = attempt(vm, s, candidate, path, timeout)
        return problem is not None and problem[0] == kind

    if seed.host and len(seed.host) > 1:
        victims = [v for v in seed.host if v in irs or v in helpers_of(seed.host)] or list(irs)
        src = os.path.join(work, "reduce_%d.tvs" % worker)
        with open(src, "w") as f:
            f.write(host_source(victims, seed.order))
        small = compile_seed(vm, src, os.path.join(work, "reduce_%d_host.tvx" % worker), timeout, victims,
                             host_options(victims), seed.order)
        if small and all(any(b.name == name for b in small.blocks) for name in irs) and same(small, irs):
            small.name = seed.name
            seed = small
    if len(irs) > 1:
        for name in list(irs):
            candidate = dict(irs)
            candidate[name] = seed.block(name).ir
            if same(seed, candidate):
                irs = candidate
    irs = {name: ir for name, ir in irs.items() if ir != seed.block(name).ir} or irs
    for name in list(irs):
        i = len(decode(irs[name])) - 1
        while i >= 0:
            insns = decode(irs[name])
            if i < len(insns) and len(insns) > 1:
                delete_row(insns, i)
                candidate = dict(irs)
                candidate[name] = encode(insns)
                if same(seed, candidate):
                    irs = candidate
            i -= 1
    return seed, irs


# ---- IR on function literals ------------------------------------------------------------------
# A literal case: {index of a body in tj.walk's list: (IR, register count, where the IR came
# from)}, IR a file gives bodies whose IR the reader drops (function literals, unnamed constants
# of the main chunk, functions inside other constants): the IR of a declared function or method
# of a seed, as compiled or mutated. The file must then run under --jit as it runs interpreted
# (status and output under --mem, no leak, no crash, no sanitizer report): the IR never reaches
# the JIT. Under --verbose, before the program starts ("Info: Executing."), the reader names each
# dropped IR ("[JIT] IR dropped for 'NAME'") or, for IR its verifier refuses, says "Ignoring
# invalid JIT IR (N bytes)" (such IR is never kept, so there is none to drop); after it no IR is
# refused, and the functions compiled are those the unchanged file compiles. Without --verbose
# the only "Ignoring invalid JIT IR" lines allowed are ones of the sizes of the case's IR.

DROPPED = re.compile(r"\[JIT\] IR dropped for '([^']*)': only declared functions and methods are compiled")
COMPILED = re.compile(r"\[JIT\] compiled '([^']*)'")
REFUSED_SIZES = re.compile(re.escape(REFUSED) + r" \((\d+) bytes\)")
EXECUTING = "Info: Executing."


def sub_multiset(part, whole):
    rest = list(whole)
    for x in part:
        if x not in rest:
            return False
        rest.remove(x)
    return True
MEMORY_REPORT = re.compile(r"\n=== Memory Report ===\n.*$", re.S)
LEAKS = re.compile(r"Leaked objects:\s+(\d+)")


def without_report(out):
    return MEMORY_REPORT.sub("", out)


def leaks_of(out):
    m = LEAKS.search(out)
    return int(m.group(1)) if m else 0


def literal_setup(vm, seed, timeout):
    """Gives the seed what its literal runs are judged against: `literals` (the indexes of the
    bodies whose IR the reader drops), `mem_reference` (status and output, without the memory
    report, of the interpreted run under --mem) and `compiled` (the names --jit --verbose
    compiles from the unchanged file). A seed whose unchanged file under --jit --mem does not
    run as interpreted (or leaks) gets no literals."""
    seed.literals = []
    try:
        literals = tj.literal_bodies(seed.data)
    except (ValueError, struct.error, IndexError):
        return seed
    if not literals:
        return seed
    interpreted = run(vm, seed.options + ["--mem", "--exec"], seed.path, seed.cwd, timeout)
    compiled = run(vm, seed.options + ["--jit", "--mem", "--exec"], seed.path, seed.cwd, timeout)
    reference = (interpreted[0], without_report(interpreted[1]))
    if (interpreted[0] == "timeout" or leaks_of(interpreted[1]) or leaks_of(compiled[1]) or
            (compiled[0], without_report(compiled[1])) != reference):
        print("note: %s gets no IR on its literals: its unchanged file under --jit --mem gives status %s where "
              "interpreted it gives %s%s" % (seed.name, compiled[0], interpreted[0],
                                            ", leaking" if leaks_of(compiled[1]) else ""), file=sys.stderr)
        return seed
    verbose = run(vm, seed.options + ["--jit", "--verbose", "--exec"], seed.path, seed.cwd, timeout)
    seed.mem_reference, seed.compiled = reference, sorted(COMPILED.findall(verbose[2]))
    seed.literals = literals
    return seed


def literal_case(r, seed, seeds, pool):
    """IR for one to three of the seed's literal bodies (now and then all of them): a declared
    function's or method's of the seed (now and then of another seed), as compiled or mutated,
    mostly on bodies of the donor's signature."""
    bodies = tj.walk(seed.data)[1]

    def donor():
        source = seed if r.random() < 0.8 or len(seeds) < 2 else r.choice(seeds)
        block = r.choice(source.blocks)
        ir = block.ir
        if r.random() < 0.5:
            mutate = mutate_rows if r.random() < 0.7 else mutate_bytes
            ir = mutate(r, block.ir, pool, mutation_shape(source, block)) or block.ir
        return block, (ir, tj.registers(source.data, block), "%s of %s%s" % (
            block.name, source.name, "" if ir == block.ir else ", mutated"))
    block, given = donor()
    k = r.random()
    count = 1 if k < 0.5 else r.randint(2, 3) if k < 0.85 else len(seed.literals)
    sig = (block.arity, block.return_mask, tuple((block.param_masks or [])[:block.arity or 0]))
    same = [i for i in seed.literals if bodies[i].signature() == sig]
    chosen = set()
    while len(chosen) < min(count, len(seed.literals)):
        chosen.add(r.choice(same if same and r.random() < 0.6 else seed.literals))
    case = {}
    for i in sorted(chosen):
        case[i] = given if r.random() < 0.7 else donor()[1]
    return case


def literal_image(data, case):
    """The file with the case's IR given to its bodies."""
    for i in sorted(case):
        ir, regs, _from = case[i]
        data = tj.add_ir(data, tj.walk(data)[1][i], ir, regs)
    return data


def literal_verdict(vm, seed, case, path, timeout, verbose):
    """(result, None or (kind, what is wrong)) of the runs of the file with the case's IR."""
    result = run(vm, seed.options + ["--jit", "--mem", "--exec"], path, seed.cwd, timeout)
    status, out, err = result
    for report in REPORTS:
        if report in err:
            return result, ("literal-sanitizer", "sanitizer report (%s)" % report)
    if status != "timeout" and (status < 0 or status >= 128):
        return result, ("literal-crash", "crash (status %d)" % status)
    if status == "timeout":
        return result, ("literal-hang", "hang (the interpreted run ends with status %s)" % seed.mem_reference[0])
    sizes = [len(case[i][0]) for i in case]
    refused = [int(n) for n in REFUSED_SIZES.findall(err)]
    if not sub_multiset(refused, sizes):
        return result, ("literal-kept", "IR refused as invalid (of %s bytes) that is none of the case's (%s bytes)" % (
            refused, sizes))
    if leaks_of(out):
        return result, ("literal-leak", "%d leaked objects under --jit --mem" % leaks_of(out))
    if (status, without_report(out)) != seed.mem_reference:
        want, got = seed.mem_reference[1].split("\n"), without_report(out).split("\n")
        line = next((k for k in range(max(len(want), len(got)))
                     if (want[k] if k < len(want) else None) != (got[k] if k < len(got) else None)), None)
        return result, ("literal-differs", "status %s (interpreted %s)%s" % (status, seed.mem_reference[0], (
            ", line %d: %r where interpreted %r" % (line + 1, got[line][:120] if line < len(got) else "(none)",
                                                    want[line][:120] if line < len(want) else "(none)"))
            if line is not None else ""))
    if not verbose:
        return result, None
    loud = run(vm, seed.options + ["--jit", "--verbose", "--exec"], path, seed.cwd, timeout)
    for report in REPORTS:
        if report in loud[2]:
            return loud, ("literal-sanitizer", "sanitizer report under --verbose (%s)" % report)
    if loud[0] == "timeout" or loud[0] < 0 or loud[0] >= 128 or loud[0] != status:
        return loud, ("literal-differs", "status %s under --verbose (%s without)" % (loud[0], status))
    bodies = tj.walk(seed.data)[1]
    want = sorted(bodies[i].shown_name() for i in case)
    load, _, running = loud[2].partition(EXECUTING)
    if REFUSED in running:
        return loud, ("literal-kept", "the IR of a literal reached the JIT (refused there) instead of being dropped at "
                                      "load: %s" % running[running.index(REFUSED):].split("\n")[0][:160])
    got = sorted(DROPPED.findall(load))
    refused = [int(n) for n in REFUSED_SIZES.findall(load)]
    if (not sub_multiset(got, want) or len(got) + len(refused) != len(case) or not sub_multiset(refused, sizes)
            or DROPPED.search(running)):
        return loud, ("literal-unnamed", "--verbose names the dropped IR of %s and refuses IR of %s bytes at load, for "
                                         "IR given to %s (%s bytes)" % (got, refused, want, sizes))
    compiled = sorted(COMPILED.findall(loud[2]))
    if seed.compiled is not None and compiled != seed.compiled:
        again = run(vm, seed.options + ["--jit", "--verbose", "--exec"], seed.path, seed.cwd, timeout)
        if sorted(COMPILED.findall(again[2])) != seed.compiled:
            seed.compiled = None  # the seed itself compiles otherwise from run to run
        else:
            return loud, ("literal-compiled", "compiled %s, the unchanged file %s" % (compiled, seed.compiled))
    return result, None


def literal_attempt(vm, seed, case, path, timeout, verbose):
    with open(path, "wb") as f:
        f.write(literal_image(seed.data, case))
    return literal_verdict(vm, seed, case, path, timeout, verbose)


def reduce_literal(vm, seed, case, kind, work, worker, timeout, verbose, budget=40):
    """A smaller case of the same kind: fewer bodies given IR, then rows deleted one at a time."""
    path = os.path.join(work, "lreduce_%d.tvx" % worker)
    runs = [0]

    def same(candidate):
        if runs[0] >= budget:
            return False
        runs[0] += 1
        _result, problem = literal_attempt(vm, seed, candidate, path, timeout, verbose)
        return problem is not None and problem[0] == kind
    for i in list(case):
        if len(case) > 1:
            candidate = {j: v for j, v in case.items() if j != i}
            if same(candidate):
                case = candidate
    for i in list(case):
        k = len(decode(case[i][0])) - 1
        while k >= 0:
            insns = decode(case[i][0])
            if k < len(insns) and len(insns) > 1:
                delete_row(insns, k)
                candidate = dict(case)
                candidate[i] = (encode(insns), case[i][1], case[i][2])
                if same(candidate):
                    case = candidate
            k -= 1
    return case


def describe_literal(seed, case, problem, result, note, verbose):
    kind, what = problem
    bodies = tj.walk(seed.data)[1]
    lines = [what, "literal IR: %d bodies given IR that the reader drops" % len(case),
             "seed: %s%s" % (seed.name, " (literal host)" if seed.literal_host else ""), "status: %s" % result[0], note]
    if seed.options:
        lines.append("options: %s" % " ".join(seed.options))
    lines.append("replay: tarvikvm %s--mem --exec NAME.tvx (interpreted) against tarvikvm %s--jit --mem --exec NAME.tvx%s"
                 % ("".join(o + " " for o in seed.options), "".join(o + " " for o in seed.options),
                    " and --jit --verbose --exec" if verbose else ""))
    for i in sorted(case):
        ir, regs, source = case[i]
        b = bodies[i]
        lines += ["", "--- IR given to body %d ('%s', %s; %d parameters), from %s (%d registers, %d bytes):" % (
            i, b.shown_name(), b.place, b.arity or 0, source, regs, len(ir)), tj.text(ir)]
    lines += ["", "--- stdout (--jit --mem --exec)", result[1][-3000:], "--- stderr", result[2][-3000:],
              "--- stdout of the interpreted run (--mem, without the report)", seed.mem_reference[1][-3000:]]
    return "\n".join(lines) + "\n"


def replay_literal(vm, folder, timeout):
    """Each NAME.tvx of `folder` (literal finds kept as regressions): under --jit as interpreted
    (under --mem), every IR the reader drops named under --verbose, none refused as invalid."""
    failures = 0
    names = sorted(n for n in os.listdir(folder) if n.endswith(".tvx"))
    for name in names:
        path = os.path.join(folder, name)
        txt = os.path.join(folder, name[:-4] + ".txt")
        options = []
        if os.path.exists(txt):
            m = re.search(r"^options: (.*)$", open(txt).read(), re.M)
            options = m.group(1).split() if m else []
        seed = Seed(name[:-4], path, folder, open(path, "rb").read(), [], None, options=options)
        bodies = tj.walk(seed.data)[1]
        dropped = {i: None for i, b in enumerate(bodies) if b.block is not None and not b.compiled_from_file()}
        interpreted = run(vm, options + ["--mem", "--exec"], path, folder, timeout)
        seed.mem_reference = (interpreted[0], without_report(interpreted[1]))
        seed.compiled = None
        _result, problem = literal_verdict(vm, seed, dropped, path, timeout, True)
        if problem or leaks_of(interpreted[1]):
            failures += 1
            print("%s: %s" % (name, problem[1] if problem else "the interpreted run leaks"), flush=True)
    print("replayed: %d files, failures: %d" % (len(names), failures))
    return 1 if failures or not names else 0


# ---- The loop ---------------------------------------------------------------------------------

def one(vm, seed, irs, work, worker, timeout):
    path = os.path.join(work, "mutated_%d.tvx" % worker)
    result, problem = attempt(vm, seed, irs, path, timeout)
    return result, problem


def describe(seed, chosen, irs, original, problem, result, note):
    """The text of a find: what was seen, how to replay it, the IR of each changed function and
    its change from the IR the fuzzer started from (compiled, or written by hand), the outputs."""
    kind, what = problem
    lines = [what, "seed: %s (%s%s)" % (chosen.name, "host of " + ", ".join(seed.host) if seed.host else "script",
                                        ", hand-written IR of " + ", ".join(chosen.preset) if chosen.preset else ""),
             "status: %s" % result[0], note]
    if seed.order:
        lines.append("the relink host's changes in the order %s" % ", ".join(str(k) for k in seed.order))
        lines.append("with the IR refused: host lines")
    if seed.options:
        lines.append("options: %s" % " ".join(seed.options))
    lines.append("check: host lines%s%s%s" % (
        ", contents" if not any(writes_or_calls(ir) for ir in irs.values()) else "",
        ", results" if kind in ("address", "unset") else "",
        ", small results" if kind in ("address", "unset") and not any(makes_big_numbers(ir) for ir in irs.values())
        else ""))
    for name, ir in irs.items():
        start_ir = chosen.preset.get(name) or seed.block(name).ir
        start_what = "the hand-written seed IR" if name in chosen.preset else "the compiled IR"
        before = tj.text(start_ir).split("\n")
        after = tj.text(ir).split("\n")
        lines.append("")
        lines.append("--- IR of %s (%d bytes):" % (name, len(ir)))
        lines += after
        lines.append("--- change from %s of %s:" % (start_what, name))
        lines += [d for d in difflib.unified_diff(before, after, "seed", "find", lineterm="", n=1)][2:]
        if name in original and original[name] != ir:
            lines.append("--- the change as found, before the reduction:")
            lines += [d for d in difflib.unified_diff(before, tj.text(original[name]).split("\n"), "seed", "found",
                                                      lineterm="", n=1)][2:]
    lines += ["", "--- stdout (--jit --exec)", result[1][-3000:], "--- stderr", result[2][-3000:],
              "--- stdout of the interpreted run", seed.reference[1][-3000:]]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vm")
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--iterations", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep", default=os.path.join(HERE, "finds", "jit_ir_tvx"))
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("--generated", type=int, default=10)
    ap.add_argument("--hosts", type=int, default=20)
    ap.add_argument("--field-hosts", type=int, default=14, help="seeds of the field host (methods, Watches)")
    ap.add_argument("--relink-hosts", type=int, default=18,
                    help="seeds of the relink host (classes and functions changed around the victims)")
    ap.add_argument("--row-share", type=float, default=0.7, help="share of row mutations (else bytes)")
    ap.add_argument("--host-share", type=float, default=0.7, help="share of runs on host programs")
    ap.add_argument("--no-reduce", action="store_true")
    ap.add_argument("--max-per-kind", type=int, default=5, help="finds reduced and kept per kind")
    ap.add_argument("--literal-hosts", type=int, default=10, help="seeds of the literal host (function literals)")
    ap.add_argument("--literal-share", type=float, default=0.25,
                    help="share of runs that give function literals IR (literal cases)")
    ap.add_argument("--literal-verbose", type=float, default=0.3,
                    help="share of literal cases also run under --verbose (the drops named)")
    ap.add_argument("--literal-only", action="store_true", help="literal cases only")
    ap.add_argument("--no-scripts", action="store_true", help="no seeds from tests/scripts and tests/jit")
    ap.add_argument("--replay-literal", metavar="DIR", help="replay the literal finds kept in DIR instead")
    args = ap.parse_args()
    vm = os.path.abspath(args.vm)
    if args.replay_literal:
        return replay_literal(vm, args.replay_literal, args.timeout)
    if args.literal_only:
        args.literal_share = 1.0
    r = random.Random(args.seed)
    start = time.time()
    deadline = start + args.seconds if args.seconds else None
    with tempfile.TemporaryDirectory() as work:
        seeds = make_seeds(vm, work, args.generated, args.hosts, args.timeout, r, args.jobs, args.field_hosts,
                           args.relink_hosts, args.literal_hosts, not args.no_scripts)
        if not seeds:
            print("no seed files", file=sys.stderr)
            return 2
        if args.literal_share > 0:
            with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as ex:
                list(ex.map(lambda s: literal_setup(vm, s, args.timeout), [s for s in seeds if not s.base]))
        literal_seeds = [s for s in seeds if s.literals]
        if args.literal_only and not literal_seeds:
            print("no seed with function literals", file=sys.stderr)
            return 2
        hosts = [s for s in seeds if s.host]
        scripts = [s for s in seeds if not s.host and not s.literal_host]
        pool = [insn for s in seeds for b in s.blocks for insn in decode(b.ir)]
        GENERIC_POOL[:] = [insn for insn in pool if insn.op == N["CALL_GENERIC"]]
        print("seeds: %d files (%d hosts, %d of them field hosts, %d relink hosts; %d literal hosts), %d functions "
              "with IR, %d native calls; %d files with %d function literals (and other bodies whose IR is dropped) "
              "for literal cases; set up in %.0f s" % (
                  len(seeds), len(hosts), sum(1 for s in hosts if is_field_host(s)),
                  sum(1 for s in hosts if is_relink_host(s)), sum(1 for s in seeds if s.literal_host),
                  sum(len(s.blocks) for s in seeds), len(GENERIC_POOL), len(literal_seeds),
                  sum(len(s.literals) for s in literal_seeds), time.time() - start), flush=True)
        count = found = refused = 0
        literal_runs = literal_bodies = literal_loud = 0
        kept = {}
        seen = set()
        lock = threading.Lock()

        def literal_job(seed, case, worker, verbose):
            path = os.path.join(work, "literal_%d.tvx" % worker)
            result, problem = literal_attempt(vm, seed, case, path, args.timeout, verbose)
            note = "not reduced"
            if problem:
                with lock:
                    full = kept.get(problem[0], 0) >= args.max_per_kind
                if not args.no_reduce and not full:
                    small = reduce_literal(vm, seed, case, problem[0], work, worker, args.timeout, verbose)
                    again = [literal_attempt(vm, seed, small, path, args.timeout, verbose) for _ in range(2)]
                    if all(p and p[0] == problem[0] for _r, p in again):
                        note = "reduced (%d -> %d bodies, rows %s); reproduced twice" % (
                            len(case), len(small), ", ".join("%d -> %d" % (len(decode(case[i][0])), len(decode(small[i][0])))
                                                             for i in small))
                        case, (result, problem) = small, again[0]
                    else:
                        note = "not reduced (the reduced case did not reproduce twice)"
            return "literal", result, problem, seed, case, verbose, note

        def job(chosen, irs, worker):
            seed = chosen.base or chosen
            result, problem = one(vm, seed, irs, work, worker, args.timeout)
            if not problem:
                return result, problem, seed, chosen, irs, irs, ""
            original = dict(irs)
            note = "not reduced"
            with lock:
                full = kept.get(problem[0], 0) >= args.max_per_kind
            if not args.no_reduce and not full:
                small_seed, small = reduce_find(vm, seed, irs, problem[0], work, worker, args.timeout)
                path = os.path.join(work, "reduced_%d.tvx" % worker)
                again = [attempt(vm, small_seed, small, path, args.timeout) for _ in range(2)]
                if all(p and p[0] == problem[0] for _r, p in again):
                    note = "reduced (host %s, %s rows); reproduced twice" % (
                        ",".join(small_seed.host) if small_seed.host else "as found",
                        ", ".join("%s %d -> %d" % (n, len(decode(original[n])), len(decode(small[n]))) for n in small))
                    seed, irs, (result, problem) = small_seed, small, again[0]
                else:
                    note = "not reduced (the reduced case did not reproduce twice)"
            return result, problem, seed, chosen, irs, original, note

        def submit(ex, worker):
            if literal_seeds and r.random() < args.literal_share:
                # Literal hosts more often than other files with literals.
                seed = r.choices(literal_seeds, [3 if s.literal_host else 1 for s in literal_seeds])[0]
                donors = [s for s in seeds if s.blocks and not s.base]
                return ex.submit(literal_job, seed, literal_case(r, seed, donors, pool), worker,
                                 r.random() < args.literal_verbose)
            while True:
                if hosts and (not scripts or r.random() < args.host_share):
                    # The hand-written seeds hold what the lowering never writes: more often.
                    seed = r.choices(hosts, [4 if s.preset else 3 if is_relink_host(s) else 2 if is_field_host(s) else 1
                                             for s in hosts])[0]
                else:
                    seed = r.choice(scripts)
                mutate = mutate_rows if r.random() < args.row_share else mutate_bytes
                # Larger functions somewhat more often; a relink host's victims more often than
                # its callees.
                block = r.choices(seed.blocks, [(3 + len(decode(b.ir)) ** 0.5) *
                                                (3 if is_relink_host(seed) and b.name in seed.host else 1)
                                                for b in seed.blocks])[0]
                irs = dict(seed.preset)  # a hand-written seed: its IR is a change of the compiled file
                irs[block.name] = mutate(r, block.ir, pool, mutation_shape(seed, block))
                # Now and then a second function of the file as well (a callee and its caller).
                if len(seed.blocks) > 1 and r.random() < 0.15:
                    other = r.choice([b for b in seed.blocks if b.name != block.name])
                    irs[other.name] = mutate(r, other.ir, pool, mutation_shape(seed, other))
                base = seed.base or seed
                irs = {n: ir for n, ir in irs.items() if ir and ir != base.block(n).ir}
                if irs and irs != seed.preset:
                    return ex.submit(job, seed, irs, worker)

        def more():
            return (count + len(running) < args.iterations) if deadline is None else time.time() < deadline

        def status_line():
            return ("runs: %d, refused: %d, accepted: %d; literal cases: %d (IR given to %d bodies, %d of the cases "
                    "also under --verbose); finds: %d, %.0f s" % (
                        count, refused, count - literal_runs - refused, literal_runs, literal_bodies, literal_loud, found,
                        time.time() - start))

        running = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as ex:
            for worker in range(args.jobs):
                running[submit(ex, worker)] = worker
            while running:
                done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    worker = running.pop(future)
                    if more():
                        running[submit(ex, worker)] = worker
                    outcome = future.result()
                    count += 1
                    if outcome[0] == "literal":
                        _l, result, problem, seed, case, verbose, note = outcome
                        literal_runs += 1
                        literal_bodies += len(case)
                        literal_loud += verbose
                    else:
                        result, problem, seed, chosen, irs, original, note = outcome
                        if REFUSED in result[2]:
                            refused += 1
                    if count % 500 == 0:
                        print(status_line(), flush=True)
                    if not problem:
                        continue
                    if outcome[0] == "literal":
                        found += 1
                        kind = problem[0]
                        tag = hashlib.sha1(b"".join(b"%d" % i + case[i][0] for i in sorted(case))).hexdigest()[:12]
                        with lock:
                            full = kept.get(kind, 0) >= args.max_per_kind
                        if tag in seen or full:
                            print("find at %.0f s after %d runs: %s: %s (not kept: %s)" % (
                                time.time() - start, count, seed.name, problem[1][:160],
                                "seen" if tag in seen else "enough of its kind"), flush=True)
                            continue
                        seen.add(tag)
                        with lock:
                            kept[kind] = kept.get(kind, 0) + 1
                        folder = os.path.join(args.keep, "literal")
                        os.makedirs(folder, exist_ok=True)
                        stem = os.path.join(folder, "%s_%s_%s" % (kind, seed.name, tag))
                        with open(stem + ".tvx", "wb") as f:
                            f.write(literal_image(seed.data, case))
                        with open(stem + ".txt", "w") as f:
                            f.write(describe_literal(seed, case, problem, result, note, verbose))
                        print("find at %.0f s after %d runs: %s: %s -> %s" % (
                            time.time() - start, count, seed.name, problem[1][:200], stem + ".tvx"), flush=True)
                        continue
                    found += 1
                    kind = problem[0]
                    key = kind
                    tag = hashlib.sha1(b"".join(irs[n] for n in sorted(irs))).hexdigest()[:12]
                    elapsed = time.time() - start
                    with lock:
                        full = kept.get(key, 0) >= args.max_per_kind
                    if tag in seen or full:
                        print("find at %.0f s after %d runs: %s: %s (not kept: %s)" % (
                            elapsed, count, chosen.name, problem[1][:160], "seen" if tag in seen else "enough of its kind"),
                              flush=True)
                        continue
                    seen.add(tag)
                    with lock:
                        kept[key] = kept.get(key, 0) + 1
                    os.makedirs(args.keep, exist_ok=True)
                    stem = os.path.join(args.keep, "%s_%s_%s_%s" % (kind, chosen.name, "_".join(sorted(irs)), tag))
                    write_file(seed, irs, stem + ".tvx")
                    with open(stem + ".txt", "w") as f:
                        f.write(describe(seed, chosen, irs, original, problem, result, note))
                    print("find at %.0f s after %d runs: %s: %s -> %s" % (elapsed, count, chosen.name, problem[1][:200],
                                                                         stem + ".tvx"), flush=True)
        print(status_line())
        return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
