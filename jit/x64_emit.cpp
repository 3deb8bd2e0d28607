#include "jit/x64_emit.h"

#include <bit>

#include "jit/helpers.h"

namespace tarvik {

namespace {

// Host registers of IR int registers 0.., for functions that call out (only registers the
// callee keeps) and for functions that do not (the volatile r8..r10 early, so that small leaf
// functions save little).
constexpr u8 HOSTS_WITH_CALLS[JIT_HOSTS_WITH_CALLS] = {X64_RBX, X64_R12, X64_R13, X64_R14, X64_R15};
constexpr u8 HOSTS_WITHOUT_CALLS[JIT_HOSTS_WITHOUT_CALLS] = {X64_RDI, X64_RSI, X64_R8,  X64_R9,  X64_R10,
                                                             X64_RBX, X64_R12, X64_R13, X64_R14, X64_R15};

// Registers a callee must give back unchanged (rbp is saved by push rbp itself).
bool callee_saved(u32 reg) {
    return reg == X64_RBX || reg == X64_RSI || reg == X64_RDI || (reg >= X64_R12 && reg <= X64_R15);
}

inline u32 align16(u32 n) { return (n + 15) & ~u32(15); }

// Operator numbers of IR integer arithmetic.
enum : u32 {
    OP_ADD = 0, OP_SUB = 1, OP_MUL = 2, OP_DIV = 3, OP_MOD = 4, OP_POW = 5,
    OP_AND = 6, OP_OR = 7, OP_XOR = 8, OP_SHL = 9, OP_SHR = 10,
};

// rax = IR int register r.
void load_rax(CodeBuffer* buffer, const JitFrameLayout* frame, u32 r) {
    const i32 host = jit_host_register(frame, r);
    if (host >= 0) {
        x64_alu_rr(buffer, X64_MOV, X64_RAX, u32(host));
    } else {
        x64_load64(buffer, X64_RAX, X64_RBP, jit_spill_offset(frame, r));
    }
}

}  // namespace

bool jit_frame_layout_init(JitFrameLayout* frame, bool calls, u32 register_count, i32 highest_float,
                           bool has_receiver, bool all_vectors) {
    *frame = JitFrameLayout{};
    for (u32 r = 0; r < 256; r++) frame->int_place[r] = frame->float_place[r] = u8(r);
    frame->calls = calls ? 1 : 0;
    frame->host_count = u8(calls ? JIT_HOSTS_WITH_CALLS : JIT_HOSTS_WITHOUT_CALLS);
    frame->host_map = calls ? HOSTS_WITH_CALLS : HOSTS_WITHOUT_CALLS;
    frame->register_count = register_count;
    frame->spill_count = register_count > frame->host_count ? register_count - frame->host_count : 0;
    if (frame->spill_count > JIT_MAX_SPILLS) return false;
    const u32 used_hosts = register_count < frame->host_count ? register_count : frame->host_count;
    for (u32 i = 0; i < used_hosts; i++)
        if (callee_saved(frame->host_map[i])) frame->saved[frame->saved_count++] = frame->host_map[i];

    frame->float_base = calls ? 8 : 4;
    frame->float_limit = calls ? JIT_FLOAT_REGS_WITH_CALLS : JIT_FLOAT_REGS_WITHOUT_CALLS;
    if (highest_float >= i32(frame->float_limit)) return false;
    frame->first_vector = calls ? 8 : 6;
    const i32 last_vector = highest_float >= 0 ? i32(frame->float_base) + highest_float : -1;
    frame->vector_count = last_vector >= i32(frame->first_vector) ? u32(last_vector) - frame->first_vector + 1 : 0;
    if (all_vectors) {
        frame->first_vector = 6;
        frame->vector_count = 10;
    }

    const u32 general = 8 * (frame->saved_count + frame->spill_count);
    frame->save_area = align16(general);
    frame->frame_size = align16(frame->vector_count == 0 ? general : 16 * frame->vector_count + frame->save_area);
    frame->has_receiver = has_receiver ? 1 : 0;
    if (has_receiver) {
        frame->receiver_slot = -i32(frame->frame_size + 8);
        frame->receiver_fields_slot = -i32(frame->frame_size + 16);
        frame->frame_size += 16;
    }
    return true;
}

void jit_frame_add_extra_slot(JitFrameLayout* frame) {
    frame->extra_slot = -i32(frame->frame_size + 8);
    frame->frame_size += 16;
}

i32 jit_frame_add_slots(JitFrameLayout* frame, u32 n) {
    const i32 first = -i32(frame->frame_size + 8);
    frame->frame_size += (8 * n + 15) & ~u32(15);
    return first;
}

i32 jit_host_register(const JitFrameLayout* frame, u32 r) {
    const u32 place = frame->int_place[r & 255];
    return place < frame->host_count ? i32(frame->host_map[place]) : -1;
}

i32 jit_spill_offset(const JitFrameLayout* frame, u32 r) {
    return -8 * i32(frame->saved_count + frame->int_place[r & 255] - frame->host_count + 1);
}

u64 jit_ir_read_u64(const u8* ir, u32* position) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | ir[*position + u32(i)];
    *position += 8;
    return v;
}

