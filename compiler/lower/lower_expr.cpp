// Lowering of expressions: literals, reads of locals and fields, operators (integer division
// by constants without a division, multiply-add, short-circuit operators), comparisons,
// casts, the conditional operator, assignment as a value, indexing, len, int and float.
// Calls, allocations and strings are lower_call.cpp's.
#include <cstring>

#include "compiler/codegen/codegen.h"
#include "compiler/codegen/codegen.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literal.h"
#include "compiler/front/literals.h"
#include "compiler/lower/lower_internal.h"
#include "runtime/text/hash.h"

namespace tarvik {

namespace {

constexpr u32 FLOAT_OR_UNTYPED = 0xFFFFFFFFu;

const char* const REASON_SHORT_CIRCUIT_VALUE =
    "value of &&/|| with an operand that is not a bool (the interpreter gives the operand itself)";

bool MaskHasFloat(u32 mask) { return mask != FLOAT_OR_UNTYPED && (mask & TYPE_FLOAT) != 0; }

// A refused expression: the reason, and a temporary holding 0 so that the IR stays well formed.
u8 Refuse(JitLoweringState& L, const char* reason, u32* tmp) {
    JitDiscard(L, reason);
    u8 t = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {t, 0});
    return t;
}

bool IsComparison(u32 op) { return op >= TOKEN_EQ && op <= TOKEN_GE; }

u8 ConditionOf(u32 op) { return u8(op - TOKEN_EQ); }

// An identifier naming a parameter of the function (never nil: parameters are typed).
bool IsParameter(JitLoweringState& L, const AstNode* node) {
    i32 slot = JitLocalOf(L, node);
    return slot >= 0 && u32(slot) < L.function->function.param_count;
}

// ---- Literals, identifiers and members -----------------------------------------------------

u8 LowerLiteral(JitLoweringState& L, AstNode* node, u32* tmp) {
    switch (node->literal.type) {
    case LIT_NIL: return Refuse(L, "nil literal", tmp);
    case LIT_INT: {
        i64 v = 0;
        if (!ParseIntLiteral(node->literal.text, &v)) return Refuse(L, "unparseable int literal", tmp);
        u8 t = JitFresh(L, tmp);
        JitEmitInt(L, t, v);
        return t;
    }
    case LIT_FLOAT: {
        f64 d = ParseFloatLiteral(node->literal.text);
        u64 bits;
        memcpy(&bits, &d, 8);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_FIMM, {t});
        JitIrEmitU64(L, bits);
        return t;
    }
    case LIT_CHAR: {
        u8 t = JitFresh(L, tmp);
        JitEmitInt(L, t, i64(DecodeCharLiteral(node->literal.text)));
        return t;
    }
    case LIT_BOOL: {
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_IMM8, {t, u8(node->literal.text && node->literal.text[0] == 'f' ? 0 : 1)});
        return t;
    }
    default: return Refuse(L, "string/reference literal", tmp);
    }
}

// Loads a field of this by its class (a float, an untagged scalar, or a borrowed Value).
u8 LoadThisField(JitLoweringState& L, const char* name, JitFieldClass c, u32* tmp) {
    u8 t = JitFresh(L, tmp);
    JitEmit(L, c == JIT_FIELD_FLOAT ? IR_LOAD_THIS_F : c == JIT_FIELD_SCALAR ? IR_LOAD_THIS_I : IR_LOAD_THIS_OBJ, {t});
    JitIrEmitU64(L, hash_cstring(name));
    if (c == JIT_FIELD_REFERENCE) {
        L.field_reference = t;
        L.field_reference_end = JitIrLength(L);
    }
    return t;
}

u8 LowerIdentifier(JitLoweringState& L, AstNode* node, u32* tmp) {
    const char* name = node->identifier.name;
    i32 slot = JitFindLocal(L, name);
    if (slot >= 0) return u8(slot);
    if (JitIsThisField(L, name)) {
        JitFieldClass c = JitFieldClassOf(FindFieldType(L.cg, name));
        if (c != JIT_FIELD_NONE) return LoadThisField(L, name, c, tmp);
    }
    return Refuse(L, "reads a global variable", tmp);
}

