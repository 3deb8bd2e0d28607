#!/usr/bin/env python3
"""The JIT IR blocks of a .tvx file: where each function's IR lies, the IR decoded by the
operation list of jit/ir.def, and the file with one function's IR replaced (the IR length and
the header's code_end and main_end moved by the difference; the format has no other checksum).

usage: tvx_jit_ir.py FILE.tvx                  lists every function's IR (bytes, then as text)
       tvx_jit_ir.py FILE.tvx NAME OUT HEX     writes OUT with NAME's IR replaced by the bytes
       tvx_jit_ir.py FILE.tvx NAME OUT @TEXT   ... by the IR text in file TEXT (the syntax of the
                                               unit tests' IR assembler, tests/unit/jit_ir_asm.h)
Plain files only (no bundles)."""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
IR_DEF = os.path.join(HERE, "..", "..", "jit", "ir.def")

KIND_SIZE = {"DST_INT": 1, "DST_OWNED": 1, "DST_FIELD": 1, "DST_CONST": 1, "DST_FLOAT": 1, "DST_IMM": 1, "DST_COPY": 1, "DST_ZERO": 1,
             "DST_HELPER": 1, "INT": 1, "WORD": 1, "REF": 1, "FLOAT": 1, "RET": 1, "HELPER_ARG": 1,
             "U8": 1, "OPER": 1, "I8": 1, "U64": 8, "D16": 2}
