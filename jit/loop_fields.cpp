// Float fields kept in spare float registers through an inner loop, and the loop translated
// twice.
//
// An inner loop that calls nothing which may run script code keeps what it needs to know of
// the float fields it reads and writes through the receiver or a parameter that keeps its
// argument: each holds a float cell (so a load reads the double at once), and where the loop
// stores one, the cell is its own (not shared, not static) and the instance not frozen (so a
// store writes into the cell). The fields read through one instance alone also keep their value
// in a float register of their own: every store in the loop copies the stored value into it as
// well, every load copies it. The stores go on writing the field each time, so memory is never
// behind and nothing needs writing back.
//
// The code before the loop makes these tests once. The loop is translated twice: first a copy
// that relies on them, then the plain copy (each operation with its own tests, as anywhere
// else). The code before the loop goes on in the plain copy when a test fails; so does the
// first copy, at the next instruction, wherever runtime code runs on one of its cold paths (a
// slow store may run a destructor that changes any field). So the first copy needs no test of
// the frame's dirty byte: no runtime code runs while it does, and what it relies on it tested
// itself (runtime code that ran before the loop does not matter). Nothing before the loop raises or leaves, so a loop that
// runs no iteration behaves as before.
#include "jit/codegen_internal.h"

#include <algorithm>

