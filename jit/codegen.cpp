// The code generator: JIT IR -> x86-64 (see codegen.h). This file holds one compilation from
// its set-up to the installed code; the stages it runs live beside it (codegen_internal.h lists
// them). One JitCompileContext per compilation, passed down explicitly: a compilation that
// resolves a callee compiles it with a context of its own, so nothing of the caller's state can
// change under it.
//
// Translation order: verify the IR again (it may come from a file), resolve every script call
// (compiling the callees first, so that the float results of calls are known before the frame
// is laid out), lay out the frame, emit the prologue, translate instruction by instruction
// while recording the code offset of every IR offset, emit the shared exits, (IR from a file)
// check again what each error exit releases, patch the jumps, install.
//
// Exits. Every error and every pending error leaves through one shared exit that releases the
// function's owned locals and returns nil: the IR end (a body that falls off its end), the
// error exits (each raises its error first) and the test after every call out that can raise,
// so no store runs after an error and the first error is the one the script's catch sees.
#include "jit/codegen_internal.h"

namespace tarvik {

u64 JitCallDepth = 0;

}  // namespace tarvik

namespace tarvik::jit_codegen {

std::unordered_map<uintptr_t, u32> compiled_chain;

}  // namespace tarvik::jit_codegen

namespace tarvik {

void jit_forget_code(const void* code) { jit_codegen::compiled_chain.erase(reinterpret_cast<uintptr_t>(code)); }

}  // namespace tarvik

namespace tarvik::jit_codegen {

// ---- Pre-scan ------------------------------------------------------------------------------


void note(i32* highest, u32 r) {
    if (i32(r) > *highest) *highest = i32(r);
}

// The call of an inlined body other than a THISCALL's: the fast code runs the body and tests
// nothing there (only the generic copy makes the call, see emit_inline_guard).
bool silent_inline_guard(const JitCompileContext& c, const JitIrRow& row) {
    return row.code != IR_THISCALL && row.at < c.inline_guard_end.size() && c.inline_guard_end[row.at] != UINT32_MAX;
}

void prescan(JitCompileContext& c, Prescan* p) {
    for (const JitIrRow& row : c.decoded.rows) {
        const u8 op = row.code;
        if ((JIT_OP_TABLE[op].flags & JIT_OPF_CALLS) && !(op == IR_CALL_BUILTIN && inline_math_slot(row.op[2])) &&
            !silent_inline_guard(c, row))
            p->calls = true;
        // A field store may box its int or release a cell it overwrites.
        // An element store outside its container goes through jit_store_element.
        if (store_register_form(op) != 0 || op == IR_STORE_THIS || op == IR_STORE_OBJ) p->calls = true;
        switch (op) {
        case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_STORE_THIS:
        case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: case IR_THISCALL: case IR_SUPERCALL:
            p->receiver = true;
            break;
        default: break;
        }
        if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
            const JitCallOperands call = jit_row_call(row);
            if (op == IR_CALL_GENERIC) {
                note(call.result_kind == JIT_RESULT_FLOAT ? &p->highest_float : &p->highest_int, call.dst);
                for (u32 i = 0; i < call.argc; i++)
                    note(call.arg_kinds[i] == JIT_ARG_FLOAT ? &p->highest_float : &p->highest_int, call.args[i]);
            } else {
                note(&p->highest_int, call.dst);
                if (op == IR_OBJCALL) note(&p->highest_int, call.object);
                for (u32 i = 0; i < call.argc; i++) note(&p->highest_int, call.args[i]);
            }
        } else {
            const JitOpOperands& ops = JIT_ROW_OPERANDS.of[op];
            for (u32 i = 0; i < ops.count; i++) {
                const JitOpKind kind = jit_operand_kind(ops.operands[i]);
                if (kind == JIT_KIND_IREG) note(&p->highest_int, row.op[i]);
                if (kind == JIT_KIND_FREG) note(&p->highest_float, row.op[i]);
            }
        }
    }
}

// Owned locals: the registers the body starts by clearing (IMM8 r, 0 at the very start) and
// releases somewhere (HELPER2 RELEASE r, r). They hold 0 or a reference the function owns at
// every point, because the translation clears a register right after releasing it.
u64 find_owned_locals(const JitCompileContext& c) {
    u64 cleared = 0, released = 0;
    for (const JitIrRow& row : c.decoded.rows) {
        if (row.code != IR_IMM8 || row.op[1] != 0) break;
        if (row.op[0] >= c.rec->arity && row.op[0] < 64) cleared |= u64(1) << row.op[0];
    }
    for (const JitIrRow& row : c.decoded.rows)
        if (row.code == IR_HELPER2 && row.op[3] == JIT_HELPER_RELEASE && row.op[1] == row.op[2] && row.op[1] < 64)
            released |= u64(1) << row.op[1];
    return cleared & released;
}

// ---- IR from files ---------------------------------------------------------------------------

// The memory-safety check of IR read from a file (jit/ir_safety.h), against the function, its
// constants and bytecode, the callees its calls resolved to, the owned locals the shared exit
// releases and, once translated, what its error exits release.
bool verify_file_ir(const JitCompileContext& c, const std::vector<JitFileExit>& exits,
                    std::vector<JitIrGuard>* guards) {
    const JitIrDecoded& decoded = c.file_rows;
    std::vector<JitFileCallee> callees(decoded.rows.size(), JitFileCallee{0, nullptr, 0});
    for (const CallSite& site : c.calls) {
        const FunctionRecord* r = function_record(site.callee);
        callees[site.row] = {r->arity, r->param_masks, r->return_mask};
    }
    const JitFileFunction function{c.rec->arity,          c.rec->param_masks,       c.rec->return_mask,
                                   c.rec->flags,          c.chunk->constants,       c.chunk->constant_count,
                                   c.chunk->code,         c.chunk->code_length,     find_owned_locals(c),
                                   callees.data(),        exits.data(),             u32(exits.size())};
    return verify_file_jit_ir(decoded, function, guards);
}

// The check before translation. On success the guards it asks for are kept by row, and the
// receiver's field count that the entry must find is known.
bool check_file_ir(JitCompileContext& c) {
    c.file_rows = c.decoded;
    if (!verify_file_ir(c, {}, &c.kind_guards)) return false;
    const JitIrDecoded& decoded = c.file_rows;
    for (const JitIrRow& row : decoded.rows) {
        switch (row.code) {
        case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_STORE_THIS:
        case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: {
            const i32 slot = c.method_class ? field_slot(c.method_class, row.wide[0]) : -1;
            if (slot >= 0 && u32(slot) + 1 > c.receiver_fields) c.receiver_fields = u32(slot) + 1;
            break;
        }
        default: break;
        }
    }
    return true;
}

// The check again once translated, with the error exits: what each releases besides the owned
// locals, by the file's register numbers (each temporary of the renamed IR is a web of one of
// them, the only one of that register live at the exit), must be references the function owns
// on every path into the rows the exit belongs to.
bool check_file_exits(const JitCompileContext& c) {
    std::vector<JitFileExit> exits;
    for (const ExitFix& e : c.exits) {
        if (e.temps.empty()) continue;
        u64 registers = 0;
        for (u32 t = 0; t < JIT_PLAN_REGISTERS; t++) {
            if (!e.temps.has(t)) continue;
            const u32 r = c.plan.int_origin[t];
            if (r >= JIT_IR_MAX_REGISTERS || (registers >> r & 1)) return false;
            registers |= u64(1) << r;
        }
        if (e.row >= c.row_last.size()) return false;
        const JitFileExit exit{e.row, c.row_last[e.row], registers};
        const bool known = std::any_of(exits.begin(), exits.end(), [&exit](const JitFileExit& x) {
            return x.row == exit.row && x.last_row == exit.last_row && x.registers == exit.registers;
        });
        if (!known) exits.push_back(exit);
    }
    if (exits.empty()) return true;
    std::vector<JitIrGuard> guards;
    return verify_file_ir(c, exits, &guards) && guards.size() == c.kind_guards.size();
}

