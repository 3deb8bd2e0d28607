// The lowering driver: one function at a time from its syntax tree into its chunk's IR
// (prologue, body, epilogue, register count, leaf test, discard), and the queue that lowers
// every function again after the whole program until no further function is discarded.
#include <cstring>
#include <string>
#include <vector>

#include "compiler/codegen/codegen.h"
#include "compiler/analysis/jit_eligibility.h"
#include "compiler/lower/lower_internal.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/function.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

// A return type whose values the result conversion cannot box by one rule: a union of
// different scalar types, or of scalars and references. (A typed array carries its element
// bit beside the array bit and is one type.)
const char* const REASON_UNION_RETURN = "return type is a union of different kinds (no single result conversion)";

bool IsMixedReturnType(u32 mask) {
    u32 m = mask & ~u32(TYPE_OPTIONAL);
    if (mask == 0xFFFFFFFFu || (m & TYPE_ARRAY)) return false;
    u32 scalars = m & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL);
    u32 references = m & ~scalars;
    return (scalars & (scalars - 1)) != 0 || (scalars != 0 && references != 0);
}

// ---- Owned-locals pre-pass ---------------------------------------------------------------

// Each owned local gets a register of its own above the code generator's, one for all the
// owned locals of one code generator register (sibling blocks share theirs): so a register
// that holds an owned reference holds nothing else, whichever block's variable the code
// generator gave it to.
struct OwnedScan {
    JitLoweringState& L;
    u8 of_slot[JIT_MAX_LOWERED_LOCALS];
};

void MarkOwnedLocals(AstNode* node, void* context) {
    if (!node) return;
    auto* scan = static_cast<OwnedScan*>(context);
    JitLoweringState& L = scan->L;
    if (node->kind == AST_VAR_DECL && node->var_decl.initializer && !node->var_decl.is_global &&
        JitIsAllocatingInitializer(L, node->var_decl.initializer)) {
        i32 slot = JitRecordedSlot(L, node->var_decl.slot);
        if (slot >= 0 && u32(slot) < JIT_MAX_LOWERED_LOCALS) {
            u8& own = scan->of_slot[slot];
            if (own == 0) {
                if (L.register_base >= JIT_MAX_LOWERED_LOCALS) {
                    JitDiscard(L, "too many locals");
                    return;
                }
                own = u8(L.register_base++);
            }
            L.owned_registers.emplace_back(node, own);
            L.slots[own].owns_reference = 1;
            L.has_owned_locals = 1;
        }
    }
    VisitAstChildren(node, MarkOwnedLocals, context);
}

// ---- Leaf test ---------------------------------------------------------------------------

bool LeafFirstParameter(u32 m) {
    if (m & 0x118u) return true;
    if (!(m & TYPE_ARRAY)) return false;
    u32 element = m & 0xFEA7u;
    return element == TYPE_CHAR || element == TYPE_FLOAT || element == TYPE_BOOL;
}

u8 LeafResult(JitLoweringState& L, const AstNode* fn, const Chunk* chunk) {
    const auto& f = fn->function;
    if (L.has_owned_locals || L.string_store || !f.param_types) return 0;
    if (f.param_count < 1 || f.param_count > 6 || !LeafFirstParameter(f.param_types[0])) return 0;
    if (!JitIrIsLeaf(chunk->jit_ir, chunk->jit_ir_length)) return 0;
    for (u32 i = 1; i < f.param_count; i++)
        if (!(f.param_types[i] & TYPE_INT)) return 0;
    return 1;
}

