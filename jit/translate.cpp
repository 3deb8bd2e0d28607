// The translation of each IR operation into x86-64, and the checks on the IR's calls that the
// translation relies on.
#include "jit/codegen_internal.h"

namespace tarvik::jit_codegen {

bool translate(JitCompileContext& c, u32 at, u32 len) {
    CodeBuffer* b = &c.buffer;
    const u8* p = c.ir + at + 1;
    const u8 op = c.ir[at];
    const u32 end = at + len;
    // The generic copy does by name what relies on a class (calls: emit_script_call).
    if (c.generic && op != IR_CALL && op != IR_THISCALL && op != IR_SCALL && op != IR_SUPERCALL &&
        op != IR_OBJCALL && relies_on_facts(op))
        return op == IR_NEW ? emit_generic_new(c, c.decoded.rows[c.row]) : emit_generic_field(c, c.decoded.rows[c.row]);
    switch (op) {
    case IR_NOP: case IR_QUANTUM: return true;
    case IR_IMM8:
        if (emit_fused_condition(c, at)) return true;
        emit_imm(c, p[0], u64(i64(i8(p[1]))));
        return true;
    case IR_IMM: {
        if (c.plan.int_constants.has(p[0])) return true;
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_mov_imm64(b, t, jit_read_u64(p + 1));
        store(c, p[0], t);
        return true;
    }
    case IR_FIMM:
        // A constant read only where memory operands serve lives in the pool alone.
        if (!c.plan.float_constants.has(p[0])) emit_float_load(c, xmm(c, p[0]), {true, 0, jit_read_u64(p + 1)});
        return true;
    case IR_MOV: {
        i64 k;
        if (int_constant(c, p[1], &k)) emit_imm(c, p[0], u64(k));
        else if (c.frame.int_place[p[0]] != c.frame.int_place[p[1]]) store(c, p[0], host(c, p[1], X64_R11));
        return true;
    }
    case IR_FMOV:
        emit_float_load(c, xmm(c, p[0]), float_operand(c, p[1]));
        for (const JitCompileContext::HeldField& h : c.held_fields)
            if (h.reg == p[1]) hold_field(c, h.key, h.cls, h.slot, p[0]);
        return true;
    case IR_CONST: {
        const u32 index = u32(p[1]) | (u32(p[2]) << 8);
        if (index >= c.chunk->constant_count) return false;
        x64_mov_imm64(b, X64_R11, c.chunk->constants[index]);
        store(c, p[0], X64_R11);
        return true;
    }
    case IR_ARITH_II: {
        i64 k;
        if (int_constant(c, p[3], &k)) {
            emit_arith_constant(c, p[0], p[1], p[2], i32(k));
            return true;
        }
        if (p[1] == JIT_DIV || p[1] == JIT_MOD) {
            const u32 divisor = host(c, p[3], X64_R11);
            x64_alu_rr(b, X64_TEST, divisor, divisor);
            jump_to_exit(c, p[1] == JIT_MOD ? EXIT_MODULO : EXIT_DIVISION, X64_CC_E);
        }
        return jit_emit_int_arith(b, &c.frame, p[0], p[1], p[2], p[3]) == 0;
    }
    case IR_ARITH_IMM8: return emit_arith_imm8(c, p[0], p[1], p[2], i8(p[3]));
    case IR_MULHI:
        x64_alu_rr(b, X64_MOV, X64_R11, host(c, p[1], X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, p[2], X64_RAX));
        x64_imul_r11(b);
        store(c, p[0], X64_RDX);
        return true;
    case IR_FMA:
        x64_alu_rr(b, X64_MOV, X64_R11, host(c, p[1], X64_R11));
        x64_imul_rr(b, X64_R11, host(c, p[2], X64_RDX));
        x64_alu_rr(b, X64_ADD, X64_R11, host(c, p[3], X64_RDX));
        store(c, p[0], X64_R11);
        return true;
    case IR_ARITH_FF: {
        static constexpr u8 SSE[4] = {X64_ADDSD, X64_SUBSD, X64_MULSD, X64_DIVSD};
        if (p[1] > JIT_DIV) return false;
        const u32 f = xmm(c, p[0]);
        const FloatOperand a = float_operand(c, p[2]), g = float_operand(c, p[3]);
        if (p[1] == JIT_DIV) {
            // A zero divisor of either sign raises "Division by zero", as the interpreter's
            // division does; a NaN divisor (unordered) divides. A constant divisor is known now.
            if (g.constant) {
                if (std::bit_cast<f64>(g.bits) == 0.0) add_exit(c, x64_jmp_rel32(b), EXIT_DIVISION);
            } else {
                x64_xorpd_xmm2(b);
                x64_ucomisd(b, g.xmm, 2);
                const u32 unordered = x64_jcc_rel32(b, X64_CC_P);
                jump_to_exit(c, EXIT_DIVISION, X64_CC_E);
                code_patch_rel32(b, unordered, b->length);
            }
        }
        if (!g.constant && f == g.xmm && (a.constant || f != a.xmm)) {
            // a stays the first operand for ADD and MUL too: with two NaN operands the result
            // is the first one's NaN (its sign shows in the printed "-nan"), as the
            // interpreter's a op b gives. A constant that is no NaN may change sides.
            const bool commutes = p[1] == JIT_ADD || p[1] == JIT_MUL;
            if (a.constant && commutes && !std::isnan(std::bit_cast<f64>(a.bits))) {
                emit_sse_operand(c, 0xF2, SSE[p[1]], f, a);
            } else {
                x64_movaps(b, 3, f);
                emit_float_load(c, f, a);
                x64_sse2_rr(b, SSE[p[1]], f, 3);
            }
        } else {
            emit_float_load(c, f, a);
            emit_sse_operand(c, 0xF2, SSE[p[1]], f, g);
        }
        return true;
    }
    case IR_FFMA: {
        // Two IEEE operations, (a * b) + c, computed in the destination unless it holds b or c.
        const FloatOperand a = float_operand(c, p[1]), m = float_operand(c, p[2]), s = float_operand(c, p[3]);
        const u32 d = xmm(c, p[0]);
        const bool clash = (!m.constant && m.xmm == d) || (!s.constant && s.xmm == d);
        const u32 t = clash ? 2 : d;
        emit_float_load(c, t, a);
        emit_sse_operand(c, 0xF2, X64_MULSD, t, m);
        emit_sse_operand(c, 0xF2, X64_ADDSD, t, s);
        if (t != d) x64_movaps(b, d, t);
        return true;
    }
    case IR_NEG_I: {
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        const u32 s = host(c, p[1], X64_R11);
        if (s != t) x64_alu_rr(b, X64_MOV, t, s);
        x64_neg(b, t);
        store(c, p[0], t);
        return true;
    }
    case IR_NEG_F: {
        // The sign bit flipped, as the interpreter negates: -(0.0) is -0.0 (0.0 - x would give
        // +0.0 and print differently).
        const u32 d = xmm(c, p[0]);
        emit_float_load(c, d, float_operand(c, p[1]));
        const u32 field = x64_sse_rip(b, 0x66, 0x57, d);  // xorpd d, [the sign bit]
        c.pool_refs.push_back({field, pool_u128(c, u64(1) << 63, 0)});
        return true;
    }
    case IR_I2F: x64_cvtsi2sd(b, xmm(c, p[0]), host(c, p[1], X64_R11)); return true;
    case IR_F2I: {
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_cvttsd2si(b, t, xmm(c, p[1]));
        store(c, p[0], t);
        return true;
    }
    case IR_CMP_JUMP:
        if (p[2] >= JIT_COND_COUNT) return false;
        emit_cmp(c, p[0], p[1]);
        emit_forward_jump(c, CMP_FALSE_CC[p[2]], end + jit_read_u16(p + 3));
        return true;
    case IR_FCMP_JUMP: return emit_fcmp_jump(c, p[0], p[1], p[2], end + jit_read_u16(p + 3));
    case IR_JUMP: emit_forward_jump(c, -1, end + jit_read_u16(p)); return true;
    case IR_LOOP: return emit_backward_jump(c, -1, i64(end) - jit_read_u16(p));
    case IR_CMP_LOOP:
        if (p[2] >= JIT_COND_COUNT) return false;
        emit_cmp(c, p[0], p[1]);
        return emit_backward_jump(c, CMP_TRUE_CC[p[2]], i64(end) - jit_read_u16(p + 3));
    case IR_RET: emit_return(c, p[0]); return true;
    case IR_RET_NIL: emit_return(c, -1); return true;

    // Arrays, strings, lengths.
    case IR_BOUNDS_CHECK: case IR_BOUNDS_CHECKC: {
        // The index in rcx, counted from the end when negative and the check is followed by
        // its access (translated here as well); compared unsigned against the count in rax.
        // A failing load hands the index and the count to the exit for the message; a failing
        // store is made as the interpreter makes it (an array grows, or the error it raises).
        const bool constant = op == IR_BOUNDS_CHECKC;
        const bool fused = access_operands(c, end, p[0], p[1], constant);
        const bool storing = fused && store_register_form(c.ir[end]) != 0;
        const u32 a = host(c, p[0], X64_R11);
        x64_load32(b, X64_RAX, a, CELL_COUNT);
        if (!constant) x64_alu_rr(b, X64_MOV, X64_RCX, host(c, p[1], X64_RDX));
        else x64_mov_imm64(b, X64_RCX, p[1]);
        if (fused && !constant) {
            x64_alu_rr(b, X64_TEST, X64_RCX, X64_RCX);
            const u32 to_check = x64_jcc_rel32(b, X64_CC_NS);
            x64_alu_rr(b, X64_ADD, X64_RCX, X64_RAX);
            code_patch_rel32(b, to_check, b->length);
        }
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RAX);
        const u32 to_ok = x64_jcc_rel32(b, X64_CC_B);
        u32 to_after = 0;
        if (storing) {
            emit_outside_store(c, end, constant, p[1]);
            to_after = x64_jmp_rel32(b);
        } else {
            // Nil (the nil Array.Create gives above its limit) has no items, not an empty
            // array's count of 0: its item reads as nil, which no int register holds, so the
            // read raises as the read of a nil item does instead of an index out of bounds.
            x64_mov_imm64(b, X64_RDX, nil_value());
            x64_alu_rr(b, X64_CMP, a, X64_RDX);
            jump_to_exit(c, EXIT_ITEM, X64_CC_E);
            x64_alu_rr(b, X64_MOV, X64_RDX, X64_RAX);
            add_exit(c, x64_jmp_rel32(b), EXIT_BOUNDS);
        }
        code_patch_rel32(b, to_ok, b->length);
        if (fused) {
            code_map(c, end) = b->length;
            emit_access_rcx(c, end);
            c.consumed = c.decoded.rows[c.row + 1].length;
        }
        if (storing) code_patch_rel32(b, to_after, b->length);
        return true;
    }
    case IR_LOAD_ARR: case IR_LOAD_ARRC: {
        x64_load64(b, X64_RAX, host(c, p[1], X64_R11), CELL_PAYLOAD);
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        if (op == IR_LOAD_ARR) x64_load64_index8(b, t, host(c, p[2], X64_RDX));
        else x64_load64(b, t, X64_RAX, 8 * i32(p[2]));
        emit_item_to_int(c, t);
        store(c, p[0], t);
        return true;
    }
    // An element store is translated with the bounds check right before it; one without
    // (IR from elsewhere) would store at an index nothing checked: the function stays interpreted.
    case IR_STORE_ARR: case IR_STORE_ARRC: case IR_STORE_CARR: case IR_STORE_CARRC:
    case IR_STORE_BARR: case IR_STORE_BARRC: case IR_STORE_FARR: case IR_STORE_FARRC:
    case IR_STORE_STR: case IR_STORE_STRC:
        return false;
    case IR_LOAD_FARR: case IR_LOAD_FARRC:
        x64_load64(b, X64_RAX, host(c, p[1], X64_R11), CELL_PAYLOAD);
        if (op == IR_LOAD_FARR) x64_movsd_load_index8(b, xmm(c, p[0]), host(c, p[2], X64_RDX));
        else x64_movsd_load(b, xmm(c, p[0]), X64_RAX, 8 * i32(p[2]));
        return true;
    case IR_LEN: {
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_load32(b, t, host(c, p[1], X64_R11), CELL_COUNT);
        store(c, p[0], t);
        return true;
    }
    case IR_LOAD_STR: case IR_LOAD_STRC: {
        emit_string_bytes(c, host(c, p[1], X64_R11));
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_RAX;
        if (op == IR_LOAD_STR) x64_movzx8_index(b, t, host(c, p[2], X64_RDX));
        else x64_movzx8_load(b, t, i32(p[2]));
        store(c, p[0], t);
        return true;
    }
    // Table and helper calls.
    case IR_CALL_BUILTIN: case IR_CALL_BUILTIN2: {
        const u32 slot = op == IR_CALL_BUILTIN ? p[2] : p[3];
        if (slot >= JIT_MATH_SLOT_COUNT) return false;
        const u32 arity = op == IR_CALL_BUILTIN ? 1 : 2;
        if (jit_math_slot_arity(slot) != arity) return false;
        if (inline_math_slot(slot)) {
            // sqrt and fabs are single instructions: sqrtsd, and andpd with the mask that
            // clears the sign bit.
            const u32 d = xmm(c, p[0]);
            emit_float_load(c, d, float_operand(c, p[1]));
            if (slot == JIT_MATH_SLOT_SQRT) {
                x64_sse_rr(b, 0xF2, 0x51, d, d);
            } else {
                const u32 field = x64_sse_rip(b, 0x66, 0x54, d);
                c.pool_refs.push_back({field, pool_u128(c, ~(u64(1) << 63), ~(u64(1) << 63))});
            }
            return true;
        }
        if (const void* library = jit_math_slot_library_function(slot)) {
            // The library function itself, in the platform's convention, which may change
            // every vector register: the float registers still to be read after the call, and
            // those a loop keeps fields in, are kept below rsp meanwhile (int registers live in
            // ones it keeps; the prologue saved every vector register a caller expects kept).
            std::vector<u32> kept;
            const JitRegSet& live = c.plan.float_live_after[at];
            for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) {
                if (!live.has(r) || r == p[0] || c.plan.float_constants.has(r)) continue;
                const u32 x = xmm(c, r);
                if (std::find(kept.begin(), kept.end(), x) == kept.end()) kept.push_back(x);
            }
            keep_loop_registers(c, kept);
            const u32 area = (8 * u32(kept.size()) + 15) & ~u32(15);
            if (area) x64_sub_imm(b, X64_RSP, i32(area));
            for (u32 k = 0; k < kept.size(); k++) x64_sse_mem(b, 0xF2, 0x11, kept[k], X64_RSP, i32(8 * k));
            emit_float_load(c, 0, float_operand(c, p[1]));
            if (arity == 2) emit_float_load(c, 1, float_operand(c, p[2]));
            x64_mov_imm64(b, X64_R11, runtime_call(c, JIT_CALL_MATH, reinterpret_cast<u64>(library)));
            x64_call_r11(b);
            for (u32 k = 0; k < kept.size(); k++) x64_sse_mem(b, 0xF2, 0x10, kept[k], X64_RSP, i32(8 * k));
            if (area) x64_alu_imm32(b, X64_RSP, area);
            jit_store_float_result(b, &c.frame, p[0]);
            return true;
        }
        emit_float_load(c, 0, float_operand(c, p[1]));
        if (arity == 2) emit_float_load(c, 1, float_operand(c, p[2]));
        x64_call_absolute(b, runtime_call(c, JIT_CALL_MATH, reinterpret_cast<u64>(jit_math_slot_address(slot))));
        jit_store_float_result(b, &c.frame, p[0]);
        return true;
    }
    case IR_CALL_BUILTIN_I: {
        if (p[2] >= JIT_INTRINSIC_COUNT) return false;
        const u32 v = host(c, p[1], X64_R11);
        if (v != X64_RCX) x64_alu_rr(b, X64_MOV, X64_RCX, v);
        x64_call_absolute(b, runtime_call(c, JIT_CALL_INTRINSIC, reinterpret_cast<u64>(JIT_INTRINSIC_TABLE[p[2]])));
        code_emit_byte(b, 0x48);
        code_emit_byte(b, 0x63);
        code_emit_byte(b, 0xC0);  // movsxd rax, eax
        store(c, p[0], X64_RAX);
        return true;
    }
    case IR_HELPER2: return emit_helper(c, p[0], p + 1, 2, p[3]);
    case IR_HELPER3: return emit_helper(c, p[0], p + 1, 3, p[4]);
    case IR_HELPER4: return emit_helper(c, p[0], p + 1, 4, p[5]);
    case IR_MEM_READF: case IR_MEM_WRITEF: {
        // READF f, base, offset, width; WRITEF d, base, offset, f, width
        const u8* q = p + 1;
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, q[0], X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RDX, host(c, q[1], X64_R10));
        const u32 width = op == IR_MEM_READF ? q[2] : q[3];
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, width, X64_RAX));
        if (op == IR_MEM_READF) {
            x64_call_absolute(b, runtime_call(c, JIT_CALL_MEM_READ_FLOAT));
            jit_store_float_result(b, &c.frame, p[0]);
        } else {
            x64_movaps(b, 3, xmm(c, q[2]));
            x64_call_absolute(b, runtime_call(c, JIT_CALL_MEM_WRITE_FLOAT));
            store(c, p[0], X64_RAX);
        }
        emit_raised_check(c);
        return true;
    }
    // Receiver fields.
    case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: {
        if (!c.frame.has_receiver) return false;
        const i32 slot = field_slot(c.method_class, jit_read_u64(p + 1));
        if (slot < 0) return false;
        depend_on_field(c.deps, c.method_class, jit_read_u64(p + 1));
        if (op == IR_LOAD_THIS_F) {
            const u32 dst = p[0];
            auto value = [slot](JitCompileContext& k) {
                x64_load64(&k.buffer, X64_RAX, X64_RBP, k.frame.receiver_fields_slot);
                x64_load64(&k.buffer, X64_RAX, X64_RAX, 8 * slot);
            };
            auto full_load = [value, dst](JitCompileContext& k) {
                value(k);
                emit_field_to_float(k, dst);
            };
            if (!emit_held_field(c, 0x100, c.method_class, slot, dst, full_load) &&
                !emit_loaded_field(c, 0x100, slot, dst, value, full_load))
                full_load(c);
            hold_field(c, 0x100, c.method_class, slot, dst);
            if (c.frame.extra_slot != 0) c.loaded_cells.push_back({0x100, slot});
            return true;
        }
        x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_fields_slot);
        x64_load64(b, X64_RAX, X64_RAX, 8 * slot);
        if (op == IR_LOAD_THIS_I) {
            if (loop_immediate_field(c, 0x100, slot)) x64_sar_imm(b, X64_RAX, 2);
            else emit_field_to_int(c);
        }
        store(c, p[0], X64_RAX);
        return true;
    }
    case IR_STORE_THIS: {
        if (!c.frame.has_receiver || p[1] > 3) return false;
        const i32 slot = field_slot(c.method_class, jit_read_u64(p + 2));
        if (slot < 0) return false;
        depend_on_field(c.deps, c.method_class, jit_read_u64(p + 2));
        forget_field_slot(c, slot);
        forget_loaded_slot(c, slot);
        const bool immediate = p[1] == TAG_INT && loop_immediate_field(c, 0x100, slot);
        if (!immediate) {
            x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_slot);
            emit_frozen_check(c, X64_R11);
        }
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, p[0], X64_RAX));
        if (p[1] == TAG_INT) {
            x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_fields_slot);
            x64_lea(b, X64_R11, X64_R11, 8 * slot);
            emit_int_slot_store(c, immediate);
            return true;
        }
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(p[1]));
        x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_fields_slot);
        x64_lea(b, X64_R11, X64_R11, 8 * slot);
        emit_immediate_slot_store(c);
        return true;
    }
    case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: {
        if (!c.frame.has_receiver) return false;
        const i32 slot = field_slot(c.method_class, jit_read_u64(p + 1));
        if (slot < 0) return false;
        depend_on_field(c.deps, c.method_class, jit_read_u64(p + 1));
        forget_field_slot(c, slot);
        if (op == IR_STORE_THIS_F) {
            const i32 receiver = c.frame.receiver_slot;
            emit_float_field_store(
                c, 0x100,
                [&c, receiver](u32 reg) {
                    x64_load64(&c.buffer, reg, X64_RBP, receiver);
                    return reg;
                },
                true, slot, p[0]);
            hold_field(c, 0x100, c.method_class, slot, p[0]);
            follow_loop_field(c, 0x100, slot, p[0]);
            return true;
        }
        x64_load64(b, X64_RCX, X64_RBP, c.frame.receiver_slot);
        x64_mov_imm64(b, X64_RDX, u64(slot));
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[0], X64_RAX));
        x64_call_absolute(b, runtime_call(c, JIT_CALL_STORE_FIELD_VALUE));
        emit_raised_check(c);
        return true;
    }

    // Fields of other instances.
    case IR_LOAD_OBJ_I: case IR_LOAD_OBJ_F: case IR_LOAD_OBJ_OBJ: {
        const Value cls = find_class(c.rec, jit_read_u64(p + 2));
        if (!cls) return false;
        const i32 slot = field_slot(cls, jit_read_u64(p + 10));
        if (slot < 0) return false;
        depend_on_value(c.deps, cls);
        depend_on_field(c.deps, cls, jit_read_u64(p + 10));
        // A parameter's guard covers only a parameter that keeps its argument.
        const ParamUse use = param_use(c, p[1]);
        if (use == ParamUse::REWRITTEN) return false;
        const bool parameter = use == ParamUse::ARGUMENT;
        if (parameter && !record_guard(c, p[1], cls)) return false;
        if (op == IR_LOAD_OBJ_F) {
            const u32 object = p[1], dst = p[0];
            auto value = [object, cls, slot, parameter](JitCompileContext& k) {
                emit_instance_record(k, X64_RAX, host(k, object, X64_RAX), cls, !parameter);
                x64_load64(&k.buffer, X64_RAX, X64_RAX, field_offset(slot));
            };
            auto full_load = [value, dst](JitCompileContext& k) {
                value(k);
                emit_field_to_float(k, dst);
            };
            // Only a parameter's class needs no test: another register's is tested each time.
            if (!emit_held_field(c, object, cls, slot, dst, full_load) &&
                !(parameter && emit_loaded_field(c, object, slot, dst, value, full_load)))
                full_load(c);
            hold_field(c, object, cls, slot, dst);
            if (c.frame.extra_slot != 0) c.loaded_cells.push_back({object, slot});
            return true;
        }
        emit_instance_record(c, X64_RAX, host(c, p[1], X64_RAX), cls, !parameter);
        x64_load64(b, X64_RAX, X64_RAX, field_offset(slot));
        if (op == IR_LOAD_OBJ_I) {
            if (parameter && loop_immediate_field(c, p[1], slot)) x64_sar_imm(b, X64_RAX, 2);
            else emit_field_to_int(c);
        }
        store(c, p[0], X64_RAX);
        return true;
    }
    case IR_STORE_OBJ: {
        if (p[2] > 3) return false;
        const Value cls = find_class(c.rec, jit_read_u64(p + 3));
        if (!cls) return false;
        const i32 slot = field_slot(cls, jit_read_u64(p + 11));
        if (slot < 0) return false;
        depend_on_value(c.deps, cls);
        depend_on_field(c.deps, cls, jit_read_u64(p + 11));
        forget_field_slot(c, slot);
        forget_loaded_slot(c, slot);
        const ParamUse use = param_use(c, p[0]);
        if (use == ParamUse::REWRITTEN) return false;
        const bool parameter = use == ParamUse::ARGUMENT;
        if (parameter && !record_guard(c, p[0], cls)) return false;
        // The class first (a register that holds no instance has no flags to test), then
        // frozenness; the field's address into r11 and the value into rax.
        const u32 object = host(c, p[0], X64_R11);
        const bool immediate = p[2] == TAG_INT && parameter && loop_immediate_field(c, p[0], slot);
        if (!parameter) emit_instance_record(c, X64_RAX, object, cls, true);
        if (!immediate) emit_frozen_check(c, object);
        if (parameter) x64_load64(b, X64_RAX, object, CELL_PAYLOAD);
        x64_lea(b, X64_R11, X64_RAX, field_offset(slot));
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, p[1], X64_RAX));
        if (p[2] == TAG_INT) {
            emit_int_slot_store(c, immediate);
            return true;
        }
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(p[2]));
        emit_immediate_slot_store(c);
        return true;
    }
    case IR_STORE_OBJ_F: case IR_STORE_OBJ_BOX: {
        const Value cls = find_class(c.rec, jit_read_u64(p + 2));
        if (!cls) return false;
        const i32 slot = field_slot(cls, jit_read_u64(p + 10));
        if (slot < 0) return false;
        depend_on_value(c.deps, cls);
        depend_on_field(c.deps, cls, jit_read_u64(p + 10));
        // A parameter's guard covers only a parameter that keeps its argument; any other
        // register's instance is checked to be of the class here, since the slot is that class's.
        const ParamUse use = param_use(c, p[0]);
        const bool parameter = use == ParamUse::ARGUMENT;
        if (use == ParamUse::REWRITTEN || (parameter && !record_guard(c, p[0], cls))) return false;
        if (!parameter) emit_instance_record(c, X64_R11, host(c, p[0], X64_R11), cls, true);
        forget_field_slot(c, slot);
        if (op == IR_STORE_OBJ_F) {
            const u32 object = p[0];
            emit_float_field_store(
                c, object,
                [&c, object](u32 reg) { return host(c, object, reg); },
                false, slot, p[1]);
            hold_field(c, object, cls, slot, p[1]);
            follow_loop_field(c, object, slot, p[1]);
            return true;
        }
        // The helper checks the instance, its fields and frozenness itself.
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, p[0], X64_RAX));
        x64_mov_imm64(b, X64_RDX, u64(slot));
        {
            x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[1], X64_RAX));
            x64_call_absolute(b, runtime_call(c, JIT_CALL_STORE_FIELD_VALUE));
        }
        emit_raised_check(c);
        return true;
    }
    case IR_NEW: {
        const Value cls = find_class(c.rec, jit_read_u64(p + 1));
        if (!cls) return false;
        depend_on_value(c.deps, cls);
        x64_mov_imm64(b, X64_RCX, cls);
        x64_call_absolute(b, runtime_call(c, JIT_CALL_NEW_INSTANCE));
        store(c, p[0], X64_RAX);
        emit_raised_check(c);
        return true;
    }

    // Blocks.
    case IR_BLOCK_LD: case IR_BLOCK_LDH: {
        const u32 block = p[1], index = op == IR_BLOCK_LD ? p[2] : p[4];
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, block, X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RDX, host(c, index, X64_R10));
        x64_call_absolute(b, runtime_call(c, JIT_CALL_BLOCK_GET));
        store(c, p[0], X64_RAX);
        emit_raised_check(c);
        return true;
    }
    case IR_BLOCK_ST: case IR_BLOCK_STH: {
        const u32 block = p[0], index = op == IR_BLOCK_ST ? p[1] : p[3], value = op == IR_BLOCK_ST ? p[2] : p[4];
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, block, X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RDX, host(c, index, X64_R10));
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, value, X64_RAX));
        x64_call_absolute(b, runtime_call(c, JIT_CALL_BLOCK_SET));
        emit_raised_check(c);
        return true;
    }
    case IR_BLK_HOIST:
        x64_mov_imm64(b, X64_R11, 0);
        store(c, p[0], X64_R11);
        store(c, p[1], X64_R11);
        return true;

    // Calls.
    case IR_CALL: case IR_THISCALL: case IR_SCALL: case IR_SUPERCALL: case IR_OBJCALL: case IR_CALL_GENERIC: {
        const JitCallOperands call = jit_row_call(c.decoded.rows[c.row]);
        return op == IR_CALL_GENERIC ? emit_generic_call(c, call) : emit_script_call(c, at, call);
    }
    default: return false;
    }
}