// A call of a maths function of the library itself (not an instruction, not a wrapper of ours).
bool calls_library(const JitIrRow& row) {
    if (row.code != IR_CALL_BUILTIN && row.code != IR_CALL_BUILTIN2) return false;
    const u32 slot = row.code == IR_CALL_BUILTIN ? row.op[2] : row.op[3];
    return slot < JIT_MATH_SLOT_COUNT && !inline_math_slot(slot) && jit_math_slot_library_function(slot) != nullptr;
}

// Where jumps meet: what earlier code in the run tested or holds no longer counts.
void clear_run_facts(JitCompileContext& c) {
    c.tested_cells.clear();
    c.tested_instances.clear();
    c.held_fields.clear();
    c.loaded_cells.clear();
    c.depth_tested = c.receiver_class_tested = false;
}

// After the instruction of `row`: the tests emit_float_field_store relies on end where runtime
// code may have run on the hot path, and those of an instance end when its register is written.
void update_tested_stores(JitCompileContext& c, const JitIrRow& row) {
    if (c.tested_cells.empty() && c.tested_instances.empty() && c.held_fields.empty() && c.new_held_fields.empty() &&
        c.loaded_cells.empty())
        return;
    const u8 op = row.code;
    // A function of the platform's convention may change the vector registers that held fields
    // were in (those a loop keeps it saves around the call).
    if (calls_library(row)) {
        c.held_fields.clear();
        c.new_held_fields.clear();
        pin_loop_registers(c);
    }
    const bool pure_or_cold_calls = op == IR_STORE_THIS_F || op == IR_STORE_OBJ_F || op == IR_CALL_BUILTIN ||
                                    op == IR_CALL_BUILTIN2 || op == IR_CALL_BUILTIN_I;
    c.scratch_operands.clear();
    if (((JIT_OP_TABLE[op].flags & JIT_OPF_CALLS) && !pure_or_cold_calls) || !list_operands(c, row, c.scratch_operands)) {
        c.tested_cells.clear();
        c.tested_instances.clear();
        c.loaded_cells.clear();
        c.held_fields.clear();
        c.new_held_fields.clear();
        return;
    }
    for (const JitRegOperand& o : c.scratch_operands) {
        if (!o.writes) continue;
        const u32 r = c.ir[o.position];
        if (o.file == JIT_FILE_INT) {
            std::erase_if(c.tested_cells, [r](const std::pair<u32, i32>& t) { return t.first == r; });
            std::erase_if(c.loaded_cells, [r](const std::pair<u32, i32>& t) { return t.first == r; });
            std::erase(c.tested_instances, r);
            std::erase_if(c.held_fields, [r](const JitCompileContext::HeldField& h) { return h.key == r; });
        } else {
            // Registers of the float file may share a machine register.
            const u32 x = xmm(c, r);
            std::erase_if(c.held_fields, [&c, x](const JitCompileContext::HeldField& h) { return xmm(c, h.reg) == x; });
        }
    }
    c.held_fields.insert(c.held_fields.end(), c.new_held_fields.begin(), c.new_held_fields.end());
    c.new_held_fields.clear();
}

std::unique_ptr<JitGenericSource> keep_generic_source(const JitCompileContext& c);

// ---- Inlining ----------------------------------------------------------------------------

// Callees whose IR is at most this long are inlined into their callers.
constexpr u32 JIT_INLINE_MAX_CALLEE = 1024;
// Nor does inlining make a function's IR longer than this.
constexpr u32 JIT_INLINE_MAX_RESULT = 16384;

// Replaces the calls of small compiled callees by their bodies (see jit/inline.h); the calls
// left are resolved again on the new IR. Nothing changes when nothing qualifies or the new
// IR cannot be built.
bool inline_small_callees(JitCompileContext& c) {
    // IR from a file is translated as it was checked, with the run-time tests the check asked
    // for at its own offsets; nor is such IR copied into another function without those tests.
    if (c.from_file) return true;
    std::vector<JitInlineCall> inlines;
    std::vector<std::unique_ptr<JitIrDecoded>> callees;  // each callee's IR decoded once
    u32 grown = c.length;
    for (const CallSite& site : c.calls) {
        if (site.self) continue;
        const FunctionRecord* r = function_record(site.callee);
        const Chunk* ch = r->chunk;
        if (!r->jit_code || !ch || !ch->jit_ir || ch->jit_ir_length == 0 || ch->jit_ir_length > JIT_INLINE_MAX_CALLEE ||
            ch->jit_ir_from_file)
            continue;
        if (r->arity > MAX_FUNCTION_PARAMS) continue;
        auto known = std::find_if(callees.begin(), callees.end(), [&](const auto& d) { return d->ir == ch->jit_ir; });
        if (known == callees.end()) {
            callees.push_back(std::make_unique<JitIrDecoded>());
            known = callees.end() - 1;
            if (!jit_ir_decode(ch->jit_ir, ch->jit_ir_length, known->get())) (*known)->rows.clear();  // not inlined
        }
        const JitIrDecoded& rows = **known;
        if (!jit_inlinable(rows, r->arity)) continue;
        const JitCallOperands call = site_call(c, site);
        if (call.argc != r->arity) continue;
        if (grown + ch->jit_ir_length * 2 > JIT_INLINE_MAX_RESULT) break;
        JitInlineCall in;
        in.offset = site.offset;
        in.ir = ch->jit_ir;
        in.length = ch->jit_ir_length;
        in.rows = &rows;
        in.arity = r->arity;
        for (u32 i = 0; i < r->arity; i++) in.param_float[i] = raw_kind_of_mask(r->param_masks[i]) == RAW_FLOAT;
        in.result_float = raw_kind_of_mask(r->return_mask) == RAW_FLOAT;
        in.result_nil_is_value = !in.result_float;
        in.object_receiver = call.op == IR_OBJCALL;
        in.object_class_hash = call.class_hash;
        in.guard = true;
        in.constants = ch->constants;
        in.constant_count = ch->constant_count;
        inlines.push_back(in);
        grown += ch->jit_ir_length * 2;
    }
    if (inlines.empty()) return true;
    std::vector<u8> combined;
    std::vector<JitInlineBlock> blocks;
    if (!jit_inline_calls(c.decoded, inlines, &combined, &blocks)) return true;
    c.inlined_ir = std::move(combined);
    c.ir = c.inlined_ir.data();
    c.length = u32(c.inlined_ir.size());
    c.inline_depth_check.assign(c.length + 1, 0);
    c.inline_guard_end.assign(c.length + 1, UINT32_MAX);
    c.inline_marker.assign(c.length + 1, 0);
    std::vector<const u8*> bodies;  // the callee IR of each group
    for (const JitInlineBlock& b : blocks) {
        c.inline_bodies.push_back({b.body, b.end});
        const u8* callee = inlines[b.call].ir;
        const auto known = std::find(bodies.begin(), bodies.end(), callee);
        c.inline_groups.push_back(u32(known - bodies.begin()));
        if (known == bodies.end()) bodies.push_back(callee);
        c.inline_depth_check[b.start] = 1;
        if (b.guard_call != UINT32_MAX) {
            c.inline_guard_end[b.guard_call] = b.end;
            c.inline_marker[b.guard_marker] = 1;
        }
    }
    // The calls left, and the guarded ones, where they are now.
    return decode_ir(c, true) && resolve_calls(c);
}

// test reg8, 3; jnz to the exit; test reg, reg; jz to it: the word in `reg` is a cell pointer.
void emit_not_immediate(JitCompileContext& c, u32 reg, ExitKind exit) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, reg >= 8 ? 0x41 : 0x40);
    code_emit_byte(b, 0xF6);
    code_emit_byte(b, u8(0xC0 + (reg & 7)));
    code_emit_byte(b, 0x03);
    jump_to_exit(c, exit, X64_CC_NE);
    x64_alu_rr(b, X64_TEST, reg, reg);
    jump_to_exit(c, exit, X64_CC_E);
}

// test r32, imm32 (ecx or edx).
void emit_test_imm32(CodeBuffer* b, u32 reg, u32 imm) {
    code_emit_byte(b, 0xF7);
    code_emit_byte(b, u8(0xC0 + (reg & 7)));
    code_emit_u32(b, imm);
}

