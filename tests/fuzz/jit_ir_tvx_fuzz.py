#!/usr/bin/env python3
"""Fuzzer of the JIT IR that .tvx files carry: takes real files (typed programs compiled with
--jit --compile: the JIT demonstrations of tests/scripts and tests/jit, and programs of the
differential fuzzer's typed generator), mutates one function's IR (bytes, operands, operations
swapped for others of the same length, instructions inserted, deleted, duplicated, jumps sent
elsewhere), and runs the file with --jit --exec, normally under the ASan build.

A find: a crash (a signal), a sanitizer report, or, when the loader or the JIT refused the IR
("Ignoring invalid JIT IR"), any difference from the file's interpreted run (output, status)
or a hang. IR that is accepted may compute other results than the bytecode (it is other code)
and may loop in compiled code (which has no preemption point): only a crash or a report counts
then. Finds are written to DIR (default tests/fuzz/regressions/jit_ir_tvx) as NAME.tvx with
NAME.txt (what was seen); the unit tests replay them.

usage: jit_ir_tvx_fuzz.py TARVIKVM [--seconds T] [--iterations N] [--seed S] [--jobs J]
                          [--keep DIR] [--timeout T] [--generated N]"""
import argparse
import concurrent.futures
import glob
import hashlib
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import tvx_jit_ir as tj  # noqa: E402

JUMPS = {tj.NAMES[n] for n in ("JUMP", "LOOP", "CMP_JUMP", "FCMP_JUMP", "CMP_LOOP")}
BACKWARD = {tj.NAMES["LOOP"], tj.NAMES["CMP_LOOP"]}
REFUSED = "Ignoring invalid JIT IR"
REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")
INTERESTING_U64 = [0, 1, 2, 0xFFFFFFFFFFFFFFFF, 0x10000000, 0x414141414140, 1 << 60, 0x7FFFFFFFFFFFFFFF]


# ---- The IR as a list of instructions ---------------------------------------------------------

class Insn:
    """One instruction: its bytes; for a jump, the index of the instruction it lands on
    (len(list) for the end)."""

    def __init__(self, data, target=None):
        self.data = bytearray(data)
        self.target = target


def decode(ir):
    spans = tj.instructions(ir)
    index = {at: i for i, (at, _) in enumerate(spans)}
    index[len(ir)] = len(spans)
    out = []
    for at, n in spans:
        insn = Insn(ir[at:at + n])
        if ir[at] in JUMPS:
            d = struct.unpack_from("<H", ir, at + n - 2)[0]
            end = at + n
            insn.target = index.get(end - d if ir[at] in BACKWARD else end + d)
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


# ---- Mutations --------------------------------------------------------------------------------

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


def mutate(r, ir, pool):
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
            for insn in insns:
                if insn.target is not None and insn.target > i:
                    insn.target += 1
            insns.insert(i, new)
        elif k < 0.82:
            if len(insns) > 1:
                del insns[i]
                for insn in insns:
                    if insn.target is not None and insn.target > i:
                        insn.target -= 1
        elif k < 0.9:
            dup = Insn(insns[i].data, insns[i].target)
            for insn in insns:
                if insn.target is not None and insn.target > i:
                    insn.target += 1
            insns.insert(i, dup)
        else:
            jumps = [insn for insn in insns if insn.data[0] in JUMPS]
            if jumps:
                r.choice(jumps).target = r.randrange(len(insns) + 1)
    return encode(insns)


# ---- Runs -------------------------------------------------------------------------------------

def run(vm, options, path, cwd, timeout):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    try:
        p = subprocess.run([vm] + options + [path], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, env=env)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        err = e.stderr.decode("utf-8", "replace") if e.stderr else ""
        return "timeout", "", err


class Seed:
    def __init__(self, name, path, cwd, data, blocks, reference):
        self.name, self.path, self.cwd, self.data, self.blocks, self.reference = name, path, cwd, data, blocks, reference