// Helpers whose arguments (all, or the first only) are Values they look into.
bool helper_reads_value(u32 helper, u32 argument) {
    switch (helper) {
    case JIT_HELPER_RELEASE: case JIT_HELPER_ORDER_VALUES_TEST: case JIT_HELPER_ADD_VALUES: case JIT_HELPER_RETAIN:
        return true;
    case JIT_HELPER_BLOCK_GET: case JIT_HELPER_BLOCK_SET: case JIT_HELPER_BUFFER_READ_INT:
    case JIT_HELPER_BUFFER_WRITE_INT: case JIT_HELPER_BLOCK_FILL:
        return argument == 0;
    default: return false;
    }
}

// A script call's destination read as a Value where its callee gives a scalar would make the
// code dereference an integer: refuse such IR (it can only come from a damaged or foreign
// file; the lowering never writes it).
bool call_results_consistent(const JitCompileContext& c) {
    u64 scalar = 0;
    for (const CallSite& s : c.calls) {
        const u32 m = plain_mask(function_record(s.callee)->return_mask);
        const u8 dst = c.decoded.rows[s.row].op[0];
        if (m != TYPE_ANY && !is_reference_mask(m) && m != TYPE_OBJECT && m != TYPE_FLOAT) scalar |= u64(1) << dst;
    }
    if (!scalar) return true;
    auto is_scalar = [&](u32 r) { return r < 64 && (scalar & (u64(1) << r)) != 0; };
    const u32 ret = plain_mask(c.rec->return_mask);
    const bool returns_reference = ret == TYPE_ANY || is_reference_mask(ret) || ret == TYPE_OBJECT;
    for (const JitIrRow& row : c.decoded.rows) {
        const u8 op = row.code;
        const u8* p = row.op;
        if (op == IR_HELPER2 || op == IR_HELPER3 || op == IR_HELPER4) {
            const u32 n = op == IR_HELPER2 ? 2 : op == IR_HELPER3 ? 3 : 4;
            for (u32 i = 0; i < n; i++)
                if (is_scalar(p[1 + i]) && helper_reads_value(p[1 + n], i)) return false;
        } else if (op == IR_RET) {
            if (returns_reference && is_scalar(p[0])) return false;
        } else if (!(JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE)) {
            const JitOpOperands& ops = JIT_ROW_OPERANDS.of[op];
            for (u32 i = 0; i < ops.count; i++)
                if (ops.operands[i] == JIT_OPND_REF && is_scalar(p[i])) return false;
        } else {
            const JitCallOperands call = jit_row_call(row);
            if (op == IR_OBJCALL && is_scalar(call.object)) return false;
            if (op == IR_CALL_GENERIC) {
                for (u32 i = 0; i < call.argc; i++)
                    if (call.arg_kinds[i] == JIT_ARG_VALUE && is_scalar(call.args[i])) return false;
            } else if (const CallSite* site = call_site(c, row.at)) {
                const FunctionRecord* callee = function_record(site->callee);
                for (u32 i = 0; i < call.argc; i++)
                    if (is_reference_mask(plain_mask(callee->param_masks[i])) && is_scalar(call.args[i])) return false;
            }
        }
    }
    return true;
}

}  // namespace tarvik::jit_codegen