// A guard of IR from a file, before the instruction it protects: the register holds a Value of
// the kind the guard names, or the item exit raises "Invalid argument(s)" (what the
// interpreter answers a value of the wrong type with).
void emit_kind_guard(JitCompileContext& c, const JitIrGuard& g) {
    CodeBuffer* b = &c.buffer;
    if (g.kind == JIT_GUARD_NATIVE) {
        // The native argument check's own test (a call: the guard stands before a native call
        // or a helper of two Values, so the frame keeps its registers across calls).
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, g.reg, X64_RCX));
        x64_mov_imm64(b, X64_RDX, g.mask);
        x64_call_absolute(b, runtime_call(c, JIT_CALL_NATIVE_ARGUMENT_FITS));
        x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
        jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        return;
    }
    if (g.kind == JIT_GUARD_BOUNDS) {
        // The unsigned test of the bounds check: the exit's message takes the index in rcx
        // and the count in rdx.
        const u32 a = host(c, g.reg, X64_RAX);
        x64_load32(b, X64_RDX, a, CELL_COUNT);
        if (g.mask & 0x100) {
            x64_mov_imm64(b, X64_RCX, g.mask & 0xFF);
        } else {
            const u32 i = host(c, g.mask & 0xFF, X64_RCX);
            if (i != X64_RCX) x64_alu_rr(b, X64_MOV, X64_RCX, i);
        }
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RDX);
        jump_to_exit(c, EXIT_BOUNDS, X64_CC_AE);
        return;
    }
    const u32 v = host(c, g.reg, X64_RAX);
    if (v != X64_RAX) x64_alu_rr(b, X64_MOV, X64_RAX, v);
    // The guard of a store's bounds check lets nil by: the check refuses every index into it
    // and the store then raises as the interpreter's does.
    u32 nil_by = UINT32_MAX;
    if ((g.kind == JIT_GUARD_VALUE_ARRAY || g.kind == JIT_GUARD_FLOAT_ARRAY) && (g.mask & 1)) {
        x64_mov_imm64(b, X64_RDX, nil_value());
        x64_alu_rr(b, X64_CMP, X64_RAX, X64_RDX);
        nil_by = x64_jcc_rel32(b, X64_CC_E);
    }
    if (g.kind == JIT_GUARD_NOT_NULL) {
        x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
        jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        return;
    }
    emit_not_immediate(c, X64_RAX, EXIT_ITEM);
    if (g.kind == JIT_GUARD_CELL) return;
    x64_load32(b, X64_RCX, X64_RAX, CELL_TYPE);
    x64_load32(b, X64_RDX, X64_RAX, CELL_FLAGS);
    auto type_is = [&](u32 type, u8 cc_fail) {
        x64_mov_imm64(b, X64_R11, type);
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_R11);
        jump_to_exit(c, EXIT_ITEM, cc_fail);
    };
    switch (g.kind) {
    case JIT_GUARD_STRING: case JIT_GUARD_WRITABLE_STRING:
        type_is(TYPE_STRING, X64_CC_NE);
        if (g.kind == JIT_GUARD_WRITABLE_STRING) {
            emit_test_imm32(b, X64_RDX, CELL_STATIC);
            jump_to_exit(c, EXIT_ITEM, X64_CC_NE);
        }
        return;
    case JIT_GUARD_VALUE_ARRAY: case JIT_GUARD_FLOAT_ARRAY:
        emit_test_imm32(b, X64_RCX, TYPE_ARRAY);
        jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        emit_test_imm32(b, X64_RDX, CELL_TYPED);
        jump_to_exit(c, EXIT_ITEM, g.kind == JIT_GUARD_FLOAT_ARRAY ? X64_CC_E : X64_CC_NE);
        if (nil_by != UINT32_MAX) code_patch_rel32(b, nil_by, b->length);
        return;
    default:  // JIT_GUARD_ARGUMENT: what a compiled callee's entry takes for its parameter
        if (g.mask == (TYPE_STRING | TYPE_BLOCK)) {
            x64_mov_imm64(b, X64_R11, TYPE_STRING);
            x64_alu_rr(b, X64_CMP, X64_RCX, X64_R11);
            const u32 to_ok = x64_jcc_rel32(b, X64_CC_E);
            type_is(TYPE_BLOCK, X64_CC_NE);
            code_patch_rel32(b, to_ok, b->length);
            return;
        }
        type_is(g.mask, X64_CC_NE);
        if (g.mask & TYPE_ARRAY) {
            emit_test_imm32(b, X64_RDX, CELL_TYPED);
            jump_to_exit(c, EXIT_ITEM, g.mask == (TYPE_ARRAY | TYPE_FLOAT) ? X64_CC_E : X64_CC_NE);
        }
        if (g.mask == TYPE_INSTANCE) {
            x64_load64(b, X64_R11, X64_RAX, CELL_PAYLOAD);
            x64_alu_rr(b, X64_TEST, X64_R11, X64_R11);
            jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        }
        return;
    }
}

// The receiver in rax must be an instance of the method's class or of a class derived from it
// (the first 64 levels walked here, any deeper ones by jit_class_derives), with the fields the
// body reaches; the branches taken otherwise are added to `fails`. Uses rcx, r8, r9 and r11;
// rdx is kept; rax is changed.
void emit_receiver_checks(JitCompileContext& c, std::vector<u32>& fails) {
    CodeBuffer* b = &c.buffer;
    auto fail_if = [&](u8 cc) { fails.push_back(x64_jcc_rel32(b, cc)); };
    // The word in `cell` is a cell of `type` (neither null nor an immediate) with a record: the
    // record into `record` (r8 and r9 are scratch).
    auto record_of = [&](u32 cell, u32 record, u32 type) {
        code_emit_byte(b, cell >= 8 ? 0x41 : 0x40);
        code_emit_byte(b, 0xF6);
        code_emit_byte(b, u8(0xC0 + (cell & 7)));
        code_emit_byte(b, 0x03);  // test cell8, 3
        fail_if(X64_CC_NE);
        x64_alu_rr(b, X64_TEST, cell, cell);
        fail_if(X64_CC_E);
        x64_load32(b, X64_R8, cell, CELL_TYPE);
        x64_mov_imm64(b, X64_R9, type);
        x64_alu_rr(b, X64_CMP, X64_R8, X64_R9);
        fail_if(X64_CC_NE);
        x64_load64(b, record, cell, CELL_PAYLOAD);
        x64_alu_rr(b, X64_TEST, record, record);
        fail_if(X64_CC_E);
    };
    record_of(X64_RAX, X64_R11, TYPE_INSTANCE);
    // movzx ecx, word [r11 + field count]; the fields the body reaches must be there.
    code_emit_byte(b, 0x41);
    code_emit_byte(b, 0x0F);
    code_emit_byte(b, 0xB7);
    x64_mem_operand(b, X64_RCX, X64_R11, INSTANCE_FIELD_COUNT);
    x64_mov_imm64(b, X64_R8, c.receiver_fields);
    x64_alu_rr(b, X64_CMP, X64_RCX, X64_R8);
    fail_if(X64_CC_B);
    // The class, then its bases, until the method's own class.
    x64_load64(b, X64_R11, X64_R11, INSTANCE_CLASS);
    x64_mov_imm64(b, X64_RCX, 64);
    const u32 loop = b->length;
    x64_mov_imm64(b, X64_R8, c.method_class);
    x64_alu_rr(b, X64_CMP, X64_R11, X64_R8);
    const u32 to_ok = x64_jcc_rel32(b, X64_CC_E);
    record_of(X64_R11, X64_R11, TYPE_CLASS);
    x64_load64(b, X64_R11, X64_R11, i32(offsetof(ClassRecord, base)));
    x64_add_imm8(b, X64_RCX, -1);
    x64_jcc_to(b, X64_CC_NE, i32(loop) - i32(b->length + 6));
    // Deeper than 64 levels: the rest of the chain walked by the runtime, as deep as it goes
    // (rdx kept across the call; two pushes keep the stack aligned).
    code_emit_byte(b, 0x52);  // push rdx
    code_emit_byte(b, 0x52);  // push rdx
    x64_sub_imm(b, X64_RSP, 32);
    x64_alu_rr(b, X64_MOV, X64_RCX, X64_R11);
    x64_mov_imm64(b, X64_RDX, c.method_class);
    x64_call_absolute(b, runtime_call(c, JIT_CALL_RECEIVER_DERIVES));
    x64_alu_imm32(b, X64_RSP, 32);
    code_emit_byte(b, 0x5A);  // pop rdx
    code_emit_byte(b, 0x5A);  // pop rdx
    x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
    fail_if(X64_CC_E);
    code_patch_rel32(b, to_ok, b->length);
}