u8 LowerMember(JitLoweringState& L, AstNode* node, u32* tmp) {
    AstNode* object = node->property.object;
    AstNode* key = node->property.key;
    if (JitIsStringKey(key) && object) {
        const char* field = key->literal.text;
        if (JitIsThis(object) && JitInInstanceMethod(L)) {
            JitFieldClass c = JitFieldClassOf(node->inferred_type);
            if (c == JIT_FIELD_NONE) return Refuse(L, "this.<field> read of an untyped field", tmp);
            return LoadThisField(L, field, c, tmp);
        }
        i32 slot = JitLocalOf(L, object);
        const char* class_name = JitLocalClass(L, slot);
        JitFieldClass c =
            class_name ? JitFieldClassOf(FindInheritedFieldType(L.cg, class_name, field)) : JIT_FIELD_NONE;
        if (c != JIT_FIELD_NONE) {
            u8 t = JitFresh(L, tmp);
            JitEmit(L, c == JIT_FIELD_FLOAT ? IR_LOAD_OBJ_F : c == JIT_FIELD_SCALAR ? IR_LOAD_OBJ_I : IR_LOAD_OBJ_OBJ,
                     {t, u8(slot)});
            JitIrEmitU64(L, hash_cstring(class_name));
            JitIrEmitU64(L, hash_cstring(field));
            if (c == JIT_FIELD_REFERENCE) {
                L.field_reference = t;
                L.field_reference_end = JitIrLength(L);
            }
            return t;
        }
    }
    return Refuse(L, "member access (only this.<field> and typed <param>.<field> are JIT-lowered)", tmp);
}

// ---- Operators -----------------------------------------------------------------------------

// ++ and -- as statements: the updated value is written back to a local or a field of this.
u8 LowerIncrement(JitLoweringState& L, AstNode* node, u32* tmp) {
    AstNode* operand = node->unary.operand;
    bool up = node->unary.op == TOKEN_INCREMENT;
    bool is_float = JitExprIsFloat(L, operand);
    u8 x = LowerJitExpression(L, operand, tmp);
    u8 t = JitFresh(L, tmp);
    if (is_float) {
        u8 one = JitFresh(L, tmp);
        f64 d = 1.0;
        u64 bits;
        memcpy(&bits, &d, 8);
        JitEmit(L, IR_FIMM, {one});
        JitIrEmitU64(L, bits);
        JitEmit(L, IR_ARITH_FF, {t, u8(up ? JIT_ADD : JIT_SUB), x, one});
    } else {
        JitEmit(L, IR_ARITH_IMM8, {t, u8(up ? JIT_ADD : JIT_SUB), x, 1});
    }
    i32 slot = JitLocalOf(L, operand);
    if (slot >= 0) {
        JitEmit(L, is_float ? IR_FMOV : IR_MOV, {u8(slot), t});
        return t;
    }
    if (operand->kind == AST_IDENTIFIER && JitIsThisField(L, operand->identifier.name)) {
        const char* name = operand->identifier.name;
        u32 m = FindFieldType(L.cg, name) & ~u32(TYPE_OPTIONAL);
        if (m == TYPE_FLOAT && is_float) {
            JitEmit(L, IR_STORE_THIS_F, {t});
            JitIrEmitU64(L, hash_cstring(name));
            return t;
        }
        if ((m == TYPE_INT || m == TYPE_CHAR) && !is_float) {
            JitEmit(L, IR_STORE_THIS, {t, u8(m == TYPE_INT ? 1 : 3)});
            JitIrEmitU64(L, hash_cstring(name));
            return t;
        }
    }
    JitDiscard(L, "++/-- on an unsupported operand");
    return t;
}

u8 LowerUnary(JitLoweringState& L, AstNode* node, u32* tmp) {
    AstNode* operand = node->unary.operand;
    u32 op = node->unary.op;
    if (op == TOKEN_INCREMENT || op == TOKEN_DECREMENT) return LowerIncrement(L, node, tmp);
    bool is_float = JitExprIsFloat(L, operand);
    if (op == TOKEN_BANG) {
        if (is_float) return Refuse(L, "'!' on a float operand", tmp);
        u8 x = LowerTruthOnly(L, operand, tmp);
        u8 z = JitFresh(L, tmp);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_IMM8, {z, 0});
        JitEmit(L, IR_IMM8, {t, 1});
        u32 p = JitIrEmitCmpJump(L, IR_CMP_JUMP, x, z, JIT_NEQ);
        JitEmit(L, IR_IMM8, {t, 0});
        JitPatchToHere(L, p);
        return t;
    }
    if (op == TOKEN_MINUS) {
        u8 x = LowerJitExpression(L, operand, tmp);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, is_float ? IR_NEG_F : IR_NEG_I, {t, x});
        return t;
    }
    if (op == TOKEN_TILDE) {
        // The complement is an XOR with all ones (the immediate -1, sign-extended).
        if (is_float) return Refuse(L, "operator has no JIT lowering", tmp);
        u8 x = LowerJitExpression(L, operand, tmp);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_ARITH_IMM8, {t, JIT_XOR, x, u8(i8(-1))});
        return t;
    }
    return Refuse(L, "expression has no JIT lowering", tmp);
}

