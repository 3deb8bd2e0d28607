// The generic copy's translations of the operations that rely on what a class or a function held
// when the code was compiled (see codegen.cpp): a field read or written by its name, NEW of the
// class its name binds now, a script call made by name through the interpreter. Each does what
// the interpreter's instruction does, through the runtime, so the copy holds whatever the program
// changed since.
#include "jit/codegen_internal.h"

namespace tarvik::jit_codegen {

bool relies_on_facts(u8 op) {
    switch (op) {
    case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_STORE_THIS: case IR_STORE_THIS_F:
    case IR_STORE_THIS_BOX: case IR_LOAD_OBJ_I: case IR_LOAD_OBJ_F: case IR_LOAD_OBJ_OBJ: case IR_STORE_OBJ:
    case IR_STORE_OBJ_F: case IR_STORE_OBJ_BOX: case IR_NEW: case IR_CALL: case IR_THISCALL: case IR_SCALL:
    case IR_SUPERCALL: case IR_OBJCALL:
        return true;
    default: return false;
    }
}

namespace {

// The double of float register f as its bits into r8.
void float_bits_to_r8(JitCompileContext& c, u32 f) {
    const FloatOperand v = float_operand(c, f);
    if (v.constant) x64_mov_imm64(&c.buffer, X64_R8, v.bits);
    else emit_movq_r8_xmm(&c.buffer, v.xmm);
}

}  // namespace

bool emit_generic_field(JitCompileContext& c, const JitIrRow& row) {
    CodeBuffer* b = &c.buffer;
    const u8 op = row.code;
    const u8* p = row.op;
    const bool receiver = op == IR_LOAD_THIS_I || op == IR_LOAD_THIS_F || op == IR_LOAD_THIS_OBJ || op == IR_STORE_THIS ||
                          op == IR_STORE_THIS_F || op == IR_STORE_THIS_BOX;
    if (receiver && !c.frame.has_receiver) return false;
    // The field's name; for another instance the operands after its register.
    const u64 hash = receiver ? row.wide[0] : row.wide[1];
    const auto target_to_rcx = [&](u32 object) {
        if (receiver) x64_load64(b, X64_RCX, X64_RBP, c.frame.receiver_slot);
        else x64_alu_rr(b, X64_MOV, X64_RCX, host(c, object, X64_RCX));
    };
    switch (op) {
    case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_LOAD_OBJ_I: case IR_LOAD_OBJ_F:
    case IR_LOAD_OBJ_OBJ: {
        target_to_rcx(p[1]);
        x64_mov_imm64(b, X64_RDX, hash);
        x64_call_absolute(b, runtime_call(c, JIT_CALL_GENERIC_FIELD_GET));
        emit_raised_check(c);
        if (op == IR_LOAD_THIS_F || op == IR_LOAD_OBJ_F) {
            emit_field_to_float(c, p[0]);
            return true;
        }
        if (op == IR_LOAD_THIS_I || op == IR_LOAD_OBJ_I) emit_field_to_int(c);
        store(c, p[0], X64_RAX);
        return true;
    }
    default: break;
    }
    // Stores: the value into r8 first (its register is no argument register: a function with a
    // generic copy keeps its registers across calls), then the target, the name and the kind.
    u32 object = 0, kind = 0;
    switch (op) {
    case IR_STORE_THIS:
        if (p[1] > 3) return false;
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[0], X64_R8));
        kind = p[1];
        break;
    case IR_STORE_THIS_F: float_bits_to_r8(c, p[0]); kind = u32(JIT_STORE_FLOAT); break;
    case IR_STORE_THIS_BOX: x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[0], X64_R8)); break;
    case IR_STORE_OBJ:
        if (p[2] > 3) return false;
        object = p[0];
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[1], X64_R8));
        kind = p[2];
        break;
    case IR_STORE_OBJ_F: object = p[0]; float_bits_to_r8(c, p[1]); kind = u32(JIT_STORE_FLOAT); break;
    case IR_STORE_OBJ_BOX: object = p[0]; x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[1], X64_R8)); break;
    default: return false;
    }
    target_to_rcx(object);
    x64_mov_imm64(b, X64_RDX, hash);
    x64_mov_imm64(b, X64_R9, kind);
    x64_call_absolute(b, runtime_call(c, JIT_CALL_GENERIC_FIELD_SET));
    emit_raised_check(c);
    return true;
}

bool emit_generic_new(JitCompileContext& c, const JitIrRow& row) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_RCX, reinterpret_cast<u64>(c.rec));
    x64_mov_imm64(b, X64_RDX, row.wide[0]);
    x64_call_absolute(b, runtime_call(c, JIT_CALL_GENERIC_NEW));
    store(c, row.op[0], X64_RAX);
    emit_raised_check(c);
    return true;
}

bool emit_generic_script_call(JitCompileContext& c, const JitCallOperands& call, const CallSite& site, u32 end) {
    CodeBuffer* b = &c.buffer;
    const FunctionRecord* callee = site.callee_record;
    const u32 n = call.argc;
    if (n > MAX_FUNCTION_PARAMS || n != callee->arity) return false;
    const bool this_receiver = call.op == IR_THISCALL || call.op == IR_SUPERCALL;
    if (this_receiver && !c.frame.has_receiver) return false;
    const u32 descriptor = slow_call_descriptor(c, call, callee, site.callee_name);
    const RawKind result = raw_kind_of_mask(callee->return_mask);
    const u32 area = area_size(n);
    x64_sub_imm(b, X64_RSP, i32(area));
    emit_raw_arguments(c, call, callee);
    if (call.op == IR_OBJCALL) {
        const u32 object = host(c, call.object, X64_R8);
        if (object != X64_R8) x64_alu_rr(b, X64_MOV, X64_R8, object);
    } else if (this_receiver) {
        x64_load64(b, X64_R8, X64_RBP, c.frame.receiver_slot);
    } else {
        x64_mov_imm64(b, X64_R8, 0);
    }
    emit_call_by_name(c, descriptor, result, JIT_CALL_GENERIC_CALL);
    x64_alu_imm32(b, X64_RSP, area);
    emit_raised_check(c);
    if (result == RAW_FLOAT) jit_store_float_result(b, &c.frame, call.dst);
    else store(c, call.dst, X64_RAX);
    if (end != UINT32_MAX) emit_forward_jump(c, -1, end);
    return true;
}

}  // namespace tarvik::jit_codegen
