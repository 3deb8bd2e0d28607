#!/usr/bin/env python3
"""The JIT IR blocks of a .tvx file: where each function's IR lies, the IR decoded by the
operation list of jit/ir.def, and the file with one function's IR replaced (the IR length and
the header's code_end and main_end moved by the difference; the format has no other checksum).

usage: tvx_jit_ir.py FILE.tvx                  lists every function's IR
       tvx_jit_ir.py FILE.tvx NAME OUT HEX     writes OUT with NAME's IR replaced by the bytes
Plain files only (no bundles)."""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
IR_DEF = os.path.join(HERE, "..", "..", "jit", "ir.def")

KIND_SIZE = {"DST_INT": 1, "DST_REF": 1, "DST_FLOAT": 1, "DST_IMM": 1, "DST_COPY": 1, "DST_ZERO": 1,
             "DST_HELPER": 1, "INT": 1, "WORD": 1, "REF": 1, "FLOAT": 1, "RET": 1, "HELPER_ARG": 1,
             "U8": 1, "OPER": 1, "I8": 1, "U64": 8, "D16": 2}
REGISTER_OPERANDS = {"DST_INT", "DST_REF", "DST_FLOAT", "DST_IMM", "DST_COPY", "DST_ZERO", "DST_HELPER", "INT",
                     "WORD", "REF", "FLOAT", "RET", "HELPER_ARG"}


def load_ops():
    """{opcode: (name, length, [operand names], variable)} from jit/ir.def."""
    text = open(IR_DEF).read()
    ops = {}
    for m in re.finditer(r"JIT_OP\(\s*(\d+),\s*(\w+),\s*(\d+),\s*\(([^)]*)\),\s*\(([^)]*)\)", text):
        number, name, length = int(m.group(1)), m.group(2), int(m.group(3))
        operands = [o.strip() for o in m.group(4).split(",") if o.strip()]
        ops[number] = (name, length, operands, "VARIABLE" in m.group(5))
    return ops


OPS = load_ops()
NAMES = {v[0]: k for k, v in OPS.items()}
CALLS = {"CALL": (2, 11, 1), "THISCALL": (2, 11, 1), "SUPERCALL": (2, 11, 1), "SCALL": (2, 19, 1),
         "OBJCALL": (3, 20, 1), "CALL_GENERIC": (2, 6, 2)}


def instruction_length(ir, at):
    """The length of the instruction at `at`, or 0 when it is malformed or does not fit."""
    op = ir[at]
    if op not in OPS:
        return 0
    name, length, _, variable = OPS[op]
    if variable:
        count_at, fixed, per = CALLS[name]
        if at + count_at >= len(ir):
            return 0
        length = fixed + per * ir[at + count_at]
    return length if at + length <= len(ir) else 0


def instructions(ir):
    """(offset, length) of every instruction up to the first malformed one."""
    out, at = [], 0
    while at < len(ir):
        n = instruction_length(ir, at)
        if n == 0:
            break
        out.append((at, n))
        at += n
    return out


def listing(ir):
    lines = []
    for at, n in instructions(ir):
        name = OPS[ir[at]][0]
        lines.append("%04x  %-14s %s" % (at, name, ir[at + 1:at + n].hex(" ")))
    return "\n".join(lines)


class Reader:
    def __init__(self, data, pos):
        self.b, self.pos = data, pos

    def take(self, fmt):
        v = struct.unpack_from("<" + fmt, self.b, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return v if len(v) > 1 else v[0]


class IrBlock:
    """One chunk's IR: the function's name (None for a chunk that is no function body), the
    offset of the u8 register count (the u32 length follows), of the IR bytes, and the bytes."""

    def __init__(self, name, header_at, ir_at, ir):
        self.name, self.header_at, self.ir_at, self.ir = name, header_at, ir_at, ir


def parse(data):
    """The IR blocks of a plain .tvx image, in file order."""
    if data[:4] != b"TVS2":
        raise ValueError("not a .tvx file")
    flags = struct.unpack_from("<I", data, 44)[0]
    if flags & 1:
        raise ValueError("bundles are not handled")
    pool_start, pool_end, code_start = struct.unpack_from("<III", data, 60)
    r = Reader(data, pool_start)
    pool = []
    for _ in range(r.take("H")):
        _kind, _hash, n = r.take("BQI")
        pool.append(data[r.pos:r.pos + n].decode("utf-8", "replace"))
        r.pos += n
    blocks = []

    def value():
        tag = r.take("I")
        if tag == 0xFFFFFF01:
            return pool[r.take("H")]
        r.take("B")
        if tag == 0x2:
            r.take("I")
        elif tag in (0x4, 0x8):
            r.take("Q")
        elif tag == 0x80:
            r.take("B")
        elif tag == 0x10:
            _h, n = r.take("QI")
            s = data[r.pos:r.pos + n].decode("utf-8", "replace")
            r.pos += n
            return s
        elif tag == 0x20:
            for _ in range(r.take("I")):
                value()
                value()
        elif tag == 0x40:
            n, flat = r.take("IB")
            if flat:
                r.pos += 8 * n
            else:
                for _ in range(n):
                    value()
        elif tag == 0x10000:
            r.take("BBII16I")
            name = value()
            chunk(name if isinstance(name, str) else None)
        elif tag == 0x1000000:
            count, _base = r.take("IQ")
            value()
            for _ in range(count):
                r.take("B")
                value()
                value()
        return None

    def chunk(name):
        marker, _version, constants, code_length, cflags = r.take("BIHIH")
        if marker != 0xA5:
            raise ValueError("chunk marker expected at %d" % (r.pos - 13))
        for _ in range(constants):
            value()
        r.pos += code_length
        if cflags & 1:
            for _ in range(r.take("B")):
                n = r.take("I")
                r.pos += n
        if cflags & 2:
            header_at = r.pos
            _regs, n = r.take("BI")
            blocks.append(IrBlock(name, header_at, r.pos, bytes(data[r.pos:r.pos + n])))
            r.pos += n

    r.pos = code_start
    chunk(None)
    return blocks


def replace_ir(data, block, ir):
    """The image with `block`'s IR replaced by `ir` (a non-empty IR)."""
    delta = len(ir) - len(block.ir)
    out = bytearray(data[:block.header_at + 1])
    out += struct.pack("<I", len(ir))
    out += ir
    out += data[block.ir_at + len(block.ir):]
    code_end, main_end = struct.unpack_from("<II", data, 72)
    struct.pack_into("<II", out, 72, code_end + delta, main_end + delta)
    return bytes(out)


def main():
    data = open(sys.argv[1], "rb").read()
    blocks = parse(data)
    if len(sys.argv) == 2:
        for b in blocks:
            print("fn %s (%d bytes)" % (b.name, len(b.ir)))
            print(listing(b.ir))
        return 0
    name, out, hexbytes = sys.argv[2], sys.argv[3], sys.argv[4]
    for b in blocks:
        if b.name == name:
            open(out, "wb").write(replace_ir(data, b, bytes.fromhex(hexbytes)))
            return 0
    print("no IR of %s" % name, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