namespace tarvik::jit_codegen {

namespace {

constexpr u32 RECEIVER_KEY = 0x100;

// A row's field access: the instance key (RECEIVER_KEY or its int register), the class and the
// slot; whether it is a float load or a float store. False for rows that touch no field.
struct FieldAccess {
    u32 key;
    Value cls;
    i32 slot;
    bool float_load;
    bool float_store;
    bool int_load;   // of an int, bool or char field
    bool int_store;  // an int (tagged as one)
};

bool field_access(const JitCompileContext& c, const JitIrRow& row, FieldAccess* a) {
    *a = {};
    Value cls = 0;
    u64 field = 0;
    switch (row.code) {
    case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_STORE_THIS: case IR_STORE_THIS_F:
    case IR_STORE_THIS_BOX:
        a->key = RECEIVER_KEY;
        cls = c.method_class;
        field = row.wide[0];
        break;
    case IR_LOAD_OBJ_I: case IR_LOAD_OBJ_F: case IR_LOAD_OBJ_OBJ:
        a->key = row.op[1];
        cls = find_class(c.rec, row.wide[0]);
        field = row.wide[1];
        break;
    case IR_STORE_OBJ: case IR_STORE_OBJ_F: case IR_STORE_OBJ_BOX:
        a->key = row.op[0];
        cls = find_class(c.rec, row.wide[0]);
        field = row.wide[1];
        break;
    default: return false;
    }
    a->cls = cls;
    a->slot = cls ? field_slot(cls, field) : -1;
    a->float_load = row.code == IR_LOAD_THIS_F || row.code == IR_LOAD_OBJ_F;
    a->float_store = row.code == IR_STORE_THIS_F || row.code == IR_STORE_OBJ_F;
    a->int_load = row.code == IR_LOAD_THIS_I || row.code == IR_LOAD_OBJ_I;
    a->int_store = (row.code == IR_STORE_THIS && row.op[1] == TAG_INT) || (row.code == IR_STORE_OBJ && row.op[2] == TAG_INT);
    return true;
}

// Calls that run no script code on their hot path (their cold paths set the dirty byte).
bool keeps_fields(u8 op) {
    if (!(JIT_OP_TABLE[op].flags & JIT_OPF_CALLS)) return true;
    return op == IR_STORE_THIS_F || op == IR_STORE_OBJ_F || op == IR_CALL_BUILTIN || op == IR_CALL_BUILTIN2 ||
           op == IR_CALL_BUILTIN_I;
}

// The fields one loop [head, end) keeps, or none when the loop does not qualify.
void plan_loop(JitCompileContext& c, u32 first, u32 last, u32 room, JitCompileContext::FieldLoop* loop) {
    const std::vector<JitIrRow>& rows = c.decoded.rows;
    const u32 head = rows[first].at, end = rows[last].at + rows[last].length;
    bool fields = false;
    for (u32 k = first; k <= last && !fields; k++) {
        FieldAccess a;
        fields = field_access(c, rows[k], &a);
    }
    if (!fields) return;
    // Entered only from the row before it; left only by jumps; no loop inside; no inlined call
    // whose guard may take the slow path back in.
    for (u32 k = 0; k < rows.size(); k++) {
        const JitIrRow& row = rows[k];
        const i64 target = jit_row_target_offset(c.decoded, row);
        const bool inside = row.at >= head && row.at < end;
        if (target >= 0) {
            const u32 t = u32(target);
            if (!inside && t >= head && t < end) return;
            if (inside && t <= row.at && t != head) return;
        }
        if (!inside) continue;
        // An inlined THISCALL's test may take its slow path, which calls the method; another
        // inlined call runs its body and tests nothing (its marker is never taken).
        const bool inline_guard = !c.inline_guard_end.empty() && c.inline_guard_end[row.at] != UINT32_MAX;
        if (inline_guard && row.code == IR_THISCALL) return;
        if (!c.inline_marker.empty() && c.inline_marker[row.at]) continue;
        if (!keeps_fields(row.code) && !inline_guard) return;
        if (!c.inline_depth_check.empty() && c.inline_depth_check[row.at]) loop->depth_checks = true;
    }
    // Per slot number: whether anything but float loads and stores, or int loads and stores,
    // touches it, and the one instance every access goes through (else the instances may be
    // one: no register).
    struct Slot {
        i32 slot;
        u32 key;
        Value cls;
        bool is_int;
        bool spoiled = false;
        bool shared = false;
    };
    std::vector<Slot> slots;
    std::vector<JitCompileContext::LoopField>& pairs = loop->fields;
    for (u32 k = first; k <= last; k++) {
        FieldAccess a;
        if (!field_access(c, rows[k], &a)) continue;
        if (a.slot < 0) return;  // a field of no known class: any slot may be it
        const bool is_int = a.int_load || a.int_store;
        auto s = std::find_if(slots.begin(), slots.end(), [&a](const Slot& t) { return t.slot == a.slot; });
        if (s == slots.end()) {
            slots.push_back({a.slot, a.key, a.cls, is_int});
            s = slots.end() - 1;
        }
        if (s->key != a.key || s->cls != a.cls) s->shared = true;
        if (!(a.float_load || a.float_store || is_int) || s->is_int != is_int) {
            s->spoiled = true;
            continue;
        }
        // The facts are kept for the receiver and for parameters that keep their argument.
        if (a.key == RECEIVER_KEY ? c.method_class == 0 : param_use(c, a.key) != ParamUse::ARGUMENT) continue;
        auto f = std::find_if(pairs.begin(), pairs.end(), [&a](const auto& t) { return t.key == a.key && t.slot == a.slot; });
        if (f == pairs.end()) {
            if (pairs.size() == JIT_LOOP_FIELDS_MAX) continue;
            pairs.push_back({a.key, a.cls, a.slot, NO_LOOP_REGISTER, false, false, is_int});
            f = pairs.end() - 1;
        }
        if (f->cls != a.cls) s->spoiled = true;
        f->loaded |= a.float_load || a.int_load;
        f->stored |= a.float_store || a.int_store;
    }
    std::erase_if(pairs, [&slots](const JitCompileContext::LoopField& f) {
        return std::find_if(slots.begin(), slots.end(), [&f](const Slot& t) { return t.slot == f.slot; })->spoiled;
    });
    // Registers, in the order the fields were met, for those read through one instance alone;
    // their indices for now (see plan_loop_fields).
    u32 registers = 0;
    for (JitCompileContext::LoopField& f : pairs) {
        if (!f.loaded || f.is_int || registers == room) continue;
        if (!std::find_if(slots.begin(), slots.end(), [&f](const Slot& t) { return t.slot == f.slot; })->shared)
            f.reg = registers++;
    }
    // Each float field's cell stays the same through the first copy: its pointer is kept in a
    // frame slot.
    u32 cells = 0;
    for (JitCompileContext::LoopField& f : pairs)
        if (!f.is_int) f.cell = cells++;
    if (!pairs.empty()) {
        loop->head = head;
        loop->end = end;
        loop->registers = registers;
        c.loop_cells = std::max(c.loop_cells, cells);
    }
}

// The field's Value into rax.
void load_field_value(JitCompileContext& c, const JitCompileContext::LoopField& f) {
    CodeBuffer* b = &c.buffer;
    if (f.key == RECEIVER_KEY) {
        x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_fields_slot);
        x64_load64(b, X64_RAX, X64_RAX, 8 * f.slot);
    } else {
        emit_instance_record(c, X64_RAX, host(c, f.key, X64_RAX), f.cls, false);
        x64_load64(b, X64_RAX, X64_RAX, field_offset(f.slot));
    }
}

}  // namespace

