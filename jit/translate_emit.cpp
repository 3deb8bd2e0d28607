// The emission helpers the translation shares: constants in the code, register access, the
// exits and the checks that branch to them, code off the hot path, field and element access,
// compares and jumps, calls.
#include "jit/codegen_internal.h"

namespace tarvik::jit_codegen {

// ---- Constants in the code ------------------------------------------------------------------

// The offset in the pool of an 8-byte constant (each value once).
u32 pool_u64(JitCompileContext& c, u64 bits) {
    for (u32 at = 0; at + 8 <= c.pool.size(); at += 8) {
        u64 v;
        memcpy(&v, c.pool.data() + at, 8);
        if (v == bits) return at;
    }
    const u32 at = u32(c.pool.size());
    c.pool.resize(at + 8);
    memcpy(c.pool.data() + at, &bits, 8);
    return at;
}

// The offset in the pool of a 16-byte constant, 16-byte aligned (the pool starts aligned).
u32 pool_u128(JitCompileContext& c, u64 low, u64 high) {
    for (u32 at = 0; at + 16 <= c.pool.size(); at += 16) {
        u64 v[2];
        memcpy(v, c.pool.data() + at, 16);
        if (v[0] == low && v[1] == high) return at;
    }
    while (c.pool.size() % 16) c.pool.push_back(0);
    const u32 at = u32(c.pool.size());
    const u64 v[2] = {low, high};
    c.pool.resize(at + 16);
    memcpy(c.pool.data() + at, v, 16);
    return at;
}


// op dst, src: src from its register or from the pool.
void emit_sse_operand(JitCompileContext& c, u8 prefix, u8 opcode, u32 dst, const FloatOperand& src) {
    if (!src.constant) {
        x64_sse_rr(&c.buffer, prefix, opcode, dst, src.xmm);
        return;
    }
    const u32 field = x64_sse_rip(&c.buffer, prefix, opcode, dst);
    c.pool_refs.push_back({field, pool_u64(c, src.bits)});
}

// dst = src: nothing when src is dst itself; xorpd for the constant +0.0.
void emit_float_load(JitCompileContext& c, u32 dst, const FloatOperand& src) {
    if (!src.constant) {
        if (src.xmm != dst) x64_movaps(&c.buffer, dst, src.xmm);
        return;
    }
    if (src.bits == 0) {
        x64_sse_rr(&c.buffer, 0x66, 0x57, dst, dst);
        return;
    }
    emit_sse_operand(c, 0xF2, X64_MOVSD, dst, src);
}

// ---- Emission helpers ----------------------------------------------------------------------

u32 host(JitCompileContext& c, u32 r, u32 scratch) { return jit_map_register(&c.buffer, &c.frame, r, scratch); }
void store(JitCompileContext& c, u32 r, u32 source) { jit_move_int(&c.buffer, &c.frame, r, source); }
u32 xmm(const JitCompileContext& c, u32 f) { return jit_float_register(&c.frame, f); }
FloatOperand float_operand(const JitCompileContext& c, u32 f) {
    if (c.plan.float_constants.has(f)) return {true, 0, c.plan.float_constant_bits[f & 255]};
    return {false, xmm(c, f), 0};
}

// A branch (its rel32 field at `position`) to the exit of `kind`, releasing the owned
// temporaries of the row being translated.
void add_exit(JitCompileContext& c, u32 position, u32 kind) {
    c.exits.push_back({position, kind, c.exit_temps, c.row});
}

void jump_to_exit(JitCompileContext& c, ExitKind kind, u8 cc) { add_exit(c, x64_jcc_rel32(&c.buffer, cc), kind); }

// After a call out that can raise: leave through the shared exit when the current fiber has
// an exception in flight.
void emit_raised_check(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&current_fiber));
    x64_load64(b, X64_R11, X64_R11, 0);
    x64_alu_rr(b, X64_TEST, X64_R11, X64_R11);
    const u32 no_fiber = x64_jcc_rel32(b, X64_CC_E);
    // test byte [r11 + flags], FIBER_RAISED
    code_emit_byte(b, 0x41);
    code_emit_byte(b, 0xF6);
    x64_mem_operand(b, 0, X64_R11, FIBER_FLAGS);
    code_emit_byte(b, u8(FIBER_RAISED));
    add_exit(c, x64_jcc_rel32(b, X64_CC_NE), EXIT_LEAVE);
    code_patch_rel32(b, no_fiber, b->length);
}

// test dword [base + flags], CELL_FROZEN; jnz to the frozen exit.
void emit_frozen_check(JitCompileContext& c, u32 base) {
    CodeBuffer* b = &c.buffer;
    if (base >= 8) code_emit_byte(b, 0x41);
    code_emit_byte(b, 0xF6);
    x64_mem_operand(b, 0, base, CELL_FLAGS);
    code_emit_byte(b, u8(CELL_FROZEN));
    jump_to_exit(c, EXIT_FROZEN, X64_CC_NE);
}

// The Value in `source` must be an instance of exactly `cls` (or the type exit is taken);
// leaves the instance's record in `reg` (its fields at field_offset). `reg` is rax or r11.
void emit_instance_record(JitCompileContext& c, u32 reg, u32 source, Value cls, bool checked) {
    CodeBuffer* b = &c.buffer;
    if (checked) {
        // A cell (low tag bits clear, not null) of type instance with a record of this class.
        if (reg != source) x64_alu_rr(b, X64_MOV, reg, source);
        code_emit_byte(b, reg >= 8 ? 0x41 : 0x40);
        code_emit_byte(b, 0xF6);
        code_emit_byte(b, u8(0xC0 + (reg & 7)));
        code_emit_byte(b, 0x03);  // test reg8, 3
        jump_to_exit(c, EXIT_TYPE, X64_CC_NE);
        x64_alu_rr(b, X64_TEST, reg, reg);
        jump_to_exit(c, EXIT_TYPE, X64_CC_E);
        x64_load32(b, X64_RCX, reg, CELL_TYPE);
        x64_mov_imm64(b, X64_RDX, TYPE_INSTANCE);
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RDX);
        jump_to_exit(c, EXIT_TYPE, X64_CC_NE);
        x64_load64(b, reg, reg, CELL_PAYLOAD);
        x64_alu_rr(b, X64_TEST, reg, reg);
        jump_to_exit(c, EXIT_TYPE, X64_CC_E);
        x64_load64(b, X64_RCX, reg, INSTANCE_CLASS);
        x64_mov_imm64(b, X64_RDX, cls);
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RDX);
        jump_to_exit(c, EXIT_TYPE, X64_CC_NE);
    } else {
        x64_load64(b, reg, source, CELL_PAYLOAD);
    }
}

bool record_guard(JitCompileContext& c, u32 r, Value cls) {
    if (c.guards.empty()) c.guards.assign(c.rec->arity, 0);
    // Code compiled for one class of a parameter is wrong for another: two classes give up.
    if (c.guards[r] != 0 && c.guards[r] != cls) return false;
    c.guards[r] = cls;
    return true;
}

// Code off the hot path: the branches whose rel32 fields are `entries` lead to what `body`
// emits after the function's exits, which then jumps back to `resume`. It runs at body level
// (rsp as in the body) with the body's registers.
// `runs_runtime`: the path calls into the runtime, which may run script code (a destructor,
// say) that changes instances the hot path has tested; it then marks the frame dirty first.
void add_cold(JitCompileContext& c, std::vector<u32> entries, u32 resume, std::function<void(JitCompileContext&)> body,
              bool runs_runtime) {
    c.cold.push_back({std::move(entries), resume, std::move(body), runs_runtime, c.exit_temps, c.row});
}

void emit_cold_paths(JitCompileContext& c) {
    // A cold path may add others; each is emitted once, in order.
    for (size_t i = 0; i < c.cold.size(); i++) {
        CodeBuffer* b = &c.buffer;
        for (u32 pos : c.cold[i].entries) code_patch_rel32(b, pos, b->length);
        auto body = std::move(c.cold[i].body);
        const u32 resume = c.cold[i].resume;
        c.exit_temps = c.cold[i].temps;  // its error exits release what its instruction's would
        c.row = c.cold[i].row;
        if (c.cold[i].runs_runtime && c.frame.extra_slot != 0) x64_mov_mem8_imm8(b, X64_RBP, c.frame.extra_slot, 1);
        body(c);
        // Runtime code that ran here may have invalidated the function: then on in its generic copy.
        if (c.cold[i].transfer_at != UINT32_MAX) emit_stale_test(c, c.cold[i].transfer_at);
        const u32 slow = c.cold[i].slow_resume;
        x64_jmp_to(b, i32(slow != UINT32_MAX ? c.slow_map[slow] : resume) - i32(b->length + 5));
    }
}