u64 JIT_ABI jit_class_derives(Value cls, Value target) noexcept {
    // (Linking refuses a chain that comes back to a class: every chain ends.)
    for (; is_class(cls); cls = class_record(cls)->base)
        if (cls == target) return 1;
    return 0;
}

// The entry of a method compiled from a file: the receiver in rax (also in its slot) must pass
// emit_receiver_checks. Otherwise the entry raises and returns nil before the body runs (its
// owned locals hold nothing yet). rdx (the arguments) is kept; rax is the receiver again
// afterwards.
void emit_receiver_test(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    std::vector<u32> fails;
    emit_receiver_checks(c, fails);
    x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_slot);
    const u32 to_body = x64_jmp_rel32(b);
    for (u32 at : fails) code_patch_rel32(b, at, b->length);
    x64_call_absolute(b, runtime_call(c, JIT_CALL_RAISE_RECEIVER));
    emit_return(c, -1);
    code_patch_rel32(b, to_body, b->length);
}

// The registers of the guards of IR from a file, as the renamed IR numbers them: each guard's
// register is an operand its instruction reads (same offset in both IRs), renamed at the same
// byte. False (not compiled) when it is not found there or the planner made it a constant.
bool rename_guards(JitCompileContext& c) {
    if (c.kind_guards.empty()) return true;
    if (c.plan.ir.size() != c.length) return false;
    const u8* renamed = c.plan.ir.data();
    std::vector<JitRegOperand> ops;
    auto rename = [&](u32 row, u32 r, u32* out) {
        ops.clear();
        if (!list_operands(c, c.decoded.rows[row], ops)) return false;
        for (const JitRegOperand& o : ops) {
            if (o.writes || o.file != JIT_FILE_INT || c.ir[o.position] != r) continue;
            const u32 n = renamed[o.position];
            if (c.plan.int_constants.has(n)) return false;
            *out = n;
            return true;
        }
        return false;
    };
    for (JitIrGuard& g : c.kind_guards) {
        u32 reg;
        if (!rename(g.row, g.reg, &reg)) return false;
        if (g.kind == JIT_GUARD_BOUNDS && !(g.mask & 0x100)) {
            u32 index;
            if (!rename(g.row, g.mask & 0xFF, &index) || index > 0xFF) return false;
            g.mask = (g.mask & ~u32(0xFF)) | index;
        }
        g.reg = u8(reg);
    }
    return true;
}

// Refuses IR read from a file with the reader's message: the function runs interpreted.
bool refuse_file_ir(const JitCompileContext& c) {
    print_error("Ignoring invalid JIT IR (%u bytes) - function will run interpreted\n", c.length);
    return false;
}

// The public entry (jit_code), for the interpreter and natives: a frame of its own with the
// arguments (Values, each of its parameter's declared type, as the callers check) made into what
// the direct entry takes, the receiver after them; the call; the result made a Value by the
// declared type, or nil when the body returned nil or left through an error.
void emit_public_entry(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    const FunctionRecord* rec = c.rec;
    const u32 n = rec->arity;
    const u32 area = area_size(n + 1);
    code_emit_byte(b, 0x55);  // push rbp
    x64_alu_rr(b, X64_MOV, X64_RBP, X64_RSP);
    x64_sub_imm(b, X64_RSP, i32(area));
    // One more entry into compiled code from outside it (see jit/dependencies.h).
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitEntries));
    x64_inc_mem64(b, X64_R11, 0);
    // A method compiled from source takes a receiver whose class its code fits, or runs
    // interpreted: the method may have been made a member of another class, or bound to
    // another receiver. (One from a file tests at its direct entry and raises.)
    std::vector<u32> refused;
    if (c.frame.has_receiver && !c.from_file) {
        x64_store64(b, X64_RCX, X64_RBP, 16);  // the arguments, in the caller's home area
        x64_load64(b, X64_RAX, X64_RCX, 8 * i32(n));
        emit_receiver_checks(c, refused);
        x64_load64(b, X64_RCX, X64_RBP, 16);
    }
    for (u32 i = 0; i < n; i++) {
        x64_load64(b, X64_RAX, X64_RCX, 8 * i32(i));
        const RawKind kind = raw_kind_of_mask(rec->param_masks[i]);
        if (kind == RAW_FLOAT) x64_load64(b, X64_RAX, X64_RAX, CELL_WORD);
        else if (kind != RAW_VALUE) x64_sar_imm(b, X64_RAX, 2);
        x64_store64(b, X64_RAX, X64_RSP, i32(32 + 8 * i));
    }
    if (c.frame.has_receiver) {
        x64_load64(b, X64_RAX, X64_RCX, 8 * i32(n));
        x64_store64(b, X64_RAX, X64_RSP, i32(32 + 8 * n));
    }
    x64_lea(b, X64_RCX, X64_RSP, 32);
    code_emit_byte(b, 0xE8);
    code_emit_u32(b, u32(i32(JIT_DIRECT_ENTRY) - i32(b->length + 4)));
    c.public_return = b->length;  // where the body returns to: a chain of compiled frames ends here
    x64_alu_rr(b, X64_TEST, X64_RDX, X64_RDX);
    const u32 to_nil = x64_jcc_rel32(b, X64_CC_NE);
    switch (raw_kind_of_mask(rec->return_mask)) {
    case RAW_VALUE: break;
    case RAW_FLOAT: x64_call_absolute(b, runtime_call(c, JIT_CALL_ENTRY_NEW_FLOAT)); break;
    case RAW_BOOL: case RAW_CHAR:
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(raw_kind_of_mask(rec->return_mask) == RAW_BOOL ? TAG_BOOL : TAG_CHAR));
        break;
    default: jit_emit_int_to_value(b, X64_RAX, X64_R11, runtime_call(c, JIT_CALL_ENTRY_BOX_INT)); break;
    }
    const u32 to_end = x64_jmp_rel32(b);
    code_patch_rel32(b, to_nil, b->length);
    x64_mov_imm64(b, X64_RAX, nil_value());
    code_patch_rel32(b, to_end, b->length);
    // The entry is over; with none left no compiled code runs, and the call depth starts again
    // at 0 (its recheck bit cleared), with no activation left that may be stale.
    const u32 done = b->length;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitEntries));
    x64_dec_mem64(b, X64_R11, 0);
    const u32 to_nested = x64_jcc_rel32(b, X64_CC_NE);
    auto store_zero = [&](const void* at) {
        x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(at));
        code_emit_byte(b, 0x49);
        code_emit_byte(b, 0xC7);
        code_emit_byte(b, 0x03);
        code_emit_u32(b, 0);  // mov qword [r11], 0
    };
    store_zero(&JitCallDepth);
    store_zero(&JitStalePending);
    // Records of functions destroyed while compiled code ran are freed now (the result kept
    // in the outgoing area meanwhile).
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitKeptRecords));
    x64_cmp_mem64_imm32(b, X64_R11, 0, 0);
    const u32 to_kept = x64_jcc_rel32(b, X64_CC_NE);
    const u32 leave = b->length;
    code_emit_byte(b, 0xC9);  // leave
    code_emit_byte(b, 0xC3);  // ret
    // An entry made from code that compiled code called (through the interpreter or a native)
    // returns there: while an activation may be stale, the calls below this one test again as
    // they return (the recheck bit may have been cleared by a walk of this entry's frames alone).
    code_patch_rel32(b, to_nested, b->length);
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitStalePending));
    x64_cmp_mem64_imm32(b, X64_R11, 0, 0);
    x64_jcc_to(b, X64_CC_E, i32(leave) - i32(b->length + 6));
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitCallDepth));
    code_emit_byte(b, 0x49);
    code_emit_byte(b, 0x0F);
    code_emit_byte(b, 0xBA);
    code_emit_byte(b, 0x2B);
    code_emit_byte(b, 63);  // bts qword [r11], 63
    x64_jmp_to(b, i32(leave) - i32(b->length + 5));
    code_patch_rel32(b, to_kept, b->length);
    x64_store64(b, X64_RAX, X64_RSP, 32);
    x64_call_absolute(b, runtime_call(c, JIT_CALL_RELEASE_KEPT));
    x64_load64(b, X64_RAX, X64_RSP, 32);
    code_emit_byte(b, 0xC9);  // leave
    code_emit_byte(b, 0xC3);  // ret
    if (refused.empty()) return;
    for (u32 at : refused) code_patch_rel32(b, at, b->length);
    x64_mov_imm64(b, X64_RCX, c.function);
    x64_load64(b, X64_RDX, X64_RBP, 16);
    x64_mov_imm64(b, X64_R8, n);
    x64_call_absolute(b, runtime_call(c, JIT_CALL_RUN_INTERPRETED));
    x64_jmp_to(b, i32(done) - i32(b->length + 5));
}