u32 plan_loop_fields(JitCompileContext& c, u32 float_places, bool calls) {
    c.field_loops.clear();
    c.loop_field_places.clear();
    c.loop_cells = 0;
    c.active_loop = nullptr;
    c.next_field_loop = 0;
    if (c.from_file || c.no_loop_copies) return 0;
    // Spare float registers: placed after the planned ones, in registers every call keeps.
    const u32 base = calls ? 8 : 4, limit = calls ? JIT_FLOAT_REGS_WITH_CALLS : JIT_FLOAT_REGS_WITHOUT_CALLS;
    const u32 first_place = std::max(float_places, 6 > base ? 6 - base : 0);
    // Inner loops: the rows of each backward jump's target up to its last backward jump.
    const std::vector<JitIrRow>& rows = c.decoded.rows;
    std::vector<u32> heads;  // the first rows of the loops seen
    u32 wanted = 0;
    for (u32 k = 0; k < rows.size(); k++) {
        const JitIrRow& row = rows[k];
        if (row.target < 0 || u32(row.target) > k) continue;
        const u32 first = u32(row.target);
        if (std::find(heads.begin(), heads.end(), first) != heads.end()) continue;
        heads.push_back(first);
        u32 last = k;
        for (u32 j = k + 1; j < rows.size(); j++)
            if (rows[j].target == i32(first)) last = j;
        JitCompileContext::FieldLoop loop;
        plan_loop(c, first, last, first_place < limit ? limit - first_place : 0, &loop);
        if (loop.fields.empty()) continue;
        wanted = std::max(wanted, loop.registers);
        c.field_loops.push_back(std::move(loop));
    }
    if (c.field_loops.empty() || wanted == 0) return 0;
    // The registers' IR numbers: ones no row names. Loops are translated in order and one at a
    // time, so each takes them from the first.
    JitRegSet named;
    for (u32 i = 0; i < c.rec->arity; i++) named.add(i);
    std::vector<JitRegOperand> operands;
    for (const JitIrRow& row : rows) {
        operands.clear();
        if (!list_operands(c, row, operands)) {
            c.field_loops.clear();
            return 0;
        }
        for (const JitRegOperand& o : operands)
            if (o.file == JIT_FILE_FLOAT) named.add(c.ir[o.position]);
    }
    std::vector<u32> numbers;
    for (u32 r = JIT_PLAN_REGISTERS; r-- > 0 && numbers.size() < wanted;)
        if (!named.has(r) && !c.plan.float_constants.has(r)) numbers.push_back(r);
    for (u32 i = 0; i < numbers.size(); i++) c.loop_field_places.push_back({numbers[i], first_place + i});
    for (JitCompileContext::FieldLoop& loop : c.field_loops)
        for (JitCompileContext::LoopField& f : loop.fields)
            if (f.reg != NO_LOOP_REGISTER) f.reg = f.reg < numbers.size() ? numbers[f.reg] : NO_LOOP_REGISTER;
    return numbers.empty() ? 0 : first_place + u32(numbers.size());
}

