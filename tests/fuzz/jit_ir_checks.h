// The checks of the JIT IR fuzz target, shared with the unit test that replays its saved
// inputs. An input is a two-byte signature (parameter and return types chosen from a small
// table) and then the IR bytes, copied into a block of exactly their size so that a read past
// the end is caught. On any bytes: the verifier, the class check and the listing return
// without reading past the block. What the verifier accepts must hold up: every instruction
// fits and the walk ends exactly at the end, every jump lands on an instruction start or the
// end, the register count is the highest register + 1, and the listing has one line per
// instruction after its header (no truncation, unknown-operation or size-mismatch line). The
// class check accepts only IR the verifier accepts. The decoder accepts exactly what the
// verifier accepts, with one row per instruction and each jump's row where the jump lands; the
// safety check of IR from files (against the same signature, as a method or not) runs on every
// decoded IR, accepts only IR whose guards name its own rows and registers, and gives the same
// verdict when asked again.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jit/ir.h"
#include "jit/ir_decode.h"
#include "jit/ir_safety.h"
#include "runtime/values/value.h"

namespace tarvik::fuzz {

// The signature an input's first two bytes give: byte 0 the parameter count (low two bits),
// the return type (next three) and whether a constant pool is known (bit 5: an immediate int
// and a cell address, only ever classified, never read through), byte 1 the types of up to
// three parameters.
struct JitIrInputSignature {
    u32 params[3];
    JitIrSignature signature;
};
inline JitIrInputSignature jit_ir_input_signature(const u8* data) {
    static constexpr u32 MASKS[8] = {TYPE_INT,  TYPE_FLOAT,    TYPE_STRING,           TYPE_ARRAY | TYPE_INT,
                                     TYPE_BLOCK, TYPE_INSTANCE, TYPE_INT | TYPE_STRING, TYPE_ANY};
    static constexpr Value POOL[2] = {Value((7 << 2) | 1), Value(0x10000)};
    JitIrInputSignature s{{MASKS[data[1] & 7], MASKS[(data[1] >> 3) & 7], MASKS[(data[1] >> 6) & 3]}, {}};
    s.signature = JitIrSignature{u32(data[0] & 3), s.params, MASKS[(data[0] >> 2) & 7]};
    if (data[0] & 0x20) {
        s.signature.constants = POOL;
        s.signature.constant_count = 2;
    }
    return s;
}

// The decoded rows against the bytes, and the safety check of IR from files on them.
inline void check_file_ir(const JitIrDecoded& d, const JitIrInputSignature& input, u8 flags_byte) {
    u32 at = 0;
    for (size_t k = 0; k < d.rows.size(); k++) {
        const JitIrRow& row = d.rows[k];
        if (row.at != at || row.length != jit_ir_instruction_length(d.ir, d.length, at) || row.code != d.ir[at]) abort();
        const i64 target = jit_ir_jump_target(d.ir, d.length, at);
        if (target >= 0) {
            const u32 t = row.target < 0 ? UINT32_MAX : u32(row.target);
            if (t > d.rows.size() || (t == d.rows.size() ? u64(target) != d.length : d.rows[t].at != u64(target)))
                abort();
        } else if (row.target != -1) {
            abort();
        }
        at += row.length;
    }
    if (at != d.length || i32(d.registers) != jit_ir_highest_register(d.ir, d.length) + 1) abort();
    // As a method whose bytecode reads this (bit 6) or a plain function; bit 7 owns register 5.
    static const u8 THIS_CODE[] = {162, 0, 0, 98};  // GET_THIS_SLOT 0, RETURN_NIL
    // The pool: an immediate and the nil cell (the check reads what its constants are).
    const Value pool[2] = {Value((7 << 2) | 1), nil_value()};
    const JitIrSignature& s = input.signature;
    const JitFileFunction f{s.arity, s.param_masks, s.return_mask, u32((flags_byte & 0x40) ? 0x2 : 0),
                            s.constants ? pool : nullptr, s.constant_count, THIS_CODE, sizeof THIS_CODE,
                            (flags_byte & 0x80) ? u64(1) << 5 : 0, nullptr};
    std::vector<JitIrGuard> guards;
    const bool safe = verify_file_jit_ir(d, f, &guards);
    for (const JitIrGuard& g : guards)
        if (!safe || g.row >= d.rows.size() || g.reg >= JIT_IR_MAX_REGISTERS || g.kind > JIT_GUARD_NOT_NULL) abort();
    std::vector<JitIrGuard> again;
    if (verify_file_jit_ir(d, f, &again) != safe || again.size() != guards.size()) abort();
}

inline void check_jit_ir_input(const u8* data, size_t size) {
    if (size < 2) return;
    const JitIrInputSignature input = jit_ir_input_signature(data);
    const JitIrSignature& signature = input.signature;
    const u32 length = u32(size - 2);
    u8* ir = static_cast<u8*>(malloc(length ? length : 1));
    if (length) memcpy(ir, data + 2, length);

    u8 registers = 0xEE;
    const i32 ok = verify_jit_ir(length ? ir : nullptr, length, &registers);
    const bool classes = verify_jit_ir_classes(ir, length, signature);
    if (classes && !ok) abort();

    // Any bytes can be listed.
    FILE* sink = fopen("/dev/null", "w");
    dump_jit_ir(ir, length, registers, sink, "  ");
    fclose(sink);

    JitIrDecoded decoded;
    const bool decodes = jit_ir_decode(length ? ir : nullptr, length, &decoded);
    if (decodes != (ok == 1)) abort();
    if (decodes) check_file_ir(decoded, input, data[0]);

    if (!ok) {
        if (registers != 0) abort();
    } else {
        std::vector<u8> starts(length + 1, 0);
        u32 instructions = 0;
        u32 p = 0;
        while (p < length) {
            const u32 size_here = jit_ir_instruction_length(ir, length, p);
            if (size_here == 0) abort();
            const i32 operands = jit_ir_operand_bytes(ir[p], ir, p + 1, length);
            if (operands < 0 || u32(operands) + 1 != size_here) abort();
            starts[p] = 1;
            instructions++;
            p += size_here;
        }
        if (p != length) abort();
        starts[length] = 1;
        for (u32 q = 0; q < length; q += jit_ir_instruction_length(ir, length, q)) {
            const i64 target = jit_ir_jump_target(ir, length, q);
            const u8 op = ir[q];
            const bool jump = op == IR_JUMP || op == IR_LOOP || op == IR_CMP_JUMP || op == IR_FCMP_JUMP || op == IR_CMP_LOOP;
            if (jump && (target < 0 || target > i64(length) || !starts[size_t(target)])) abort();
            if ((op == IR_HELPER2 || op == IR_HELPER3 || op == IR_HELPER4) && ir[q + JIT_OP_LENGTHS[op] - 1] > JIT_IR_MAX_HELPER)
                abort();
        }
        const i32 highest = jit_ir_highest_register(ir, length);
        if (highest >= i32(JIT_IR_MAX_REGISTERS) || registers != u8(highest + 1)) abort();

        char* text = nullptr;
        size_t text_size = 0;
        FILE* out = open_memstream(&text, &text_size);
        dump_jit_ir(ir, length, registers, out, "");
        fclose(out);
        u32 lines = 0;
        for (size_t i = 0; i < text_size; i++) lines += text[i] == '\n';
        const bool odd = strstr(text, "!! disasm") || strstr(text, "<truncated") || strstr(text, "<unknown op");
        free(text);
        if (odd || lines != instructions + 1) abort();
        // The verdicts do not change when asked again.
        u8 again = 0;
        if (verify_jit_ir(ir, length, &again) != 1 || again != registers) abort();
        if (verify_jit_ir_classes(ir, length, signature) != classes) abort();
    }
    free(ir);
}

}  // namespace tarvik::fuzz