// The destination of an arithmetic result: b's register when b is the newest temporary, then
// a's, else a fresh one.
u8 ArithDestination(JitLoweringState& L, u8 a, u8 b, u32* tmp) {
    if (JitIsNewestTemp(L, b, *tmp)) return b;
    if (JitIsNewestTemp(L, a, *tmp)) return a;
    return JitFresh(L, tmp);
}

u8 LowerDivisionByConstant(JitLoweringState& L, u32 op, AstNode* left, i64 d, u32* tmp) {
    bool is_mod = op == TOKEN_PERCENT;
    u8 x = LowerJitExpression(L, left, tmp);
    if (d >= 2 && d <= 128 && (d & (d - 1)) == 0) {
        u8 k = 0;
        while ((i64(1) << k) != d) k++;
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_ARITH_IMM8, {t, JIT_SHR, x, 63});
        JitEmit(L, IR_ARITH_IMM8, {t, JIT_AND, t, u8(d - 1)});
        if (!is_mod) {
            JitEmit(L, IR_ARITH_II, {t, JIT_ADD, x, t});
            JitEmit(L, IR_ARITH_IMM8, {t, JIT_SHR, t, k});
            return t;
        }
        u8 r = JitFresh(L, tmp);
        JitEmit(L, IR_ARITH_II, {r, JIT_ADD, x, t});
        JitEmit(L, IR_ARITH_IMM8, {r, JIT_AND, r, u8(d - 1)});
        JitEmit(L, IR_ARITH_II, {r, JIT_SUB, r, t});
        return r;
    }
    if (d == 1 || d == -1) {
        if (!is_mod && d == 1) return x;
        u8 t = JitFresh(L, tmp);
        if (is_mod) JitEmit(L, IR_IMM8, {t, 0});
        else JitEmit(L, IR_NEG_I, {t, x});
        return t;
    }
    JitDivisionMagic magic = ComputeDivisionMagic(d);
    u8 m = JitFresh(L, tmp);
    JitEmit(L, IR_IMM, {m});
    JitIrEmitU64(L, u64(magic.multiplier));
    u8 q = JitFresh(L, tmp);
    JitEmit(L, IR_MULHI, {q, x, m});
    if (d > 0 && magic.multiplier < 0) JitEmit(L, IR_ARITH_II, {q, JIT_ADD, q, x});
    if (d < 0 && magic.multiplier > 0) JitEmit(L, IR_ARITH_II, {q, JIT_SUB, q, x});
    if (magic.shift > 0) JitEmit(L, IR_ARITH_IMM8, {q, JIT_SHR, q, u8(magic.shift)});
    u8 u = JitFresh(L, tmp);
    JitEmit(L, IR_ARITH_IMM8, {u, JIT_SHR, q, 63});
    JitEmit(L, IR_ARITH_IMM8, {u, JIT_AND, u, 1});
    JitEmit(L, IR_ARITH_II, {q, JIT_ADD, q, u});
    if (!is_mod) return q;
    u8 r = JitFresh(L, tmp);
    if (d >= -128 && d <= 127) {
        JitEmit(L, IR_ARITH_IMM8, {r, JIT_MUL, q, u8(i8(d))});
    } else {
        u8 c = JitFresh(L, tmp);
        JitEmitInt(L, c, d);
        JitEmit(L, IR_ARITH_II, {r, JIT_MUL, q, c});
    }
    u8 z = JitFresh(L, tmp);
    JitEmit(L, IR_ARITH_II, {z, JIT_SUB, x, r});
    return z;
}

// A product a * b with a float factor.
bool IsFloatProduct(JitLoweringState& L, AstNode* node) {
    return node && node->kind == AST_BINARY && node->binary.op == TOKEN_STAR &&
           (JitExprIsFloat(L, node->binary.left) || JitExprIsFloat(L, node->binary.right));
}

u8 LowerFloatOf(JitLoweringState& L, AstNode* node, u32* tmp) {
    return LowerAsFloat(L, node, LowerJitExpression(L, node, tmp), tmp);
}