// cmp byte [rip + stale], 0; jne to the row at IR offset `at` of the generic copy. The stale
// byte lies in the page after the code (its displacement is set when the code's length is known).
void emit_stale_test(JitCompileContext& c, u32 at) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, 0x80);
    code_emit_byte(b, 0x3D);
    c.stale_refs.push_back(b->length);
    code_emit_u32(b, 0);
    code_emit_byte(b, 0x00);
    c.jumps.push_back({x64_jcc_rel32(b, X64_CC_NE), at, false, true});
}

// cmp dword [rax + type], imm8; jne to the field exit: the cell in rax is of the given type.
void emit_field_cell_test(JitCompileContext& c, u8 type) {
    CodeBuffer* b = &c.buffer;
    x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
    jump_to_exit(c, EXIT_FOREIGN, X64_CC_E);
    code_emit_byte(b, 0x83);
    code_emit_byte(b, 0x78);
    code_emit_byte(b, u8(CELL_TYPE));
    code_emit_byte(b, type);
    jump_to_exit(c, EXIT_FOREIGN, X64_CC_NE);
}

// A load of a float field that a float register still holds (see JitCompileContext::
// held_fields): the register copied while the dirty byte is 0, the full load off the hot path
// otherwise. False when no register holds the field (the caller emits the full load).
bool emit_held_field(JitCompileContext& c, u32 key, Value cls, i32 slot, u32 dst,
                     std::function<void(JitCompileContext&)> full_load) {
    if (c.frame.extra_slot == 0) return false;
    const auto held = std::find_if(c.held_fields.begin(), c.held_fields.end(), [&](const JitCompileContext::HeldField& h) {
        return h.key == key && h.cls == cls && h.slot == slot;
    });
    if (held == c.held_fields.end()) return false;
    CodeBuffer* b = &c.buffer;
    if (c.fast_loop) {
        emit_float_load(c, xmm(c, dst), FloatOperand{false, xmm(c, held->reg), 0});
        return true;
    }
    x64_cmp_mem8_imm8(b, X64_RBP, c.frame.extra_slot, 0);
    const u32 dirty = x64_jcc_rel32(b, X64_CC_NE);
    emit_float_load(c, xmm(c, dst), FloatOperand{false, xmm(c, held->reg), 0});
    add_cold(c, {dirty}, b->length, std::move(full_load), false);
    return true;
}

// A load of a float field known to hold a float cell (see JitCompileContext::loaded_cells):
// the double read from the cell while the dirty byte is 0, the full load off the hot path
// otherwise. `value_to_rax` puts the field's Value into rax. False when the field is not
// known to hold one (the caller emits the full load).
bool emit_loaded_field(JitCompileContext& c, u32 key, i32 slot, u32 dst,
                       const std::function<void(JitCompileContext&)>& value_to_rax,
                       std::function<void(JitCompileContext&)> full_load) {
    if (c.frame.extra_slot == 0 ||
        std::find(c.loaded_cells.begin(), c.loaded_cells.end(), std::make_pair(key, slot)) == c.loaded_cells.end())
        return false;
    CodeBuffer* b = &c.buffer;
    if (c.fast_loop) {
        // In a loop's first copy the cell stays the same: its pointer is in a frame slot.
        if (const i32 cell = loop_cell_slot(c, key, slot)) x64_load64(b, X64_RAX, X64_RBP, cell);
        else value_to_rax(c);
        x64_movsd_load(b, xmm(c, dst), X64_RAX, CELL_WORD);
        return true;
    }
    x64_cmp_mem8_imm8(b, X64_RBP, c.frame.extra_slot, 0);
    const u32 dirty = x64_jcc_rel32(b, X64_CC_NE);
    value_to_rax(c);
    x64_movsd_load(b, xmm(c, dst), X64_RAX, CELL_WORD);
    add_cold(c, {dirty}, b->length, std::move(full_load), false);
    return true;
}

// After the instruction: float register `reg` holds field `slot` of the instance `key` (of
// class `cls`). Only where the dirty byte is kept.
void hold_field(JitCompileContext& c, u32 key, Value cls, i32 slot, u32 reg) {
    if (c.frame.extra_slot == 0 || c.plan.float_constants.has(reg)) return;
    c.new_held_fields.push_back({key, cls, slot, reg});
}

// A store of an int or a tagged value into field `slot` of some instance: any instance whose
// field was loaded may be that one.
void forget_loaded_slot(JitCompileContext& c, i32 slot) {
    std::erase_if(c.loaded_cells, [slot](const std::pair<u32, i32>& t) { return t.second == slot; });
}

// A store into field `slot` of some instance: any instance held may be that one.
void forget_field_slot(JitCompileContext& c, i32 slot) {
    std::erase_if(c.held_fields, [slot](const JitCompileContext::HeldField& h) { return h.slot == slot; });
}

// The double of a float field's Value in rax into xmm(f). Only a float cell has one: any other
// value (an int stored there, nil) takes the field exit.
void emit_field_to_float(JitCompileContext& c, u32 f) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, 0xA8);
    code_emit_byte(b, 0x03);  // test al, 3
    jump_to_exit(c, EXIT_FOREIGN, X64_CC_NE);
    emit_field_cell_test(c, u8(TYPE_FLOAT));
    x64_movsd_load(b, xmm(c, f), X64_RAX, CELL_WORD);
}

// The cell in rax (a cell pointer) is a float cell that nothing but its field references, not
// static, so a store may write into it; the branches taken otherwise are added to `failed`.
void emit_own_float_cell_test(JitCompileContext& c, std::vector<u32>& failed) {
    CodeBuffer* b = &c.buffer;
    // The reference count (1) and the type (float) in one compare; then not static.
    static_assert(offsetof(HeapCell, ref_count) + 4 == offsetof(HeapCell, type), "ref_count, then type");
    x64_mov_imm64(b, X64_RDX, u64(1) | (u64(TYPE_FLOAT) << 32));
    code_emit_byte(b, 0x48);
    code_emit_byte(b, 0x3B);
    x64_mem_operand(b, X64_RDX, X64_RAX, i32(offsetof(HeapCell, ref_count)));  // cmp rdx, [rax + 4]
    failed.push_back(x64_jcc_rel32(b, X64_CC_NE));
    x64_test_mem8_imm8(b, X64_RAX, CELL_FLAGS, u8(CELL_STATIC));
    failed.push_back(x64_jcc_rel32(b, X64_CC_NE));
}

// Stores float register v into field `slot` of an instance: in place, into the float cell the
// field holds, when nothing else references that cell (the common store); through
// jit_store_field_float off the hot path otherwise (no float cell, a shared or static one, a
// frozen instance). `load_instance(reg)` puts the instance Value into a machine register (not
// rax or rdx) and returns it, or returns the register that holds it; `fields_from_slot` says
// the receiver's fields pointer slot holds its fields.
//
// Within a straight run of code, once the full test has passed for a field, a later store into
// it only needs the frame's dirty byte clear (no runtime code ran since, so the cell is still
// the field's own float cell and the instance still not frozen); likewise the frozen test of
// an instance. `key` names the instance for this: 0x100 for the receiver, else its int register.
void emit_float_field_store(JitCompileContext& c, u32 key, const std::function<u32(u32)>& load_instance,
                            bool fields_from_slot, i32 slot, u32 v) {
    CodeBuffer* b = &c.buffer;
    const u32 value = xmm(c, v);
    std::vector<u32> slow;
    const bool tracked = c.frame.extra_slot != 0;
    const bool cell_tested =
        tracked && std::find(c.tested_cells.begin(), c.tested_cells.end(), std::make_pair(key, slot)) != c.tested_cells.end();
    const bool instance_tested =
        tracked && std::find(c.tested_instances.begin(), c.tested_instances.end(), key) != c.tested_instances.end();
    const bool cell_loaded =
        tracked && std::find(c.loaded_cells.begin(), c.loaded_cells.end(), std::make_pair(key, slot)) != c.loaded_cells.end();
    // In a loop's first copy no runtime code has run (see loop_fields.cpp), and a field's cell
    // stays the same: its pointer is in a frame slot.
    if (cell_tested && instance_tested && c.fast_loop) {
        if (const i32 cell = loop_cell_slot(c, key, slot)) {
            x64_load64(b, X64_RAX, X64_RBP, cell);
            x64_sse_mem(b, 0xF2, 0x11, value, X64_RAX, CELL_WORD);  // movsd [rax + word], value
            return;
        }
    }
    if ((cell_tested || instance_tested || cell_loaded) && !c.fast_loop) {
        x64_cmp_mem8_imm8(b, X64_RBP, c.frame.extra_slot, 0);
        slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
    }
    const u32 instance = load_instance(X64_R11);
    if (!instance_tested) {
        x64_test_mem8_imm8(b, instance, CELL_FLAGS, u8(CELL_FROZEN));
        slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
    }
    if (fields_from_slot) {
        x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_fields_slot);
        x64_load64(b, X64_RAX, X64_R11, 8 * slot);
    } else {
        x64_load64(b, X64_R11, instance, CELL_PAYLOAD);
        x64_load64(b, X64_RAX, X64_R11, field_offset(slot));
    }
    if (cell_tested) {
        x64_sse_mem(b, 0xF2, 0x11, value, X64_RAX, CELL_WORD);  // movsd [rax + word], value
        if (slow.empty()) return;
        add_cold(c, std::move(slow), b->length, [load_instance, slot, value](JitCompileContext& k) {
            const u32 again = load_instance(X64_RCX);
            if (again != X64_RCX) x64_alu_rr(&k.buffer, X64_MOV, X64_RCX, again);
            x64_mov_imm64(&k.buffer, X64_RDX, u64(slot));
            x64_movaps(&k.buffer, 2, value);
            x64_call_absolute(&k.buffer, runtime_call(k, JIT_CALL_STORE_FIELD_FLOAT));
            emit_raised_check(k);
        });
        return;
    }
    if (!cell_loaded) {
        code_emit_byte(b, 0xA8);
        code_emit_byte(b, 0x03);  // test al, 3: an immediate
        slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
        x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
        slow.push_back(x64_jcc_rel32(b, X64_CC_E));
    }
    emit_own_float_cell_test(c, slow);
    x64_sse_mem(b, 0xF2, 0x11, value, X64_RAX, CELL_WORD);  // movsd [rax + word], value
    if (tracked) {
        c.tested_cells.push_back({key, slot});
        if (!instance_tested) c.tested_instances.push_back(key);
    }
    add_cold(c, std::move(slow), b->length, [load_instance, slot, value](JitCompileContext& k) {
        const u32 instance = load_instance(X64_RCX);
        if (instance != X64_RCX) x64_alu_rr(&k.buffer, X64_MOV, X64_RCX, instance);
        x64_mov_imm64(&k.buffer, X64_RDX, u64(slot));
        x64_movaps(&k.buffer, 2, value);
        x64_call_absolute(&k.buffer, runtime_call(k, JIT_CALL_STORE_FIELD_FLOAT));
        emit_raised_check(k);
    });
}