// Whether the code of a row may run script code, by the calls its row declares (what
// jit_row_effects says, without listing operands): a native or a script call may, as may a
// helper or runtime function that allocates, releases or runs code.
bool row_may_run_script(const JitIrRow& row) {
    const u8 op = row.code;
    if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) return true;
    u64 calls = JIT_OP_CALLS[op];
    if (calls == 0) return false;
    if (calls & (u64(1) << JIT_CALL_HELPER)) {
        const u32 n = op == IR_HELPER2 ? 2 : op == IR_HELPER3 ? 3 : 4;
        const u8 helper = row.op[n + 1];
        if (helper >= JIT_HELPER_COUNT) return true;
        calls = (calls & ~(u64(1) << JIT_CALL_HELPER)) | (u64(1) << helper);
    }
    return (jit_calls_effects(calls) & JIT_EFFECT_MAY_RUN_SCRIPT) != 0;
}

// What an activation of the function must do after the row at `k` (and those its translation
// took over, up to `next`) when the function was invalidated meanwhile: the script call's test
// is part of its code (emit_script_call); other rows whose code may run script code get the
// test where that code comes back: on the hot path, or at the end of the cold path that ran it.
void place_transfers(JitCompileContext& c, u32 k, u32 next, size_t cold_before) {
    if (!c.runs_script[k] && (k + 1 >= c.decoded.rows.size() || c.decoded.rows[k + 1].at >= next)) return;
    if (!transfer_needed(c, next)) return;
    const std::vector<JitIrRow>& rows = c.decoded.rows;
    bool runs_script = false, hot = false;
    for (u32 j = k; j < rows.size() && rows[j].at < next; j++) {
        const JitIrRow& row = rows[j];
        if (!c.runs_script[j]) continue;
        runs_script = true;
        // Stores into fields and elements call the runtime only off the hot path.
        const u8 op = row.code;
        if (!(op == IR_STORE_THIS || op == IR_STORE_THIS_F || op == IR_STORE_OBJ || op == IR_STORE_OBJ_F ||
              store_register_form(op) != 0))
            hot = true;
    }
    if (!runs_script) return;
    const u32 row_end = c.buffer.length;
    for (size_t i = cold_before; i < c.cold.size(); i++) {
        if (!c.cold[i].runs_runtime) continue;
        if (c.cold[i].resume == row_end) c.cold[i].transfer_at = next;
        else hot = true;
    }
    if (hot) emit_stale_test(c, next);
}

// The compilation refuses the function for `why` (the first reason is kept).
bool refuse(JitCompileContext& c, const char* why) {
    if (c.refusal == nullptr) c.refusal = why;
    return false;
}

// The rows, in order, into the copy being translated: the function's own code (with each inner
// loop that keeps field facts translated twice, see loop_fields.cpp), or its generic copy.

bool translate_body(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    const std::vector<JitIrRow>& rows = c.decoded.rows;
    size_t next_guard = 0;
    for (u32 k = 0;;) {
        // A loop translated twice (see loop_fields.cpp): past its first copy, the plain one.
        if (end_of_fast_copy(c, k < rows.size() ? rows[k].at : c.length, k > 0 ? rows[k - 1].code : u8(IR_NOP))) {
            k = c.loop_first_row;
            clear_run_facts(c);
        }
        if (k >= rows.size()) break;
        const u32 at = rows[k].at, len = rows[k].length;
        leave_field_loop(c, at);
        if (!enter_field_loop(c, at, k)) return false;
        c.row = k;
        code_map(c, at) = b->length;
        // The row's guards leave with the temporaries owned on every path into the row, as
        // its own exits do.
        c.exit_temps = c.owned_temps[at];
        for (; next_guard < c.kind_guards.size() && c.kind_guards[next_guard].row == k; next_guard++) {
            const JitIrGuard& g = c.kind_guards[next_guard];
            if (g.kind == JIT_GUARD_NATIVE && !c.frame.calls) return false;
            emit_kind_guard(c, g);
        }
        c.consumed = 0;
        if (c.jump_target[at]) {
            clear_run_facts(c);
            pin_loop_fields(c);
        }
        const size_t cold_before = c.cold.size();
        if (!c.inline_depth_check.empty()) {
            // An inlined call still counts against the nesting limit: it would fail here.
            if (c.inline_depth_check[at]) emit_depth_check(c);
            if (c.inline_marker[at]) {
                k++;
                continue;
            }
            if (c.inline_guard_end[at] != UINT32_MAX) {
                if (!emit_inline_guard(c, at, c.inline_guard_end[at]))
                    return refuse(c, "an inlined call whose receiver cannot be guarded");
                k++;
                continue;
            }
        }
        const u8 op = rows[k].code;
        const bool script_call = op == IR_CALL || op == IR_THISCALL || op == IR_SCALL || op == IR_SUPERCALL ||
                                 op == IR_OBJCALL;
        c.script_next = script_call && transfer_needed(c, at + len) ? at + len : UINT32_MAX;
        const bool ok = translate(c, at, len);
        c.script_next = UINT32_MAX;
        if (!ok) {
            if (c.refused_op == nullptr) c.refused_op = JIT_OP_NAMES[op];
            return false;
        }
        // The instruction and those its translation took over.
        const u32 next = at + len + c.consumed;
        fast_copy_resumes(c, cold_before, b->length, next);
        if (!script_call && !c.generic) place_transfers(c, k, next, cold_before);
        const u32 first = k;
        for (; k < rows.size() && rows[k].at < next; k++) update_tested_stores(c, rows[k]);
        if (c.consumed != 0) c.row_last[first] = k - 1;
        if (k < rows.size() ? rows[k].at != next : next != c.length) return false;
        // A guard of an instruction another one's translation took over would not run.
        if (next_guard < c.kind_guards.size() && c.kind_guards[next_guard].row < k) return false;
    }
    return true;
}

// Which rows an activation of the function may have to go on from in its generic copy: those
// after a row whose code may run script code (which may invalidate the function) from where a
// row relying on a fact of a class or a function can still run. The function has a generic copy
// when there is one.
void plan_generic_copy(JitCompileContext& c) {
    const std::vector<JitIrRow>& rows = c.decoded.rows;
    const u32 n = u32(rows.size());
    // Backwards to a fixed point: a row relying on a fact runs from here on some path.
    std::vector<u8> ahead(n + 1, 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (u32 k = n; k-- > 0;) {
            const JitIrRow& row = rows[k];
            bool v = relies_on_facts(row.code);
            const u8 op = row.code;
            const bool falls_through = op != IR_JUMP && op != IR_LOOP && op != IR_RET && op != IR_RET_NIL;
            if (!v && falls_through) v = ahead[k + 1] != 0;
            if (!v && row.target >= 0) v = ahead[u32(row.target) <= n ? u32(row.target) : n] != 0;
            if (v && !ahead[k]) {
                ahead[k] = 1;
                changed = true;
            }
        }
    }
    c.facts_ahead.assign(c.length + 1, 0);
    for (u32 k = 0; k < n; k++) c.facts_ahead[rows[k].at] = ahead[k];
    c.runs_script.assign(n, 0);
    for (u32 k = 0; k < n; k++) c.runs_script[k] = !silent_inline_guard(c, rows[k]) && row_may_run_script(rows[k]);
    c.has_generic = false;
    for (u32 k = 0; k + 1 <= n && !c.has_generic; k++) {
        const JitIrRow& row = rows[k];
        if (!c.runs_script[k]) continue;
        const u32 next = k + 1 < n ? rows[k + 1].at : c.length;
        // (A THISCALL guard's slow path goes on at its continuation.)
        const u32 end = row.code == IR_THISCALL && row.at < c.inline_guard_end.size() &&
                                c.inline_guard_end[row.at] != UINT32_MAX
                            ? c.inline_guard_end[row.at]
                            : next;
        if (c.facts_ahead[next] || c.facts_ahead[end]) c.has_generic = true;
    }
    if (!c.has_generic) c.facts_ahead.assign(c.length + 1, 0);
}