REGISTER_OPERANDS = {"DST_INT", "DST_OWNED", "DST_FIELD", "DST_CONST", "DST_FLOAT", "DST_IMM", "DST_COPY", "DST_ZERO", "DST_HELPER", "INT",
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


ARITH_NAMES = ["ADD", "SUB", "MUL", "DIV", "MOD", "POW", "AND", "OR", "XOR", "SHL", "SHR"]
COND_NAMES = ["EQ", "NEQ", "LT", "GT", "LE", "GE"]
BACKWARD = {"LOOP", "CMP_LOOP"}


def call_layout(ir, at):
    """The parts of a call instruction at `at`: (dst, object or None, [argument registers],
    [argument kinds] or None, [tail numbers with their byte sizes]) and the offsets of the
    register bytes (dst, object, arguments)."""
    name = OPS[ir[at]][0]
    if name == "CALL_GENERIC":
        n = ir[at + 2]
        kinds = list(ir[at + 4:at + 4 + n])
        regs_at = at + 4 + n
        regs = list(ir[regs_at:regs_at + n])
        tail = [(ir[regs_at + n], 1), (ir[regs_at + n + 1], 1)]
        return (ir[at + 1], None, regs, kinds, tail, ir[at + 3]), [at + 1] + list(range(regs_at, regs_at + n))
    obj = name == "OBJCALL"
    n = ir[at + 3] if obj else ir[at + 2]
    regs_at = at + (4 if obj else 3)
    regs = list(ir[regs_at:regs_at + n])
    hashes = 2 if name in ("SCALL", "OBJCALL") else 1
    tail = [(struct.unpack_from("<Q", ir, regs_at + n + 8 * k)[0], 8) for k in range(hashes)]
    positions = [at + 1] + ([at + 2] if obj else []) + list(range(regs_at, regs_at + n))
    return (ir[at + 1], ir[at + 2] if obj else None, regs, None, tail, None), positions


def jump_target(ir, at, n):
    """The offset a jump instruction at `at` (length n) lands on."""
    d = struct.unpack_from("<H", ir, at + n - 2)[0]
    return at + n - d if OPS[ir[at]][0] in BACKWARD else at + n + d


def text(ir):
    """The IR as text in the syntax of the unit tests' IR assembler (tests/unit/jit_ir_asm.h):
    one instruction a line, jump targets as labels L<offset>. Bytes after the last whole
    instruction are a .byte line."""
    spans = instructions(ir)
    starts = {at for at, _ in spans} | {len(ir)}
    targets = {}
    for at, n in spans:
        if OPS[ir[at]][2] and OPS[ir[at]][2][-1] == "D16":
            t = jump_target(ir, at, n)
            targets[at] = ("L%04x" % t) if t in starts else str(struct.unpack_from("<H", ir, at + n - 2)[0])
    labels = {t for t in targets.values() if t.startswith("L")}
    lines = []
    for at, n in spans:
        if "L%04x" % at in labels:
            lines.append("L%04x:" % at)
        name, _, operands, variable = OPS[ir[at]]
        if variable:
            (dst, obj, regs, kinds, tail, result), _ = call_layout(ir, at)
            if kinds is not None:
                args = ", ".join("%s%d:%d" % ("f" if k == 4 else "r", r, k) for r, k in zip(regs, kinds))
                ops = ["r%d" % dst, str(result), "(%s)" % args] + [str(v) for v, _ in tail]
            else:
                ops = ["r%d" % dst] + (["r%d" % obj] if obj is not None else []) + \
                      ["(%s)" % ", ".join("r%d" % r for r in regs)] + ["0x%x" % v for v, _ in tail]
        else:
            ops, pos = [], at + 1
            for o in operands:
                if o in REGISTER_OPERANDS:
                    ops.append(("f" if o in ("DST_FLOAT", "FLOAT") else "r") + str(ir[pos]))
                elif o == "OPER":
                    names = COND_NAMES if name in ("CMP_JUMP", "FCMP_JUMP", "CMP_LOOP") else ARITH_NAMES
                    ops.append(names[ir[pos]] if ir[pos] < len(names) else str(ir[pos]))
                elif o == "I8":
                    ops.append(str(struct.unpack_from("<b", ir, pos)[0]))
                elif o == "U8":
                    ops.append("#%d" % ir[pos])
                elif o == "U64":
                    ops.append("0x%x" % struct.unpack_from("<Q", ir, pos)[0])
                elif o == "D16":
                    ops.append(targets[at])
                pos += KIND_SIZE[o]
        lines.append(("%s %s" % (name, ", ".join(ops))).rstrip())
    end = spans[-1][0] + spans[-1][1] if spans else 0
    if "L%04x" % len(ir) in labels:
        lines.append("L%04x:" % len(ir))
    if end < len(ir):
        lines.append(".byte " + " ".join(str(b) for b in ir[end:]))
    return "\n".join(lines)


def _split_operands(s):
    out, cur, depth = [], "", 0
    for c in s:
        if c == "(":
            depth += 1
        if c == ")":
            depth -= 1
        if depth == 0 and (c == "," or c.isspace()):
            if cur:
                out.append(cur)
            cur = ""
        else:
            cur += c
    if cur:
        out.append(cur)
    return out


def _number(w):
    w = w[1:] if w[:1] in ("r", "f", "#") else w
    return int(w, 0)


def assemble(source):
    """IR bytes of a text in the syntax of the unit tests' IR assembler (labels, NAME operands,
    calls with a parenthesised argument list, .byte). Raises ValueError on a bad line."""
    ir, labels, fixups = bytearray(), {}, []
    for line_no, line in enumerate(source.split("\n"), 1):
        line = line.split(";", 1)[0]
        words = _split_operands(line)
        while words and words[0].endswith(":"):
            labels[words.pop(0)[:-1]] = len(ir)
        if not words:
            continue
        if words[0] == ".byte":
            ir += bytes(int(w, 0) for w in words[1:])
            continue
        name = words[0].upper()
        name = name[3:] if name.startswith("IR_") else name
        if name not in NAMES:
            raise ValueError("line %d: unknown operation %s" % (line_no, words[0]))
        op = NAMES[name]
        _, length, operands, variable = OPS[op]
        ops = words[1:]
        start = len(ir)
        ir.append(op)
        if variable:
            k = [i for i, w in enumerate(ops) if w.startswith("(")]
            if len(k) != 1:
                raise ValueError("line %d: a call needs one argument list" % line_no)
            heads, tail = [_number(w) for w in ops[:k[0]]], [_number(w) for w in ops[k[0] + 1:]]
            items = _split_operands(ops[k[0]][1:-1])
            regs = [_number(i.split(":")[0]) for i in items]
            kinds = [int(i.split(":")[1], 0) if ":" in i else 0 for i in items]
            if name == "CALL_GENERIC":
                ir += bytes([heads[0], len(regs), heads[1]] + kinds + regs + tail)
            else:
                ir += bytes(heads + [len(regs)] + regs)
                for t in tail:
                    ir += struct.pack("<Q", t & 0xFFFFFFFFFFFFFFFF)
            continue
        if len(ops) != len(operands):
            raise ValueError("line %d: wrong operand count for %s" % (line_no, name))
        for o, w in zip(operands, ops):
            if o == "OPER":
                u = w.upper()
                ir.append(ARITH_NAMES.index(u) if u in ARITH_NAMES else COND_NAMES.index(u) if u in COND_NAMES
                          else _number(w))
            elif o == "D16":
                try:
                    ir += struct.pack("<H", _number(w))
                except ValueError:
                    fixups.append((len(ir), start + length, name in BACKWARD, w, line_no))
                    ir += b"\0\0"
            elif o == "U64":
                if name == "FIMM" and not w.startswith("0x") and any(c in w for c in ".eE"):
                    ir += struct.pack("<d", float(w))
                else:
                    ir += struct.pack("<Q", _number(w) & 0xFFFFFFFFFFFFFFFF)
            else:
                ir.append(_number(w) & 0xFF)
    for at, end, back, label, line_no in fixups:
        if label not in labels:
            raise ValueError("line %d: unknown label %s" % (line_no, label))
        d = end - labels[label] if back else labels[label] - end
        if not 0 <= d <= 0xFFFF:
            raise ValueError("line %d: label out of reach %s" % (line_no, label))
        struct.pack_into("<H", ir, at, d)
    return bytes(ir)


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


TYPE_FLOAT, TYPE_OPTIONAL = 0x4, 0x10000000


class IrBlock:
    """One chunk's IR: the function's name (None for a chunk that is no function body), the
    offset of the u8 register count (the u32 length follows), of the IR bytes, the bytes, and
    the function's parameter count, declared result type mask and parameter type masks (None
    for a chunk that is no function body)."""

    def __init__(self, name, header_at, ir_at, ir, arity=None, return_mask=None, param_masks=None):
        self.name, self.header_at, self.ir_at, self.ir, self.arity = name, header_at, ir_at, ir, arity
        self.return_mask, self.param_masks = return_mask, param_masks

    def float_params(self):
        """The parameters that arrive in the float register file (declared float)."""
        masks = self.param_masks or []
        return {i for i in range(self.arity or 0) if i < len(masks) and masks[i] & ~TYPE_OPTIONAL == TYPE_FLOAT}

    def returns_float(self):
        """Whether RET reads the float register file (a declared float result)."""
        return self.return_mask is not None and self.return_mask & ~TYPE_OPTIONAL == TYPE_FLOAT


class Body:
    """One function body of a file, with IR or without: its name (None when unnamed), where it
    stands ("declared": a function constant of the main chunk; "method": a member of a class
    constant of the main chunk; "nested": anywhere else, such as a function literal), the
    offset of its record's u32 flags, of its chunk's u16 flags, where its IR block stands (or
    would stand), and its IR block (None when it has none); its parameter count, declared result
    type mask and parameter type masks."""

    def __init__(self, name, place, fn_flags_at, chunk_flags_at, ir_block_at, block, arity=None, return_mask=None,
                 param_masks=None):
        self.name, self.place, self.fn_flags_at, self.chunk_flags_at = name, place, fn_flags_at, chunk_flags_at
        self.ir_block_at, self.block = ir_block_at, block
        self.arity, self.return_mask, self.param_masks = arity, return_mask, param_masks

    def signature(self):
        """(parameter count, result mask, parameter masks): equal for bodies of one signature."""
        return self.arity, self.return_mask, tuple((self.param_masks or [])[:self.arity or 0])

    def compiled_from_file(self):
        """Whether IR on this body is kept when the file is read: a declared function's (a named
        function constant of the main chunk) or a method's. Anywhere else (a function literal,
        an unnamed constant of the main chunk, a function inside another constant) it is dropped
        ("[JIT] IR dropped for 'NAME'" under --verbose)."""
        return self.place == "method" or (self.place == "declared" and self.name is not None)

    def shown_name(self):
        """The name the messages about the body give it."""
        return self.name if self.name is not None else "<anonymous>"


def walk(data):
    """The IR blocks of a plain .tvx image in file order, and every function body (Body)."""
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
    blocks, bodies = [], []

    def value(place):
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
                value("nested")
                value("nested")
        elif tag == 0x40:
            n, flat = r.take("IB")
            if flat:
                r.pos += 8 * n
            else:
                for _ in range(n):
                    value("nested")
        elif tag == 0x10000:
            fn_flags_at = r.pos + 2
            header = r.take("BBII16I")
            name = value("nested")
            name = name if isinstance(name, str) else None
            chunk(name, header[0], header[3], list(header[4:]), place, fn_flags_at)
        elif tag == 0x1000000:
            count, _base = r.take("IQ")
            value("nested")
            for _ in range(count):
                r.take("B")
                value("nested")
                value("method" if place == "declared" else "nested")
        return None

    def chunk(name, arity=None, return_mask=None, param_masks=None, place=None, fn_flags_at=None):
        chunk_flags_at = r.pos + 11
        marker, version, constants, code_length, cflags = r.take("BIHIH")
        if marker != 0xA5:
            raise ValueError("chunk marker expected at %d" % (r.pos - 13))
        for _ in range(constants):
            value("declared" if place is None else "nested")
        r.pos += code_length
        if cflags & 1:
            for _ in range(r.take("B")):
                n = r.take("I")
                r.pos += n
        block = None
        ir_block_at = r.pos
        if cflags & 2:
            header_at = r.pos
            _regs, n = r.take("BI")
            block = IrBlock(name, header_at, r.pos, bytes(data[r.pos:r.pos + n]), arity, return_mask, param_masks)
            blocks.append(block)
            r.pos += n
        if cflags & 4 and version >= 0x0100000A:  # the scopes of the locals
            for _ in range(r.take("I")):
                n = r.take("I")
                r.pos += n + 9  # the name, then u8 register, u32 start, u32 end
        if place is not None:
            bodies.append(Body(name, place, fn_flags_at, chunk_flags_at, ir_block_at, block, arity, return_mask,
                               param_masks))

    r.pos = code_start
    chunk(None)
    return blocks, bodies


def parse(data):
    """The IR blocks of a plain .tvx image, in file order."""
    return walk(data)[0]


def literal_bodies(data):
    """The indexes (in walk's list of bodies) of the bodies without IR whose IR a file could give
    and the reader drops (see Body.compiled_from_file): function literals and the like."""
    return [i for i, b in enumerate(walk(data)[1]) if b.block is None and not b.compiled_from_file()]


def registers(data, block):
    """The register count that an IR block's header gives."""
    return data[block.header_at]


FN_HAS_JIT_IR = 0x80


def add_ir(data, body, ir, registers=0):
    """The image with `ir` given to `body`, a function body without IR: the chunk's IR flag,
    the function's FN_HAS_JIT_IR flag and the IR block set, the header's code_end and main_end
    moved by the block's length."""
    if body.block is not None:
        raise ValueError("the body has IR already")
    out = bytearray(data[:body.ir_block_at])
    out += struct.pack("<BI", registers, len(ir)) + ir
    out += data[body.ir_block_at:]
    struct.pack_into("<H", out, body.chunk_flags_at, struct.unpack_from("<H", out, body.chunk_flags_at)[0] | 2)
    struct.pack_into("<I", out, body.fn_flags_at, struct.unpack_from("<I", out, body.fn_flags_at)[0] | FN_HAS_JIT_IR)
    code_end, main_end = struct.unpack_from("<II", data, 72)
    delta = 5 + len(ir)
    struct.pack_into("<II", out, 72, code_end + delta, main_end + delta)
    return bytes(out)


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
            print("--- as text:")
            print(text(b.ir))
        return 0
    name, out, source = sys.argv[2], sys.argv[3], sys.argv[4]
    ir = assemble(open(source[1:]).read()) if source.startswith("@") else bytes.fromhex(source)
    for b in blocks:
        if b.name == name:
            open(out, "wb").write(replace_ir(data, b, ir))
            return 0
    print("no IR of %s" % name, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