// The untagged number of an int, char or bool field's Value in rax: an immediate shifted, a
// boxed int's word. Any other value (a float stored there, nil) takes the field exit.
void emit_field_to_int(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, 0xA8);
    code_emit_byte(b, 0x03);  // test al, 3
    const u32 to_cell = x64_jcc_rel32(b, X64_CC_E);
    x64_sar_imm(b, X64_RAX, 2);
    const u32 to_end = x64_jmp_rel32(b);
    code_patch_rel32(b, to_cell, b->length);
    emit_field_cell_test(c, u8(TYPE_INT));
    x64_load64(b, X64_RAX, X64_RAX, CELL_WORD);
    code_patch_rel32(b, to_end, b->length);
}

// The byte pointer of the string in `s` into r11 (inline bytes live in the payload word).
void emit_string_bytes(JitCompileContext& c, u32 s) {
    CodeBuffer* b = &c.buffer;
    x64_load32(b, X64_RAX, s, CELL_FLAGS);
    code_emit_byte(b, 0xA9);
    code_emit_u32(b, CELL_INLINE);  // test eax, CELL_INLINE
    const u32 to_pointer = x64_jcc_rel32(b, X64_CC_E);
    x64_lea(b, X64_R11, s, CELL_PAYLOAD);
    const u32 to_end = x64_jmp_rel32(b);
    code_patch_rel32(b, to_pointer, b->length);
    x64_load64(b, X64_R11, s, CELL_PAYLOAD);
    code_patch_rel32(b, to_end, b->length);
}

// Stores the untagged int in rax into the Value slot at r11 (uses rcx and rdx): tagged in place
// when it fits the immediate range and the slot holds no cell (`old_immediate`: known to hold
// none), through jit_store_int_slot otherwise (the prescan lays out the frame of a function
// with such stores for calls).
void emit_int_slot_store(JitCompileContext& c, bool old_immediate) {
    CodeBuffer* b = &c.buffer;
    // The immediate range: eight times the value still fits 64 bits.
    x64_imul_imm(b, X64_RDX, X64_RAX, 8);
    std::vector<u32> slow{x64_jcc_rel32(b, X64_CC_O)};
    if (!old_immediate) {
        code_emit_byte(b, 0x41);
        code_emit_byte(b, 0xF6);
        x64_mem_operand(b, 0, X64_R11, 0);
        code_emit_byte(b, 0x03);  // test byte [r11], 3: the old value is a cell
        slow.push_back(x64_jcc_rel32(b, X64_CC_E));
    }
    x64_shl_imm(b, X64_RAX, 2);
    x64_or_imm8(b, X64_RAX, i8(TAG_INT));
    x64_store64(b, X64_RAX, X64_R11, 0);
    // A value to box or a cell to release: the runtime's store, off the hot path.
    add_cold(c, std::move(slow), b->length, [](JitCompileContext& k) {
        CodeBuffer* kb = &k.buffer;
        x64_alu_rr(kb, X64_MOV, X64_RCX, X64_R11);
        x64_alu_rr(kb, X64_MOV, X64_RDX, X64_RAX);
        x64_call_absolute(kb, runtime_call(k, JIT_CALL_STORE_INT_SLOT));
    });
}

// Stores the immediate Value in rax into the Value slot at r11: in place when the slot holds
// no cell, through jit_store_immediate_slot otherwise (which releases the cell).
void emit_immediate_slot_store(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, 0x41);
    code_emit_byte(b, 0xF6);
    x64_mem_operand(b, 0, X64_R11, 0);
    code_emit_byte(b, 0x03);  // test byte [r11], 3: the old value is a cell
    const u32 to_release = x64_jcc_rel32(b, X64_CC_E);
    x64_store64(b, X64_RAX, X64_R11, 0);
    add_cold(c, {to_release}, b->length, [](JitCompileContext& k) {
        CodeBuffer* kb = &k.buffer;
        x64_alu_rr(kb, X64_MOV, X64_RCX, X64_R11);
        x64_alu_rr(kb, X64_MOV, X64_RDX, X64_RAX);
        x64_call_absolute(kb, runtime_call(k, JIT_CALL_STORE_IMMEDIATE_SLOT));
    });
}

// r11 += index * 8: the address of element `index` of the Value items at r11 (index in rcx,
// which is changed).
void emit_element_address(JitCompileContext& c, u32 index) {
    CodeBuffer* b = &c.buffer;
    if (index != X64_RCX) x64_alu_rr(b, X64_MOV, X64_RCX, index);
    x64_shl_imm(b, X64_RCX, 3);
    x64_alu_rr(b, X64_ADD, X64_R11, X64_RCX);
}

// The Value of an array item in `reg` made its untagged int: an immediate shifted, a boxed int
// cell's word (the cell stays where it is). Anything else (nil in a gap a store past the end
// left, a cell of another type) raises 3, as the interpreter's arithmetic on it does: no
// register can hold it.
void emit_item_to_int(JitCompileContext& c, u32 reg) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, reg >= 8 ? 0x41 : 0x40);
    code_emit_byte(b, 0xF6);
    code_emit_byte(b, u8(0xC0 + (reg & 7)));
    code_emit_byte(b, 0x03);  // test reg8, 3
    const u32 to_cell = x64_jcc_rel32(b, X64_CC_E);
    x64_sar_imm(b, reg, 2);
    // A cell off the hot path: a boxed int's word; anything else raises.
    add_cold(
        c, {to_cell}, b->length,
        [reg](JitCompileContext& k) {
            CodeBuffer* kb = &k.buffer;
            x64_alu_rr(kb, X64_TEST, reg, reg);
            jump_to_exit(k, EXIT_ITEM, X64_CC_E);
            if (reg >= 8) code_emit_byte(kb, 0x41);
            code_emit_byte(kb, 0x83);
            x64_mem_operand(kb, 7, reg, CELL_TYPE);
            code_emit_byte(kb, u8(TYPE_INT));  // cmp dword [reg + type], TYPE_INT
            jump_to_exit(k, EXIT_ITEM, X64_CC_NE);
            x64_load64(kb, reg, reg, CELL_WORD);
        },
        false);
}

void emit_releases(JitCompileContext& c, const JitRegSet& registers) {
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) {
        if (!registers.has(r)) continue;
        x64_alu_rr(&c.buffer, X64_MOV, X64_RCX, host(c, r, X64_RCX));
        x64_call_absolute(&c.buffer, runtime_call(c, JIT_CALL_EXIT_RELEASE));
    }
}