u8 LowerBinary(JitLoweringState& L, AstNode* node, u32* tmp) {
    u32 op = node->binary.op;
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    // 1. A typed parameter is never nil.
    if ((op == TOKEN_EQ || op == TOKEN_NE) &&
        ((JitIsLiteral(left, LIT_NIL) && IsParameter(L, right)) ||
         (JitIsLiteral(right, LIT_NIL) && IsParameter(L, left)))) {
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_IMM8, {t, u8(op == TOKEN_EQ ? 0 : 1)});
        return t;
    }
    // 2. String concatenation, only where its new string has an owner.
    if (op == TOKEN_PLUS && JitIsConcatChain(L, node)) {
        if (!L.allocation_allowed)
            return Refuse(L, "string concatenation is only JIT-lowered as a local initializer or a return value", tmp);
        L.allocation_allowed = 0;
        return LowerStringConcatPair(L, node, tmp);
    }
    // 3. Comparison of two strings.
    if (IsComparison(op) && JitIsStringOperand(L, left) && JitIsStringOperand(L, right))
        return LowerStringCompare(L, node, tmp);
    // 4. Everything else works on scalars (two chars added make a string).
    const bool chars = (left->inferred_type & ~u32(TYPE_OPTIONAL)) == TYPE_CHAR &&
                       (right->inferred_type & ~u32(TYPE_OPTIONAL)) == TYPE_CHAR;
    if (op == TOKEN_PLUS && chars)
        return Refuse(L, "operator on a non-scalar operand (string/array/object comparison beyond string==string)",
                      tmp);
    for (AstNode* side : {left, right})
        if (!JitIsLiteral(side, LIT_NIL) && JitMaskNonScalar(JitExprMask(L, side)))
            return Refuse(L, "operator on a non-scalar operand (string/array/object comparison beyond string==string)",
                          tmp);
    bool left_float = JitExprIsFloat(L, left);
    bool right_float = JitExprIsFloat(L, right);
    bool any_float = left_float || right_float;
    // 5. Short-circuit operators give the deciding operand's value, of that operand's type:
    // a use that reads more than its truth takes it only where every operand is a bool, or
    // where the consumer checked each operand's type itself.
    if (op == TOKEN_AND || op == TOKEN_OR) {
        const bool truth_only = L.truth_only == node;
        const bool kinds_checked = L.kinds_checked == node;
        L.truth_only = nullptr;
        L.kinds_checked = nullptr;
        if (any_float) return Refuse(L, "&&/|| on a float operand", tmp);
        if (!truth_only && !kinds_checked && !JitShortCircuitGivesBool(L, node))
            return Refuse(L, REASON_SHORT_CIRCUIT_VALUE, tmp);
        // An operand that is itself && or || is used as the whole is.
        auto pass_on = [&](const AstNode* operand) {
            if (truth_only) L.truth_only = operand;
            if (kinds_checked) L.kinds_checked = operand;
        };
        pass_on(left);
        u8 l = LowerJitExpression(L, left, tmp);
        u8 t = JitFresh(L, tmp);
        u8 z = JitFresh(L, tmp);
        JitEmit(L, IR_IMM8, {z, 0});
        u32 p;
        if (op == TOKEN_AND) {
            JitEmit(L, IR_IMM8, {t, 0});
            p = JitIrEmitCmpJump(L, IR_CMP_JUMP, l, z, JIT_NEQ);
        } else {
            JitEmit(L, IR_MOV, {t, l});
            p = JitIrEmitCmpJump(L, IR_CMP_JUMP, l, z, JIT_EQ);
        }
        pass_on(right);
        u8 r = LowerJitExpression(L, right, tmp);
        JitEmit(L, IR_MOV, {t, r});
        JitPatchToHere(L, p);
        return t;
    }
    // 6. Multiply-add of floats: a * b + c, the product the left operand of the sum (it is the
    // first operand of the machine's add, whose NaN a sum of two NaNs keeps; c + a * b keeps c's
    // and takes the general case).
    if (op == TOKEN_PLUS && any_float && IsFloatProduct(L, left)) {
        u8 a = LowerFloatOf(L, left->binary.left, tmp);
        u8 b = LowerFloatOf(L, left->binary.right, tmp);
        u8 c = LowerFloatOf(L, right, tmp);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_FFMA, {t, a, b, c});
        return t;
    }
    i32 arith = BinaryOpToJitArith(op);
    i64 d;
    bool literal_right = !any_float && JitIntLiteral(right, &d);
    // 7. Integer division and remainder by a constant.
    if (literal_right && (op == TOKEN_SLASH || op == TOKEN_PERCENT) && d != 0 && d != INT64_MIN)
        return LowerDivisionByConstant(L, op, left, d, tmp);
    // 8. A small constant operand.
    if (literal_right && arith >= 0 && d >= -128 && d <= 127) {
        u8 x = LowerJitExpression(L, left, tmp);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_ARITH_IMM8, {t, u8(arith), x, u8(i8(d))});
        return t;
    }
    // 9. The general case.
    bool comparison = IsComparison(op);
    if (arith < 0 && !comparison) return Refuse(L, "operator has no JIT lowering", tmp);
    if (any_float && arith >= 0 && arith != JIT_ADD && arith != JIT_SUB && arith != JIT_MUL && arith != JIT_DIV)
        return Refuse(L, "operator has no JIT lowering", tmp);
    u8 a = LowerJitExpression(L, left, tmp);
    if (any_float) a = LowerAsFloat(L, left, a, tmp);
    u8 b = LowerJitExpression(L, right, tmp);
    if (any_float) b = LowerAsFloat(L, right, b, tmp);
    if (!comparison) {
        u8 t = ArithDestination(L, a, b, tmp);
        JitEmit(L, any_float ? IR_ARITH_FF : IR_ARITH_II, {t, u8(arith), a, b});
        return t;
    }
    u8 t = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {t, 0});
    u32 p = JitIrEmitCmpJump(L, any_float ? IR_FCMP_JUMP : IR_CMP_JUMP, a, b, ConditionOf(op));
    JitEmit(L, IR_IMM8, {t, 1});
    JitPatchToHere(L, p);
    return t;
}

