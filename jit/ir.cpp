// Walking the JIT IR: operand sizes, instruction lengths, the call layouts and the register
// numbers an IR names. Every function here reads only the bytes it is given.
#include "jit/ir.h"

namespace tarvik {

i32 jit_ir_operand_bytes(u8 op, const u8* ir, u32 operand_position, u32 length) {
    if (op >= JIT_OP_COUNT) return -1;
    const JitOpRow& row = JIT_OP_TABLE[op];
    if (!(row.flags & JIT_OPF_VARIABLE)) return JIT_OP_LENGTHS[op] - 1;
    const JitCallLayout layout = jit_call_layout(op);
    const u64 count_at = u64(operand_position) + layout.count_at - 1;
    if (count_at >= length) return -1;
    return i32(layout.fixed - 1 + layout.per_argument * u32(ir[count_at]));
}

u32 jit_ir_instruction_length(const u8* ir, u32 length, u32 offset) {
    if (offset >= length) return 0;
    const i32 operands = jit_ir_operand_bytes(ir[offset], ir, offset + 1, length);
    if (operands < 0 || u64(offset) + 1 + u64(operands) > length) return 0;
    return u32(operands) + 1;
}

i64 jit_ir_jump_target(const u8* ir, u32 length, u32 offset) {
    const u32 size = jit_ir_instruction_length(ir, length, offset);
    if (size == 0) return -1;
    const u8 op = ir[offset];
    if (op != IR_JUMP && op != IR_LOOP && op != IR_CMP_JUMP && op != IR_FCMP_JUMP && op != IR_CMP_LOOP) return -1;
    const i64 end = i64(offset) + size;
    const u16 d = jit_read_u16(ir + end - 2);
    if (op == IR_LOOP || op == IR_CMP_LOOP) return d > end ? -1 : end - d;
    return end + d;
}

bool jit_decode_call(const u8* ir, u32 length, u32 offset, JitCallOperands* out) {
    if (offset >= length) return false;
    const u8 op = ir[offset];
    if (op >= JIT_OP_COUNT || !(JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE)) return false;
    const u32 size = jit_ir_instruction_length(ir, length, offset);
    if (size == 0) return false;
    const u8* p = ir + offset + 1;
    JitCallOperands c{};
    c.op = op;
    c.length = size;
    c.dst = *p++;
    if (op == IR_OBJCALL) c.object = *p++;
    c.argc = *p++;
    if (op == IR_CALL_GENERIC) {
        c.result_kind = *p++;
        c.arg_kinds = p;
        p += c.argc;
        c.args = p;
        p += c.argc;
        c.module = *p++;
        c.function = *p++;
    } else {
        c.args = p;
        p += c.argc;
        if (op == IR_SCALL || op == IR_OBJCALL) {
            c.class_hash = jit_read_u64(p);
            p += 8;
        }
        c.name_hash = jit_read_u64(p);
    }
    *out = c;
    return true;
}

i32 jit_ir_highest_register(const u8* ir, u32 length) {
    i32 highest = -1;
    auto see = [&](u8 r) {
        if (r > highest) highest = r;
    };
    for (u32 p = 0; p < length;) {
        const u32 size = jit_ir_instruction_length(ir, length, p);
        if (size == 0) break;
        const u8 op = ir[p];
        JitCallOperands call;
        if (jit_decode_call(ir, length, p, &call)) {
            see(call.dst);
            if (op == IR_OBJCALL) see(call.object);
            for (u32 i = 0; i < call.argc; i++) see(call.args[i]);
        } else {
            u32 at = p + 1;
            for (u8 kind : JIT_OP_TABLE[op].kinds) {
                if (kind == JIT_KIND_IREG || kind == JIT_KIND_FREG) see(ir[at]);
                at += JIT_KIND_SIZES[kind];
            }
        }
        p += size;
    }
    return highest;
}

}  // namespace tarvik