// A return from the direct entry: the result as compiled callers take it (a Value for a
// reference, the double in xmm0, any other scalar untagged in rax) with edx 0; or, for r < 0,
// nil with edx 1, which the public entry turns into the nil Value whatever the declared type.
void emit_return(JitCompileContext& c, i32 r) {
    CodeBuffer* b = &c.buffer;
    const RawKind kind = raw_kind_of_mask(c.rec->return_mask);
    if (r < 0) {
        x64_mov_imm64(b, X64_RAX, nil_value());
        if (kind == RAW_FLOAT) x64_sse_rr(b, 0x66, 0x57, 0, 0);  // xorpd xmm0, xmm0
        x64_mov_imm64(b, X64_RDX, 1);
    } else {
        if (kind == RAW_FLOAT) {
            emit_float_load(c, 0, float_operand(c, u32(r)));
        } else {
            const u32 v = host(c, u32(r), X64_RAX);
            if (v != X64_RAX) x64_alu_rr(b, X64_MOV, X64_RAX, v);
        }
        x64_mov_imm64(b, X64_RDX, 0);
    }
    jit_emit_epilogue(b, &c.frame);
}

// Releases the owned locals and returns nil: the shared exit.
void emit_leave(JitCompileContext& c) {
    JitRegSet owned;
    owned.w[0] = c.owned;
    emit_releases(c, owned);
    emit_return(c, -1);
}

// The error exits, one per kind and set of owned temporaries: raise the error (the thunk takes
// the arguments the branch left in rcx and rdx), release the temporaries, then the shared leave.
void emit_exits(JitCompileContext& c, u32 leave_at) {
    CodeBuffer* b = &c.buffer;
    std::vector<ExitFix> done;  // one per stub emitted: its kind, temporaries and position
    for (const ExitFix& fix : c.exits) {
        u32 target = UINT32_MAX;
        if (fix.kind == EXIT_LEAVE && fix.temps.empty()) target = leave_at;
        for (const ExitFix& d : done)
            if (d.kind == fix.kind && d.temps == fix.temps) target = d.position;
        if (target == UINT32_MAX) {
            target = b->length;
            done.push_back({target, fix.kind, fix.temps});
            if (fix.kind != EXIT_LEAVE)
                x64_call_absolute(b, runtime_call(c, JIT_CALL_EXIT_RAISE, reinterpret_cast<u64>(EXIT_THUNKS[fix.kind])));
            emit_releases(c, fix.temps);
            x64_jmp_to(b, i32(leave_at) - i32(b->length + 5));
        }
        code_patch_rel32(b, fix.position, target);
    }
}

// Which temporaries own a reference at each instruction: those written by an operation whose
// result the function owns (a concatenation, a new array, block or instance, a retain, a
// native's or a script function's reference result) until they are released, handed to a local
// or returned. An error inside an instruction releases those of them still live after it (and
// not written by it) before leaving, so a temporary counts only where it owns its reference on
// every path: where paths meet (forward jumps, back edges and the fall-through alike) only the
// ones owned on all of them, found as a fixed point over the loops.
JitRegSet both(const JitRegSet& a, const JitRegSet& b) {
    JitRegSet s;
    for (u32 i = 0; i < 4; i++) s.w[i] = a.w[i] & b.w[i];
    return s;
}

void owned_temporaries(const JitIrDecoded& ir, u64 owned_locals, const std::vector<JitRegSet>& live_after,
                       const std::function<bool(const JitIrRow&)>& result_owned, std::vector<JitRegSet>* temps) {
    const JitRegSet ALL = JitRegSet::all();
    JitRegSet owned;
    owned.w[0] = owned_locals;
    const std::vector<JitIrRow>& rows = ir.rows;
    const u32 n = u32(rows.size());
    temps->assign(ir.length + 1, JitRegSet{});
    // Per row where jumps land: what they bring, and what the last walk entered it with.
    std::vector<i32> slot(n, -1);
    std::vector<JitRegSet> joined, walked;
    for (const JitIrRow& row : rows) {
        if (row.target < 0 || u32(row.target) >= n || slot[u32(row.target)] >= 0) continue;
        slot[u32(row.target)] = i32(joined.size());
        joined.push_back(ALL);
        walked.emplace_back();
    }
    // Walks in order until no back edge brings less than its loop head was walked with: the
    // joined sets only shrink, so the walks end.
    for (bool again = true; again;) {
        again = false;
        JitRegSet s;
        bool reachable = true;
        for (u32 k = 0; k < n; k++) {
            const JitIrRow& row = rows[k];
            const u8 op = row.code;
            if (slot[k] >= 0) {
                const JitRegSet& in = joined[size_t(slot[k])];
                s = reachable ? both(s, in) : in;
                // A row no walk has reached yet (a loop entered at its bottom): nothing is
                // known to be owned there.
                if (s == ALL) s = JitRegSet{};
                walked[size_t(slot[k])] = s;
            } else if (!reachable) {
                s = JitRegSet{};
            }
            JitRegSet written, produced, consumed;
            if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
                written.add(row.op[0]);
                if (result_owned(row)) produced = written;
            } else {
                const u8* p = row.op;
                const JitOpOperands& ops = JIT_ROW_OPERANDS.of[op];
                for (u32 i = 0; i < ops.count; i++) {
                    const JitOperand o = ops.operands[i];
                    if (jit_operand_writes(o) && o != JIT_OPND_DST_FLOAT) written.add(p[i]);
                }
                if (op == IR_HELPER2 || op == IR_HELPER3 || op == IR_HELPER4) {
                    const u8 helper = op == IR_HELPER2 ? p[3] : op == IR_HELPER3 ? p[4] : p[5];
                    if (helper == JIT_HELPER_RELEASE) consumed.add(p[1]);
                    if (helper == JIT_HELPER_ADD_VALUES || helper == JIT_HELPER_ARRAY_CREATE ||
                        helper == JIT_HELPER_BLOCK_CREATE || helper == JIT_HELPER_RETAIN)
                        produced = written;
                } else if (op == IR_NEW) {
                    produced = written;
                } else if (op == IR_MOV && s.has(p[1])) {
                    consumed.add(p[1]);
                    produced = written;  // the copy takes the reference over
                } else if (op == IR_RET) {
                    consumed.add(p[0]);
                }
            }
            const JitRegSet& live = row.at < live_after.size() ? live_after[row.at] : ALL;
            (*temps)[row.at] = both(s, live).minus(written).minus(owned);
            s = s.minus(written).minus(consumed);
            s |= produced;
            s = s.minus(owned);
            reachable = op != IR_JUMP && op != IR_LOOP && op != IR_RET && op != IR_RET_NIL;
            if (row.target >= 0 && u32(row.target) < n) {
                const size_t t = size_t(slot[u32(row.target)]);
                joined[t] = both(joined[t], s);
                // A loop head already walked past with a register this way round does not own.
                if (u32(row.target) <= k && !(both(walked[t], s) == walked[t])) again = true;
            }
        }
    }
}

void find_owned_temps(JitCompileContext& c) {
    owned_temporaries(
        c.decoded, c.owned, c.plan.int_live_after,
        [&c](const JitIrRow& row) {
            if (row.code == IR_CALL_GENERIC) return row.op[2] == JIT_RESULT_VALUE;
            const CallSite* site = call_site(c, row.at);
            return site && is_reference_mask(plain_mask(site->callee_record->return_mask));
        },
        &c.owned_temps);
}

// An element access right after the bounds check of the same container and index (register,
// or constant for the constant forms): translated together, so that a negative index counts
// from the end as the interpreter's does, and a store outside the array takes the
// interpreter's way. Returns false when the instruction at `at` is no such access.
bool access_operands(const JitCompileContext& c, u32 at, u32 container, u32 index, bool constant) {
    if (at >= c.length || c.jump_target[at]) return false;
    const u8* q = c.ir + at + 1;
    switch (c.ir[at]) {
    case IR_LOAD_ARR: case IR_LOAD_FARR: case IR_LOAD_STR: return !constant && q[1] == container && q[2] == index;
    case IR_STORE_ARR: case IR_STORE_CARR: case IR_STORE_BARR: case IR_STORE_FARR: case IR_STORE_STR:
        return !constant && q[0] == container && q[1] == index;
    case IR_STORE_ARRC: case IR_STORE_CARRC: case IR_STORE_BARRC: case IR_STORE_FARRC: case IR_STORE_STRC:
        return constant && q[0] == container && q[1] == index;
    default: return false;
    }
}

// movq r8, xmm
void emit_movq_r8_xmm(CodeBuffer* b, u32 x) {
    code_emit_byte(b, 0x66);
    code_emit_byte(b, u8(0x49 | (x >= 8 ? 0x04 : 0)));
    code_emit_byte(b, 0x0F);
    code_emit_byte(b, 0x7E);
    code_emit_byte(b, u8(0xC0 | ((x & 7) << 3)));
}