// Before the loop's first row (row k): the fields into their registers and the tests, any
// failure going to the plain copy; then the first copy.
bool enter_field_loop(JitCompileContext& c, u32 at, u32 k) {
    if (c.generic || c.slow_copy || c.fast_loop || c.next_field_loop >= c.field_loops.size() ||
        c.field_loops[c.next_field_loop].head != at)
        return true;
    const JitCompileContext::FieldLoop& loop = c.field_loops[c.next_field_loop++];
    CodeBuffer* b = &c.buffer;
    std::vector<u32>& failed = c.to_slow_head;
    failed.clear();
    for (const JitCompileContext::LoopField& f : loop.fields) {
        if (f.key != RECEIVER_KEY && !record_guard(c, f.key, f.cls)) return false;
        if (f.reg != NO_LOOP_REGISTER)
            std::erase_if(c.held_fields, [&f](const JitCompileContext::HeldField& h) { return h.reg == f.reg; });
        load_field_value(c, f);
        code_emit_byte(b, 0xA8);
        code_emit_byte(b, 0x03);  // test al, 3: an immediate
        if (f.is_int) {
            // An int field holds an immediate: a load shifts it, a store drops no cell.
            failed.push_back(x64_jcc_rel32(b, X64_CC_E));
            continue;
        }
        failed.push_back(x64_jcc_rel32(b, X64_CC_NE));
        x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
        failed.push_back(x64_jcc_rel32(b, X64_CC_E));
        if (f.stored) {
            emit_own_float_cell_test(c, failed);  // stores write into the cell
        } else {
            code_emit_byte(b, 0x83);
            code_emit_byte(b, 0x78);
            code_emit_byte(b, u8(CELL_TYPE));
            code_emit_byte(b, u8(TYPE_FLOAT));  // cmp dword [rax + type], float
            failed.push_back(x64_jcc_rel32(b, X64_CC_NE));
        }
        if (f.reg != NO_LOOP_REGISTER) x64_movsd_load(b, xmm(c, f.reg), X64_RAX, CELL_WORD);
        x64_store64(b, X64_RAX, X64_RBP, c.loop_cells_at - 8 * i32(f.cell));
    }
    std::vector<u32> frozen_tested;
    for (const JitCompileContext::LoopField& f : loop.fields) {
        if (!f.stored || std::find(frozen_tested.begin(), frozen_tested.end(), f.key) != frozen_tested.end()) continue;
        frozen_tested.push_back(f.key);
        u32 instance = X64_R11;
        if (f.key == RECEIVER_KEY) x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_slot);
        else instance = host(c, f.key, X64_R11);
        x64_test_mem8_imm8(b, instance, CELL_FLAGS, u8(CELL_FROZEN));
        failed.push_back(x64_jcc_rel32(b, X64_CC_NE));
    }
    // The call depth stays as it is through the loop (it calls no script code): one test of the
    // nesting limit serves every inlined call in the first copy (the plain copy raises).
    if (loop.depth_checks) failed.push_back(emit_depth_test(c));
    c.active_loop = &loop;
    c.fast_loop = true;
    c.loop_first_row = k;
    return true;
}

// At the first instruction past the loop in its first copy (at offset next_at; the last one
// translated was a `last_code`): the plain copy starts here, at the loop's first row again.
// False anywhere else.
bool end_of_fast_copy(JitCompileContext& c, u32 next_at, u8 last_code) {
    if (!c.fast_loop || next_at < c.active_loop->end) return false;
    // A last jump back that does not always jump falls through to the row past the loop.
    if (last_code != IR_LOOP) emit_forward_jump(c, -1, c.active_loop->end);
    for (u32 field : c.to_slow_head) code_patch_rel32(&c.buffer, field, c.buffer.length);
    c.to_slow_head.clear();
    c.fast_loop = false;
    c.slow_copy = true;
    return true;
}

// After an instruction of the first copy (its code ending at row_end, the next instruction at
// next_at): its cold paths that run runtime code go on in the plain copy. One that comes back
// before the end of its instruction's code cannot: the function is compiled again without the
// two copies.
void fast_copy_resumes(JitCompileContext& c, size_t cold_before, u32 row_end, u32 next_at) {
    if (!c.fast_loop) return;
    for (size_t i = cold_before; i < c.cold.size(); i++) {
        if (!c.cold[i].runs_runtime) continue;
        if (c.cold[i].resume != row_end) c.loop_copies_failed = true;
        c.cold[i].slow_resume = next_at;
    }
}