void InitState(JitLoweringState& L, CodegenState* cg, AstNode* fn, Chunk* chunk, JitLocalNames locals) {
    L.cg = cg;
    L.discarded = 0;
    L.reason = "";
    L.function = fn;
    L.chunk = chunk;
    L.names = locals.names;
    L.local_count = locals.count;
    L.register_base = locals.count;
    L.owned_registers.clear();
    L.storing_name = nullptr;
    L.unset = 0;  // the pre-passes' lookups refuse nothing; the body starts from the parameters
    L.declared = locals.declared;
    L.declared_count = locals.declared_count;
    L.first_slot = locals.first;
    L.bindings.clear();
    L.return_mask = fn->function.return_type & ~u32(TYPE_OPTIONAL);
    L.returns_float = L.return_mask == TYPE_FLOAT;
    for (JitLocalSlot& slot : L.slots) slot = {0, 0, 0, JIT_NOT_HOISTED, JIT_NOT_HOISTED, nullptr, 0, 0};
    L.previous_register_count = chunk->jit_register_count;
    L.has_owned_locals = 0;
    L.string_store = 0;
    L.allocation_allowed = 0;
    L.result_ignored = 0;
    L.loops = nullptr;
    L.last_return_end = 0;
    L.truth_only = nullptr;
    L.kinds_checked = nullptr;
    L.field_reference = -1;
    L.field_reference_end = 0;
    L.reads_reference_fields = 0;
    const auto& f = fn->function;
    if (f.param_types)
        for (u32 i = 0; i < f.param_count && i < JIT_MAX_LOWERED_LOCALS; i++) {
            if ((f.param_types[i] & ~u32(TYPE_OPTIONAL)) == TYPE_FLOAT) L.slots[i].is_float = 1;
            L.slots[i].location_type = f.param_types[i];
        }
    // The parameters are seen over the whole body: each in the first slot of its name (they
    // come before every other local).
    for (u32 i = 0; i < f.param_count; i++) {
        const char* name = f.params ? f.params[i] : nullptr;
        for (u32 slot = 0; name && slot < L.local_count; slot++)
            if (L.names[slot] && strcmp(L.names[slot], name) == 0) {
                JitBind(L, name, i32(slot));
                break;
            }
    }
}

}  // namespace

u8 LowerFunctionToJitIr(CodegenState* cg, AstNode* fn, Chunk* chunk, JitLocalNames locals) {
    if (!fn || !chunk || fn->kind != AST_FUNCTION || !fn->function.jit_eligible) return 0;
    if (locals.count >= JIT_MAX_LOWERED_LOCALS) return 0;
    // The state lives as long as this lowering: a lowering started meanwhile (a compilation
    // inside this one) has its own.
    JitLoweringState L;
    InitState(L, cg, fn, chunk, locals);
    chunk->jit_ir_length = 0;
    if (IsMixedReturnType(fn->function.return_type)) JitDiscard(L, REASON_UNION_RETURN);

    AstNode* body = fn->function.body;
    OwnedScan owned{L, {}};
    MarkOwnedLocals(body, &owned);
    for (u32 i = 0; i < L.register_base; i++)
        if (L.slots[i].owns_reference) JitEmit(L, IR_IMM8, {u8(i), 0});
    // Only the parameters hold values on entry.
    const u32 params = fn->function.param_count < 64 ? fn->function.param_count : 64;
    L.unset = params >= 64 ? 0 : ~u64(0) << params;

    if (body && body->kind == AST_BLOCK) {
        for (u32 i = 0; i < body->block.count; i++)
            if (body->block.statements[i]) LowerJitStatement(L, body->block.statements[i], L.register_base);
    } else if (body) {
        LowerJitStatement(L, body, L.register_base);
    }

    if (!L.discarded && (chunk->jit_ir_length == 0 || chunk->jit_ir_length != L.last_return_end)) {
        u32 tmp = L.register_base;
        JitIrReleaseOwnedLocals(L, &tmp, -1);
        JitIrEmitByte(L, IR_RET_NIL);
    }
    if (!L.discarded && L.reads_reference_fields && JitFieldReadOutlivesRelease(chunk->jit_ir, chunk->jit_ir_length))
        JitDiscard(L, JIT_REASON_FIELD_READ_OUTLIVED);
    const char* name = fn->function.name ? fn->function.name : "<anon>";
    if (L.discarded) {
        chunk->jit_ir_length = 0;
        chunk->jit_register_count = 0;
        print_info("[JIT] IR discarded for '%s': %s\n", name, L.reason);
        RecordJitDiscardReason(cg->links.eligibility, fn, L.reason);
        return 0;
    }
    i32 highest = jit_ir_highest_register(chunk->jit_ir, chunk->jit_ir_length);
    chunk->jit_register_count = u8(highest >= 0 ? highest + 1 : 1);
    return LeafResult(L, fn, chunk);
}