// ---- Casts, conditionals, assignments as values ------------------------------------------

u8 LowerCast(JitLoweringState& L, AstNode* node, u32* tmp) {
    AstNode* operand = node->cast.operand;
    u32 target = node->cast.target_type;
    bool is_float = JitExprIsFloat(L, operand);
    const bool to_bool = (target & ~u32(TYPE_OPTIONAL)) == TYPE_BOOL;
    u8 x = to_bool ? LowerTruthOnly(L, operand, tmp) : LowerJitExpression(L, operand, tmp);
    u8 t = JitFresh(L, tmp);
    if (target & TYPE_FLOAT) {
        JitEmit(L, is_float ? IR_FMOV : IR_I2F, {t, x});
        return t;
    }
    if (to_bool) {
        // A bool is 0 or 1: any other value converts by its truth.
        u8 z = JitFresh(L, tmp);
        if (is_float) {
            f64 zero = 0.0;
            u64 bits;
            memcpy(&bits, &zero, 8);
            JitEmit(L, IR_FIMM, {z});
            JitIrEmitU64(L, bits);
        } else {
            JitEmit(L, IR_IMM8, {z, 0});
        }
        JitEmit(L, IR_IMM8, {t, 0});
        u32 p = JitIrEmitCmpJump(L, is_float ? IR_FCMP_JUMP : IR_CMP_JUMP, x, z, JIT_NEQ);
        JitEmit(L, IR_IMM8, {t, 1});
        JitPatchToHere(L, p);
        return t;
    }
    if ((target & ~u32(TYPE_OPTIONAL)) == TYPE_CHAR) {
        // A char made of a number keeps its low 8 bits, as the interpreter's conversion does.
        if (is_float) JitDiscard(L, "cast of a float to char");
        u8 m = JitFresh(L, tmp);
        JitEmit(L, IR_IMM, {m});
        JitIrEmitU64(L, 0xFF);
        JitEmit(L, IR_ARITH_II, {t, JIT_AND, x, m});
        return t;
    }
    if (target & 0x8Au) {
        JitEmit(L, is_float ? IR_F2I : IR_MOV, {t, x});
        return t;
    }
    if (is_float) {
        JitDiscard(L, "cast of a float to a non-numeric type");
        return t;
    }
    // A cast to another type keeps the register only when the value already has that type;
    // anything else is a conversion the IR cannot make.
    u32 from = operand->inferred_type & ~u32(TYPE_OPTIONAL);
    if (from == 0 || (from & ~(target & ~u32(TYPE_OPTIONAL))) != 0)
        JitDiscard(L, "cast to a non-numeric type converts the value");
    JitEmit(L, IR_MOV, {t, x});
    return t;
}

u8 LowerConditional(JitLoweringState& L, AstNode* node, u32* tmp) {
    AstNode* c = node->conditional.condition;
    AstNode* a = node->conditional.then_expr;
    AstNode* b = node->conditional.else_expr;
    if (JitExprIsFloat(L, c)) return Refuse(L, "float ternary condition", tmp);
    bool is_float = JitExprIsFloat(L, a) || JitExprIsFloat(L, b);
    // The interpreter gives the branch taken as it is: an int stays an int beside a float.
    if (is_float && !(JitExprIsFloat(L, a) && JitExprIsFloat(L, b)))
        JitDiscard(L, "conditional of an int and a float (the interpreter keeps the type of the branch taken)");
    u8 t = JitFresh(L, tmp);
    u8 rc = LowerTruthOnly(L, c, tmp);
    u8 z = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {z, 0});
    u32 p = JitIrEmitCmpJump(L, IR_CMP_JUMP, rc, z, JIT_NEQ);
    u32 branch = *tmp;
    u8 ra = LowerJitExpression(L, a, tmp);
    if (is_float) ra = LowerAsFloat(L, a, ra, tmp);
    JitEmit(L, is_float ? IR_FMOV : IR_MOV, {t, ra});
    u32 q = JitIrEmitJump(L);
    JitPatchToHere(L, p);
    *tmp = branch;
    u8 rb = LowerJitExpression(L, b, tmp);
    if (is_float) rb = LowerAsFloat(L, b, rb, tmp);
    JitEmit(L, is_float ? IR_FMOV : IR_MOV, {t, rb});
    JitPatchToHere(L, q);
    *tmp = u32(t) + 1;
    return t;
}