// The store at `at` whose index is outside its container, through jit_store_element with the
// index as the IR gives it (`index` is a register, or the constant itself).
void emit_outside_store(JitCompileContext& c, u32 at, bool constant, u32 index) {
    CodeBuffer* b = &c.buffer;
    const u8 op = store_register_form(c.ir[at]);
    const u8* q = c.ir + at + 1;
    if (op == IR_STORE_FARR) emit_movq_r8_xmm(b, xmm(c, q[2]));
    else x64_alu_rr(b, X64_MOV, X64_R8, host(c, q[2], X64_R8));
    x64_alu_rr(b, X64_MOV, X64_RCX, host(c, q[0], X64_RCX));
    if (constant) x64_mov_imm64(b, X64_RDX, index);
    else x64_alu_rr(b, X64_MOV, X64_RDX, host(c, index, X64_RDX));
    const u8 kind = op == IR_STORE_FARR ? u8(0) : op == IR_STORE_CARR ? u8(TAG_CHAR) : op == IR_STORE_BARR ? u8(TAG_BOOL) : u8(TAG_INT);
    x64_mov_imm64(b, X64_R9, kind);
    x64_call_absolute(b, runtime_call(c, JIT_CALL_STORE_ELEMENT));
    emit_raised_check(c);
}

// The access at `at` with its (resolved, checked) index in rcx.
void emit_access_rcx(JitCompileContext& c, u32 at) {
    CodeBuffer* b = &c.buffer;
    const u8 op = store_register_form(c.ir[at]) ? store_register_form(c.ir[at]) : c.ir[at];
    const u8* q = c.ir + at + 1;
    switch (op) {
    case IR_LOAD_ARR: {
        x64_load64(b, X64_RAX, host(c, q[1], X64_R11), CELL_PAYLOAD);
        const i32 h = jit_host_register(&c.frame, q[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_load64_index8(b, t, X64_RCX);
        emit_item_to_int(c, t);
        store(c, q[0], t);
        return;
    }
    case IR_STORE_ARR: case IR_STORE_CARR: case IR_STORE_BARR: {
        const u8 tag = op == IR_STORE_ARR ? TAG_INT : op == IR_STORE_CARR ? TAG_CHAR : TAG_BOOL;
        emit_frozen_check(c, host(c, q[0], X64_RDX));
        if (op == IR_STORE_ARR) {
            x64_alu_rr(b, X64_MOV, X64_RAX, host(c, q[2], X64_R11));
            x64_load64(b, X64_R11, host(c, q[0], X64_RDX), CELL_PAYLOAD);
            emit_element_address(c, X64_RCX);
            emit_int_slot_store(c);
            return;
        }
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, q[2], X64_R11));
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(tag));
        x64_load64(b, X64_R11, host(c, q[0], X64_RDX), CELL_PAYLOAD);
        x64_store_rax_index8(b, X64_RCX);
        return;
    }
    case IR_LOAD_FARR:
        x64_load64(b, X64_RAX, host(c, q[1], X64_R11), CELL_PAYLOAD);
        x64_movsd_load_index8(b, xmm(c, q[0]), X64_RCX);
        return;
    case IR_STORE_FARR:
        emit_frozen_check(c, host(c, q[0], X64_R11));
        x64_load64(b, X64_RDX, host(c, q[0], X64_R11), CELL_PAYLOAD);
        x64_movsd_store_index8(b, xmm(c, q[2]), X64_RCX);
        return;
    case IR_LOAD_STR: {
        emit_string_bytes(c, host(c, q[1], X64_R11));
        const i32 h = jit_host_register(&c.frame, q[0]);
        const u32 t = h >= 0 ? u32(h) : X64_RAX;
        x64_movzx8_index(b, t, X64_RCX);
        store(c, q[0], t);
        return;
    }
    default: {  // IR_STORE_STR
        const u32 str = host(c, q[0], X64_R11);
        emit_frozen_check(c, str);
        x64_load32(b, X64_RAX, str, CELL_FLAGS);
        code_emit_byte(b, 0x0D);
        code_emit_u32(b, CELL_HASH_STALE);  // or eax, CELL_HASH_STALE
        if (str >= 8) code_emit_byte(b, 0x41);
        code_emit_byte(b, 0x89);
        x64_mem_operand(b, X64_RAX, str, CELL_FLAGS);
        emit_string_bytes(c, str);
        x64_store8_index(b, host(c, q[2], X64_RDX), X64_RCX);
        return;
    }
    }
}

// ---- Translation ---------------------------------------------------------------------------

bool emit_arith_imm8(JitCompileContext& c, u32 d, u32 op, u32 a, i8 imm) {
    CodeBuffer* b = &c.buffer;
    if (op == JIT_POW || op > JIT_SHR) return false;
    if (op == JIT_DIV || op == JIT_MOD) {
        x64_mov_imm64(b, X64_R11, u64(i64(imm)));
        x64_alu_rr(b, X64_TEST, X64_R11, X64_R11);
        jump_to_exit(c, op == JIT_MOD ? EXIT_MODULO : EXIT_DIVISION, X64_CC_E);
        const u32 va = host(c, a, X64_RAX);
        if (va != X64_RAX) x64_alu_rr(b, X64_MOV, X64_RAX, va);
        jit_emit_idiv_guarded(b, X64_R11);
        store(c, d, op == JIT_DIV ? X64_RAX : X64_RDX);
        return true;
    }
    const i32 dh = jit_host_register(&c.frame, d);
    const u32 target = dh >= 0 ? u32(dh) : X64_R11;
    const u32 va = host(c, a, X64_R11);
    if (va != target) x64_alu_rr(b, X64_MOV, target, va);
    switch (op) {
    case JIT_ADD: x64_add_imm8(b, target, imm); break;
    case JIT_SUB:
        x64_mov_imm64(b, X64_RDX, u64(i64(imm)));
        x64_alu_rr(b, X64_SUB, target, X64_RDX);
        break;
    case JIT_SHL: x64_shl_imm(b, target, u8(imm & 63)); break;
    case JIT_SHR: x64_sar_imm(b, target, u8(imm & 63)); break;
    default:
        x64_mov_imm64(b, X64_RDX, u64(i64(imm)));
        if (op == JIT_MUL) x64_imul_rr(b, target, X64_RDX);
        else x64_alu_rr(b, op == JIT_AND ? X64_AND : op == JIT_OR ? X64_OR : X64_XOR, target, X64_RDX);
        break;
    }
    store(c, d, target);
    return true;
}

void emit_forward_jump(JitCompileContext& c, i32 cc, u32 target) {
    const u32 pos = cc < 0 ? x64_jmp_rel32(&c.buffer) : x64_jcc_rel32(&c.buffer, u8(cc));
    c.jumps.push_back({pos, target, c.slow_copy, c.generic});
}

// jmp / jcc backward to an IR offset already translated.
bool emit_backward_jump(JitCompileContext& c, i32 cc, i64 target) {
    if (target < 0 || u64(target) >= c.length || code_map(c, u32(target)) == UINT32_MAX) return false;
    const i32 to = i32(code_map(c, u32(target)));
    const i32 here = i32(c.buffer.length);
    if (cc < 0) x64_jmp_to(&c.buffer, to - (here + 5));
    else x64_jcc_to(&c.buffer, u8(cc), to - (here + 6));
    return true;
}

// ucomisd a, b with a float operand of either kind on each side (a constant first side goes
// through xmm3).
void emit_ucomisd(JitCompileContext& c, FloatOperand a, const FloatOperand& b) {
    if (a.constant) {
        emit_float_load(c, 3, a);
        a = FloatOperand{false, 3, 0};
    }
    emit_sse_operand(c, 0x66, 0x2E, a.xmm, b);
}

// Float compare-and-jump taken when `a cc b` is false, unordered operands counting as false
// for every condition but NEQ (as the interpreter compares).
bool emit_fcmp_jump(JitCompileContext& c, u32 a, u32 b, u32 cc, u32 target) {
    const FloatOperand xa = float_operand(c, a), xb = float_operand(c, b);
    CodeBuffer* buf = &c.buffer;
    switch (cc) {
    case JIT_EQ:
        emit_ucomisd(c, xa, xb);
        emit_forward_jump(c, X64_CC_NE, target);
        emit_forward_jump(c, X64_CC_P, target);
        return true;
    case JIT_NEQ: {
        emit_ucomisd(c, xa, xb);
        const u32 unordered = x64_jcc_rel32(buf, X64_CC_P);
        emit_forward_jump(c, X64_CC_E, target);
        code_patch_rel32(buf, unordered, buf->length);
        return true;
    }
    case JIT_LT: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_BE, target); return true;
    case JIT_LE: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_B, target); return true;
    case JIT_GT: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_BE, target); return true;
    case JIT_GE: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_B, target); return true;
    default: return false;
    }
}