def make_seeds(vm, work, generated, timeout):
    sources = sorted(glob.glob(os.path.join(ROOT, "tests", "scripts", "jit_*.tvs")) +
                     glob.glob(os.path.join(ROOT, "tests", "jit", "*.tvs")))
    try:
        import opt_diff_fuzz
        for i in range(generated):
            path = os.path.join(work, "generated_%d.tvs" % i)
            with open(path, "w") as f:
                f.write(opt_diff_fuzz.JitGen(random.Random(1000 + i)).program())
            sources.append(path)
    except Exception as e:  # the generator is optional
        print("no generated programs: %s" % e, file=sys.stderr)
    seeds = []
    for src in sources:
        name = os.path.splitext(os.path.basename(src))[0]
        out = os.path.join(work, name + ".tvx")
        cwd = os.path.dirname(src)
        p = subprocess.run([vm, "--jit", "--compile", os.path.basename(src), out], cwd=cwd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if p.returncode != 0 or not os.path.exists(out):
            continue
        data = open(out, "rb").read()
        blocks = [b for b in tj.parse(data) if b.ir and b.name]
        if not blocks:
            continue
        reference = run(vm, ["--exec"], out, cwd, timeout)
        compiled = run(vm, ["--jit", "--exec"], out, cwd, timeout)
        # The reference must be what the unmutated file gives with --jit as well (programs that
        # show a documented difference of compiled code are left out).
        if reference[0] == "timeout" or reference[:2] != compiled[:2] or REFUSED in compiled[2]:
            continue
        seeds.append(Seed(name, out, cwd, data, blocks, reference))
    return seeds


def verdict(seed, ir, result):
    """None, or what is wrong with the run of a mutated file."""
    status, out, err = result
    for report in REPORTS:
        if report in err:
            return "sanitizer report (%s)" % report
    if status != "timeout" and (status < 0 or status >= 128):
        return "crash (status %d)" % status
    refused = ("%s (%d bytes)" % (REFUSED, len(ir))) in err
    if refused:
        if status == "timeout":
            return "hang with the IR refused"
        if (status, out) != seed.reference[:2]:
            return "differs from the interpreted run with the IR refused"
    return None


def one(vm, seed, block, ir, work, worker, timeout):
    path = os.path.join(work, "mutated_%d.tvx" % worker)
    with open(path, "wb") as f:
        f.write(tj.replace_ir(seed.data, block, ir))
    result = run(vm, ["--jit", "--exec"], path, seed.cwd, timeout)
    return result, path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vm")
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--iterations", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep", default=os.path.join(HERE, "regressions", "jit_ir_tvx"))
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("--generated", type=int, default=20)
    args = ap.parse_args()
    r = random.Random(args.seed)
    deadline = time.time() + args.seconds if args.seconds else None
    with tempfile.TemporaryDirectory() as work:
        seeds = make_seeds(args.vm, work, args.generated, args.timeout)
        if not seeds:
            print("no seed files", file=sys.stderr)
            return 2
        pool = [insn for s in seeds for b in s.blocks for insn in decode(b.ir)]
        print("seeds: %d files, %d functions with IR" % (len(seeds), sum(len(s.blocks) for s in seeds)), flush=True)
        count = found = refused = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as ex:
            while True:
                if deadline is None and count >= args.iterations:
                    break
                if deadline is not None and time.time() > deadline:
                    break
                batch = []
                for worker in range(args.jobs):
                    seed = r.choice(seeds)
                    block = r.choice(seed.blocks)
                    ir = mutate(r, block.ir, pool)
                    if not ir or ir == block.ir:
                        continue
                    batch.append((seed, block, ir, ex.submit(one, args.vm, seed, block, ir, work, worker, args.timeout)))
                for seed, block, ir, future in batch:
                    result, path = future.result()
                    count += 1
                    if REFUSED in result[2]:
                        refused += 1
                    problem = verdict(seed, ir, result)
                    if problem:
                        found += 1
                        os.makedirs(args.keep, exist_ok=True)
                        tag = hashlib.sha1(ir).hexdigest()[:12]
                        keep = os.path.join(args.keep, "%s_%s_%s.tvx" % (seed.name, block.name, tag))
                        with open(keep, "wb") as f:
                            f.write(open(path, "rb").read())
                        with open(keep[:-4] + ".txt", "w") as f:
                            f.write("%s\nfunction %s of %s\nstatus %s\n--- stdout\n%s\n--- stderr\n%s\n" % (
                                problem, block.name, seed.name, result[0], result[1][-2000:], result[2][-4000:]))
                        print("find: %s: %s -> %s" % (seed.name, problem, keep), flush=True)
                if count and count % 500 < args.jobs:
                    print("runs: %d, refused: %d, finds: %d" % (count, refused, found), flush=True)
        print("runs: %d, refused: %d, finds: %d" % (count, refused, found))
        return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
