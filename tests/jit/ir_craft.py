#!/usr/bin/env python3
"""Crafted JIT IR for .tvx files: a small assembler (text to IR bytes, by the operation list of
jit/ir.def) and the file with one function's IR replaced (through tests/fuzz/tvx_jit_ir.py).

Syntax, one instruction per line, ';' starts a comment, "name:" defines a label:
    IMM8 r3, 1
    HELPER2 r2, r3, r3, 8          operands in encoding order
    ARITH_IMM8 r4, ADD, r4, 100    operators ADD .. SHR, conditions EQ .. GE
    CMP_JUMP r1, r3, NEQ, join     jumps name a label (LOOP and CMP_LOOP jump back)
    CALL r2, (r0, r1), @w          calls: the argument list, then hashes (@name is a name's hash)

usage: ir_craft.py IN.tvx FUNCTION OUT.tvx < IR-TEXT"""
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fuzz"))
import tvx_jit_ir as tj  # noqa: E402

ARITH = ["ADD", "SUB", "MUL", "DIV", "MOD", "POW", "AND", "OR", "XOR", "SHL", "SHR"]
CONDS = ["EQ", "NEQ", "LT", "GT", "LE", "GE"]
BACKWARD = {"LOOP", "CMP_LOOP"}
MASK = (1 << 64) - 1


def xxhash64(data, seed=0):
    """XXH64 of bytes: the name hashes the IR's calls carry."""
    p1, p2, p3, p4, p5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                          0x27D4EB2F165667C5)
    rotl = lambda x, r: ((x << r) | (x >> (64 - r))) & MASK  # noqa: E731

    def rnd(acc, lane):
        return (rotl((acc + lane * p2) & MASK, 31) * p1) & MASK

    def merge(acc, v):
        return (((acc ^ rnd(0, v)) * p1) + p4) & MASK

    n, i = len(data), 0
    if n >= 32:
        v = [(seed + p1 + p2) & MASK, (seed + p2) & MASK, seed, (seed - p1) & MASK]
        while i + 32 <= n:
            for k in range(4):
                v[k] = rnd(v[k], struct.unpack_from("<Q", data, i + 8 * k)[0])
            i += 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & MASK
        for k in range(4):
            h = merge(h, v[k])
    else:
        h = (seed + p5) & MASK
    h = (h + n) & MASK
    while i + 8 <= n:
        h = (rotl(h ^ rnd(0, struct.unpack_from("<Q", data, i)[0]), 27) * p1 + p4) & MASK
        i += 8
    if i + 4 <= n:
        h = (rotl(h ^ (struct.unpack_from("<I", data, i)[0] * p1 & MASK), 23) * p2 + p3) & MASK
        i += 4
    while i < n:
        h = (rotl(h ^ (data[i] * p5 & MASK), 11) * p1) & MASK
        i += 1
    h ^= h >> 33
    h = (h * p2) & MASK
    h ^= h >> 29
    h = (h * p3) & MASK
    return h ^ (h >> 32)


def number(word):
    word = word.strip()
    if word.startswith("@"):
        return xxhash64(word[1:].encode())
    if word[0] in "rf#" and len(word) > 1:
        word = word[1:]
    return int(word, 0)


def assemble(text):
    """The IR bytes of the text."""
    out, labels, fixes = bytearray(), {}, []
    for line in text.splitlines():
        line = line.split(";")[0].strip()
        while re.match(r"^\w+:", line):
            label, line = line.split(":", 1)
            labels[label] = len(out)
            line = line.strip()
        if not line:
            continue
        name, _, rest = line.partition(" ")
        name = name.upper()
        op = tj.NAMES[name]
        _, _, operands, variable = tj.OPS[op]
        group = re.search(r"\((.*)\)", rest)
        words = [w for w in re.split(r"[,\s]+", re.sub(r"\(.*\)", " ( ", rest)) if w]
        start = len(out)
        out.append(op)
        if variable:
            args = [number(a) for a in re.split(r"[,\s]+", group.group(1)) if a] if group else []
            split = words.index("(")
            heads, tail = [number(w) for w in words[:split]], [number(w) for w in words[split + 1:]]
            out += bytes(heads) + bytes([len(args)]) + bytes(args)
            for t in tail:
                out += struct.pack("<Q", t & MASK)
            continue
        if len(words) != len(operands):
            raise ValueError("%s: %d operands expected" % (line, len(operands)))
        for kind, word in zip(operands, words):
            if kind == "OPER":
                up = word.upper()
                out.append(ARITH.index(up) if up in ARITH else CONDS.index(up) if up in CONDS else number(word))
            elif kind == "I8":
                out += struct.pack("<b", number(word))
            elif kind == "U64":
                out += struct.pack("<Q", number(word) & MASK)
            elif kind == "D16":
                fixes.append((len(out), start, name in BACKWARD, word))
                out += b"\0\0"
            else:
                out.append(number(word))
    for at, _start, back, label in fixes:
        end = at + 2
        target = labels[label]
        struct.pack_into("<H", out, at, end - target if back else target - end)
    return bytes(out)


def run_exec(vm, options, path, timeout=300):
    """Status, standard output lines and standard error of `vm OPTIONS --exec path`."""
    p = subprocess.run([vm] + options + ["--exec", path], capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.splitlines(), p.stderr


def compile_host(vm, work, source, options):
    """The .tvx file of a host program (written into `work`), compiled with `--compile` and the
    options given (--jit at least, for the IR)."""
    host = os.path.join(work, "host.tvs")
    with open(host, "w") as f:
        f.write(source)
    compiled = os.path.join(work, "host.tvx")
    subprocess.run([vm] + options + ["--compile", host, compiled], check=True, capture_output=True)
    return compiled


def craft(source_tvx, function, out_tvx, text):
    data = open(source_tvx, "rb").read()
    for block in tj.parse(data):
        if block.name == function:
            open(out_tvx, "wb").write(tj.replace_ir(data, block, assemble(text)))
            return
    raise KeyError("no IR of %s in %s" % (function, source_tvx))


if __name__ == "__main__":
    craft(sys.argv[1], sys.argv[2], sys.argv[3], sys.stdin.read())