// Float compare-and-jump taken when `a cc b` holds: unordered operands hold only NEQ.
void emit_fcmp_true_jump(JitCompileContext& c, u32 a, u32 b, u32 cc, u32 target) {
    const FloatOperand xa = float_operand(c, a), xb = float_operand(c, b);
    CodeBuffer* buf = &c.buffer;
    switch (cc) {
    case JIT_EQ: {
        emit_ucomisd(c, xa, xb);
        const u32 unordered = x64_jcc_rel32(buf, X64_CC_P);
        emit_forward_jump(c, X64_CC_E, target);
        code_patch_rel32(buf, unordered, buf->length);
        return;
    }
    case JIT_NEQ:
        emit_ucomisd(c, xa, xb);
        emit_forward_jump(c, X64_CC_P, target);
        emit_forward_jump(c, X64_CC_NE, target);
        return;
    case JIT_LT: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_A, target); return;
    case JIT_LE: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_AE, target); return;
    case JIT_GT: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_A, target); return;
    default: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_AE, target); return;  // GE
    }
}


// The value of an int register that is a constant (see JitRegisterPlan::int_constants).
bool int_constant(const JitCompileContext& c, u32 r, i64* value) {
    if (!c.plan.int_constants.has(r)) return false;
    *value = c.plan.int_constant_value[r & 255];
    return true;
}

void emit_cmp(JitCompileContext& c, u32 a, u32 b) {
    i64 k;
    const u32 va = int_constant(c, a, &k) ? (x64_mov_imm64(&c.buffer, X64_R11, u64(k)), u32(X64_R11)) : host(c, a, X64_R11);
    if (int_constant(c, b, &k)) {
        x64_group1_imm(&c.buffer, 7, va, i32(k));
        return;
    }
    const u32 vb = host(c, b, X64_RDX);
    x64_alu_rr(&c.buffer, X64_CMP, va, vb);
}

// ARITH_II d = a op k for a constant k (an operator with an immediate form).
void emit_arith_constant(JitCompileContext& c, u32 d, u32 op, u32 a, i32 k) {
    CodeBuffer* b = &c.buffer;
    const i32 dh = jit_host_register(&c.frame, d);
    const u32 target = dh >= 0 ? u32(dh) : X64_R11;
    const u32 va = host(c, a, X64_R11);
    if (op == JIT_MUL) {
        x64_imul_imm(b, target, va, k);
    } else {
        if (va != target) x64_alu_rr(b, X64_MOV, target, va);
        switch (op) {
        case JIT_ADD: x64_group1_imm(b, 0, target, k); break;
        case JIT_SUB: x64_group1_imm(b, 5, target, k); break;
        case JIT_AND: x64_group1_imm(b, 4, target, k); break;
        case JIT_OR: x64_group1_imm(b, 1, target, k); break;
        case JIT_XOR: x64_group1_imm(b, 6, target, k); break;
        case JIT_SHL: x64_shl_imm(b, target, u8(k & 63)); break;
        default: x64_sar_imm(b, target, u8(k & 63)); break;  // SHR
        }
    }
    store(c, d, target);
}

// The depth check before a call (r11 = &JitCallDepth): taken above the limit, and while the
// recheck bit is set (jit/dependencies.h), which the unsigned compare sees as above it; the path
// off the hot path compares the depth alone (its low word) and comes back when within.
void emit_depth_limit(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitCallDepth));
    x64_cmp_mem64_imm32(b, X64_R11, 0, i32(JIT_MAX_CALL_DEPTH));
    const u32 to_check = x64_jcc_rel32(b, X64_CC_A);
    add_cold(c, {to_check}, b->length, [](JitCompileContext& k) {
        CodeBuffer* kb = &k.buffer;
        code_emit_byte(kb, 0x41);
        code_emit_byte(kb, 0x81);
        code_emit_byte(kb, 0x3B);  // cmp dword [r11], imm32
        code_emit_u32(kb, u32(JIT_MAX_CALL_DEPTH));
        jump_to_exit(k, EXIT_NESTING, X64_CC_G);
    }, false);
}

// The depth check and count before a compiled-to-compiled call, and the count after it.
void emit_depth_enter(JitCompileContext& c) {
    emit_depth_limit(c);
    x64_inc_mem64(&c.buffer, X64_R11, 0);
}
void emit_depth_leave(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitCallDepth));
    x64_dec_mem64(b, X64_R11, 0);
}

// The depth check alone, for a call made inline: the nesting error where the call would fail.
void emit_depth_check(JitCompileContext& c) {
    if (c.depth_tested) return;
    c.depth_tested = true;
    emit_depth_limit(c);
}

// The branch taken when the nesting limit is passed, or the recheck bit is set (the rel32 field
// returned).
u32 emit_depth_test(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitCallDepth));
    x64_cmp_mem64_imm32(b, X64_R11, 0, i32(JIT_MAX_CALL_DEPTH));
    return x64_jcc_rel32(b, X64_CC_A);
}

u32 area_size(u32 slots) { return 32 + ((8 * slots + 15) & ~u32(15)); }

// The offset in the pool of `size` bytes, 8-byte aligned.
u32 pool_bytes(JitCompileContext& c, const void* data, u32 size) {
    while (c.pool.size() % 8) c.pool.push_back(0);
    const u32 at = u32(c.pool.size());
    c.pool.resize(at + size);
    memcpy(c.pool.data() + at, data, size);
    return at;
}

// The arguments of a script call into the outgoing area (rsp + 32 on), as the callee's
// direct entry takes them: doubles, untagged scalars, Values.
void emit_raw_arguments(JitCompileContext& c, const JitCallOperands& call, const FunctionRecord* callee) {
    CodeBuffer* b = &c.buffer;
    for (u32 i = 0; i < call.argc; i++) {
        const i32 slot = i32(32 + 8 * i);
        // (A constant argument, which only the call of an inlined body in the generic copy
        // reads, has no register: it is made here.)
        i64 k;
        if (raw_kind_of_mask(callee->param_masks[i]) == RAW_FLOAT) {
            const FloatOperand v = float_operand(c, call.args[i]);
            if (v.constant) {
                x64_mov_imm64(b, X64_R11, v.bits);
                x64_store64(b, X64_R11, X64_RSP, slot);
            } else {
                x64_sse_mem(b, 0xF2, 0x11, v.xmm, X64_RSP, slot);  // movsd [rsp + slot], xmm
            }
            continue;
        }
        if (int_constant(c, call.args[i], &k)) {
            x64_mov_imm64(b, X64_R11, u64(k));
            x64_store64(b, X64_R11, X64_RSP, slot);
            continue;
        }
        x64_store64(b, host(c, call.args[i], X64_R11), X64_RSP, slot);
    }
}

// The pool offset of the description of a call made by name (jit_call_method_raw).
u32 slow_call_descriptor(JitCompileContext& c, const JitCallOperands& call, const FunctionRecord* callee,
                         const char* name) {
    JitSlowCall slow{};
    slow.name_hash = call.name_hash;
    slow.class_hash = call.class_hash;
    slow.caller = c.rec;
    slow.op = call.op;
    slow.argc = call.argc;
    for (u32 i = 0; name != nullptr && i + 1 < sizeof slow.name && name[i] != 0; i++) slow.name[i] = name[i];
    slow.result = raw_kind_of_mask(callee->return_mask);
    for (u32 i = 0; i < call.argc; i++) slow.kinds[i] = raw_kind_of_mask(callee->param_masks[i]);
    return pool_bytes(c, &slow, sizeof slow);
}

// A call made by name (jit_call_method_raw, as `which`), inside the outgoing area that holds the
// raw arguments, the receiver in r8: the result as the direct call gives it (a double in xmm0).
void emit_call_by_name(JitCompileContext& c, u32 descriptor, RawKind result, JitRuntimeCall which) {
    CodeBuffer* b = &c.buffer;
    c.pool_refs.push_back({x64_lea_rip(b, X64_RCX), descriptor});
    x64_lea(b, X64_RDX, X64_RSP, 32);
    x64_mov_imm64(b, X64_R11, runtime_call(c, which));
    x64_call_r11(b);
    if (result == RAW_FLOAT) {
        // movq xmm0, rax
        code_emit_byte(b, 0x66);
        code_emit_byte(b, 0x48);
        code_emit_byte(b, 0x0F);
        code_emit_byte(b, 0x6E);
        code_emit_byte(b, 0xC0);
    }
}