f64 jit_ir_read_f64(const u8* ir, u32* position) { return std::bit_cast<f64>(jit_ir_read_u64(ir, position)); }

u32 jit_map_register(CodeBuffer* buffer, const JitFrameLayout* frame, u32 r, u32 scratch) {
    const i32 host = jit_host_register(frame, r);
    if (host >= 0) return u32(host);
    x64_load64(buffer, scratch, X64_RBP, jit_spill_offset(frame, r));
    return scratch;
}

void jit_move_int(CodeBuffer* buffer, const JitFrameLayout* frame, u32 r, u32 source) {
    const i32 host = jit_host_register(frame, r);
    if (host >= 0) {
        if (u32(host) != source) x64_alu_rr(buffer, X64_MOV, u32(host), source);
        return;
    }
    x64_store64(buffer, source, X64_RBP, jit_spill_offset(frame, r));
}

void jit_store_float_result(CodeBuffer* buffer, const JitFrameLayout* frame, u32 f) {
    x64_movaps(buffer, jit_float_register(frame, f), 0);
}

void jit_emit_idiv_guarded(CodeBuffer* buffer, u32 divisor) {
    // idiv faults on -2^63 / -1; x / -1 is -x (wrapping) with remainder 0 for every x.
    x64_cmp_imm8(buffer, divisor, -1);
    const u32 to_divide = x64_jcc_rel32(buffer, X64_CC_NE);
    x64_neg(buffer, X64_RAX);
    x64_mov_imm64(buffer, X64_RDX, 0);
    const u32 to_end = x64_jmp_rel32(buffer);
    code_patch_rel32(buffer, to_divide, buffer->length);
    x64_cqo(buffer);
    x64_idiv(buffer, divisor);
    code_patch_rel32(buffer, to_end, buffer->length);
}

i32 jit_emit_int_arith(CodeBuffer* buffer, const JitFrameLayout* frame, u32 dst, u32 op, u32 a, u32 b) {
    if (op == OP_POW || op > OP_SHR) return -1;

    if (op == OP_DIV || op == OP_MOD) {
        load_rax(buffer, frame, a);
        u32 divisor = jit_map_register(buffer, frame, b, X64_R11);
        if (divisor == X64_RAX || divisor == X64_RDX) {
            x64_alu_rr(buffer, X64_MOV, X64_R11, divisor);
            divisor = X64_R11;
        }
        jit_emit_idiv_guarded(buffer, divisor);
        jit_move_int(buffer, frame, dst, op == OP_DIV ? X64_RAX : X64_RDX);
        return 0;
    }

    const i32 dst_host = jit_host_register(frame, dst);
    const u32 result = dst_host >= 0 ? u32(dst_host) : X64_R11;

    if (op == OP_SHL || op == OP_SHR) {
        const u32 value = jit_map_register(buffer, frame, a, X64_R11);
        const u32 count = jit_map_register(buffer, frame, b, X64_RCX);
        if (count != X64_RCX) x64_alu_rr(buffer, X64_MOV, X64_RCX, count);
        if (result != value) x64_alu_rr(buffer, X64_MOV, result, value);
        code_emit_byte(buffer, u8(0x48 | (result >= 8 ? 1 : 0)));
        code_emit_byte(buffer, 0xD3);
        code_emit_byte(buffer, u8((op == OP_SHL ? 0xE0 : 0xF8) + (result & 7)));  // shl / sar by cl
        jit_move_int(buffer, frame, dst, result);
        return 0;
    }

    const u32 va = jit_map_register(buffer, frame, a, X64_R11);
    const u32 vb = jit_map_register(buffer, frame, b, X64_RDX);
    auto apply = [&](u32 target, u32 operand) {
        switch (op) {
        case OP_ADD: x64_alu_rr(buffer, X64_ADD, target, operand); break;
        case OP_SUB: x64_alu_rr(buffer, X64_SUB, target, operand); break;
        case OP_MUL: x64_imul_rr(buffer, target, operand); break;
        case OP_AND: x64_alu_rr(buffer, X64_AND, target, operand); break;
        case OP_OR: x64_alu_rr(buffer, X64_OR, target, operand); break;
        default: x64_alu_rr(buffer, X64_XOR, target, operand); break;
        }
    };
    if (result == vb && result != va) {
        // The result register holds b: overwriting it with a first would lose b.
        if (op == OP_SUB) {
            x64_alu_rr(buffer, X64_MOV, X64_RDX, vb);
            x64_alu_rr(buffer, X64_MOV, result, va);
            x64_alu_rr(buffer, X64_SUB, result, X64_RDX);
        } else {
            apply(result, va);  // b op a: the same value for the commutative operators
        }
    } else {
        if (result != va) x64_alu_rr(buffer, X64_MOV, result, va);
        apply(result, vb);
    }
    jit_move_int(buffer, frame, dst, result);
    return 0;
}

