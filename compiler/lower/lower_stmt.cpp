// Lowering of statements: control flow as forward jumps, backward loops and loop-head
// markers; declarations and assignments of locals with their int or float register class;
// returns with the release of owned references; stores into array, string and block elements
// and into fields. Every refusal discards the whole function (the first reason counts).
#include <cstring>

#include "compiler/codegen/codegen.h"
#include "compiler/front/lexer.h"
#include "compiler/lower/lower_internal.h"
#include "runtime/text/hash.h"

namespace tarvik {

namespace {

bool IsVoidMask(u32 mask) { return (mask | TYPE_OPTIONAL) == 0xFFFFFFFFu; }

const char* const REASON_INT_INTO_FLOAT = "int value stored into a float local (the interpreter keeps the int)";

// Every operand of && and || (at any depth of such operators) has the type d.
bool ShortCircuitOperandsAre(JitLoweringState& L, AstNode* e, u32 d) {
    if (JitIsShortCircuit(e))
        return ShortCircuitOperandsAre(L, e->binary.left, d) && ShortCircuitOperandsAre(L, e->binary.right, d);
    return JitScalarKind(L, e) == d;
}

// A returned scalar arrives boxed as the declared type says: an int, char or bool expression
// fits only a function declared to return that same kind (the interpreter returns the value as
// it is). && and || give one of their operands, so each operand must be of that type.
bool ScalarReturnFits(JitLoweringState& L, AstNode* e, u32 declared) {
    const u32 d = declared & ~u32(TYPE_OPTIONAL);
    if (d != TYPE_INT && d != TYPE_CHAR && d != TYPE_BOOL) return true;
    if (JitIsShortCircuit(e)) return ShortCircuitOperandsAre(L, e, d);
    const u32 k = JitScalarKind(L, e);  // a union of them may be another one
    return k == 0 || k == d;
}

// The function's declared result is a reference type.
bool ReturnsReference(JitLoweringState& L) {
    u32 raw = L.function->function.return_type;
    return !IsVoidMask(raw) && (raw & JIT_REFERENCE_BITS) != 0;
}

// Enters a loop or switch context for the length of a scope.
struct LoopScope {
    JitLoopContext ctx;
    JitLoweringState& L;
    LoopScope(JitLoweringState& state, u8 is_loop)
        : ctx{state.loops, is_loop, {}, {}, state.bindings.size(), 0}, L(state) {
        L.loops = &ctx;
    }
    ~LoopScope() { L.loops = ctx.previous; }
};

// ---- Element stores and index bases ------------------------------------------------------

u8 StoreOp(u8 e, bool constant) {
    switch (e) {
    case JIT_ELEM_FLOAT: return constant ? IR_STORE_FARRC : IR_STORE_FARR;
    case JIT_ELEM_CHAR: return constant ? IR_STORE_CARRC : IR_STORE_CARR;
    case JIT_ELEM_BOOL: return constant ? IR_STORE_BARRC : IR_STORE_BARR;
    case JIT_ELEM_STRING: return constant ? IR_STORE_STRC : IR_STORE_STR;
    default: return constant ? IR_STORE_ARRC : IR_STORE_ARR;
    }
}

u8 LoadOp(u8 e, bool constant) {
    switch (e) {
    case JIT_ELEM_FLOAT: return constant ? IR_LOAD_FARRC : IR_LOAD_FARR;
    case JIT_ELEM_STRING: return constant ? IR_LOAD_STRC : IR_LOAD_STR;
    default: return constant ? IR_LOAD_ARRC : IR_LOAD_ARR;
    }
}

bool FloatArith(i32 op) { return op == JIT_ADD || op == JIT_SUB || op == JIT_MUL || op == JIT_DIV; }

void LowerBlockStore(JitLoweringState& L, AstNode* node, u8 a, i32 slot, u32* tmp) {
    AstNode* index = node->assign.target->index.index;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    bool compound = op != TOKEN_ASSIGN;
    if (JitExprIsFloat(L, value))
        JitDiscard(L, compound ? "float compound op on a block element" : "float stored into a non-float array");
    u8 width = slot >= 0 && L.slots[slot].block_width ? L.slots[slot].block_width : 1;
    bool hoisted = slot >= 0 && width == 1 && L.slots[slot].hoisted_ptr != JIT_NOT_HOISTED;
    u8 ptr = hoisted ? L.slots[slot].hoisted_ptr : 0;
    u8 len = hoisted ? L.slots[slot].hoisted_len : 0;
    u8 v, i;
    if (!compound) {
        v = LowerJitExpression(L, value, tmp);
        i = LowerJitExpression(L, index, tmp);
    } else {
        i32 arith = CompoundOpToJitArith(op);
        if (arith < 0) {
            JitDiscard(L, "compound operator has no JIT lowering");
            return;
        }
        i = LowerJitExpression(L, index, tmp);
        u8 t = JitFresh(L, tmp);
        if (hoisted) JitEmit(L, IR_BLOCK_LDH, {t, a, ptr, len, i, 1});
        else JitEmit(L, IR_BLOCK_LD, {t, a, i, width});
        u8 w = LowerJitExpression(L, value, tmp);
        v = JitFresh(L, tmp);
        JitEmit(L, IR_ARITH_II, {v, u8(arith), t, w});
    }
    if (hoisted) JitEmit(L, IR_BLOCK_STH, {a, ptr, len, i, v, 1});
    else JitEmit(L, IR_BLOCK_ST, {a, i, v, width});
}

void LowerElementStore(JitLoweringState& L, AstNode* node, u32 base) {
    u32 tmp = base;
    AstNode* target = node->assign.target;
    AstNode* index = target->index.index;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    u8 a;
    u32 mask;
    i32 slot;
    if (!JitLowerElementBase(L, target->index.object, &tmp, &a, &mask, &slot)) {
        JitDiscard(L, "store into an unsupported base");
        return;
    }
    u8 e = JitElementClassOf(mask);
    if (e == JIT_ELEM_NONE) {
        JitDiscard(L, "store into an unsupported base");
        return;
    }
    if (JitExprIsFloat(L, index)) JitDiscard(L, "float array index");
    if (e == JIT_ELEM_BLOCK) {
        LowerBlockStore(L, node, a, slot, &tmp);
        return;
    }
    bool compound = op != TOKEN_ASSIGN;
    if (e == JIT_ELEM_STRING && compound) {
        JitDiscard(L, "indexed arithmetic on a string (interpreter rejects it)");
        return;
    }
    bool value_float = JitExprIsFloat(L, value);
    if (value_float && e != JIT_ELEM_FLOAT) JitDiscard(L, "float stored into a non-float array");
    const u32 element = e == JIT_ELEM_INT    ? u32(TYPE_INT)
                        : e == JIT_ELEM_CHAR ? u32(TYPE_CHAR)
                        : e == JIT_ELEM_BOOL ? u32(TYPE_BOOL)
                                             : 0;
    if (!compound && JitStoreChangesType(L, element, value))
        JitDiscard(L, "value of another type stored into an array element (the interpreter checks the element type)");
    if (e == JIT_ELEM_STRING) L.string_store = 1;
    u8 k = 0;
    bool constant = JitSmallIndex(index, &k);
    u8 i = 0;
    u8 v;
    if (!compound) {
        v = LowerJitExpression(L, value, &tmp);
        if (e == JIT_ELEM_FLOAT) v = LowerAsFloat(L, value, v, &tmp);
        if (!constant) i = LowerJitExpression(L, index, &tmp);
    } else {
        i32 arith = CompoundOpToJitArith(op);
        if (arith < 0 || (e == JIT_ELEM_FLOAT && !FloatArith(arith))) {
            JitDiscard(L, "compound operator has no JIT lowering");
            return;
        }
        if (!constant) i = LowerJitExpression(L, index, &tmp);
        if (constant) JitEmit(L, IR_BOUNDS_CHECKC, {a, k});
        else JitEmit(L, IR_BOUNDS_CHECK, {a, i});
        u8 t = JitFresh(L, &tmp);
        JitEmit(L, LoadOp(e, constant), {t, a, constant ? k : i});
        u8 w = LowerJitExpression(L, value, &tmp);
        if (e == JIT_ELEM_FLOAT) w = LowerAsFloat(L, value, w, &tmp);
        v = JitFresh(L, &tmp);
        JitEmit(L, e == JIT_ELEM_FLOAT ? IR_ARITH_FF : IR_ARITH_II, {v, u8(arith), t, w});
        // The store is checked again: it must count a negative index from the end as the load
        // did, and the value may have changed the array's length.
    }
    if (constant) JitEmit(L, IR_BOUNDS_CHECKC, {a, k});
    else JitEmit(L, IR_BOUNDS_CHECK, {a, i});
    JitEmit(L, StoreOp(e, constant), {a, constant ? k : i, v});
}

// ---- Assignments -------------------------------------------------------------------------

void LowerLocalAssignment(JitLoweringState& L, AstNode* node, u8 slot, u32* tmp) {
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    JitLocalSlot& s = L.slots[slot];
    if (s.owns_reference) {
        JitDiscard(L, "assignment to a local holding an owned buffer");
        return;
    }
    if (op == TOKEN_ASSIGN) {
        if (JitStoreChangesType(L, JitStoreLocation(L, slot, target), value))
            JitDiscard(L, JIT_REASON_LOCAL_OF_ANOTHER_TYPE);
        u8 r = LowerJitExpression(L, value, tmp);
        bool value_float = JitExprIsFloat(L, value);
        if (!s.is_float && value_float) JitDiscard(L, "assignment changes a local's numeric type");
        else if (s.is_float && !value_float) JitDiscard(L, REASON_INT_INTO_FLOAT);
        else if (r != slot) JitEmit(L, s.is_float ? IR_FMOV : IR_MOV, {slot, r});
        return;
    }
    i32 arith = CompoundOpToJitArith(op);
    if (arith < 0) {
        JitDiscard(L, "compound operator has no JIT lowering");
        return;
    }
    if ((!s.is_float && JitMaskNonScalar(target->inferred_type)) || JitMaskNonScalar(JitExprMask(L, value)) ||
        JitIsStringOperand(L, value)) {
        JitDiscard(L, "compound assignment on a non-numeric operand");
        return;
    }
    if (s.is_float) {
        if (!FloatArith(arith)) {
            JitDiscard(L, "compound operator has no JIT lowering");
            return;
        }
        u8 r = LowerAsFloat(L, value, LowerJitExpression(L, value, tmp), tmp);
        JitEmit(L, IR_ARITH_FF, {slot, u8(arith), slot, r});
        return;
    }
    if (JitExprIsFloat(L, value)) {
        JitDiscard(L, "compound assignment changes a local's numeric type");
        return;
    }
    i64 literal;
    if (JitIntLiteral(value, &literal) && literal >= -128 && literal <= 127) {
        JitEmit(L, IR_ARITH_IMM8, {slot, u8(arith), slot, u8(i8(literal))});
        return;
    }
    u8 r = LowerJitExpression(L, value, tmp);
    JitEmit(L, IR_ARITH_II, {slot, u8(arith), slot, r});
}

void LowerAssignment(JitLoweringState& L, AstNode* node, u32 base) {
    u32 tmp = base;
    AstNode* target = node->assign.target;
    AstNode* value = node->assign.value;
    u32 op = node->assign.op;
    if (!target) {
        JitDiscard(L, "assignment to an unsupported target");
        return;
    }
    switch (target->kind) {
    case AST_IDENTIFIER: {
        const char* name = target->identifier.name;
        // A plain assignment stores: its target may hold nothing yet.
        const bool store = op == TOKEN_ASSIGN;
        if (store) L.storing_name = name;
        i32 slot = JitFindLocal(L, name);
        if (slot >= 0) {
            LowerLocalAssignment(L, node, u8(slot), &tmp);
            L.storing_name = nullptr;
            if (store) JitMarkWritten(L, slot);
            return;
        }
        L.storing_name = nullptr;
        if (JitIsThisField(L, name) && FindFieldType(L.cg, name) != 0) {
            LowerThisFieldStore(L, name, FindFieldType(L.cg, name), op, value, &tmp);
        } else {
            JitDiscard(L, "assignment to a non-local");
        }
        return;
    }
    case AST_INDEX: LowerElementStore(L, node, base); return;
    case AST_PROPERTY: {
        AstNode* object = target->property.object;
        AstNode* key = target->property.key;
        if (!JitIsStringKey(key)) break;
        const char* field = key->literal.text;
        if (JitIsThis(object)) {
            if (!JitInInstanceMethod(L)) break;
            u32 mask = FindFieldType(L.cg, field);
            LowerThisFieldStore(L, field, mask ? mask : target->inferred_type, op, value, &tmp);
            return;
        }
        if (object->kind != AST_IDENTIFIER || JitIsIdentifier(object, "super")) break;
        i32 slot = JitLocalOf(L, object);
        const char* class_name = JitLocalClass(L, slot);
        if (!class_name) break;
        LowerObjectFieldStore(L, u8(slot), class_name, field, FindInheritedFieldType(L.cg, class_name, field), op,
                              value, &tmp);
        return;
    }
    default: JitDiscard(L, "assignment to an unsupported target"); return;
    }
    JitDiscard(L, "assignment to an unsupported member target");
}

// ---- Declarations ------------------------------------------------------------------------

// The element width a block-creating call names: its second argument, an int literal 1, 2,
// 4 or 8; 0 otherwise.
u8 BlockWidthOf(const AstNode* init) {
    if (init->kind != AST_CALL || init->call.arg_count < 2) return 0;
    if ((init->inferred_type & ~u32(TYPE_OPTIONAL)) != TYPE_BLOCK) return 0;
    i64 w;
    if (!JitIntLiteral(init->call.args[1], &w)) return 0;
    return w == 1 || w == 2 || w == 4 || w == 8 ? u8(w) : 0;
}

void LowerDeclarationInto(JitLoweringState& L, AstNode* node, u32 base, bool is_const, i32 found) {
    const char* name = is_const ? node->const_decl.name : node->var_decl.name;
    u32 declared = is_const ? node->const_decl.declared_type : node->var_decl.declared_type;
    AstNode* init = is_const ? node->const_decl.initializer : node->var_decl.initializer;
    if (found < 0 || (!is_const && node->var_decl.is_global)) {
        JitDiscard(L, is_const ? "const declaration without a local slot" : "var declaration without a local slot");
        return;
    }
    u8 slot = u8(found);
    JitLocalSlot& s = L.slots[slot];
    s.value_type = 0;  // the declaration's own type from here on
    s.location_type = declared ? declared : node->inferred_type;
    bool declared_float = (declared & ~u32(TYPE_OPTIONAL)) == TYPE_FLOAT;
    if (!init) {
        s.is_float = declared_float;
        return;
    }
    u32 tmp = base;
    // Readers of the local take it as its declared type, else as the type the analyzer gave it.
    if (JitStoreChangesType(L, declared ? declared : node->inferred_type, init))
        JitDiscard(L, JIT_REASON_LOCAL_OF_ANOTHER_TYPE);
    if (!is_const) {
        if (JitIsConstructorlessNew(L, init) && JitBodyAssigns(L.function->function.body, name))
            JitDiscard(L, "new-pinned local is reassigned");
        if (JitIsAllocatingInitializer(L, init)) {
            if (!s.owns_reference) JitDiscard(L, "allocating local not tracked as owned");
            JitIrEmitRelease(L, slot, &tmp);
            L.allocation_allowed = 1;
            if (init->kind == AST_NEW) s.class_name = init->new_expr.class_expr->identifier.name;
            if (u8 w = BlockWidthOf(init)) s.block_width = w;
        } else if (s.owns_reference) {
            JitDiscard(L, "block local shares a slot with an owned buffer");
        }
    }
    u8 r = LowerJitExpression(L, init, &tmp);
    L.allocation_allowed = 0;
    bool value_float = JitExprIsFloat(L, init);
    bool slot_float = declared_float || (declared == 0 && value_float);
    s.is_float = slot_float;
    // The interpreter converts only an integer literal initializer to the declared float; any
    // other value keeps its own type, which a register of the other class cannot hold.
    i64 literal;
    if (!slot_float && value_float)
        JitDiscard(L, "float value stored into an int local (the interpreter keeps the float)");
    else if (slot_float && !value_float && !JitIntLiteral(init, &literal)) JitDiscard(L, REASON_INT_INTO_FLOAT);
    else if (slot_float && !value_float) JitEmit(L, IR_I2F, {slot, r});
    else if (r != slot) JitEmit(L, slot_float ? IR_FMOV : IR_MOV, {slot, r});
}

// Into the register the code generator gave the variable; the name means it once its
// initializer (which may read an enclosing variable of the same name) has been read.
void LowerDeclaration(JitLoweringState& L, AstNode* node, u32 base, bool is_const) {
    const i32 slot = JitDeclarationSlot(L, node, is_const ? node->const_decl.slot : node->var_decl.slot);
    LowerDeclarationInto(L, node, base, is_const, slot);
    if (is_const ? node->const_decl.initializer != nullptr : node->var_decl.initializer != nullptr) {
        JitMarkWritten(L, slot);
    } else {
        JitMarkUnset(L, slot);  // the interpreter stores nil
    }
    if (is_const || !node->var_decl.is_global) JitBind(L, is_const ? node->const_decl.name : node->var_decl.name, slot);
}

// ---- Returns -----------------------------------------------------------------------------

// A return ends its path: nothing after it on that path is read.
void RecordReturn(JitLoweringState& L) {
    L.last_return_end = JitIrLength(L);
    L.unset = 0;
}

void LowerReturn(JitLoweringState& L, AstNode* node, u32 base) {
    u32 tmp = base;
    AstNode* e = node->return_stmt.value;
    if (!e) {
        JitIrReleaseOwnedLocals(L, &tmp, -1);
        JitIrEmitByte(L, IR_RET_NIL);
        RecordReturn(L);
        return;
    }
    i32 owned_slot = JitLocalOf(L, e);
    if (owned_slot >= 0 && !L.slots[owned_slot].owns_reference) owned_slot = -1;
    bool reference = ReturnsReference(L);
    if (JitIsLiteral(e, LIT_STRING) && L.return_mask == TYPE_STRING) {
        u8 t = JitEmitStringConstant(L, e->literal.text, &tmp);
        u8 r = JitFresh(L, &tmp);
        JitEmit(L, IR_HELPER2, {r, t, t, JIT_HELPER_RETAIN});
        JitIrReleaseOwnedLocals(L, &tmp, -1);
        JitEmit(L, IR_RET, {r});
        RecordReturn(L);
        return;
    }
    bool fresh = JitIsFreshReference(L, e);
    if (fresh) {
        L.allocation_allowed = 1;
    } else if (owned_slot < 0 && L.has_owned_locals && reference) {
        JitDiscard(L, "returning a borrowed object from a function that allocates (alias could outlive its release)");
    }
    // ScalarReturnFits checks each operand of a returned && or || against the declared type.
    const u32 declared = L.return_mask;
    if (JitIsShortCircuit(e) && (declared == TYPE_INT || declared == TYPE_CHAR || declared == TYPE_BOOL))
        L.kinds_checked = e;
    u8 r = LowerJitExpression(L, e, &tmp);
    L.kinds_checked = nullptr;
    L.allocation_allowed = 0;
    if (L.returns_float && !JitExprIsFloat(L, e))
        JitDiscard(L, "int value returned from a float function (the interpreter returns it unconverted)");
    else if (!L.returns_float && JitExprIsFloat(L, e)) JitDiscard(L, "float value returned from a non-float function");
    else if (!L.returns_float && !reference && !ScalarReturnFits(L, e, L.return_mask))
        JitDiscard(L, "value of another type returned (the interpreter returns it unconverted)");
    if (owned_slot < 0 && !fresh && reference) {
        u8 r2 = JitFresh(L, &tmp);
        JitEmit(L, IR_HELPER2, {r2, r, r, JIT_HELPER_RETAIN});
        r = r2;
    }
    JitIrReleaseOwnedLocals(L, &tmp, owned_slot);
    JitEmit(L, IR_RET, {r});
    RecordReturn(L);
}

// ---- Control flow ------------------------------------------------------------------------

// `&&` or `||` whose operands the expression lowering takes (scalars, no float): their value
// is one of the operands, so a test of it is a test of each in turn.
bool IsShortCircuitTest(JitLoweringState& L, AstNode* e) {
    if (e->kind != AST_BINARY || (e->binary.op != TOKEN_AND && e->binary.op != TOKEN_OR)) return false;
    for (AstNode* side : {e->binary.left, e->binary.right})
        if (JitExprIsFloat(L, side) || (!JitIsLiteral(side, LIT_NIL) && JitMaskNonScalar(JitExprMask(L, side))))
            return false;
    return true;
}

// Lowers a condition into the jumps taken when it is 0, appending the offsets of their
// displacements to `exits`. `a && b` and `a || b` test a, then b only when a does not decide,
// each test its own jump (no value of the whole is made).
void LowerExitTests(JitLoweringState& L, AstNode* condition, u32* tmp, std::vector<u32>& exits) {
    if (IsShortCircuitTest(L, condition)) {
        if (condition->binary.op == TOKEN_AND) {
            LowerExitTests(L, condition->binary.left, tmp, exits);
            LowerExitTests(L, condition->binary.right, tmp, exits);
            return;
        }
        std::vector<u32> left_false;
        LowerExitTests(L, condition->binary.left, tmp, left_false);
        const u32 to_true = JitIrEmitJump(L);
        JitPatchListToHere(L, left_false);
        LowerExitTests(L, condition->binary.right, tmp, exits);
        JitPatchToHere(L, to_true);
        return;
    }
    u8 rc = LowerTruthOnly(L, condition, tmp);
    u8 z = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {z, 0});
    exits.push_back(JitIrEmitCmpJump(L, IR_CMP_JUMP, rc, z, JIT_NEQ));
}

void LowerIf(JitLoweringState& L, AstNode* node, u32 base) {
    u32 tmp = base;
    AstNode* c = node->if_stmt.condition;
    if (JitExprIsFloat(L, c)) JitDiscard(L, "float if-condition");
    std::vector<u32> exits;
    LowerExitTests(L, c, &tmp, exits);
    const u64 before = L.unset;
    if (node->if_stmt.then_branch) LowerJitStatement(L, node->if_stmt.then_branch, base);
    if (!node->if_stmt.else_branch) {
        JitPatchListToHere(L, exits);
        L.unset |= before;
        return;
    }
    const u64 after_then = L.unset;
    L.unset = before;
    u32 q = JitIrEmitJump(L);
    JitPatchListToHere(L, exits);
    LowerJitStatement(L, node->if_stmt.else_branch, base);
    JitPatchToHere(L, q);
    L.unset |= after_then;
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
    JitLoweringState& L;
    bool gave_up = false;
    u32 count = 0;
    u8 slot[4] = {};
};

bool IsBlockMask(u32 mask) { return mask != 0 && (mask & ~u32(TYPE_OPTIONAL)) == TYPE_BLOCK; }

void ScanHoisting(AstNode* node, void* context) {
    auto* scan = static_cast<HoistScan*>(context);
    if (scan->gave_up || !node) return;
    JitLoweringState& L = scan->L;
    switch (node->kind) {
    case AST_CALL:
        if (!(JitIsIdentifier(node->call.callee, "len") && node->call.arg_count == 1)) {
            scan->gave_up = true;
            return;
        }
        break;
    case AST_ASSIGN:
        if (node->assign.target && node->assign.target->kind == AST_IDENTIFIER &&
            IsBlockMask(node->assign.target->inferred_type)) {
            scan->gave_up = true;
            return;
        }
        break;
    case AST_VAR_DECL: {
        AstNode* init = node->var_decl.initializer;
        if (IsBlockMask(node->var_decl.declared_type) || (init && IsBlockMask(init->inferred_type))) {
            scan->gave_up = true;
            return;
        }
        break;
    }
    case AST_INDEX: {
        AstNode* object = node->index.object;
        i32 slot = JitLocalOf(L, object);
        if (slot >= 0 && IsBlockMask(object->inferred_type) && L.slots[slot].block_width <= 1 &&
            scan->count < 4) {
            bool known = false;
            for (u32 i = 0; i < scan->count; i++) known = known || scan->slot[i] == u8(slot);
            if (!known) scan->slot[scan->count++] = u8(slot);
        }
        break;
    }
    default: break;
    }
    VisitAstChildren(node, ScanHoisting, context);
}

void HoistBlocks(JitLoweringState& L, AstNode* body, u32* tmp, HoistRecord* record) {
    HoistScan scan{L};
    ScanHoisting(body, &scan);
    u32 previous = L.previous_register_count;
    if (scan.gave_up || scan.count == 0 || previous == 0 || previous + 2 * scan.count > 8) return;
    for (u32 i = 0; i < scan.count; i++) {
        u8 p = JitFresh(L, tmp);
        u8 l = JitFresh(L, tmp);
        u8 slot = scan.slot[i];
        JitEmit(L, IR_BLK_HOIST, {p, l, slot, 1});
        JitLocalSlot& s = L.slots[slot];
        record->slot[record->count] = slot;
        record->previous_ptr[record->count] = s.hoisted_ptr;
        record->previous_len[record->count] = s.hoisted_len;
        record->count++;
        s.hoisted_ptr = p;
        s.hoisted_len = l;
    }
}

void RestoreHoisting(JitLoweringState& L, const HoistRecord& record) {
    for (u32 i = 0; i < record.count; i++) {
        JitLocalSlot& s = L.slots[record.slot[i]];
        s.hoisted_ptr = record.previous_ptr[i];
        s.hoisted_len = record.previous_len[i];
    }
}

// The registers of the declarations without a value in a loop's body: what a turn may leave
// without a value at the loop's head for the next one.
struct UnsetScan {
    JitLoweringState& L;
    u64 bits = 0;
};

void ScanUnsetDeclarations(AstNode* node, void* context) {
    if (!node || node->kind == AST_FUNCTION || node->kind == AST_CLASS) return;
    auto* scan = static_cast<UnsetScan*>(context);
    if (node->kind == AST_VAR_DECL && !node->var_decl.initializer && !node->var_decl.is_global) {
        const i32 slot = JitDeclarationSlot(scan->L, node, node->var_decl.slot);
        if (slot >= 0 && slot < 64) scan->bits |= u64(1) << slot;
    }
    VisitAstChildren(node, ScanUnsetDeclarations, context);
}

// The state at a loop's head: the entry's, and what a turn may leave unset.
u64 LoopHeadUnset(JitLoweringState& L, AstNode* body) {
    UnsetScan scan{L};
    ScanUnsetDeclarations(body, &scan);
    return L.unset | scan.bits;
}

// After a loop: its head's state (no turn at all), the end of a turn's and the breaks'.
void JoinAfterLoop(JitLoweringState& L, u64 head, const JitLoopContext& ctx) {
    L.unset |= head | ctx.unset_at_break;
}

void LowerWhile(JitLoweringState& L, AstNode* node, u32 base) {
    if (node->while_stmt.is_do_while) {
        JitDiscard(L, "do-while loop");
        return;
    }
    LoopScope loop(L, 1);
    u32 tmp = base;
    HoistRecord hoisted;
    L.unset = LoopHeadUnset(L, node->while_stmt.body);
    const u64 head_unset = L.unset;
    HoistBlocks(L, node->while_stmt.body, &tmp, &hoisted);
    u32 body_base = tmp;
    u32 head = JitIrLength(L);
    JitIrEmitByte(L, IR_QUANTUM);
    AstNode* c = node->while_stmt.condition;
    std::vector<u32> exits;
    LowerExitTests(L, c, &tmp, exits);
    if (JitExprIsFloat(L, c)) JitDiscard(L, "float while-condition");
    if (node->while_stmt.body) LowerJitStatement(L, node->while_stmt.body, body_base);
    JitPatchListToHere(L, loop.ctx.continues);
    JitIrEmitLoop(L, head);
    JitPatchListToHere(L, exits);
    JitPatchListToHere(L, loop.ctx.breaks);
    RestoreHoisting(L, hoisted);
    JoinAfterLoop(L, head_unset, loop.ctx);
}

void LowerFor(JitLoweringState& L, AstNode* node, u32 base) {
    auto& f = node->for_stmt;
    const size_t scope = JitOpenScope(L);  // what the header declares ends with the loop
    if (f.init) LowerJitStatement(L, f.init, base);
    LoopScope loop(L, 1);
    L.unset = LoopHeadUnset(L, f.body);
    const u64 head_unset = L.unset;
    u32 head = JitIrLength(L);
    JitIrEmitByte(L, IR_QUANTUM);
    std::vector<u32> exits;
    if (f.condition) {
        if (JitExprIsFloat(L, f.condition)) JitDiscard(L, "float for-condition");
        u32 tmp = base;
        LowerExitTests(L, f.condition, &tmp, exits);
    }
    if (f.body) LowerJitStatement(L, f.body, base);
    JitPatchListToHere(L, loop.ctx.continues);
    if (f.step) LowerJitStatement(L, f.step, base);
    JitIrEmitLoop(L, head);
    JitPatchListToHere(L, exits);
    JitPatchListToHere(L, loop.ctx.breaks);
    JoinAfterLoop(L, head_unset, loop.ctx);
    JitCloseScope(L, scope, base);
}

// The variable is the loop's own where the body has a scope of its own; otherwise it belongs
// to the enclosing scope and keeps, after a loop that ran, the upper bound as the interpreter
// leaves it (the step past it is taken back on the way out).
void LowerIter(JitLoweringState& L, AstNode* node, u32 base) {
    auto& it = node->iter;
    i32 found = JitRecordedSlot(L, it.slot);
    if (found < 0) {
        JitDiscard(L, "iter variable without a local slot");
        return;
    }
    if (JitExprIsFloat(L, it.from) || JitExprIsFloat(L, it.to)) JitDiscard(L, "iter with float bounds");
    u8 v = u8(found);
    L.slots[v].is_float = 0;
    u32 tmp = base;
    u8 t = JitFresh(L, &tmp);
    HoistRecord hoisted;
    HoistBlocks(L, it.body, &tmp, &hoisted);
    u32 after = tmp;
    u32 scratch = after;
    u8 ra = LowerJitExpression(L, it.from, &scratch);
    if (ra != v) JitEmit(L, IR_MOV, {v, ra});
    scratch = after;
    u8 rb = LowerJitExpression(L, it.to, &scratch);
    if (rb != t) JitEmit(L, IR_MOV, {t, rb});
    u32 exit = JitIrEmitCmpJump(L, IR_CMP_JUMP, v, t, JIT_LE);
    u32 head = JitIrLength(L);
    JitIrEmitByte(L, IR_QUANTUM);
    const bool scoped = LoopBodyOwnsScope(it.body);
    const size_t scope = JitOpenScope(L);
    JitBind(L, it.var_name, v);
    JitMarkWritten(L, v);  // the start, whether or not a turn runs
    {
        LoopScope loop(L, 1);
        L.unset = LoopHeadUnset(L, it.body);
        const u64 head_unset = L.unset;
        if (it.body) LowerJitStatement(L, it.body, after);
        JitPatchListToHere(L, loop.ctx.continues);
        JitEmit(L, IR_ARITH_IMM8, {v, JIT_ADD, v, 1});
        JitIrEmitCmpLoop(L, v, t, JIT_LE, head);
        if (!scoped) JitEmit(L, IR_ARITH_IMM8, {v, JIT_SUB, v, 1});
        JitPatchToHere(L, exit);
        JitPatchListToHere(L, loop.ctx.breaks);
        JoinAfterLoop(L, head_unset, loop.ctx);
    }
    if (scoped) JitCloseScope(L, scope, base);
    RestoreHoisting(L, hoisted);
}

// What a foreach body may do to the array it walks, judged from its syntax alone: any store
// or call may reach that array under another name (or a field that holds it).
struct ResizeScan {
    JitLoweringState& L;
    bool may_resize = false;
};

void ScanResize(AstNode* node, void* context) {
    auto* scan = static_cast<ResizeScan*>(context);
    if (scan->may_resize || !node) return;
    JitLoweringState& L = scan->L;
    switch (node->kind) {
    case AST_CALL:
        // Script code, or a library call that may change an array.
        if (!JitCallLeavesArraysAlone(L, node)) scan->may_resize = true;
        break;
    case AST_NEW: case AST_FUNCTION: scan->may_resize = true; break;
    case AST_ASSIGN: {
        const AstNode* target = node->assign.target;
        if (!target) break;
        if (target->kind == AST_INDEX) {
            // A store past the end lengthens an array; a string or block keeps its length.
            const u32 m = target->index.object ? target->index.object->inferred_type & ~u32(TYPE_OPTIONAL) : 0;
            if (m != TYPE_STRING && m != TYPE_BLOCK) scan->may_resize = true;
        } else if (target->kind != AST_IDENTIFIER || !JitNamesSomeLocal(L, target->identifier.name)) {
            // A field store releases what the field held, whose destructor may run.
            scan->may_resize = true;
        }
        break;
    }
    case AST_UNARY:
        if ((node->unary.op == TOKEN_INCREMENT || node->unary.op == TOKEN_DECREMENT) &&
            !(node->unary.operand && node->unary.operand->kind == AST_IDENTIFIER &&
              JitNamesSomeLocal(L, node->unary.operand->identifier.name)))
            scan->may_resize = true;
        break;
    default: break;
    }
    if (!scan->may_resize) VisitAstChildren(node, ScanResize, context);
}

bool BodyMayResize(JitLoweringState& L, AstNode* body) {
    ResizeScan scan{L};
    ScanResize(body, &scan);
    return scan.may_resize;
}

// The loop over an array reads the length at every step, as the interpreter does, where the
// body may change it (a store past the end, a call), and each element load keeps its bounds
// check; a body that cannot change it runs on the length read once, as does every loop over a
// string (no string changes its length in place). The walked value is borrowed for the loop:
// from a local, which keeps it whatever the body assigns to the local (a declaration of its
// name in the body is another variable); from a field, only while nothing that may replace
// the field runs. The variables are the loop's own where the body has a scope of its own;
// otherwise they belong to the enclosing scope, where the interpreter leaves nil in them.
void LowerForeach(JitLoweringState& L, AstNode* node, u32 base) {
    auto& fe = node->foreach_stmt;
    i32 found = JitRecordedSlot(L, fe.first_slot);
    if (found < 0) {
        JitDiscard(L, "foreach variable without a local slot");
        return;
    }
    u8 x = u8(found);
    u8 e = JitElementClassOf(fe.iterable ? fe.iterable->inferred_type : 0);
    if (e == JIT_ELEM_NONE || e == JIT_ELEM_BLOCK) {
        JitDiscard(L, "foreach over a non-array iterable");
        return;
    }
    const bool may_resize = fe.body && BodyMayResize(L, fe.body);
    const i32 held = JitLocalOf(L, fe.iterable);
    if (held < 0 && may_resize)
        JitDiscard(L, "foreach over a value no local holds, with a body that may replace it");
    L.slots[x].is_float = e == JIT_ELEM_FLOAT;
    i32 key = fe.second_name ? JitRecordedSlot(L, fe.second_slot) : -1;
    if (key >= 0) L.slots[key].is_float = 0;
    // The analyzer leaves the variables' types open: an element is the array's item type, a
    // string's byte a char, and the position an int.
    const u32 previous_x = L.slots[x].value_type;
    const u32 previous_key = key >= 0 ? L.slots[key].value_type : 0;
    L.slots[x].value_type = e == JIT_ELEM_INT    ? u32(TYPE_INT)
                            : e == JIT_ELEM_BOOL ? u32(TYPE_BOOL)
                            : e == JIT_ELEM_FLOAT ? 0
                                                  : u32(TYPE_CHAR);
    if (key >= 0) L.slots[key].value_type = TYPE_INT;
    u32 tmp = base;
    const bool reread = may_resize && e != JIT_ELEM_STRING;
    u8 A = JitFresh(L, &tmp);
    u8 I = JitFresh(L, &tmp);
    u8 N = JitFresh(L, &tmp);
    u32 body_base = tmp;
    u8 re = LowerJitExpression(L, fe.iterable, &tmp);
    if (re != A) JitEmit(L, IR_MOV, {A, re});
    JitEmit(L, IR_IMM8, {I, 0});
    if (key >= 0) JitEmit(L, IR_MOV, {u8(key), I});
    JitEmit(L, IR_LEN, {N, A});
    u32 exit = JitIrEmitCmpJump(L, IR_CMP_JUMP, I, N, JIT_LT);
    u32 head = JitIrLength(L);
    JitIrEmitByte(L, IR_QUANTUM);
    if (reread) JitEmit(L, IR_BOUNDS_CHECK, {A, I});
    JitEmit(L, e == JIT_ELEM_STRING ? IR_LOAD_STR : e == JIT_ELEM_FLOAT ? IR_LOAD_FARR : IR_LOAD_ARR, {x, A, I});
    const size_t scope = JitOpenScope(L);
    JitBind(L, fe.first_name, x);
    if (key >= 0) JitBind(L, fe.second_name, key);
    const u64 entry_unset = L.unset;
    JitMarkWritten(L, x);  // in the body; after the loop reads of them are refused
    JitMarkWritten(L, key);
    LoopScope loop(L, 1);
    L.unset = LoopHeadUnset(L, fe.body);
    const u64 head_unset = L.unset;
    if (fe.body) LowerJitStatement(L, fe.body, body_base);
    JitPatchListToHere(L, loop.ctx.continues);
    JitEmit(L, IR_ARITH_IMM8, {I, JIT_ADD, I, 1});
    if (key >= 0) JitEmit(L, IR_MOV, {u8(key), I});
    if (reread) JitEmit(L, IR_LEN, {N, A});
    JitIrEmitCmpLoop(L, I, N, JIT_LT, head);
    JitPatchToHere(L, exit);
    JitPatchListToHere(L, loop.ctx.breaks);
    JoinAfterLoop(L, head_unset | entry_unset, loop.ctx);
    L.slots[x].value_type = previous_x;
    if (key >= 0) L.slots[key].value_type = previous_key;
    if (LoopBodyOwnsScope(fe.body)) {
        JitCloseScope(L, scope, base);
    } else {
        for (size_t i = scope; i < scope + (key >= 0 ? 2 : 1) && i < L.bindings.size(); i++)
            L.bindings[i].nil_after_loop = 1;
    }
}

void LowerSwitch(JitLoweringState& L, AstNode* node, u32 base) {
    auto& sw = node->switch_stmt;
    const char* non_integer = "switch on a non-integer value";
    AstNode* subject = sw.subject;
    u32 m = subject ? subject->inferred_type : 0;
    if (!subject || JitExprIsFloat(L, subject) || ((m & 0xE7FFFFFFu) != 0 && (m & 0xEFFFFF75u) != 0))
        JitDiscard(L, non_integer);
    if (!subject) return;
    u32 tmp = base;
    u8 rs = LowerJitExpression(L, subject, &tmp);
    if (sw.case_count > 64) JitDiscard(L, "switch with too many cases for the JIT");
    u32 cases = sw.case_count < 64 ? sw.case_count : 64;
    std::vector<std::vector<u32>> to_body(cases);
    for (u32 i = 0; i < cases; i++) {
        const SwitchCase& c = sw.cases[i];
        if (c.value_count > 16) JitDiscard(L, "switch case with too many values for the JIT");
        u32 values = c.value_count < 16 ? c.value_count : 16;
        for (u32 j = 0; j < values; j++) {
            AstNode* value = c.values[j];
            if (JitExprIsFloat(L, value)) JitDiscard(L, non_integer);
            u32 value_tmp = tmp;
            u8 rv = LowerJitExpression(L, value, &value_tmp);
            u32 next = JitIrEmitCmpJump(L, IR_CMP_JUMP, rs, rv, JIT_EQ);
            to_body[i].push_back(JitIrEmitJump(L));
            JitPatchToHere(L, next);
        }
    }
    u32 to_default = JitIrEmitJump(L);
    std::vector<u32> breaks;
    {
        LoopScope context(L, 0);
        // Each case is entered from the subject or falls in from the one before.
        const u64 entry = L.unset;
        for (u32 i = 0; i < cases; i++) {
            JitPatchListToHere(L, to_body[i]);
            L.unset |= entry;
            const SwitchCase& c = sw.cases[i];
            for (u32 k = 0; k < c.statement_count; k++)
                if (c.statements[k]) LowerJitStatement(L, c.statements[k], base);
        }
        JitPatchToHere(L, to_default);
        L.unset |= entry;
        for (u32 k = 0; k < sw.default_count; k++)
            if (sw.default_statements[k]) LowerJitStatement(L, sw.default_statements[k], base);
        L.unset |= entry | context.ctx.unset_at_break;
        breaks.swap(context.ctx.breaks);
    }
    JitPatchListToHere(L, breaks);
}

// A break or continue: the owned locals of the blocks it leaves go first, as at their ends;
// the path ends here (a break's state joins the one after its construct).
void LowerJumpOut(JitLoweringState& L, bool is_continue, u32 base) {
    JitLoopContext* ctx = L.loops;
    while (ctx && is_continue && !ctx->is_loop) ctx = ctx->previous;
    if (!ctx) return;
    JitReleaseBoundSince(L, ctx->bindings, base);
    u32 at = JitIrEmitJump(L);
    (is_continue ? ctx->continues : ctx->breaks).push_back(at);
    if (!is_continue) ctx->unset_at_break |= L.unset;
    L.unset = 0;
}

bool IsStatementKind(u32 kind) {
    switch (kind) {
    case AST_VAR_DECL: case AST_CONST_DECL: case AST_BLOCK: case AST_RETURN: case AST_IF: case AST_WHILE:
    case AST_FOR: case AST_ITER: case AST_FOREACH: case AST_SWITCH: case AST_BREAK: case AST_CONTINUE:
    case AST_EXPR_STMT:
        return true;
    default: return false;
    }
}

}  // namespace