// The slow path's call of a method on the receiver.
void emit_slow_method_call(JitCompileContext& c, u32 descriptor, RawKind result) {
    x64_load64(&c.buffer, X64_R8, X64_RBP, c.frame.receiver_slot);
    emit_call_by_name(c, descriptor, result, JIT_CALL_CALL_METHOD_RAW);
}

// A THISCALL whose callee is inlined after it: the body holds for a receiver of the method's
// own class; any other receiver takes the slow path off the hot path (the call through the
// interpreter, its result into the destination, on to the continuation `end`).
bool emit_inline_guard(JitCompileContext& c, u32 at, u32 end) {
    const CallSite* site = call_site(c, at);
    if (!site) return false;
    const JitCallOperands call = jit_row_call(c.decoded.rows[c.row]);
    const FunctionRecord* callee = site->callee_record;
    if (call.argc != callee->arity || call.argc > MAX_FUNCTION_PARAMS) return false;
    // The generic copy makes the call by name instead of running the body.
    if (c.generic) return emit_generic_script_call(c, call, *site, end);
    // Another call's body holds while the function is valid: nothing to test.
    if (call.op != IR_THISCALL) return true;
    if (!c.frame.has_receiver) return false;
    // The code that follows a guard runs only for a receiver of the method's class.
    if (c.receiver_class_tested) return true;
    c.receiver_class_tested = true;
    CodeBuffer* b = &c.buffer;
    x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_slot);
    x64_load64(b, X64_RAX, X64_RAX, CELL_PAYLOAD);
    x64_load64(b, X64_RAX, X64_RAX, INSTANCE_CLASS);
    x64_mov_imm64(b, X64_R11, c.method_class);
    x64_alu_rr(b, X64_CMP, X64_RAX, X64_R11);
    const u32 to_slow = x64_jcc_rel32(b, X64_CC_NE);
    const u32 descriptor = slow_call_descriptor(c, call, callee, site->callee_name);
    const RawKind result = raw_kind_of_mask(callee->return_mask);
    const u32 area = area_size(call.argc + 1);
    const bool transfer = transfer_needed(c, end);
    add_cold(c, {to_slow}, b->length, [call, callee, descriptor, result, area, end, transfer](JitCompileContext& k) {
        CodeBuffer* kb = &k.buffer;
        emit_depth_enter(k);
        x64_sub_imm(kb, X64_RSP, i32(area));
        emit_raw_arguments(k, call, callee);
        emit_slow_method_call(k, descriptor, result);
        x64_alu_imm32(kb, X64_RSP, area);
        emit_depth_leave(k);
        emit_raised_check(k);
        if (result == RAW_FLOAT) jit_store_float_result(kb, &k.frame, call.dst);
        else store(k, call.dst, X64_RAX);
        if (transfer) emit_stale_test(k, end);
        emit_forward_jump(k, -1, end);
    });
    return true;
}

// A script call, into the callee's direct entry: the arguments go into the outgoing area as
// the callee takes them (untagged scalars, the bits of doubles, Values), the receiver after
// them, and the result comes back the same way (rax, or xmm0 for a double).
bool emit_script_call(JitCompileContext& c, u32 offset, const JitCallOperands& call) {
    const CallSite* site = call_site(c, offset);
    if (!site) return false;
    CodeBuffer* b = &c.buffer;
    if (c.generic) return emit_generic_script_call(c, call, *site, UINT32_MAX);
    const FunctionRecord* callee = site->callee_record;
    const bool receiver = call.op == IR_THISCALL || call.op == IR_SUPERCALL || call.op == IR_OBJCALL;
    if (receiver && call.op != IR_OBJCALL && !c.frame.has_receiver) return false;
    Value object_class = 0;
    if (call.op == IR_OBJCALL) {
        object_class = find_class(c.rec, call.class_hash);
        if (!object_class) return false;
    }
    const u32 n = call.argc;
    if (n > MAX_FUNCTION_PARAMS || n != callee->arity) return false;
    const u32 k = n + (receiver ? 1 : 0);
    const u32 area = area_size(k);

    // The object of OBJCALL: a parameter is guarded at the entry, any other register is
    // checked here.
    const ParamUse object_use = call.op == IR_OBJCALL ? param_use(c, call.object) : ParamUse::OTHER;
    if (object_use == ParamUse::REWRITTEN) return false;
    if (call.op == IR_OBJCALL && object_use == ParamUse::OTHER) {
        emit_instance_record(c, X64_RAX, host(c, call.object, X64_RAX), object_class, true);
    } else if (call.op == IR_OBJCALL) {
        if (!record_guard(c, call.object, object_class)) return false;
    }

    emit_depth_enter(c);
    x64_sub_imm(b, X64_RSP, i32(area));
    emit_raw_arguments(c, call, callee);
    if (receiver) {
        if (call.op == IR_OBJCALL) x64_alu_rr(b, X64_MOV, X64_R11, host(c, call.object, X64_R11));
        else x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_slot);
        x64_store64(b, X64_R11, X64_RSP, i32(32 + 8 * n));
    }
    u32 to_dynamic = 0;
    if (call.op == IR_THISCALL) {
        // The direct call holds for a receiver of the method's own class only.
        x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_slot);
        x64_load64(b, X64_RAX, X64_RAX, CELL_PAYLOAD);
        x64_load64(b, X64_RAX, X64_RAX, INSTANCE_CLASS);
        x64_mov_imm64(b, X64_R11, c.method_class);
        x64_alu_rr(b, X64_CMP, X64_RAX, X64_R11);
        to_dynamic = x64_jcc_rel32(b, X64_CC_NE);
    }
    x64_lea(b, X64_RCX, X64_RSP, 32);
    if (site->self) {
        runtime_call(c, JIT_CALL_SCRIPT_CODE);
        code_emit_byte(b, 0xE8);
        code_emit_u32(b, u32(i32(JIT_DIRECT_ENTRY) - i32(b->length + 4)));
    } else {
        x64_mov_imm64(b, X64_R11, runtime_call(c, JIT_CALL_SCRIPT_CODE, reinterpret_cast<u64>(callee->jit_code) + JIT_DIRECT_ENTRY));
        x64_call_r11(b);
    }
    const RawKind result = raw_kind_of_mask(callee->return_mask);
    if (call.op == IR_THISCALL) {
        // Entered inside the outgoing area; comes back to the same place as the direct call.
        const u32 descriptor = slow_call_descriptor(c, call, callee, site->callee_name);
        add_cold(c, {to_dynamic}, b->length, [descriptor, result](JitCompileContext& k) {
            emit_slow_method_call(k, descriptor, result);
        });
    }
    x64_alu_imm32(b, X64_RSP, area);
    emit_depth_leave(c);
    // While the depth's recheck bit is set (something was invalidated while compiled code ran)
    // the count is negative: this activation then tests its own stale byte.
    const u32 next = c.script_next;
    const u32 to_recheck = next != UINT32_MAX ? x64_jcc_rel32(b, X64_CC_S) : 0;
    emit_raised_check(c);  // an error inside the callee: nothing more of this function runs
    if (result == RAW_FLOAT) jit_store_float_result(b, &c.frame, call.dst);
    else store(c, call.dst, X64_RAX);
    if (next != UINT32_MAX) {
        const u32 dst = call.dst;
        add_cold(c, {to_recheck}, b->length, [result, dst, next](JitCompileContext& k) {
            emit_raised_check(k);
            if (result == RAW_FLOAT) jit_store_float_result(&k.buffer, &k.frame, dst);
            else store(k, dst, X64_RAX);
            emit_stale_test(k, next);
            // Not stale: the frames below may clear the bit, so that later calls pay nothing.
            // (Values live across calls are in registers the helper keeps.)
            CodeBuffer* kb = &k.buffer;
            x64_alu_rr(kb, X64_MOV, X64_RCX, X64_RBP);
            x64_sub_imm(kb, X64_RSP, 32);
            x64_mov_imm64(kb, X64_R11, runtime_call(k, JIT_CALL_RECHECK_FRAMES));
            x64_call_r11(kb);
            x64_alu_imm32(kb, X64_RSP, 32);
        }, false);
    }
    return true;
}