bool compile(JitCompileContext& c) {
    FunctionRecord* rec = c.rec;
    // IR from a file is untrusted: its structure first, its declared types before anything
    // resolves, and its safety once its calls are resolved. IR lowered in this run has its
    // structure and register classes checked again (a cheap guard against lowering faults).
    if (!decode_ir(c, false)) return c.from_file ? refuse_file_ir(c) : refuse(c, "its IR");
    if (rec->arity > MAX_FUNCTION_PARAMS) return refuse(c, "too many parameters");
    if (c.from_file) {
        if (!jit_file_return_mask(rec->return_mask)) return refuse_file_ir(c);
        for (u32 i = 0; i < rec->arity; i++)
            if (!jit_file_param_mask(rec->param_masks[i])) return refuse_file_ir(c);
    }
    for (u32 i = 0; i < rec->arity; i++)
        if (!is_loadable_param(plain_mask(rec->param_masks[i]))) return refuse(c, "a parameter of a type compiled code does not take");
    if (!c.from_file) {
        JitIrSignature signature{rec->arity, rec->param_masks, rec->return_mask, c.chunk->constants,
                                 c.chunk->constant_count};
        if (!verify_jit_ir_classes(c.decoded, signature)) return refuse(c, "its IR reads a register of the wrong kind");
    }

    Prescan scan;
    prescan(c, &scan);
    if (scan.receiver) {
        if (!(rec->flags & FN_METHOD) || !is_class(rec->defining_class) || class_record(rec->defining_class) == nullptr)
            return refuse(c, "a method without its class");
        c.method_class = rec->defining_class;
    }
    // Resolve every script call first: callees are compiled now, and the float results of
    // calls join the float registers the frame saves.
    if (!resolve_calls(c)) return refuse(c, "a script call whose callee compiled code cannot enter");
    for (const CallSite& site : c.calls) {
        if (site.self) continue;
        const auto found = compiled_chain.find(reinterpret_cast<uintptr_t>(function_record(site.callee)->jit_code));
        const u32 below = found != compiled_chain.end() ? found->second : 1;
        if (below + 1 > c.chain) c.chain = below + 1;
    }
    if (c.chain > JIT_MAX_COMPILED_CHAIN) return refuse(c, "it would head a chain of too many compiled calls");
    if (c.from_file && !check_file_ir(c)) return refuse_file_ir(c);
    if (!call_results_consistent(c)) return refuse(c, "a call's result used as another kind");
    c.owned = find_owned_locals(c);

    u32 register_count = c.chunk->jit_register_count;
    if (i32(register_count) < scan.highest_int + 1) register_count = u32(scan.highest_int + 1);
    if (register_count < rec->arity) register_count = rec->arity;
    if (register_count > c.chunk->jit_register_count) c.chunk->jit_register_count = u8(register_count);

    // The frame holds only the registers the function uses: each register split into its webs,
    // the webs packed busiest first (the hot registers of inner loops get host registers),
    // parameters holding their values from the prologue on and owned locals until the shared
    // exit. The renamed IR is what is translated, with small callees inlined first.
    if (!inline_small_callees(c)) return refuse(c, "inlining failed");
    if (!c.inlined_ir.empty()) {
        Prescan again;
        prescan(c, &again);
        scan.calls = again.calls;
    }
    if (!call_arguments_consistent(c)) return refuse(c, "a call's argument of another kind than its parameter");
    JitPlanInput plan_input;
    plan_input.ir = c.ir;
    plan_input.length = c.length;
    plan_input.rows = &c.decoded;
    plan_input.operands = [&c](const JitIrRow& row, std::vector<JitRegOperand>& out) {
        return list_operands(c, row, out);
    };
    for (u32 i = 0; i < rec->arity; i++)
        (plain_mask(rec->param_masks[i]) == TYPE_FLOAT ? plan_input.float_params : plan_input.int_params).add(i);
    for (u32 r = 0; r < 64; r++)
        if (c.owned >> r & 1) plan_input.fixed_ints.add(r);
    // The call of an inlined body other than a THISCALL's is made only in the generic copy,
    // which makes a constant argument itself.
    if (!c.inline_guard_end.empty()) {
        plan_input.reads_constants.assign(c.length + 1, 0);
        for (const JitIrRow& row : c.decoded.rows) plan_input.reads_constants[row.at] = silent_inline_guard(c, row);
    }
    plan_input.regions = c.inline_bodies;
    plan_input.region_groups = c.inline_groups;
    if (!jit_plan_registers(plan_input, &c.plan)) return refuse(c, "too many registers");
    if (!rename_guards(c)) return refuse(c, "a guard's register");
    c.ir = c.plan.ir.data();
    if (!decode_ir(c, true)) return refuse(c, "its renamed IR");
    if (!calls_carry_guards(c)) return refuse(c, "a callee's parameter guard its call does not carry");
    plan_generic_copy(c);
    // The receiver's fields the body reaches, which the public entry (and a file method's own
    // entry) finds the receiver has.
    if (c.method_class) {
        for (const JitIrRow& row : c.decoded.rows) {
            switch (row.code) {
            case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_STORE_THIS:
            case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: {
                const i32 slot = field_slot(c.method_class, row.wide[0]);
                if (slot >= 0 && u32(slot) + 1 > c.receiver_fields) c.receiver_fields = u32(slot) + 1;
                break;
            }
            default: break;
            }
        }
    }
    // Inner loops may keep float fields in the float registers past the planned ones.
    const u32 float_places = std::max(c.plan.float_places, plan_loop_fields(c, c.plan.float_places, scan.calls));
    bool library_calls = false;
    for (const JitIrRow& row : c.decoded.rows) library_calls |= calls_library(row);
    if (!jit_frame_layout_init(&c.frame, scan.calls, c.plan.int_places, i32(float_places) - 1, scan.receiver,
                               library_calls))
        return refuse(c, "its frame");
    // A function that stores or loads float fields keeps a byte that says runtime code ran on
    // one of its cold paths (see emit_float_field_store and emit_held_field).
    for (const JitIrRow& row : c.decoded.rows) {
        if (row.code == IR_STORE_THIS_F || row.code == IR_STORE_OBJ_F || row.code == IR_LOAD_THIS_F ||
            row.code == IR_LOAD_OBJ_F) {
            jit_frame_add_extra_slot(&c.frame);
            break;
        }
    }
    if (c.loop_cells != 0) c.loop_cells_at = jit_frame_add_slots(&c.frame, c.loop_cells);
    memcpy(c.frame.int_place, c.plan.int_place, sizeof c.plan.int_place);
    memcpy(c.frame.float_place, c.plan.float_place, sizeof c.plan.float_place);
    for (const auto& [reg, place] : c.loop_field_places) c.frame.float_place[reg] = u8(place);
    c.jump_target.assign(c.length + 1, 0);
    for (u32 k = 0; k < c.decoded.rows.size(); k++) {
        const JitIrRow& row = c.decoded.rows[k];
        // The marker of an inlined call other than a THISCALL is never taken in the function's
        // own code (its generic copy jumps there, but relies on nothing a run of code tested).
        if (!c.inline_marker.empty() && c.inline_marker[row.at] && k > 0 && silent_inline_guard(c, c.decoded.rows[k - 1]))
            continue;
        const i64 target = jit_row_target_offset(c.decoded, row);
        if (target >= 0) c.jump_target[u32(target)]++;
    }
    find_owned_temps(c);

    if (!code_buffer_init(&c.buffer, c.length)) return refuse(c, "out of memory");
    c.ir_map.assign(c.length + 1, UINT32_MAX);
    if (!c.field_loops.empty()) c.slow_map.assign(c.length + 1, UINT32_MAX);
    CodeBuffer* b = &c.buffer;
    const JitFrameLayout& f = c.frame;

    // Offset 0, the public entry: a jump to the code that adapts its arguments and result;
    // the direct entry's prologue at JIT_DIRECT_ENTRY.
    c.row = JIT_NO_ROW;
    const u32 to_public = x64_jmp_rel32(b);
    while (b->length < JIT_DIRECT_ENTRY) code_emit_byte(b, 0xCC);
    code_emit_byte(b, 0x55);  // push rbp
    x64_alu_rr(b, X64_MOV, X64_RBP, X64_RSP);
    if (f.frame_size > 0) x64_sub_imm(b, X64_RSP, i32(f.frame_size));
    for (u32 i = 0; i < f.saved_count; i++) x64_store64(b, f.saved[i], X64_RBP, -8 * i32(i + 1));
    for (u32 i = 0; i < f.vector_count; i++) {
        const u32 v = f.first_vector + i;
        if (v >= 8) code_emit_byte(b, 0x44);
        code_emit_byte(b, 0x0F);
        code_emit_byte(b, 0x29);  // movaps [rbp - save_area - 16 * (i + 1)], xmm
        x64_mem_operand(b, v, X64_RBP, -i32(f.save_area) - 16 * i32(i + 1));
    }
    x64_alu_rr(b, X64_MOV, X64_RDX, X64_RCX);
    if (f.has_receiver) {
        x64_load64(b, X64_RAX, X64_RDX, 8 * i32(rec->arity));
        x64_store64(b, X64_RAX, X64_RBP, f.receiver_slot);
        if (c.from_file) emit_receiver_test(c);
        x64_load64(b, X64_RAX, X64_RAX, CELL_PAYLOAD);
        x64_load64(b, X64_RAX, X64_RAX, INSTANCE_FIELDS);
        x64_store64(b, X64_RAX, X64_RBP, f.receiver_fields_slot);
    }
    if (f.extra_slot != 0) x64_mov_mem8_imm8(b, X64_RBP, f.extra_slot, 0);
    // The parameters, as compiled callers pass them: untagged scalars, doubles, Values.
    for (u32 i = 0; i < rec->arity; i++) {
        if (raw_kind_of_mask(rec->param_masks[i]) == RAW_FLOAT) {
            x64_movsd_load(b, xmm(c, i), X64_RDX, 8 * i32(i));
            continue;
        }
        const i32 h = jit_host_register(&f, i);
        const u32 t = h >= 0 ? u32(h) : X64_RAX;
        x64_load64(b, t, X64_RDX, 8 * i32(i));
        if (h < 0) x64_store64(b, X64_RAX, X64_RBP, jit_spill_offset(&f, i));
    }

    // Body. The guards of IR from a file come first, where every path into the instruction
    // meets them.
    const std::vector<JitIrRow>& rows = c.decoded.rows;
    c.row_last.resize(rows.size());
    for (u32 k = 0; k < rows.size(); k++) c.row_last[k] = k;
    if (!translate_body(c)) return refuse(c, "an operation compiled code cannot make");
    if (c.slow_copy) leave_field_loop(c, c.length);
    if (c.loop_copies_failed) return refuse(c, "a loop's first copy cannot hand over");
    if (!self_calls_keep_guards(c)) return refuse(c, "a call of itself that drops a parameter guard");
    // The IR end and the shared exit: release the owned locals, return nil.
    c.row = JIT_NO_ROW;
    c.ir_map[c.length] = b->length;
    const u32 leave_at = b->length;
    emit_leave(c);
    // The generic copy. IR from a file has its own after the function's code (the check of its
    // exits covers both); IR lowered here gets one only when the function is invalidated while
    // compiled code runs (build_generic_copy): until then each row it may go on at has a stub
    // that jumps through a slot.
    const bool lazy_generic = c.has_generic && !c.from_file;
    if (c.has_generic && !lazy_generic) {
        c.generic = true;
        c.generic_map.assign(c.length + 1, UINT32_MAX);
        clear_run_facts(c);
        if (!translate_body(c)) return refuse(c, "an operation compiled code cannot make");
        c.row = JIT_NO_ROW;
        emit_forward_jump(c, -1, c.length);
        c.generic_map[c.length] = leave_at;
        c.generic = false;
    }
    // Cold paths before the exits: their error branches lead to the exits too.
    emit_cold_paths(c);
    c.row = JIT_NO_ROW;
    std::vector<u32> stub_of;  // per slot: its stub's code offset
    if (lazy_generic) {
        for (JumpFix& j : c.jumps) {
            if (!j.generic) continue;
            const auto known = std::find(c.slot_targets.begin(), c.slot_targets.end(), j.target);
            if (known != c.slot_targets.end()) continue;
            c.slot_targets.push_back(j.target);
        }
        for (u32 k = 0; k < c.slot_targets.size(); k++) {
            stub_of.push_back(b->length);
            code_emit_byte(b, 0xFF);
            code_emit_byte(b, 0x25);  // jmp qword [rip + disp32]
            c.slot_refs.push_back({b->length, k});
            code_emit_u32(b, 0);
        }
        // Where the slots point until the copy is made: the copy could not be made.
        c.no_copy_stub = b->length;
        c.exit_temps = JitRegSet{};
        add_exit(c, x64_jmp_rel32(b), EXIT_MEMORY);
    }
    emit_exits(c, leave_at);
    if (c.from_file && !check_file_exits(c)) return refuse_file_ir(c);
    code_patch_rel32(b, to_public, b->length);
    emit_public_entry(c);
    for (const JumpFix& j : c.jumps) {
        if (j.target > c.length) return false;
        // A jump of a loop's plain copy to a row of that copy.
        const bool within = j.slow && c.slow_map[j.target] != UINT32_MAX;
        u32 to = within ? c.slow_map[j.target] : c.ir_map[j.target];
        if (j.generic && lazy_generic) {
            const auto k = std::find(c.slot_targets.begin(), c.slot_targets.end(), j.target) - c.slot_targets.begin();
            to = stub_of[size_t(k)];
        } else if (j.generic) {
            to = c.has_generic ? c.generic_map[j.target] : UINT32_MAX;
        }
        if (to == UINT32_MAX) return false;
        code_patch_rel32(b, j.position, to);
    }
    // The constant pool after the code, 16-byte aligned.
    if (!c.pool.empty()) {
        while (b->length % 16) code_emit_byte(b, 0xCC);
        const u32 pool_at = b->length;
        for (u8 byte : c.pool) code_emit_byte(b, byte);
        for (const auto& [field, offset] : c.pool_refs) code_patch_rel32(b, field, pool_at + offset);
    }
    if (!b->ok) return false;
    if (!calls_declared(c)) return false;

    // Installation: the code read-execute; a function with stale byte tests gets a page of its
    // own after the code for the byte and the slots (from 8 bytes on), which stays read-write.
    const size_t size = platform_exec_size(b->length);
    const size_t data = c.stale_refs.empty() ? 0 : 8 + 8 * c.slot_targets.size();
    const size_t mapped = data == 0 ? size : platform_exec_size(size + data);
    if (size == 0 || mapped == 0 || mapped > size_t(INT32_MAX)) return false;
    for (u32 field : c.stale_refs) {
        // cmp byte [rip + disp32], imm8: the displacement counts from the end of the instruction.
        const i32 disp = i32(size) - i32(field + 5);
        memcpy(b->bytes + field, &disp, 4);
    }
    for (const auto& [field, k] : c.slot_refs) {
        const i32 disp = i32(size + 8 + 8 * k) - i32(field + 4);
        memcpy(b->bytes + field, &disp, 4);
    }
    void* code = platform_exec_map(mapped);
    if (!code) return false;
    memcpy(code, b->bytes, b->length);
    if (!platform_exec_protect(code, size)) {
        platform_exec_release(code, mapped);
        return false;
    }
    u8* stale = data == 0 ? nullptr : static_cast<u8*>(code) + size;
    u64* slots = data == 0 ? nullptr : reinterpret_cast<u64*>(static_cast<u8*>(code) + size + 8);
    for (u32 k = 0; k < c.slot_targets.size(); k++) slots[k] = reinterpret_cast<u64>(code) + c.no_copy_stub;
    Value* guards = nullptr;
    if (!c.guards.empty()) {
        guards = static_cast<Value*>(counted_calloc_array(rec->arity, sizeof(Value)));
        if (!guards) {
            platform_exec_release(code, mapped);
            return false;
        }
        for (u32 i = 0; i < rec->arity; i++) {
            guards[i] = c.guards[i];
            depend_on_value(c.deps, c.guards[i]);  // a class compared with must not go away unseen
        }
    }
    if (c.method_class) depend_on_value(c.deps, c.method_class);
    std::unique_ptr<JitGenericSource> source;
    if (lazy_generic) {
        source = keep_generic_source(c);
        source->slots = slots;
    }
    if (!jit_register_code(c.function, code, mapped, stale, c.public_return, std::move(c.deps), source.release())) {
        platform_exec_release(code, mapped);
        if (guards) counted_free(guards);
        return false;
    }
    rec->jit_code = reinterpret_cast<JitEntryFn>(code);
    compiled_chain[reinterpret_cast<uintptr_t>(code)] = c.chain;
    rec->jit_code_size = u32(mapped);
    rec->jit_class_guards = guards;
    rec->jit_register_count = c.chunk->jit_register_count;
    return true;
}