void LowerJitStatement(JitLoweringState& L, AstNode* node, u32 base) {
    if (!node) return;
    switch (node->kind) {
    case AST_BLOCK: {
        const size_t scope = JitOpenScope(L);
        for (u32 i = 0; i < node->block.count; i++) LowerJitStatement(L, node->block.statements[i], base);
        JitCloseScope(L, scope, base);
        return;
    }
    case AST_EXPR_STMT: {
        AstNode* e = node->expr_stmt.expression;
        if (!e) return;
        if (IsStatementKind(e->kind)) {
            LowerJitStatement(L, e, base);
        } else if (e->kind == AST_ASSIGN) {
            LowerAssignment(L, e, base);
        } else {
            u32 tmp = base;
            L.result_ignored = 1;
            LowerJitExpression(L, e, &tmp);
            L.result_ignored = 0;
        }
        return;
    }
    case AST_ASSIGN: LowerAssignment(L, node, base); return;
    case AST_VAR_DECL: LowerDeclaration(L, node, base, false); return;
    case AST_CONST_DECL: LowerDeclaration(L, node, base, true); return;
    case AST_RETURN: LowerReturn(L, node, base); return;
    case AST_IF: LowerIf(L, node, base); return;
    case AST_WHILE: LowerWhile(L, node, base); return;
    case AST_FOR: LowerFor(L, node, base); return;
    case AST_ITER: LowerIter(L, node, base); return;
    case AST_FOREACH: LowerForeach(L, node, base); return;
    case AST_SWITCH: LowerSwitch(L, node, base); return;
    case AST_BREAK: LowerJumpOut(L, false, base); return;
    case AST_CONTINUE: LowerJumpOut(L, true, base); return;
    default: {
        u32 tmp = base;
        LowerJitExpression(L, node, &tmp);
        return;
    }
    }
}

}  // namespace tarvik