bool emit_generic_call(JitCompileContext& c, const JitCallOperands& call) {
    const u32 n = call.argc;
    if (n > 6 || call.result_kind > JIT_RESULT_VALUE) return false;
    NativeEntry* entry = builtin_entry(call.module, call.function);
    if (!entry || !native_entry_is_function(entry) || native_function(entry) == nullptr) return false;
    CodeBuffer* b = &c.buffer;
    const u32 area = area_size(n);
    x64_sub_imm(b, X64_RSP, i32(area));
    u64 release_mask = 0;
    for (u32 i = 0; i < n; i++) {
        const u8 kind = call.arg_kinds[i];
        if (kind > JIT_ARG_FLOAT) return false;
        if (kind == JIT_ARG_FLOAT) {
            x64_movaps(b, 0, xmm(c, call.args[i]));
            x64_mov_imm64(b, X64_R11, runtime_call(c, JIT_CALL_NEW_FLOAT));
            x64_call_r11(b);  // the area's first 32 bytes are its home area
            x64_store64(b, X64_RAX, X64_RSP, i32(32 + 8 * i));
            release_mask |= u64(1) << i;
            continue;
        }
        const i32 h = jit_host_register(&c.frame, call.args[i]);
        if (h >= 0) x64_alu_rr(b, X64_MOV, X64_R11, u32(h));
        else x64_load64(b, X64_R11, X64_RBP, jit_spill_offset(&c.frame, call.args[i]));
        if (kind == JIT_ARG_INT) {
            // Boxed outside the immediate range; released after the call like a boxed float
            // (releasing an immediate does nothing).
            jit_emit_int_to_value(&c.buffer, X64_R11, X64_RDX, runtime_call(c, JIT_CALL_BOX_INT));
            release_mask |= u64(1) << i;
        } else if (kind != JIT_ARG_VALUE) {
            x64_shl_imm(b, X64_R11, 2);
            x64_or_imm8(b, X64_R11, i8(kind));
        }
        x64_store64(b, X64_R11, X64_RSP, i32(32 + 8 * i));
    }
    x64_mov_imm64(b, X64_RCX, runtime_call(c, JIT_CALL_NATIVE, reinterpret_cast<u64>(native_function(entry))));
    if (n == 0) x64_mov_imm64(b, X64_RDX, 0);
    else x64_lea(b, X64_RDX, X64_RSP, 32);
    x64_mov_imm64(b, X64_R8, n);
    // A nil answer of a native declared to answer a number has no register form.
    const NativeSignature* signature = native_signature(entry);
    if (signature && (signature->masks[0] & ~u32(TYPE_OPTIONAL)) != TYPE_NIL) release_mask |= JIT_NATIVE_NUMBER_RESULT;
    x64_mov_imm64(b, X64_R9, release_mask);
    const u64 trampoline = runtime_call(c, call.result_kind == JIT_RESULT_INT     ? JIT_CALL_CALL_NATIVE_INT
                                           : call.result_kind == JIT_RESULT_FLOAT ? JIT_CALL_CALL_NATIVE_FLOAT
                                                                                  : JIT_CALL_CALL_NATIVE_VALUE);
    x64_mov_imm64(b, X64_R11, trampoline);
    x64_call_r11(b);
    x64_alu_imm32(b, X64_RSP, area);
    if (call.result_kind == JIT_RESULT_FLOAT) {
        // Keep the double across the raised test (which uses only r11).
        jit_store_float_result(b, &c.frame, call.dst);
        emit_raised_check(c);
    } else {
        store(c, call.dst, X64_RAX);
        emit_raised_check(c);
    }
    return true;
}

// Helper calls of HELPER2/3/4: the words into rcx, rdx, r8, r9.
bool emit_helper(JitCompileContext& c, u32 d, const u8* args, u32 count, u32 helper) {
    if (helper >= JIT_HELPER_COUNT) return false;
    CodeBuffer* b = &c.buffer;
    static constexpr u32 ARG_REGS[4] = {X64_RCX, X64_RDX, X64_R8, X64_R9};
    static constexpr u32 SCRATCH[4] = {X64_R11, X64_R10, X64_RAX, X64_R11};
    for (u32 i = 0; i < count; i++) {
        const u32 v = host(c, args[i], SCRATCH[i]);
        if (v != ARG_REGS[i]) x64_alu_rr(b, X64_MOV, ARG_REGS[i], v);
    }
    x64_call_absolute(b, runtime_call(c, JitRuntimeCall(helper)));
    store(c, d, X64_RAX);
    if (helper == JIT_HELPER_RELEASE) {
        // The released register is dead until rewritten; clearing it keeps the exits' releases
        // of owned locals from releasing it twice.
        if (args[0] != d) {
            x64_mov_imm64(b, X64_R11, 0);
            store(c, args[0], X64_R11);
        }
    } else if (helper != JIT_HELPER_RETAIN && helper != JIT_HELPER_BYTE_SWAP) {
        emit_raised_check(c);
    }
    return true;
}

// IR register r = value (nothing for a constant register, which has no place).
void emit_imm(JitCompileContext& c, u32 r, u64 value) {
    if (c.plan.int_constants.has(r)) return;
    const i32 h = jit_host_register(&c.frame, r);
    const u32 t = h >= 0 ? u32(h) : X64_R11;
    x64_mov_imm64(&c.buffer, t, value);
    store(c, r, t);
}

// A tested comparison comes as
//     IMM8 t, 0; CMP_JUMP a, b, cc, +3 (or FCMP_JUMP); IMM8 t, 1; IMM8 z, 0; CMP_JUMP t, z, NEQ, target
// that is, the comparison's truth value in t, then a jump when it is 0. Translated as one
// compare and branch to the target; t and z still get the values the sequence leaves in them
// (both cleared before the compare, t set to 1 on the way through), so nothing later depends
// on the shortcut. Taken only when no other jump lands inside the sequence.
bool emit_fused_condition(JitCompileContext& c, u32 at) {
    // (The generic copy keeps no liveness: it translates each row by itself.)
    if (c.generic) return false;
    const u32 cmp_at = at + 3, set_at = cmp_at + 6, zero_at = set_at + 3, test_at = zero_at + 3, end = test_at + 6;
    if (end > c.length) return false;
    const u8* q = c.ir;
    const u32 t = q[at + 1];
    if (q[at + 2] != 0 || (q[cmp_at] != IR_CMP_JUMP && q[cmp_at] != IR_FCMP_JUMP)) return false;
    const u32 a = q[cmp_at + 1], b = q[cmp_at + 2], cc = q[cmp_at + 3];
    if (cc >= JIT_COND_COUNT || jit_read_u16(q + cmp_at + 4) != 3) return false;
    const bool is_float = q[cmp_at] == IR_FCMP_JUMP;
    // The translation sets t before the compare (or leaves it unset when nothing reads it
    // later): the compare must not read t. (The operands of FCMP_JUMP are float registers, t an
    // int one.)
    if (!is_float && (t == a || t == b)) return false;
    if (q[set_at] != IR_IMM8 || q[set_at + 1] != t || q[set_at + 2] != 1) return false;
    const u32 z = q[zero_at + 1];
    if (q[zero_at] != IR_IMM8 || q[zero_at + 2] != 0 || z == t || z == a || z == b) return false;
    if (q[test_at] != IR_CMP_JUMP || q[test_at + 1] != t || q[test_at + 2] != z || q[test_at + 3] != JIT_NEQ)
        return false;
    if (c.jump_target[cmp_at] || c.jump_target[set_at] || c.jump_target[zero_at] != 1 || c.jump_target[test_at])
        return false;
    const u32 target = end + jit_read_u16(q + test_at + 4);
    // t and z matter only when something reads them later.
    const JitRegSet& after = c.plan.int_live_after[test_at];
    const bool keep_t = after.has(t), keep_z = after.has(z);
    // z is written before the compare here, so it must not share a's or b's machine register.
    if (keep_z && !is_float && (c.frame.int_place[z] == c.frame.int_place[a] || c.frame.int_place[z] == c.frame.int_place[b]))
        return false;
    // `if (c) break;` and its kind: the test jumps over a lone JUMP. Then one branch to the
    // JUMP's target, taken when the comparison holds, replaces both (t is 1 there, 0 after).
    if (target == end + 3 && end + 3 <= c.length && q[end] == IR_JUMP && !c.jump_target[end]) {
        const u32 far = end + 3 + jit_read_u16(q + end + 1);
        if (keep_t) emit_imm(c, t, 1);
        if (keep_z) emit_imm(c, z, 0);
        if (is_float) {
            emit_fcmp_true_jump(c, a, b, cc, far);
        } else {
            emit_cmp(c, a, b);
            emit_forward_jump(c, CMP_TRUE_CC[cc], far);
        }
        if (keep_t) emit_imm(c, t, 0);
        c.consumed = end + 3 - (at + 3);
        return true;
    }
    if (keep_t) emit_imm(c, t, 0);
    if (keep_z) emit_imm(c, z, 0);
    if (is_float) {
        if (!emit_fcmp_jump(c, a, b, cc, target)) return false;
    } else {
        emit_cmp(c, a, b);
        emit_forward_jump(c, CMP_FALSE_CC[cc], target);
    }
    if (keep_t) emit_imm(c, t, 1);
    c.consumed = end - (at + 3);
    return true;
}

}  // namespace tarvik::jit_codegen