void jit_emit_int_to_value(CodeBuffer* buffer, u32 value, u32 scratch, u64 box_int) {
    // Fits the immediate range when the top three bits repeat bit 60: eight times the value
    // still fits 64 bits.
    x64_imul_imm(buffer, scratch, value, 8);
    const u32 to_box = x64_jcc_rel32(buffer, X64_CC_O);
    x64_shl_imm(buffer, value, 2);
    x64_or_imm8(buffer, value, i8(TAG_INT));
    const u32 to_end = x64_jmp_rel32(buffer);
    code_patch_rel32(buffer, to_box, buffer->length);
    x64_alu_rr(buffer, X64_MOV, X64_RCX, value);
    x64_call_absolute(buffer, box_int);
    if (value != X64_RAX) x64_alu_rr(buffer, X64_MOV, value, X64_RAX);
    code_patch_rel32(buffer, to_end, buffer->length);
}

void jit_emit_return(CodeBuffer* buffer, const JitFrameLayout* frame, i32 r, u32 return_mask, u64 new_float,
                     u64 box_int) {
    const u32 m = return_mask == TYPE_ANY ? TYPE_ANY : return_mask & ~u32(TYPE_OPTIONAL);
    if (r < 0) {
        x64_mov_imm64(buffer, X64_RAX, nil_value());
    } else if (m == TYPE_ANY || m == TYPE_STRING || m == TYPE_OBJECT || m == TYPE_INSTANCE ||
               (m & (TYPE_ARRAY | TYPE_BLOCK))) {
        load_rax(buffer, frame, u32(r));  // a reference: the Value as it is
    } else if (m == TYPE_FLOAT) {
        x64_movaps(buffer, 0, jit_float_register(frame, u32(r)));
        x64_call_absolute(buffer, new_float);
    } else {
        load_rax(buffer, frame, u32(r));
        if (m == TYPE_BOOL || m == TYPE_CHAR) {
            x64_shl_imm(buffer, X64_RAX, 2);
            x64_or_imm8(buffer, X64_RAX, i8(m == TYPE_BOOL ? TAG_BOOL : TAG_CHAR));
        } else {
            jit_emit_int_to_value(buffer, X64_RAX, X64_R11, box_int);
        }
    }
    jit_emit_epilogue(buffer, frame);
}

void jit_emit_epilogue(CodeBuffer* buffer, const JitFrameLayout* frame) {
    for (u32 i = frame->saved_count; i-- > 0;) x64_load64(buffer, frame->saved[i], X64_RBP, -8 * i32(i + 1));
    for (u32 i = frame->vector_count; i-- > 0;) {
        const u32 xmm = frame->first_vector + i;
        if (xmm >= 8) code_emit_byte(buffer, 0x44);
        code_emit_byte(buffer, 0x0F);
        code_emit_byte(buffer, 0x28);  // movaps xmm, [rbp - save_area - 16 * (i + 1)]
        x64_mem_operand(buffer, xmm, X64_RBP, -i32(frame->save_area) - 16 * i32(i + 1));
    }
    code_emit_byte(buffer, 0xC9);  // leave
    code_emit_byte(buffer, 0xC3);  // ret
}

}  // namespace tarvik