i32 JitIrIsLeaf(const u8* ir, u32 length) {
    u32 p = 0;
    while (p < length) {
        u32 n = jit_ir_instruction_length(ir, length, p);
        if (n == 0) return 0;
        switch (ir[p]) {
        case IR_CALL_BUILTIN: case IR_CALL_BUILTIN2: case IR_CALL_BUILTIN_I: case IR_NEW: case IR_CALL:
        case IR_THISCALL: case IR_CALL_GENERIC: case IR_SCALL: case IR_SUPERCALL: case IR_OBJCALL:
            return 0;
        case IR_HELPER2: case IR_HELPER3: case IR_HELPER4: {
            u8 helper = ir[p + n - 1];
            if (helper == 8 || helper >= 10) return 0;
            break;
        }
        default: break;
        }
        p += n;
    }
    return 1;
}

// ---- The queue ---------------------------------------------------------------------------

namespace {

// Enters the class context of a queued method for the length of one lowering.
struct ClassContextScope {
    CodegenState* cg;
    bool entered;
    ClassContextScope(CodegenState* state, AstNode* class_node) : cg(state), entered(class_node != nullptr) {
        if (entered) EnterClassContext(cg, class_node);
    }
    ~ClassContextScope() {
        if (entered) ClearClassContext(cg);
    }
};

}  // namespace

void QueueJitFunction(CodegenState* cg, AstNode* fn, Chunk* chunk, Value function_value, JitLocalNames locals,
                      AstNode* class_node) {
    std::vector<JitQueueEntry>& jit_queue = cg->jit_queue->rows;
    if (locals.count > JIT_MAX_QUEUED_NAMES) {
        print_error("Too many local variables. Max locals is %d. Re-use or re-strucure code.\n",
                    int(JIT_MAX_QUEUED_NAMES));
        abort_compile();
    }
    if (jit_queue.empty()) jit_queue.reserve(32);
    JitQueueEntry row{fn, chunk, function_value, class_node, {}, locals.first, {}};
    row.names.reserve(locals.count);
    for (u32 i = 0; i < locals.count; i++) row.names.emplace_back(locals.names[i] ? locals.names[i] : "");
    row.declared.reserve(locals.declared_count);
    for (u32 i = 0; i < locals.declared_count; i++)
        row.declared.emplace_back(locals.declared[i] ? locals.declared[i] : "");
    jit_queue.push_back(std::move(row));
}

void LowerQueuedFunctions(CodegenState* cg) {
    std::vector<const char*> names, declared;
    bool discarded = true;
    while (discarded) {
        discarded = false;
        for (JitQueueEntry& row : cg->jit_queue->rows) {
            if (!row.function->function.jit_eligible) continue;
            names.clear();
            declared.clear();
            u8 leaf = 0;
            for (const std::string& n : row.names) names.push_back(n.c_str());
            for (const std::string& n : row.declared) declared.push_back(n.c_str());
            {
                ClassContextScope scope(cg, row.class_node);
                row.chunk->jit_ir_length = 0;
                leaf = LowerFunctionToJitIr(cg, row.function, row.chunk,
                                            {names.data(), u32(names.size()), row.first, declared.data(),
                                             u32(declared.size())});
            }
            FunctionRecord* record = row.function_value && is_function(row.function_value)
                                         ? function_record(row.function_value)
                                         : nullptr;
            if (row.chunk->jit_ir_length > 0) {
                if (record) {
                    record->jit_register_count = row.chunk->jit_register_count;
                    if (leaf) record->flags |= FN_JIT_LEAF;
                    else record->flags &= ~u32(FN_JIT_LEAF);
                }
            } else {
                row.function->function.jit_eligible = 0;
                discarded = true;
                if (record) {
                    record->flags &= ~u32(FN_HAS_JIT_IR);
                    record->jit_register_count = 0;
                }
            }
        }
    }
}

}  // namespace tarvik