u8 LowerAssignmentValue(JitLoweringState& L, AstNode* node, u32* tmp) {
    i32 slot = JitLocalOf(L, node->assign.target);
    if (node->assign.op != TOKEN_ASSIGN || slot < 0) return Refuse(L, "expression has no JIT lowering", tmp);
    JitLocalSlot& s = L.slots[slot];
    if (s.owns_reference) return Refuse(L, "assignment to a local holding an owned buffer", tmp);
    AstNode* value = node->assign.value;
    if (JitStoreChangesType(L, JitStoreLocation(L, slot, node->assign.target), value))
        JitDiscard(L, JIT_REASON_LOCAL_OF_ANOTHER_TYPE);
    u8 r = LowerJitExpression(L, value, tmp);
    bool value_float = JitExprIsFloat(L, value);
    if (!s.is_float && value_float) JitDiscard(L, "assignment changes a local's numeric type");
    else if (s.is_float && !value_float) JitDiscard(L, "int value stored into a float local (the interpreter keeps the int)");
    else if (r != u8(slot)) JitEmit(L, s.is_float ? IR_FMOV : IR_MOV, {u8(slot), r});
    return u8(slot);
}

// ---- Indexing and the language's built-in functions --------------------------------------

u8 LowerIndex(JitLoweringState& L, AstNode* node, u32* tmp) {
    AstNode* index = node->index.index;
    u8 t = JitFresh(L, tmp);
    u8 a;
    u32 mask;
    i32 slot;
    if (!JitLowerElementBase(L, node->index.object, tmp, &a, &mask, &slot)) {
        JitDiscard(L, "indexing an unsupported base");
        return t;
    }
    JitElementClass e = JitElementClassOf(mask);
    if (e == JIT_ELEM_NONE) {
        JitDiscard(L, "indexing an unsupported base");
        return t;
    }
    if (JitExprIsFloat(L, index)) {
        JitDiscard(L, "float array index");
        return t;
    }
    if (e == JIT_ELEM_BLOCK) {
        u8 i = LowerJitExpression(L, index, tmp);
        u8 width = slot >= 0 && L.slots[slot].block_width ? L.slots[slot].block_width : 1;
        if (slot >= 0 && width == 1 && L.slots[slot].hoisted_ptr != JIT_NOT_HOISTED)
            JitEmit(L, IR_BLOCK_LDH, {t, a, L.slots[slot].hoisted_ptr, L.slots[slot].hoisted_len, i, 1});
        else
            JitEmit(L, IR_BLOCK_LD, {t, a, i, width});
        return t;
    }
    u8 op_c = e == JIT_ELEM_STRING ? IR_LOAD_STRC : e == JIT_ELEM_FLOAT ? IR_LOAD_FARRC : IR_LOAD_ARRC;
    u8 op_r = e == JIT_ELEM_STRING ? IR_LOAD_STR : e == JIT_ELEM_FLOAT ? IR_LOAD_FARR : IR_LOAD_ARR;
    u8 k;
    if (JitSmallIndex(index, &k)) {
        JitEmit(L, IR_BOUNDS_CHECKC, {a, k});
        JitEmit(L, op_c, {t, a, k});
        return t;
    }
    u8 i = LowerJitExpression(L, index, tmp);
    JitEmit(L, IR_BOUNDS_CHECK, {a, i});
    JitEmit(L, op_r, {t, a, i});
    return t;
}

bool IsNumericMask(u32 mask) {
    u32 m = mask & ~u32(TYPE_OPTIONAL);
    return m != 0 && (m & ~u32(TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)) == 0;
}