// ---- The generic copy, made later ----------------------------------------------------------

std::unique_ptr<JitGenericSource> keep_generic_source(const JitCompileContext& c) {
    auto s = std::make_unique<JitGenericSource>();
    s->function = c.function;
    s->rec = c.rec;
    s->method_class = c.method_class;
    s->owned = c.owned;
    s->ir.assign(c.ir, c.ir + c.length);
    s->frame = c.frame;
    s->int_constants = c.plan.int_constants;
    s->float_constants = c.plan.float_constants;
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) {
        if (c.plan.int_constants.has(r)) s->int_constant_values.push_back({u8(r), c.plan.int_constant_value[r]});
        if (c.plan.float_constants.has(r)) s->float_constant_bits.push_back({u8(r), c.plan.float_constant_bits[r]});
    }
    for (const JitIrRow& row : c.decoded.rows) {
        if (row.at < c.owned_temps.size() && !c.owned_temps[row.at].empty())
            s->owned_temps.push_back({row.at, c.owned_temps[row.at]});
        if (calls_library(row)) s->float_live.push_back({row.at, c.plan.float_live_after[row.at]});
        if (!c.inline_guard_end.empty()) {
            if (c.inline_guard_end[row.at] != UINT32_MAX) s->inline_guards.push_back({row.at, c.inline_guard_end[row.at]});
            if (c.inline_marker[row.at]) s->inline_markers.push_back(row.at);
            if (c.inline_depth_check[row.at]) s->inline_depth_checks.push_back(row.at);
        }
    }
    for (const CallSite& site : c.calls)
        s->callees.push_back({site.offset, site.self, *site.callee_record, site.callee_name ? site.callee_name : ""});
    for (JitGenericSource::Callee& k : s->callees) {
        // Only the shape is read: no reference of the record's is taken or given back.
        k.shape.name = 0;
        k.shape.chunk = nullptr;
        k.shape.jit_class_guards = nullptr;
        k.shape.jit_info = nullptr;
    }
    s->slot_targets = c.slot_targets;
    return s;
}

