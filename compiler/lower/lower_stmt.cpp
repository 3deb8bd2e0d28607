// Lowering of statements: control flow as forward jumps, backward loops and loop-head
// markers; declarations and assignments of locals with their int or float register class;
// returns with the release of owned references; stores into array, string and block elements
// and into fields. Every refusal discards the whole function (the first reason counts).
#include <cstring>

#include "compiler/codegen/class_registry.h"
#include "compiler/front/lexer.h"
#include "compiler/lower/lower_internal.h"
#include "runtime/text/hash.h"

namespace tarvik {

namespace {

bool is_void_mask(u32 mask) { return (mask | TYPE_OPTIONAL) == 0xFFFFFFFFu; }

// The function's declared result is a reference type.
bool returns_reference() {
    u32 raw = jit_lowering.function->function.return_type;
    return !is_void_mask(raw) && (raw & JIT_REFERENCE_BITS) != 0;
}

// Enters a loop or switch context for the length of a scope.
struct LoopScope {
    JitLoopContext ctx;
    explicit LoopScope(u8 is_loop) : ctx{jit_lowering.loops, is_loop, {}, {}} { jit_lowering.loops = &ctx; }
    ~LoopScope() { jit_lowering.loops = ctx.previous; }
};

// ---- Element stores and index bases ------------------------------------------------------

u8 store_op(u8 e, bool constant) {
    switch (e) {
    case JIT_ELEM_FLOAT: return constant ? IR_STORE_FARRC : IR_STORE_FARR;
    case JIT_ELEM_CHAR: return constant ? IR_STORE_CARRC : IR_STORE_CARR;
    case JIT_ELEM_BOOL: return constant ? IR_STORE_BARRC : IR_STORE_BARR;
    case JIT_ELEM_STRING: return constant ? IR_STORE_STRC : IR_STORE_STR;
    default: return constant ? IR_STORE_ARRC : IR_STORE_ARR;
    }
}

u8 load_op(u8 e, bool constant) {
    switch (e) {
    case JIT_ELEM_FLOAT: return constant ? IR_LOAD_FARRC : IR_LOAD_FARR;
    case JIT_ELEM_STRING: return constant ? IR_LOAD_STRC : IR_LOAD_STR;
    default: return constant ? IR_LOAD_ARRC : IR_LOAD_ARR;
    }
}

bool float_arith(i32 op) { return op == JIT_ADD || op == JIT_SUB || op == JIT_MUL || op == JIT_DIV; }

void lower_block_store(AstNode* node, u8 a, i32 slot, u32* tmp) {
    AstNode* index = node->assign.target->index.index;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    bool compound = op != TOKEN_ASSIGN;
    if (jit_expr_is_float(value))
        jit_discard(compound ? "float compound op on a block element" : "float stored into a non-float array");
    u8 width = slot >= 0 && jit_lowering.slots[slot].block_width ? jit_lowering.slots[slot].block_width : 1;
    bool hoisted = slot >= 0 && width == 1 && jit_lowering.slots[slot].hoisted_ptr != JIT_NOT_HOISTED;
    u8 ptr = hoisted ? jit_lowering.slots[slot].hoisted_ptr : 0;
    u8 len = hoisted ? jit_lowering.slots[slot].hoisted_len : 0;
    u8 v, i;
    if (!compound) {
        v = lower_jit_expression(value, tmp);
        i = lower_jit_expression(index, tmp);
    } else {
        i32 arith = compound_op_to_jit_arith(op);
        if (arith < 0) {
            jit_discard("compound operator has no JIT lowering");
            return;
        }
        i = lower_jit_expression(index, tmp);
        u8 t = jit_fresh(tmp);
        if (hoisted) jit_emit(IR_BLOCK_LDH, {t, a, ptr, len, i, 1});
        else jit_emit(IR_BLOCK_LD, {t, a, i, width});
        u8 w = lower_jit_expression(value, tmp);
        v = jit_fresh(tmp);
        jit_emit(IR_ARITH_II, {v, u8(arith), t, w});
    }
    if (hoisted) jit_emit(IR_BLOCK_STH, {a, ptr, len, i, v, 1});
    else jit_emit(IR_BLOCK_ST, {a, i, v, width});
}

void lower_element_store(AstNode* node, u32 base) {
    u32 tmp = base;
    AstNode* target = node->assign.target;
    AstNode* index = target->index.index;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    u8 a;
    u32 mask;
    i32 slot;
    if (!jit_lower_element_base(target->index.object, &tmp, &a, &mask, &slot)) {
        jit_discard("store into an unsupported base");
        return;
    }
    u8 e = jit_element_class(mask);
    if (e == JIT_ELEM_NONE) {
        jit_discard("store into an unsupported base");
        return;
    }
    if (jit_expr_is_float(index)) jit_discard("float array index");
    if (e == JIT_ELEM_BLOCK) {
        lower_block_store(node, a, slot, &tmp);
        return;
    }
    bool compound = op != TOKEN_ASSIGN;
    if (e == JIT_ELEM_STRING && compound) {
        jit_discard("indexed arithmetic on a string (interpreter rejects it)");
        return;
    }
    bool value_float = jit_expr_is_float(value);
    if (value_float && e != JIT_ELEM_FLOAT) jit_discard("float stored into a non-float array");
    if (e == JIT_ELEM_STRING) jit_lowering.string_store = 1;
    u8 k = 0;
    bool constant = jit_small_index(index, &k);
    u8 i = 0;
    u8 v;
    if (!compound) {
        v = lower_jit_expression(value, &tmp);
        if (e == JIT_ELEM_FLOAT) v = lower_as_float(value, v, &tmp);
        if (!constant) i = lower_jit_expression(index, &tmp);
    } else {
        i32 arith = compound_op_to_jit_arith(op);
        if (arith < 0 || (e == JIT_ELEM_FLOAT && !float_arith(arith))) {
            jit_discard("compound operator has no JIT lowering");
            return;
        }
        if (!constant) i = lower_jit_expression(index, &tmp);
        if (constant) jit_emit(IR_BOUNDS_CHECKC, {a, k});
        else jit_emit(IR_BOUNDS_CHECK, {a, i});
        u8 t = jit_fresh(&tmp);
        jit_emit(load_op(e, constant), {t, a, constant ? k : i});
        u8 w = lower_jit_expression(value, &tmp);
        if (e == JIT_ELEM_FLOAT) w = lower_as_float(value, w, &tmp);
        v = jit_fresh(&tmp);
        jit_emit(e == JIT_ELEM_FLOAT ? IR_ARITH_FF : IR_ARITH_II, {v, u8(arith), t, w});
        jit_emit(store_op(e, constant), {a, constant ? k : i, v});
        return;
    }
    if (constant) jit_emit(IR_BOUNDS_CHECKC, {a, k});
    else jit_emit(IR_BOUNDS_CHECK, {a, i});
    jit_emit(store_op(e, constant), {a, constant ? k : i, v});
}

// ---- Assignments -------------------------------------------------------------------------

// A product a * b with a float factor.
bool is_float_product(AstNode* node) {
    return node && node->kind == AST_BINARY && node->binary.op == TOKEN_STAR &&
           (jit_expr_is_float(node->binary.left) || jit_expr_is_float(node->binary.right));
}

void lower_local_assignment(AstNode* node, u8 slot, u32* tmp) {
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    JitLocalSlot& s = jit_lowering.slots[slot];
    if (s.owns_reference) {
        jit_discard("assignment to a local holding an owned buffer");
        return;
    }
    if (op == TOKEN_ASSIGN) {
        u8 r = lower_jit_expression(value, tmp);
        bool value_float = jit_expr_is_float(value);
        if (!s.is_float && value_float) jit_discard("assignment changes a local's numeric type");
        else if (s.is_float && !value_float) jit_emit(IR_I2F, {slot, r});
        else if (r != slot) jit_emit(s.is_float ? IR_FMOV : IR_MOV, {slot, r});
        return;
    }
    i32 arith = compound_op_to_jit_arith(op);
    if (arith < 0) {
        jit_discard("compound operator has no JIT lowering");
        return;
    }
    if (op == TOKEN_PLUS_ASSIGN && s.is_float && is_float_product(value)) {
        AstNode* l = value->binary.left;
        AstNode* r = value->binary.right;
        u8 a = lower_as_float(l, lower_jit_expression(l, tmp), tmp);
        u8 b = lower_as_float(r, lower_jit_expression(r, tmp), tmp);
        jit_emit(IR_FFMA, {slot, a, b, slot});
        return;
    }
    if (jit_mask_non_scalar(target->inferred_type) || jit_mask_non_scalar(value->inferred_type) ||
        jit_is_string_operand(value)) {
        jit_discard("compound assignment on a non-numeric operand");
        return;
    }
    if (s.is_float) {
        if (!float_arith(arith)) {
            jit_discard("compound operator has no JIT lowering");
            return;
        }
        u8 r = lower_as_float(value, lower_jit_expression(value, tmp), tmp);
        jit_emit(IR_ARITH_FF, {slot, u8(arith), slot, r});
        return;
    }
    if (jit_expr_is_float(value)) {
        jit_discard("compound assignment changes a local's numeric type");
        return;
    }
    i64 literal;
    if (jit_int_literal(value, &literal) && literal >= -128 && literal <= 127) {
        jit_emit(IR_ARITH_IMM8, {slot, u8(arith), slot, u8(i8(literal))});
        return;
    }
    u8 r = lower_jit_expression(value, tmp);
    jit_emit(IR_ARITH_II, {slot, u8(arith), slot, r});
}

void lower_assignment(AstNode* node, u32 base) {
    u32 tmp = base;
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    if (!target) {
        jit_discard("assignment to an unsupported target");
        return;
    }
    switch (target->kind) {
    case AST_IDENTIFIER: {
        const char* name = target->identifier.name;
        i32 slot = jit_find_local(name);
        if (slot >= 0) {
            lower_local_assignment(node, u8(slot), &tmp);
        } else if (jit_is_this_field(name) && FindFieldType(name) != 0) {
            lower_this_field_store(name, FindFieldType(name), op, value, &tmp);
        } else {
            jit_discard("assignment to a non-local");
        }
        return;
    }
    case AST_INDEX: lower_element_store(node, base); return;
    case AST_PROPERTY: {
        AstNode* object = target->property.object;
        AstNode* key = target->property.key;
        if (!jit_is_string_key(key)) break;
        const char* field = key->literal.text;
        if (jit_is_this(object)) {
            if (!jit_in_instance_method()) break;
            u32 mask = FindFieldType(field);
            lower_this_field_store(field, mask ? mask : target->inferred_type, op, value, &tmp);
            return;
        }
        if (object->kind != AST_IDENTIFIER || jit_is_identifier(object, "super")) break;
        i32 slot = jit_local_of(object);
        const char* class_name = jit_local_class(slot);
        if (!class_name) break;
        lower_object_field_store(u8(slot), class_name, field, FindInheritedFieldType(class_name, field), op, value,
                                 &tmp);
        return;
    }
    default: jit_discard("assignment to an unsupported target"); return;
    }
    jit_discard("assignment to an unsupported member target");
}

// ---- Declarations ------------------------------------------------------------------------

// The element width a block-creating call names: its second argument, an int literal 1, 2,
// 4 or 8; 0 otherwise.
u8 block_width_of(const AstNode* init) {
    if (init->kind != AST_CALL || init->call.arg_count < 2) return 0;
    if ((init->inferred_type & ~u32(TYPE_OPTIONAL)) != TYPE_BLOCK) return 0;
    i64 w;
    if (!jit_int_literal(init->call.args[1], &w)) return 0;
    return w == 1 || w == 2 || w == 4 || w == 8 ? u8(w) : 0;
}

void lower_declaration(AstNode* node, u32 base, bool is_const) {
    const char* name = is_const ? node->const_decl.name : node->var_decl.name;
    u32 declared = is_const ? node->const_decl.declared_type : node->var_decl.declared_type;
    AstNode* init = is_const ? node->const_decl.initializer : node->var_decl.initializer;
    i32 found = jit_find_local(name);
    if (found < 0 || (!is_const && node->var_decl.is_global)) {
        jit_discard(is_const ? "const declaration without a local slot" : "var declaration without a local slot");
        return;
    }
    u8 slot = u8(found);
    JitLocalSlot& s = jit_lowering.slots[slot];
    bool declared_float = (declared & ~u32(TYPE_OPTIONAL)) == TYPE_FLOAT;
    if (!init) {
        s.is_float = declared_float;
        return;
    }
    u32 tmp = base;
    if (!is_const) {
        if (jit_is_constructorless_new(init) && jit_body_assigns(jit_lowering.function->function.body, name))
            jit_discard("new-pinned local is reassigned");
        if (jit_is_allocating_initializer(init)) {
            if (!s.owns_reference) jit_discard("allocating local not tracked as owned");
            jit_ir_emit_release(slot, &tmp);
            jit_lowering.allocation_allowed = 1;
            if (init->kind == AST_NEW) s.class_name = init->new_expr.class_expr->identifier.name;
            if (u8 w = block_width_of(init)) s.block_width = w;
        } else if (s.owns_reference) {
            jit_discard("block local shares a slot with an owned buffer");
        }
    }
    u8 r = lower_jit_expression(init, &tmp);
    jit_lowering.allocation_allowed = 0;
    bool value_float = jit_expr_is_float(init);
    bool slot_float = declared_float || (declared == 0 && value_float);
    s.is_float = slot_float;
    if (!slot_float && value_float) jit_emit(IR_F2I, {slot, r});
    else if (slot_float && !value_float) jit_emit(IR_I2F, {slot, r});
    else if (r != slot) jit_emit(slot_float ? IR_FMOV : IR_MOV, {slot, r});
}

// ---- Returns -----------------------------------------------------------------------------

void record_return() { jit_lowering.last_return_end = jit_ir_length(); }

void lower_return(AstNode* node, u32 base) {
    JitLoweringState& st = jit_lowering;
    u32 tmp = base;
    AstNode* e = node->return_stmt.value;
    if (!e) {
        jit_ir_release_owned_locals(&tmp, -1);
        jit_ir_emit_byte(IR_RET_NIL);
        record_return();
        return;
    }
    i32 owned_slot = jit_local_of(e);
    if (owned_slot >= 0 && !st.slots[owned_slot].owns_reference) owned_slot = -1;
    bool reference = returns_reference();
    if (jit_is_literal(e, LIT_STRING) && st.return_mask == TYPE_STRING) {
        u8 t = jit_emit_string_constant(e->literal.text, &tmp);
        u8 r = jit_fresh(&tmp);
        jit_emit(IR_HELPER2, {r, t, t, JIT_HELPER_RETAIN});
        jit_ir_release_owned_locals(&tmp, -1);
        jit_emit(IR_RET, {r});
        record_return();
        return;
    }
    bool fresh = jit_is_fresh_reference(e);
    if (fresh) {
        st.allocation_allowed = 1;
    } else if (owned_slot < 0 && st.has_owned_locals && reference) {
        jit_discard("returning a borrowed object from a function that allocates (alias could outlive its release)");
    }
    u8 r = lower_jit_expression(e, &tmp);
    st.allocation_allowed = 0;
    if (st.returns_float) r = jit_ir_emit_i2f(r, jit_expr_is_float(e), &tmp);
    else if (jit_expr_is_float(e)) jit_discard("float value returned from a non-float function");
    if (owned_slot < 0 && !fresh && reference) {
        u8 r2 = jit_fresh(&tmp);
        jit_emit(IR_HELPER2, {r2, r, r, JIT_HELPER_RETAIN});
        r = r2;
    }
    jit_ir_release_owned_locals(&tmp, owned_slot);
    jit_emit(IR_RET, {r});
    record_return();
}

// ---- Control flow ------------------------------------------------------------------------

// Lowers a condition and emits the jump taken when it is 0; the offset of its displacement.
u32 lower_exit_test(AstNode* condition, u32* tmp) {
    u8 rc = lower_jit_expression(condition, tmp);
    u8 z = jit_fresh(tmp);
    jit_emit(IR_IMM8, {z, 0});
    return jit_ir_emit_cmp_jump(IR_CMP_JUMP, rc, z, JIT_NEQ);
}

void lower_if(AstNode* node, u32 base) {
    u32 tmp = base;
    AstNode* c = node->if_stmt.condition;
    if (jit_expr_is_float(c)) jit_discard("float if-condition");
    u32 p = lower_exit_test(c, &tmp);
    if (node->if_stmt.then_branch) lower_jit_statement(node->if_stmt.then_branch, base);
    if (!node->if_stmt.else_branch) {
        jit_patch_to_here(p);
        return;
    }
    u32 q = jit_ir_emit_jump();
    jit_patch_to_here(p);
    lower_jit_statement(node->if_stmt.else_branch, base);
    jit_patch_to_here(q);
}

// Block locals of a loop body whose accesses run hoisted: their slots and the hoisted
// registers the slots had before.
struct HoistRecord {
    u32 count = 0;
    u8 slot[4];
    u8 previous_ptr[4];
    u8 previous_len[4];
};

struct HoistScan {
    bool gave_up = false;
    u32 count = 0;
    u8 slot[4];
};

bool is_block_mask(u32 mask) { return mask != 0 && (mask & ~u32(TYPE_OPTIONAL)) == TYPE_BLOCK; }

void scan_hoisting(AstNode* node, void* context) {
    auto* scan = static_cast<HoistScan*>(context);
    if (scan->gave_up || !node) return;
    switch (node->kind) {
    case AST_CALL:
        if (!(jit_is_identifier(node->call.callee, "len") && node->call.arg_count == 1)) {
            scan->gave_up = true;
            return;
        }
        break;
    case AST_ASSIGN:
        if (node->assign.target && node->assign.target->kind == AST_IDENTIFIER &&
            is_block_mask(node->assign.target->inferred_type)) {
            scan->gave_up = true;
            return;
        }
        break;
    case AST_VAR_DECL: {
        AstNode* init = node->var_decl.initializer;
        if (is_block_mask(node->var_decl.declared_type) || (init && is_block_mask(init->inferred_type))) {
            scan->gave_up = true;
            return;
        }
        break;
    }
    case AST_INDEX: {
        AstNode* object = node->index.object;
        i32 slot = jit_local_of(object);
        if (slot >= 0 && is_block_mask(object->inferred_type) && jit_lowering.slots[slot].block_width <= 1 &&
            scan->count < 4) {
            bool known = false;
            for (u32 i = 0; i < scan->count; i++) known = known || scan->slot[i] == u8(slot);
            if (!known) scan->slot[scan->count++] = u8(slot);
        }
        break;
    }
    default: break;
    }
    VisitAstChildren(node, scan_hoisting, context);
}

void hoist_blocks(AstNode* body, u32* tmp, HoistRecord* record) {
    HoistScan scan;
    scan_hoisting(body, &scan);
    u32 previous = jit_lowering.previous_register_count;
    if (scan.gave_up || scan.count == 0 || previous == 0 || previous + 2 * scan.count > 8) return;
    for (u32 i = 0; i < scan.count; i++) {
        u8 p = jit_fresh(tmp);
        u8 l = jit_fresh(tmp);
        u8 slot = scan.slot[i];
        jit_emit(IR_BLK_HOIST, {p, l, slot, 1});
        JitLocalSlot& s = jit_lowering.slots[slot];
        record->slot[record->count] = slot;
        record->previous_ptr[record->count] = s.hoisted_ptr;
        record->previous_len[record->count] = s.hoisted_len;
        record->count++;
        s.hoisted_ptr = p;
        s.hoisted_len = l;
    }
}

void restore_hoisting(const HoistRecord& record) {
    for (u32 i = 0; i < record.count; i++) {
        JitLocalSlot& s = jit_lowering.slots[record.slot[i]];
        s.hoisted_ptr = record.previous_ptr[i];
        s.hoisted_len = record.previous_len[i];
    }
}

void lower_while(AstNode* node, u32 base) {
    if (node->while_stmt.is_do_while) {
        jit_discard("do-while loop");
        return;
    }
    LoopScope loop(1);
    u32 tmp = base;
    HoistRecord hoisted;
    hoist_blocks(node->while_stmt.body, &tmp, &hoisted);
    u32 body_base = tmp;
    u32 head = jit_ir_length();
    jit_ir_emit_byte(IR_QUANTUM);
    AstNode* c = node->while_stmt.condition;
    u8 rc = lower_jit_expression(c, &tmp);
    if (jit_expr_is_float(c)) jit_discard("float while-condition");
    u8 z = jit_fresh(&tmp);
    jit_emit(IR_IMM8, {z, 0});
    u32 exit = jit_ir_emit_cmp_jump(IR_CMP_JUMP, rc, z, JIT_NEQ);
    if (node->while_stmt.body) lower_jit_statement(node->while_stmt.body, body_base);
    jit_patch_list_to_here(loop.ctx.continues);
    jit_ir_emit_loop(head);
    jit_patch_to_here(exit);
    jit_patch_list_to_here(loop.ctx.breaks);
    restore_hoisting(hoisted);
}

void lower_for(AstNode* node, u32 base) {
    auto& f = node->for_stmt;
    if (f.init) lower_jit_statement(f.init, base);
    LoopScope loop(1);
    u32 head = jit_ir_length();
    jit_ir_emit_byte(IR_QUANTUM);
    u32 exit = 0;
    if (f.condition) {
        if (jit_expr_is_float(f.condition)) jit_discard("float for-condition");
        u32 tmp = base;
        exit = lower_exit_test(f.condition, &tmp);
    }
    if (f.body) lower_jit_statement(f.body, base);
    jit_patch_list_to_here(loop.ctx.continues);
    if (f.step) lower_jit_statement(f.step, base);
    jit_ir_emit_loop(head);
    if (f.condition) jit_patch_to_here(exit);
    jit_patch_list_to_here(loop.ctx.breaks);
}

void lower_iter(AstNode* node, u32 base) {
    auto& it = node->iter;
    i32 found = jit_find_local(it.var_name);
    if (found < 0) {
        jit_discard("iter variable without a local slot");
        return;
    }
    if (jit_expr_is_float(it.from) || jit_expr_is_float(it.to)) jit_discard("iter with float bounds");
    u8 v = u8(found);
    jit_lowering.slots[v].is_float = 0;
    u32 tmp = base;
    u8 t = jit_fresh(&tmp);
    HoistRecord hoisted;
    hoist_blocks(it.body, &tmp, &hoisted);
    u32 after = tmp;
    u32 scratch = after;
    u8 ra = lower_jit_expression(it.from, &scratch);
    if (ra != v) jit_emit(IR_MOV, {v, ra});
    scratch = after;
    u8 rb = lower_jit_expression(it.to, &scratch);
    if (rb != t) jit_emit(IR_MOV, {t, rb});
    u32 exit = jit_ir_emit_cmp_jump(IR_CMP_JUMP, v, t, JIT_LE);
    u32 head = jit_ir_length();
    jit_ir_emit_byte(IR_QUANTUM);
    {
        LoopScope loop(1);
        if (it.body) lower_jit_statement(it.body, after);
        jit_patch_list_to_here(loop.ctx.continues);
        jit_emit(IR_ARITH_IMM8, {v, JIT_ADD, v, 1});
        jit_ir_emit_cmp_loop(v, t, JIT_LE, head);
        jit_patch_to_here(exit);
        jit_patch_list_to_here(loop.ctx.breaks);
    }
    restore_hoisting(hoisted);
}

void lower_foreach(AstNode* node, u32 base) {
    auto& fe = node->foreach_stmt;
    i32 found = jit_find_local(fe.first_name);
    if (found < 0) {
        jit_discard("foreach variable without a local slot");
        return;
    }
    u8 x = u8(found);
    u8 e = jit_element_class(fe.iterable ? fe.iterable->inferred_type : 0);
    if (e == JIT_ELEM_NONE || e == JIT_ELEM_BLOCK) {
        jit_discard("foreach over a non-array iterable");
        return;
    }
    jit_lowering.slots[x].is_float = e == JIT_ELEM_FLOAT;
    i32 key = fe.second_name ? jit_find_local(fe.second_name) : -1;
    if (key >= 0) jit_lowering.slots[key].is_float = 0;
    u32 tmp = base;
    u8 A = jit_fresh(&tmp);
    u8 I = jit_fresh(&tmp);
    u8 N = jit_fresh(&tmp);
    u32 body_base = tmp;
    u8 re = lower_jit_expression(fe.iterable, &tmp);
    if (re != A) jit_emit(IR_MOV, {A, re});
    jit_emit(IR_IMM8, {I, 0});
    if (key >= 0) jit_emit(IR_MOV, {u8(key), I});
    jit_emit(IR_LEN, {N, A});
    u32 exit = jit_ir_emit_cmp_jump(IR_CMP_JUMP, I, N, JIT_LT);
    u32 head = jit_ir_length();
    jit_ir_emit_byte(IR_QUANTUM);
    jit_emit(e == JIT_ELEM_STRING ? IR_LOAD_STR : e == JIT_ELEM_FLOAT ? IR_LOAD_FARR : IR_LOAD_ARR, {x, A, I});
    LoopScope loop(1);
    if (fe.body) lower_jit_statement(fe.body, body_base);
    jit_patch_list_to_here(loop.ctx.continues);
    jit_emit(IR_ARITH_IMM8, {I, JIT_ADD, I, 1});
    if (key >= 0) jit_emit(IR_MOV, {u8(key), I});
    jit_ir_emit_cmp_loop(I, N, JIT_LT, head);
    jit_patch_to_here(exit);
    jit_patch_list_to_here(loop.ctx.breaks);
}

void lower_switch(AstNode* node, u32 base) {
    auto& sw = node->switch_stmt;
    const char* non_integer = "switch on a non-integer value";
    AstNode* subject = sw.subject;
    u32 m = subject ? subject->inferred_type : 0;
    if (!subject || jit_expr_is_float(subject) || ((m & 0xE7FFFFFFu) != 0 && (m & 0xEFFFFF75u) != 0))
        jit_discard(non_integer);
    if (!subject) return;
    u32 tmp = base;
    u8 rs = lower_jit_expression(subject, &tmp);
    if (sw.case_count > 64) jit_discard("switch with too many cases for the JIT");
    u32 cases = sw.case_count < 64 ? sw.case_count : 64;
    std::vector<std::vector<u32>> to_body(cases);
    for (u32 i = 0; i < cases; i++) {
        const SwitchCase& c = sw.cases[i];
        if (c.value_count > 16) jit_discard("switch case with too many values for the JIT");
        u32 values = c.value_count < 16 ? c.value_count : 16;
        for (u32 j = 0; j < values; j++) {
            AstNode* value = c.values[j];
            if (jit_expr_is_float(value)) jit_discard(non_integer);
            u32 value_tmp = tmp;
            u8 rv = lower_jit_expression(value, &value_tmp);
            u32 next = jit_ir_emit_cmp_jump(IR_CMP_JUMP, rs, rv, JIT_EQ);
            to_body[i].push_back(jit_ir_emit_jump());
            jit_patch_to_here(next);
        }
    }
    u32 to_default = jit_ir_emit_jump();
    std::vector<u32> breaks;
    {
        LoopScope context(0);
        for (u32 i = 0; i < cases; i++) {
            jit_patch_list_to_here(to_body[i]);
            const SwitchCase& c = sw.cases[i];
            for (u32 k = 0; k < c.statement_count; k++)
                if (c.statements[k]) lower_jit_statement(c.statements[k], base);
        }
        jit_patch_to_here(to_default);
        for (u32 k = 0; k < sw.default_count; k++)
            if (sw.default_statements[k]) lower_jit_statement(sw.default_statements[k], base);
        breaks.swap(context.ctx.breaks);
    }
    jit_patch_list_to_here(breaks);
}

void lower_jump_out(bool is_continue) {
    JitLoopContext* ctx = jit_lowering.loops;
    while (ctx && is_continue && !ctx->is_loop) ctx = ctx->previous;
    if (!ctx) return;
    u32 at = jit_ir_emit_jump();
    (is_continue ? ctx->continues : ctx->breaks).push_back(at);
}

bool is_statement_kind(u32 kind) {
    switch (kind) {
    case AST_VAR_DECL: case AST_CONST_DECL: case AST_BLOCK: case AST_RETURN: case AST_IF: case AST_WHILE:
    case AST_FOR: case AST_ITER: case AST_FOREACH: case AST_SWITCH: case AST_BREAK: case AST_CONTINUE:
    case AST_EXPR_STMT:
        return true;
    default: return false;
    }
}

}  // namespace

void lower_jit_statement(AstNode* node, u32 base) {
    if (!node) return;
    switch (node->kind) {
    case AST_BLOCK:
        for (u32 i = 0; i < node->block.count; i++) lower_jit_statement(node->block.statements[i], base);
        return;
    case AST_EXPR_STMT: {
        AstNode* e = node->expr_stmt.expression;
        if (!e) return;
        if (is_statement_kind(e->kind)) {
            lower_jit_statement(e, base);
        } else if (e->kind == AST_ASSIGN) {
            lower_assignment(e, base);
        } else {
            u32 tmp = base;
            jit_lowering.result_ignored = 1;
            lower_jit_expression(e, &tmp);
            jit_lowering.result_ignored = 0;
        }
        return;
    }
    case AST_ASSIGN: lower_assignment(node, base); return;
    case AST_VAR_DECL: lower_declaration(node, base, false); return;
    case AST_CONST_DECL: lower_declaration(node, base, true); return;
    case AST_RETURN: lower_return(node, base); return;
    case AST_IF: lower_if(node, base); return;
    case AST_WHILE: lower_while(node, base); return;
    case AST_FOR: lower_for(node, base); return;
    case AST_ITER: lower_iter(node, base); return;
    case AST_FOREACH: lower_foreach(node, base); return;
    case AST_SWITCH: lower_switch(node, base); return;
    case AST_BREAK: lower_jump_out(false); return;
    case AST_CONTINUE: lower_jump_out(true); return;
    default: {
        u32 tmp = base;
        lower_jit_expression(node, &tmp);
        return;
    }
    }
}

}  // namespace tarvik
