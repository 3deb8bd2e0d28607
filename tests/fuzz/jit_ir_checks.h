// The checks of the JIT IR fuzz target, shared with the unit test that replays its saved
// inputs. An input is a two-byte signature (parameter and return types chosen from a small
// table) and then the IR bytes, copied into a block of exactly their size so that a read past
// the end is caught. On any bytes: the verifier, the class check and the listing return
// without reading past the block. What the verifier accepts must hold up: every instruction
// fits and the walk ends exactly at the end, every jump lands on an instruction start or the
// end, the register count is the highest register + 1, and the listing has one line per
// instruction after its header (no truncation, unknown-operation or size-mismatch line). The
// class check accepts only IR the verifier accepts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jit/ir.h"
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
