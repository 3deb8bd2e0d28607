// The JIT IR listing (--disasm, the debugger's `dis ir`). Each instruction is decoded here by
// its listing form, on its own, and the number of operand bytes that decoding took is
// compared with jit_ir_operand_bytes: a listing form that drifts from JIT_OP_TABLE shows up as
// a mismatch line instead of a silently shifted listing. Operands are read through a cursor
// that never passes the end of the IR, so any bytes can be listed.
#include <cinttypes>
#include <cstdarg>
#include <string>

#include "jit/ir.h"

namespace tarvik {

namespace {

// Reads operands in order; a read past the end gives 0 and marks the instruction truncated.
struct Cursor {
    const u8* ir;
    u32 length;
    u32 pos;
    bool truncated = false;

    u8 byte() {
        if (pos >= length) {
            truncated = true;
            pos++;
            return 0;
        }
        return ir[pos++];
    }
    u16 u16le() {
        const u16 lo = byte();
        return u16(lo | (byte() << 8));
    }
    u64 u64le() {
        u64 v = 0;
        for (u32 i = 0; i < 8; i++) v |= u64(byte()) << (8 * i);
        return v;
    }
};

__attribute__((format(printf, 2, 3))) void appendf(std::string& s, const char* fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) s.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

const char* arith_name(u8 op) { return op < JIT_ARITH_OP_COUNT ? JIT_ARITH_OP_NAMES[op] : "?"; }
const char* cond_name(u8 cc) { return cc < JIT_COND_COUNT ? JIT_COND_NAMES[cc] : "?"; }
unsigned long long hex64(u64 v) { return (unsigned long long)v; }

// "r1, r2, r3": n argument registers read in order.
void append_registers(std::string& s, Cursor& c, u32 n) {
    for (u32 i = 0; i < n; i++) appendf(s, "%sr%u", i ? ", " : "", unsigned(c.byte()));
}

// The operand text of one instruction (after the head), line end included.
void operand_text(std::string& s, u8 op, Cursor& c) {
    switch (op) {
    case IR_NOP: case IR_RET_NIL: case IR_QUANTUM:
        s += "\n";
        break;
    case IR_IMM8: {
        const unsigned r = c.byte();
        appendf(s, " r%u, %d\n", r, int(int8_t(c.byte())));
        break;
    }
    case IR_IMM: {
        const unsigned r = c.byte();
        appendf(s, " r%u, %lld\n", r, (long long)i64(c.u64le()));
        break;
    }
    case IR_FIMM: {
        const unsigned r = c.byte();
        const u64 bits = c.u64le();
        f64 d;
        memcpy(&d, &bits, 8);
        appendf(s, " r%u, %g\n", r, d);
        break;
    }
    case IR_MOV: case IR_FMOV: case IR_NEG_I: case IR_NEG_F: case IR_I2F: case IR_F2I: case IR_LEN:
    case IR_BOUNDS_CHECK: {
        const unsigned a = c.byte();
        appendf(s, " r%u, r%u\n", a, unsigned(c.byte()));
        break;
    }
    case IR_BOUNDS_CHECKC: {
        const unsigned a = c.byte();
        appendf(s, " r%u, #%u\n", a, unsigned(c.byte()));
        break;
    }
    case IR_ARITH_II: case IR_ARITH_FF: {
        const unsigned d = c.byte();
        const u8 o = c.byte();
        const unsigned a = c.byte();
        appendf(s, " r%u, %s, r%u, r%u\n", d, arith_name(o), a, unsigned(c.byte()));
        break;
    }
    case IR_ARITH_IMM8: {
        const unsigned d = c.byte();
        const u8 o = c.byte();
        const unsigned a = c.byte();
        appendf(s, " r%u, %s, r%u, %d\n", d, arith_name(o), a, int(int8_t(c.byte())));
        break;
    }
    case IR_MULHI: {
        const unsigned d = c.byte(), a = c.byte();
        appendf(s, " r%u, mulhi(r%u, r%u)\n", d, a, unsigned(c.byte()));
        break;
    }
    case IR_FMA: case IR_FFMA: {
        const unsigned d = c.byte(), a = c.byte(), b = c.byte();
        appendf(s, " r%u, r%u*r%u+r%u\n", d, a, b, unsigned(c.byte()));
        break;
    }
    case IR_CMP_JUMP: case IR_FCMP_JUMP: case IR_CMP_LOOP: {
        const unsigned a = c.byte(), b = c.byte();
        const u8 cc = c.byte();
        const u16 d = c.u16le();
        const bool back = op == IR_CMP_LOOP;
        appendf(s, " r%u, r%u, %s, %c%u  -%04x\n", a, b, cond_name(cc), back ? '-' : '+', unsigned(d),
                back ? c.pos - d : c.pos + d);
        break;
    }
    case IR_JUMP: case IR_LOOP: {
        const u16 d = c.u16le();
        const bool back = op == IR_LOOP;
        appendf(s, " %c%u  -%04x\n", back ? '-' : '+', unsigned(d), back ? c.pos - d : c.pos + d);
        break;
    }
    case IR_LOAD_ARR: case IR_LOAD_STR: {
        const unsigned d = c.byte(), a = c.byte();
        appendf(s, " r%u, r%u[r%u]\n", d, a, unsigned(c.byte()));
        break;
    }
    case IR_LOAD_ARRC: case IR_LOAD_STRC: {
        const unsigned d = c.byte(), a = c.byte();
        appendf(s, " r%u, r%u[#%u]\n", d, a, unsigned(c.byte()));
        break;
    }
    case IR_STORE_ARR: case IR_STORE_CARR: case IR_STORE_BARR: case IR_STORE_STR: {
        const unsigned a = c.byte(), i = c.byte();
        appendf(s, " r%u[r%u] = r%u\n", a, i, unsigned(c.byte()));
        break;
    }
    case IR_STORE_ARRC: case IR_STORE_CARRC: case IR_STORE_BARRC: case IR_STORE_STRC: {
        const unsigned a = c.byte(), i = c.byte();
        appendf(s, " r%u[#%u] = r%u\n", a, i, unsigned(c.byte()));
        break;
    }
    case IR_RET:
        appendf(s, " r%u\n", unsigned(c.byte()));
        break;
    case IR_CALL_BUILTIN: case IR_CALL_BUILTIN_I: {
        const unsigned d = c.byte(), a = c.byte();
        appendf(s, " r%u, r%u, #%u\n", d, a, unsigned(c.byte()));
        break;
    }
    case IR_CALL_BUILTIN2: {
        const unsigned d = c.byte(), a = c.byte(), b = c.byte();
        appendf(s, " r%u, r%u, r%u, #%u\n", d, a, b, unsigned(c.byte()));
        break;
    }
    case IR_LOAD_FARR: {
        const unsigned d = c.byte(), a = c.byte();
        appendf(s, " fr%u, r%u[r%u]\n", d, a, unsigned(c.byte()));
        break;
    }
    case IR_LOAD_FARRC: {
        const unsigned d = c.byte(), a = c.byte();
        appendf(s, " fr%u, r%u[#%u]\n", d, a, unsigned(c.byte()));
        break;
    }
    case IR_STORE_FARR: {
        const unsigned a = c.byte(), i = c.byte();
        appendf(s, " r%u[r%u] = fr%u\n", a, i, unsigned(c.byte()));
        break;
    }
    case IR_STORE_FARRC: {
        const unsigned a = c.byte(), i = c.byte();
        appendf(s, " r%u[#%u] = fr%u\n", a, i, unsigned(c.byte()));
        break;
    }
    case IR_HELPER2: case IR_HELPER3: case IR_HELPER4: {
        const u32 n = op == IR_HELPER2 ? 2 : op == IR_HELPER3 ? 3 : 4;
        const unsigned d = c.byte();
        unsigned args[4];
        for (u32 i = 0; i < n; i++) args[i] = c.byte();
        appendf(s, " r%u = hlp#%u(", d, unsigned(c.byte()));
        for (u32 i = 0; i < n; i++) appendf(s, "%sr%u", i ? ", " : "", args[i]);
        s += ")\n";
        break;
    }
    case IR_MEM_READF: {
        const unsigned d = c.byte(), b = c.byte(), o = c.byte();
        appendf(s, " f%u = readf(r%u, r%u, w%u)\n", d, b, o, unsigned(c.byte()));
        break;
    }
    case IR_MEM_WRITEF: {
        const unsigned d = c.byte(), b = c.byte(), o = c.byte(), v = c.byte();
        appendf(s, " r%u = writef(r%u, r%u, f%u, w%u)\n", d, b, o, v, unsigned(c.byte()));
        break;
    }
    case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: {
        const unsigned d = c.byte();
        appendf(s, " %c%u, this.<%016llx>\n", op == IR_LOAD_THIS_F ? 'f' : 'r', d, hex64(c.u64le()));
        break;
    }
    case IR_STORE_THIS: {
        const unsigned v = c.byte(), tag = c.byte();
        appendf(s, " this.<%016llx> = tag%u(r%u)\n", hex64(c.u64le()), tag, v);
        break;
    }
    case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: {
        const unsigned v = c.byte();
        appendf(s, " this.<%016llx> = %c%u\n", hex64(c.u64le()), op == IR_STORE_THIS_F ? 'f' : 'r', v);
        break;
    }
    case IR_LOAD_OBJ_I: case IR_LOAD_OBJ_F: case IR_LOAD_OBJ_OBJ: {
        const unsigned d = c.byte(), o = c.byte();
        const u64 cls = c.u64le();
        appendf(s, " %c%u, r%u.<class %016llx>.<%016llx>\n", op == IR_LOAD_OBJ_F ? 'f' : 'r', d, o, hex64(cls),
                hex64(c.u64le()));
        break;
    }
    case IR_STORE_OBJ: {
        const unsigned o = c.byte(), v = c.byte(), tag = c.byte();
        const u64 cls = c.u64le();
        appendf(s, " r%u.<class %016llx>.<%016llx> = tag%u(r%u)\n", o, hex64(cls), hex64(c.u64le()), tag, v);
        break;
    }
    case IR_STORE_OBJ_F: case IR_STORE_OBJ_BOX: {
        const unsigned o = c.byte(), v = c.byte();
        const u64 cls = c.u64le();
        appendf(s, " r%u.<class %016llx>.<%016llx> = %c%u\n", o, hex64(cls), hex64(c.u64le()),
                op == IR_STORE_OBJ_F ? 'f' : 'r', v);
        break;
    }
    case IR_NEW: {
        const unsigned d = c.byte();
        appendf(s, " r%u = new <class %016llx>\n", d, hex64(c.u64le()));
        break;
    }
    case IR_CALL: case IR_THISCALL: {
        const unsigned d = c.byte(), n = c.byte();
        appendf(s, " r%u = %s(", d, op == IR_CALL ? "call" : "this.call");
        append_registers(s, c, n);
        appendf(s, ") hash=0x%016llx\n", hex64(c.u64le()));
        break;
    }
    case IR_SCALL: case IR_SUPERCALL: {
        const unsigned d = c.byte(), n = c.byte();
        const unsigned hash_bytes = op == IR_SCALL ? 16 : 8;
        appendf(s, " r%u = %s(", d, op == IR_SCALL ? "static.call" : "super.call");
        append_registers(s, c, n);
        for (u32 i = 0; i < hash_bytes; i++) c.byte();
        appendf(s, ") +%u hash bytes\n", hash_bytes);
        break;
    }
    case IR_OBJCALL: {
        const unsigned d = c.byte(), o = c.byte(), n = c.byte();
        appendf(s, " r%u = r%u.method(", d, o);
        append_registers(s, c, n);
        for (u32 i = 0; i < 16; i++) c.byte();
        s += ") +16 hash bytes\n";
        break;
    }
    case IR_CALL_GENERIC: {
        const unsigned d = c.byte(), n = c.byte(), result = c.byte();
        const u32 kinds_at = c.pos;
        for (u32 i = 0; i < n; i++) c.byte();
        appendf(s, " r%u = builtin(", d);
        for (u32 i = 0; i < n; i++) {
            const unsigned kind = kinds_at + i < c.length ? c.ir[kinds_at + i] : 0;
            appendf(s, "%sr%u:k%u", i ? ", " : "", unsigned(c.byte()), kind);
        }
        const unsigned module = c.byte();
        appendf(s, ") mod=%u fn=%u ret=%u\n", module, unsigned(c.byte()), result);
        break;
    }
    case IR_BLOCK_LD: {
        const unsigned d = c.byte(), b = c.byte(), i = c.byte();
        appendf(s, " r%u = block r%u[r%u]  width=%u\n", d, b, i, unsigned(c.byte()));
        break;
    }
    case IR_BLOCK_ST: {
        const unsigned b = c.byte(), i = c.byte(), v = c.byte();
        appendf(s, " block r%u[r%u] = r%u  width=%u\n", b, i, v, unsigned(c.byte()));
        break;
    }
    case IR_BLK_HOIST: {
        const unsigned ptr = c.byte(), len = c.byte(), b = c.byte();
        appendf(s, " hoist blk r%u -> ptr r%u, len r%u  width=%u\n", b, ptr, len, unsigned(c.byte()));
        break;
    }
    case IR_BLOCK_LDH: {
        const unsigned d = c.byte(), b = c.byte(), ptr = c.byte(), len = c.byte(), i = c.byte();
        appendf(s, " r%u = block r%u[r%u]  ptr=r%u len=r%u width=%u\n", d, b, i, ptr, len, unsigned(c.byte()));
        break;
    }
    case IR_BLOCK_STH: {
        const unsigned b = c.byte(), ptr = c.byte(), len = c.byte(), i = c.byte(), v = c.byte();
        appendf(s, " block r%u[r%u] = r%u  ptr=r%u len=r%u width=%u\n", b, i, v, ptr, len, unsigned(c.byte()));
        break;
    }
    case IR_CONST: {
        const unsigned d = c.byte();
        appendf(s, " r%u = const[%u]  (chunk pool Object*)\n", d, unsigned(c.u16le()));
        break;
    }
    default:
        s += "\n";
        break;
    }
}

}  // namespace

void dump_jit_ir(const u8* ir, u32 length, u8 registers, FILE* out, const char* prefix) {
    if (!ir || length == 0) return;
    if (!prefix) prefix = "";
    fprintf(out, "%s── JIT IR  (regs=%u  ir_bytes=%u) ──\n", prefix, unsigned(registers), unsigned(length));
    std::string text;
    for (u32 p = 0; p < length;) {
        const u8 op = ir[p];
        if (op >= JIT_OP_COUNT) {
            fprintf(out, "%s  %04x  %-14s <unknown op %u>\n", prefix, unsigned(p), "???", unsigned(op));
            return;
        }
        const char* name = JIT_OP_NAMES[op];
        Cursor c{ir, length, p + 1};
        text.clear();
        operand_text(text, op, c);
        if (c.truncated) {
            fprintf(out, "%s  %04x  %-14s <truncated: %u of %u bytes present>\n", prefix, unsigned(p), name,
                    unsigned(length - p), unsigned(c.pos - p));
            return;
        }
        fprintf(out, "%s  %04x  %-14s%s", prefix, unsigned(p), name, text.c_str());
        const u32 decoded = c.pos - p - 1;
        const i32 table = jit_ir_operand_bytes(op, ir, p + 1, length);
        if (table >= 0 && u32(table) != decoded)
            fprintf(out, "%s  !! disasm/JIT_OP_TABLE size mismatch on %s (decoded %u operand bytes, table says %d)\n",
                    prefix, name, unsigned(decoded), int(table));
        p = c.pos;
    }
}

}  // namespace tarvik