// At each row of the loop that a jump lands on (its first included), after the run's facts
// were dropped: what holds everywhere in the loop.
void pin_loop_fields(JitCompileContext& c) {
    if (!c.fast_loop) return;
    if (c.active_loop->depth_checks) c.depth_tested = true;
    for (const JitCompileContext::LoopField& f : c.active_loop->fields) {
        if (f.reg != NO_LOOP_REGISTER) c.held_fields.push_back({f.key, f.cls, f.slot, f.reg});
        if (!f.is_int &&
            std::find(c.loaded_cells.begin(), c.loaded_cells.end(), std::make_pair(f.key, f.slot)) == c.loaded_cells.end())
            c.loaded_cells.push_back({f.key, f.slot});
        if (!f.stored) continue;
        if (!f.is_int &&
            std::find(c.tested_cells.begin(), c.tested_cells.end(), std::make_pair(f.key, f.slot)) == c.tested_cells.end())
            c.tested_cells.push_back({f.key, f.slot});
        if (std::find(c.tested_instances.begin(), c.tested_instances.end(), f.key) == c.tested_instances.end())
            c.tested_instances.push_back(f.key);
    }
}

// In a loop's first copy: its registers hold their fields again (after a call that kept them).
void pin_loop_registers(JitCompileContext& c) {
    if (!c.fast_loop) return;
    for (const JitCompileContext::LoopField& f : c.active_loop->fields)
        if (f.reg != NO_LOOP_REGISTER) c.held_fields.push_back({f.key, f.cls, f.slot, f.reg});
}

// The vector registers of a loop's first copy that a call in the platform's convention must
// not lose, added to `xmms`.
void keep_loop_registers(const JitCompileContext& c, std::vector<u32>& xmms) {
    if (!c.fast_loop) return;
    for (const JitCompileContext::LoopField& f : c.active_loop->fields) {
        if (f.reg == NO_LOOP_REGISTER) continue;
        const u32 x = xmm(c, f.reg);
        if (std::find(xmms.begin(), xmms.end(), x) == xmms.end()) xmms.push_back(x);
    }
}

// At the first row past the loop's plain copy: what either copy knew is dropped.
void leave_field_loop(JitCompileContext& c, u32 at) {
    if (!c.slow_copy || at < c.active_loop->end) return;
    clear_run_facts(c);
    c.slow_copy = false;
    c.active_loop = nullptr;
}

// In a loop's first copy: the int field `slot` of instance `key` holds an immediate (tested
// before the loop; a store that boxes runs runtime code and goes on in the plain copy), and
// when the loop stores it, the instance is not frozen.
bool loop_immediate_field(const JitCompileContext& c, u32 key, i32 slot) {
    if (!c.fast_loop) return false;
    for (const JitCompileContext::LoopField& f : c.active_loop->fields)
        if (f.is_int && f.key == key && f.slot == slot) return true;
    return false;
}

// In a loop's first copy: the frame slot holding the cell pointer of float field `slot` of
// instance `key`, or 0.
i32 loop_cell_slot(const JitCompileContext& c, u32 key, i32 slot) {
    if (!c.fast_loop) return 0;
    for (const JitCompileContext::LoopField& f : c.active_loop->fields)
        if (!f.is_int && f.key == key && f.slot == slot) return c.loop_cells_at - 8 * i32(f.cell);
    return 0;
}

// After a store of float register v into the field: the field's loop register follows it.
void follow_loop_field(JitCompileContext& c, u32 key, i32 slot, u32 v) {
    if (!c.fast_loop) return;
    for (const JitCompileContext::LoopField& f : c.active_loop->fields) {
        if (f.key != key || f.slot != slot || f.reg == NO_LOOP_REGISTER) continue;
        emit_float_load(c, xmm(c, f.reg), float_operand(c, v));
        hold_field(c, f.key, f.cls, f.slot, f.reg);
    }
}

}  // namespace tarvik::jit_codegen