bool build_generic_copy(const JitGenericSource& s, void** map, size_t* size) {
    JitCompileContext c;
    c.function = s.function;
    c.rec = s.rec;
    c.chunk = s.rec->chunk;
    c.ir = s.ir.data();
    c.length = u32(s.ir.size());
    c.method_class = s.method_class;
    c.owned = s.owned;
    c.frame = s.frame;
    if (!decode_ir(c, true)) return false;
    c.plan.int_constants = s.int_constants;
    c.plan.float_constants = s.float_constants;
    for (const auto& [r, v] : s.int_constant_values) c.plan.int_constant_value[r] = v;
    for (const auto& [r, bits] : s.float_constant_bits) c.plan.float_constant_bits[r] = bits;
    c.plan.float_live_after.assign(c.length + 1, JitRegSet{});
    for (const auto& [at, live] : s.float_live) c.plan.float_live_after[at] = live;
    c.owned_temps.assign(c.length + 1, JitRegSet{});
    for (const auto& [at, temps] : s.owned_temps) c.owned_temps[at] = temps;
    c.jump_target.assign(c.length + 1, 0);
    if (!s.inline_guards.empty() || !s.inline_markers.empty() || !s.inline_depth_checks.empty()) {
        c.inline_depth_check.assign(c.length + 1, 0);
        c.inline_guard_end.assign(c.length + 1, UINT32_MAX);
        c.inline_marker.assign(c.length + 1, 0);
        for (const auto& [at, end] : s.inline_guards) c.inline_guard_end[at] = end;
        for (u32 at : s.inline_markers) c.inline_marker[at] = 1;
        for (u32 at : s.inline_depth_checks) c.inline_depth_check[at] = 1;
    }
    for (const JitGenericSource::Callee& k : s.callees) {
        CallSite site{};
        site.offset = k.offset;
        site.callee = 0;
        site.self = k.self;
        site.callee_record = &k.shape;
        site.callee_name = k.name.c_str();
        for (u32 r = 0; r < c.decoded.rows.size(); r++)
            if (c.decoded.rows[r].at == k.offset) site.row = r;
        c.calls.push_back(site);
    }
    c.has_generic = true;
    c.generic = true;
    c.generic_map.assign(c.length + 1, UINT32_MAX);
    c.ir_map.assign(c.length + 1, UINT32_MAX);
    c.row_last.resize(c.decoded.rows.size());
    for (u32 k = 0; k < c.decoded.rows.size(); k++) c.row_last[k] = k;
    if (!code_buffer_init(&c.buffer, c.length)) return false;
    CodeBuffer* b = &c.buffer;
    bool ok = false;
    try {
        ok = translate_body(c);
        if (ok) {
            c.row = JIT_NO_ROW;
            const u32 leave_at = b->length;
            c.generic_map[c.length] = leave_at;
            emit_leave(c);
            emit_cold_paths(c);
            c.row = JIT_NO_ROW;
            emit_exits(c, leave_at);
            for (const JumpFix& j : c.jumps) {
                const u32 to = j.target <= c.length ? c.generic_map[j.target] : UINT32_MAX;
                if (to == UINT32_MAX) ok = false;
                else code_patch_rel32(b, j.position, to);
            }
            if (!c.pool.empty()) {
                while (b->length % 16) code_emit_byte(b, 0xCC);
                const u32 pool_at = b->length;
                for (u8 byte : c.pool) code_emit_byte(b, byte);
                for (const auto& [field, offset] : c.pool_refs) code_patch_rel32(b, field, pool_at + offset);
            }
            for (u32 at : s.slot_targets)
                if (at > c.length || c.generic_map[at] == UINT32_MAX) ok = false;
            ok = ok && b->ok && calls_declared(c);
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    void* code = nullptr;
    const size_t bytes = platform_exec_size(b->length);
    if (ok) code = platform_exec_map(bytes);
    if (code != nullptr) {
        memcpy(code, b->bytes, b->length);
        if (!platform_exec_protect(code, bytes)) {
            platform_exec_release(code, bytes);
            code = nullptr;
        }
    }
    if (code != nullptr) {
        for (size_t k = 0; k < s.slot_targets.size(); k++)
            s.slots[k] = reinterpret_cast<u64>(code) + c.generic_map[s.slot_targets[k]];
        *map = code;
        *size = bytes;
    }
    code_buffer_free(&c.buffer);
    return code != nullptr;
}

}  // namespace tarvik::jit_codegen