// len, int and float of one argument; false when the call is none of them.
bool LowerLanguageBuiltin(JitLoweringState& L, AstNode* node, u32* tmp, u8* result) {
    AstNode* callee = node->call.callee;
    if (!callee || callee->kind != AST_IDENTIFIER || node->call.arg_count != 1) return false;
    if (JitFindLocal(L, callee->identifier.name) >= 0) return false;
    const char* name = callee->identifier.name;
    AstNode* x = node->call.args[0];
    if (strcmp(name, "len") == 0) {
        // The element bits of a typed array's mask are part of the array type, not a scalar.
        u32 m = x->inferred_type;
        u32 scalars = (m & TYPE_ARRAY) ? 0 : m & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL);
        if (!(m & (TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK)) || scalars) {
            *result = Refuse(L, "len() on a non-object argument", tmp);
            return true;
        }
        u8 r = LowerJitExpression(L, x, tmp);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_LEN, {t, r});
        *result = t;
        return true;
    }
    bool to_int = strcmp(name, "int") == 0;
    if (!to_int && strcmp(name, "float") != 0) return false;
    if (JitProgramDeclares(L, name)) return false;
    if (!IsNumericMask(x->inferred_type)) {
        *result = Refuse(L, "int()/float() on a non-numeric operand", tmp);
        return true;
    }
    bool is_float = JitExprIsFloat(L, x);
    u8 r = LowerJitExpression(L, x, tmp);
    u8 t = JitFresh(L, tmp);
    if (to_int) JitEmit(L, is_float ? IR_F2I : IR_MOV, {t, r});
    else JitEmit(L, is_float ? IR_FMOV : IR_I2F, {t, r});
    *result = t;
    return true;
}

}  // namespace

bool JitProgramDeclares(JitLoweringState& L, const char* name) {
    AstNode* root = L.cg->root;
    if (!root || root->kind != AST_BLOCK) return false;
    for (u32 i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s && s->kind == AST_FUNCTION && s->function.name && strcmp(s->function.name, name) == 0) return true;
    }
    return false;
}

u8 LowerJitExpression(JitLoweringState& L, AstNode* node, u32* tmp) {
    if (!node) return Refuse(L, "expression has no JIT lowering", tmp);
    switch (node->kind) {
    case AST_LITERAL: return LowerLiteral(L, node, tmp);
    case AST_IDENTIFIER: return LowerIdentifier(L, node, tmp);
    case AST_PROPERTY: return LowerMember(L, node, tmp);
    case AST_UNARY: return LowerUnary(L, node, tmp);
    case AST_BINARY: return LowerBinary(L, node, tmp);
    case AST_CAST: return LowerCast(L, node, tmp);
    case AST_CONDITIONAL: return LowerConditional(L, node, tmp);
    case AST_ASSIGN: return LowerAssignmentValue(L, node, tmp);
    case AST_INDEX: return LowerIndex(L, node, tmp);
    case AST_CALL: {
        u8 r;
        if (LowerLanguageBuiltin(L, node, tmp, &r)) return r;
        return LowerJitCall(L, node, tmp);
    }
    case AST_ARRAY: return LowerJitArrayLiteral(L, node, tmp);
    case AST_NEW: return LowerJitNew(L, node, tmp);
    default: return Refuse(L, "expression has no JIT lowering", tmp);
    }
}

u8 LowerTruthOnly(JitLoweringState& L, AstNode* node, u32* tmp) {
    L.truth_only = node;
    u8 r = LowerJitExpression(L, node, tmp);
    L.truth_only = nullptr;
    return r;
}

bool JitIsShortCircuit(const AstNode* node) {
    return node && node->kind == AST_BINARY && (node->binary.op == TOKEN_AND || node->binary.op == TOKEN_OR);
}

bool JitShortCircuitGivesBool(JitLoweringState& L, const AstNode* node) {
    for (AstNode* side : {node->binary.left, node->binary.right}) {
        if (!side) return false;
        if (JitIsShortCircuit(side)) {
            if (!JitShortCircuitGivesBool(L, side)) return false;
        } else if (JitScalarKind(L, side) != TYPE_BOOL) {
            return false;
        }
    }
    return true;
}

namespace {
bool IsSingleScalar(u32 m) { return m == TYPE_INT || m == TYPE_CHAR || m == TYPE_BOOL; }
}  // namespace

u32 JitScalarKind(JitLoweringState& L, AstNode* node) {
    if (!node) return 0;
    if (JitIsShortCircuit(node)) return JitShortCircuitGivesBool(L, node) ? u32(TYPE_BOOL) : 0;
    const i32 slot = JitLocalOf(L, node);
    if (slot >= 0 && L.slots[slot].value_type) return L.slots[slot].value_type;
    const u32 m = JitExprMask(L, node) & ~u32(TYPE_OPTIONAL | INFERRED_UNDETERMINED);
    return m != 0 && (m & ~u32(TYPE_INT | TYPE_CHAR | TYPE_BOOL)) == 0 ? m : 0;
}

const char* const JIT_REASON_LOCAL_OF_ANOTHER_TYPE =
    "value of another type stored into a local (the interpreter keeps its type)";

bool JitStoreChangesType(JitLoweringState& L, u32 location_mask, AstNode* value) {
    const u32 m = location_mask & ~u32(TYPE_OPTIONAL | INFERRED_UNDETERMINED);
    if (!IsSingleScalar(m)) return false;
    const u32 k = JitScalarKind(L, value);
    return k != 0 && k != m;
}

u32 JitStoreLocation(JitLoweringState& L, i32 slot, const AstNode* target) {
    const u32 t = target->inferred_type;
    if (slot >= 0 && u32(slot) < JIT_MAX_LOWERED_LOCALS && (t & INFERRED_UNDETERMINED) && L.slots[slot].location_type)
        return L.slots[slot].location_type;
    return t;
}

u8 LowerAsFloat(JitLoweringState& L, AstNode* node, u8 reg, u32* tmp) {
    return JitIrEmitI2f(L, reg, JitExprIsFloat(L, node), tmp);
}

u8 LowerConstant(JitLoweringState& L, AstNode* node, u32* tmp) {
    if (JitIsLiteral(node, LIT_STRING))
        return JitEmitStringConstant(L, node->literal.text ? node->literal.text : "", tmp);
    return LowerJitExpression(L, node, tmp);
}

bool JitExprIsFloat(JitLoweringState& L, AstNode* node) {
    if (!node) return false;
    switch (node->kind) {
    case AST_UNARY: return node->unary.op != TOKEN_BANG && JitExprIsFloat(L, node->unary.operand);
    case AST_BINARY: {
        u32 op = node->binary.op;
        if (IsComparison(op) || op == TOKEN_AND || op == TOKEN_OR) return false;
        return JitExprIsFloat(L, node->binary.left) || JitExprIsFloat(L, node->binary.right);
    }
    case AST_LITERAL: return node->literal.type == LIT_FLOAT;
    case AST_IDENTIFIER: {
        i32 slot = JitFindLocal(L, node->identifier.name);
        if (slot >= 0) return L.slots[slot].is_float != 0;
        if (JitIsThisField(L, node->identifier.name)) return MaskHasFloat(FindFieldType(L.cg, node->identifier.name));
        return false;
    }
    case AST_CALL: return JitCallIsFloat(L, node);
    case AST_ARRAY: return false;
    case AST_PROPERTY: {
        AstNode* object = node->property.object;
        if (JitIsStringKey(node->property.key) && !JitIsThis(object)) {
            const char* class_name = JitLocalClass(L, JitLocalOf(L, object));
            if (class_name) {
                u32 m = FindInheritedFieldType(L.cg, class_name, node->property.key->literal.text);
                if (m) return MaskHasFloat(m);
            }
        }
        return MaskHasFloat(node->inferred_type);
    }
    case AST_INDEX: {
        AstNode* object = node->index.object;
        u32 m = object->inferred_type;
        if (JitLocalOf(L, object) < 0) {
            const char* field = object->kind == AST_IDENTIFIER ? object->identifier.name
                                : object->kind == AST_PROPERTY && JitIsThis(object->property.object) &&
                                          JitIsStringKey(object->property.key)
                                    ? object->property.key->literal.text
                                    : nullptr;
            if (field && JitIsThisField(L, field) && FindFieldType(L.cg, field)) m = FindFieldType(L.cg, field);
        }
        return JitElementClassOf(m) == JIT_ELEM_FLOAT;
    }
    case AST_CAST: return (node->cast.target_type & TYPE_FLOAT) != 0;
    case AST_CONDITIONAL:
        return JitExprIsFloat(L, node->conditional.then_expr) || JitExprIsFloat(L, node->conditional.else_expr);
    case AST_ASSIGN: {
        i32 slot = JitLocalOf(L, node->assign.target);
        return slot >= 0 && L.slots[slot].is_float != 0;
    }
    default: return MaskHasFloat(node->inferred_type);
    }
}

// Signed division by a constant (Granlund and Montgomery; the signed magic numbers of
// Hacker's Delight, 10-1) on 64-bit words.
JitDivisionMagic ComputeDivisionMagic(i64 d) {
    const u64 two63 = u64(1) << 63;
    u64 ad = d < 0 ? u64(0) - u64(d) : u64(d);
    u64 t = two63 + (u64(d) >> 63);
    u64 anc = t - 1 - t % ad;  // absolute value of nc
    u32 p = 63;
    u64 q1 = two63 / anc;
    u64 r1 = two63 - q1 * anc;
    u64 q2 = two63 / ad;
    u64 r2 = two63 - q2 * ad;
    u64 delta;
    do {
        p++;
        q1 *= 2;
        r1 *= 2;
        if (r1 >= anc) {
            q1++;
            r1 -= anc;
        }
        q2 *= 2;
        r2 *= 2;
        if (r2 >= ad) {
            q2++;
            r2 -= ad;
        }
        delta = ad - r2;
    } while (q1 < delta || (q1 == delta && r1 == 0));
    u64 m = q2 + 1;
    if (d < 0) m = u64(0) - m;
    return {i64(m), p - 64};
}

}  // namespace tarvik
