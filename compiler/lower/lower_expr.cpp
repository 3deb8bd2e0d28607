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

bool MaskHasFloat(u32 mask) { return mask != FLOAT_OR_UNTYPED && (mask & TYPE_FLOAT) != 0; }

// A refused expression: the reason, and a temporary holding 0 so that the IR stays well formed.
u8 Refuse(const char* reason, u32* tmp) {
    JitDiscard(reason);
    u8 t = JitFresh(tmp);
    JitEmit(IR_IMM8, {t, 0});
    return t;
}

bool IsComparison(u32 op) { return op >= TOKEN_EQ && op <= TOKEN_GE; }

u8 ConditionOf(u32 op) { return u8(op - TOKEN_EQ); }

// An identifier naming a parameter of the function (never nil: parameters are typed).
bool IsParameter(const AstNode* node) {
    i32 slot = JitLocalOf(node);
    return slot >= 0 && u32(slot) < jit_lowering.function->function.param_count;
}

// A top-level function of the program with that name.
bool ProgramDeclares(const char* name) {
    AstNode* root = jit_lowering.cg->root;
    if (!root || root->kind != AST_BLOCK) return false;
    for (u32 i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s && s->kind == AST_FUNCTION && s->function.name && strcmp(s->function.name, name) == 0) return true;
    }
    return false;
}

// ---- Literals, identifiers and members -----------------------------------------------------

u8 LowerLiteral(AstNode* node, u32* tmp) {
    switch (node->literal.type) {
    case LIT_NIL: return Refuse("nil literal", tmp);
    case LIT_INT: {
        i64 v = 0;
        if (!ParseIntLiteral(node->literal.text, &v)) return Refuse("unparseable int literal", tmp);
        u8 t = JitFresh(tmp);
        JitEmitInt(t, v);
        return t;
    }
    case LIT_FLOAT: {
        f64 d = ParseFloatLiteral(node->literal.text);
        u64 bits;
        memcpy(&bits, &d, 8);
        u8 t = JitFresh(tmp);
        JitEmit(IR_FIMM, {t});
        JitIrEmitU64(bits);
        return t;
    }
    case LIT_CHAR: {
        u8 t = JitFresh(tmp);
        JitEmitInt(t, i64(DecodeCharLiteral(node->literal.text)));
        return t;
    }
    case LIT_BOOL: {
        u8 t = JitFresh(tmp);
        JitEmit(IR_IMM8, {t, u8(node->literal.text && node->literal.text[0] == 'f' ? 0 : 1)});
        return t;
    }
    default: return Refuse("string/reference literal", tmp);
    }
}

// Loads a field of this by its class (a float, an untagged scalar, or a borrowed Value).
u8 LoadThisField(const char* name, JitFieldClass c, u32* tmp) {
    u8 t = JitFresh(tmp);
    JitEmit(c == JIT_FIELD_FLOAT ? IR_LOAD_THIS_F : c == JIT_FIELD_SCALAR ? IR_LOAD_THIS_I : IR_LOAD_THIS_OBJ, {t});
    JitIrEmitU64(hash_cstring(name));
    return t;
}

u8 LowerIdentifier(AstNode* node, u32* tmp) {
    const char* name = node->identifier.name;
    i32 slot = JitFindLocal(name);
    if (slot >= 0) return u8(slot);
    if (JitIsThisField(name)) {
        JitFieldClass c = JitFieldClassOf(FindFieldType(jit_lowering.cg, name));
        if (c != JIT_FIELD_NONE) return LoadThisField(name, c, tmp);
    }
    return Refuse("reads a global variable", tmp);
}

u8 LowerMember(AstNode* node, u32* tmp) {
    AstNode* object = node->property.object;
    AstNode* key = node->property.key;
    if (JitIsStringKey(key) && object) {
        const char* field = key->literal.text;
        if (JitIsThis(object) && JitInInstanceMethod()) {
            JitFieldClass c = JitFieldClassOf(node->inferred_type);
            if (c == JIT_FIELD_NONE) return Refuse("this.<field> read of an untyped field", tmp);
            return LoadThisField(field, c, tmp);
        }
        i32 slot = JitLocalOf(object);
        const char* class_name = JitLocalClass(slot);
        JitFieldClass c = class_name ? JitFieldClassOf(FindInheritedFieldType(jit_lowering.cg, class_name, field)) : JIT_FIELD_NONE;
        if (c != JIT_FIELD_NONE) {
            u8 t = JitFresh(tmp);
            JitEmit(c == JIT_FIELD_FLOAT ? IR_LOAD_OBJ_F : c == JIT_FIELD_SCALAR ? IR_LOAD_OBJ_I : IR_LOAD_OBJ_OBJ,
                     {t, u8(slot)});
            JitIrEmitU64(hash_cstring(class_name));
            JitIrEmitU64(hash_cstring(field));
            return t;
        }
    }
    return Refuse("member access (only this.<field> and typed <param>.<field> are JIT-lowered)", tmp);
}

// ---- Operators -----------------------------------------------------------------------------

// ++ and -- as statements: the updated value is written back to a local or a field of this.
u8 LowerIncrement(AstNode* node, u32* tmp) {
    AstNode* operand = node->unary.operand;
    bool up = node->unary.op == TOKEN_INCREMENT;
    bool is_float = JitExprIsFloat(operand);
    u8 x = LowerJitExpression(operand, tmp);
    u8 t = JitFresh(tmp);
    if (is_float) {
        u8 one = JitFresh(tmp);
        f64 d = 1.0;
        u64 bits;
        memcpy(&bits, &d, 8);
        JitEmit(IR_FIMM, {one});
        JitIrEmitU64(bits);
        JitEmit(IR_ARITH_FF, {t, u8(up ? JIT_ADD : JIT_SUB), x, one});
    } else {
        JitEmit(IR_ARITH_IMM8, {t, u8(up ? JIT_ADD : JIT_SUB), x, 1});
    }
    i32 slot = JitLocalOf(operand);
    if (slot >= 0) {
        JitEmit(is_float ? IR_FMOV : IR_MOV, {u8(slot), t});
        return t;
    }
    if (operand->kind == AST_IDENTIFIER && JitIsThisField(operand->identifier.name)) {
        const char* name = operand->identifier.name;
        u32 m = FindFieldType(jit_lowering.cg, name) & ~u32(TYPE_OPTIONAL);
        if (m == TYPE_FLOAT && is_float) {
            JitEmit(IR_STORE_THIS_F, {t});
            JitIrEmitU64(hash_cstring(name));
            return t;
        }
        if ((m == TYPE_INT || m == TYPE_CHAR) && !is_float) {
            JitEmit(IR_STORE_THIS, {t, u8(m == TYPE_INT ? 1 : 3)});
            JitIrEmitU64(hash_cstring(name));
            return t;
        }
    }
    JitDiscard("++/-- on an unsupported operand");
    return t;
}

u8 LowerUnary(AstNode* node, u32* tmp) {
    AstNode* operand = node->unary.operand;
    u32 op = node->unary.op;
    if (op == TOKEN_INCREMENT || op == TOKEN_DECREMENT) return LowerIncrement(node, tmp);
    bool is_float = JitExprIsFloat(operand);
    if (op == TOKEN_BANG) {
        if (is_float) return Refuse("'!' on a float operand", tmp);
        u8 x = LowerJitExpression(operand, tmp);
        u8 z = JitFresh(tmp);
        u8 t = JitFresh(tmp);
        JitEmit(IR_IMM8, {z, 0});
        JitEmit(IR_IMM8, {t, 1});
        u32 p = JitIrEmitCmpJump(IR_CMP_JUMP, x, z, JIT_NEQ);
        JitEmit(IR_IMM8, {t, 0});
        JitPatchToHere(p);
        return t;
    }
    if (op == TOKEN_MINUS) {
        u8 x = LowerJitExpression(operand, tmp);
        u8 t = JitFresh(tmp);
        JitEmit(is_float ? IR_NEG_F : IR_NEG_I, {t, x});
        return t;
    }
    if (op == TOKEN_TILDE) {
        // The complement is an XOR with all ones (the immediate -1, sign-extended).
        if (is_float) return Refuse("operator has no JIT lowering", tmp);
        u8 x = LowerJitExpression(operand, tmp);
        u8 t = JitFresh(tmp);
        JitEmit(IR_ARITH_IMM8, {t, JIT_XOR, x, u8(i8(-1))});
        return t;
    }
    return Refuse("expression has no JIT lowering", tmp);
}

// The destination of an arithmetic result: b's register when b is the newest temporary, then
// a's, else a fresh one.
u8 ArithDestination(u8 a, u8 b, u32* tmp) {
    if (JitIsNewestTemp(b, *tmp)) return b;
    if (JitIsNewestTemp(a, *tmp)) return a;
    return JitFresh(tmp);
}

u8 LowerDivisionByConstant(u32 op, AstNode* left, i64 d, u32* tmp) {
    bool is_mod = op == TOKEN_PERCENT;
    u8 x = LowerJitExpression(left, tmp);
    if (d >= 2 && d <= 128 && (d & (d - 1)) == 0) {
        u8 k = 0;
        while ((i64(1) << k) != d) k++;
        u8 t = JitFresh(tmp);
        JitEmit(IR_ARITH_IMM8, {t, JIT_SHR, x, 63});
        JitEmit(IR_ARITH_IMM8, {t, JIT_AND, t, u8(d - 1)});
        if (!is_mod) {
            JitEmit(IR_ARITH_II, {t, JIT_ADD, x, t});
            JitEmit(IR_ARITH_IMM8, {t, JIT_SHR, t, k});
            return t;
        }
        u8 r = JitFresh(tmp);
        JitEmit(IR_ARITH_II, {r, JIT_ADD, x, t});
        JitEmit(IR_ARITH_IMM8, {r, JIT_AND, r, u8(d - 1)});
        JitEmit(IR_ARITH_II, {r, JIT_SUB, r, t});
        return r;
    }
    if (d == 1 || d == -1) {
        if (!is_mod && d == 1) return x;
        u8 t = JitFresh(tmp);
        if (is_mod) JitEmit(IR_IMM8, {t, 0});
        else JitEmit(IR_NEG_I, {t, x});
        return t;
    }
    JitDivisionMagic magic = ComputeDivisionMagic(d);
    u8 m = JitFresh(tmp);
    JitEmit(IR_IMM, {m});
    JitIrEmitU64(u64(magic.multiplier));
    u8 q = JitFresh(tmp);
    JitEmit(IR_MULHI, {q, x, m});
    if (d > 0 && magic.multiplier < 0) JitEmit(IR_ARITH_II, {q, JIT_ADD, q, x});
    if (d < 0 && magic.multiplier > 0) JitEmit(IR_ARITH_II, {q, JIT_SUB, q, x});
    if (magic.shift > 0) JitEmit(IR_ARITH_IMM8, {q, JIT_SHR, q, u8(magic.shift)});
    u8 u = JitFresh(tmp);
    JitEmit(IR_ARITH_IMM8, {u, JIT_SHR, q, 63});
    JitEmit(IR_ARITH_IMM8, {u, JIT_AND, u, 1});
    JitEmit(IR_ARITH_II, {q, JIT_ADD, q, u});
    if (!is_mod) return q;
    u8 r = JitFresh(tmp);
    if (d >= -128 && d <= 127) {
        JitEmit(IR_ARITH_IMM8, {r, JIT_MUL, q, u8(i8(d))});
    } else {
        u8 c = JitFresh(tmp);
        JitEmitInt(c, d);
        JitEmit(IR_ARITH_II, {r, JIT_MUL, q, c});
    }
    u8 z = JitFresh(tmp);
    JitEmit(IR_ARITH_II, {z, JIT_SUB, x, r});
    return z;
}

// A product a * b with a float factor.
bool IsFloatProduct(AstNode* node) {
    return node && node->kind == AST_BINARY && node->binary.op == TOKEN_STAR &&
           (JitExprIsFloat(node->binary.left) || JitExprIsFloat(node->binary.right));
}

u8 LowerFloatOf(AstNode* node, u32* tmp) { return LowerAsFloat(node, LowerJitExpression(node, tmp), tmp); }

u8 LowerBinary(AstNode* node, u32* tmp) {
    u32 op = node->binary.op;
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    JitLoweringState& st = jit_lowering;
    // 1. A typed parameter is never nil.
    if ((op == TOKEN_EQ || op == TOKEN_NE) &&
        ((JitIsLiteral(left, LIT_NIL) && IsParameter(right)) || (JitIsLiteral(right, LIT_NIL) && IsParameter(left)))) {
        u8 t = JitFresh(tmp);
        JitEmit(IR_IMM8, {t, u8(op == TOKEN_EQ ? 0 : 1)});
        return t;
    }
    // 2. String concatenation, only where its new string has an owner.
    if (op == TOKEN_PLUS && JitIsConcatChain(node)) {
        if (!st.allocation_allowed)
            return Refuse("string concatenation is only JIT-lowered as a local initializer or a return value", tmp);
        st.allocation_allowed = 0;
        return LowerStringConcatPair(node, tmp);
    }
    // 3. Comparison of two strings.
    if (IsComparison(op) && JitIsStringOperand(left) && JitIsStringOperand(right))
        return LowerStringCompare(node, tmp);
    // 4. Everything else works on scalars (two chars added make a string).
    const bool chars = (left->inferred_type & ~u32(TYPE_OPTIONAL)) == TYPE_CHAR &&
                       (right->inferred_type & ~u32(TYPE_OPTIONAL)) == TYPE_CHAR;
    if (op == TOKEN_PLUS && chars)
        return Refuse("operator on a non-scalar operand (string/array/object comparison beyond string==string)", tmp);
    for (AstNode* side : {left, right})
        if (!JitIsLiteral(side, LIT_NIL) && JitMaskNonScalar(JitExprMask(side)))
            return Refuse("operator on a non-scalar operand (string/array/object comparison beyond string==string)",
                          tmp);
    bool left_float = JitExprIsFloat(left);
    bool right_float = JitExprIsFloat(right);
    bool any_float = left_float || right_float;
    // 5. Short-circuit operators give the deciding operand's value.
    if (op == TOKEN_AND || op == TOKEN_OR) {
        if (any_float) return Refuse("&&/|| on a float operand", tmp);
        u8 l = LowerJitExpression(left, tmp);
        u8 t = JitFresh(tmp);
        u8 z = JitFresh(tmp);
        JitEmit(IR_IMM8, {z, 0});
        u32 p;
        if (op == TOKEN_AND) {
            JitEmit(IR_IMM8, {t, 0});
            p = JitIrEmitCmpJump(IR_CMP_JUMP, l, z, JIT_NEQ);
        } else {
            JitEmit(IR_MOV, {t, l});
            p = JitIrEmitCmpJump(IR_CMP_JUMP, l, z, JIT_EQ);
        }
        u8 r = LowerJitExpression(right, tmp);
        JitEmit(IR_MOV, {t, r});
        JitPatchToHere(p);
        return t;
    }
    // 6. Multiply-add of floats: a * b + c, the product the left operand of the sum (it is the
    // first operand of the machine's add, whose NaN a sum of two NaNs keeps; c + a * b keeps c's
    // and takes the general case).
    if (op == TOKEN_PLUS && any_float && IsFloatProduct(left)) {
        u8 a = LowerFloatOf(left->binary.left, tmp);
        u8 b = LowerFloatOf(left->binary.right, tmp);
        u8 c = LowerFloatOf(right, tmp);
        u8 t = JitFresh(tmp);
        JitEmit(IR_FFMA, {t, a, b, c});
        return t;
    }
    i32 arith = BinaryOpToJitArith(op);
    i64 d;
    bool literal_right = !any_float && JitIntLiteral(right, &d);
    // 7. Integer division and remainder by a constant.
    if (literal_right && (op == TOKEN_SLASH || op == TOKEN_PERCENT) && d != 0 && d != INT64_MIN)
        return LowerDivisionByConstant(op, left, d, tmp);
    // 8. A small constant operand.
    if (literal_right && arith >= 0 && d >= -128 && d <= 127) {
        u8 x = LowerJitExpression(left, tmp);
        u8 t = JitFresh(tmp);
        JitEmit(IR_ARITH_IMM8, {t, u8(arith), x, u8(i8(d))});
        return t;
    }
    // 9. The general case.
    bool comparison = IsComparison(op);
    if (arith < 0 && !comparison) return Refuse("operator has no JIT lowering", tmp);
    if (any_float && arith >= 0 && arith != JIT_ADD && arith != JIT_SUB && arith != JIT_MUL && arith != JIT_DIV)
        return Refuse("operator has no JIT lowering", tmp);
    u8 a = LowerJitExpression(left, tmp);
    if (any_float) a = LowerAsFloat(left, a, tmp);
    u8 b = LowerJitExpression(right, tmp);
    if (any_float) b = LowerAsFloat(right, b, tmp);
    if (!comparison) {
        u8 t = ArithDestination(a, b, tmp);
        JitEmit(any_float ? IR_ARITH_FF : IR_ARITH_II, {t, u8(arith), a, b});
        return t;
    }
    u8 t = JitFresh(tmp);
    JitEmit(IR_IMM8, {t, 0});
    u32 p = JitIrEmitCmpJump(any_float ? IR_FCMP_JUMP : IR_CMP_JUMP, a, b, ConditionOf(op));
    JitEmit(IR_IMM8, {t, 1});
    JitPatchToHere(p);
    return t;
}

// ---- Casts, conditionals, assignments as values ------------------------------------------

u8 LowerCast(AstNode* node, u32* tmp) {
    AstNode* operand = node->cast.operand;
    u32 target = node->cast.target_type;
    bool is_float = JitExprIsFloat(operand);
    u8 x = LowerJitExpression(operand, tmp);
    u8 t = JitFresh(tmp);
    if (target & TYPE_FLOAT) {
        JitEmit(is_float ? IR_FMOV : IR_I2F, {t, x});
        return t;
    }
    if ((target & ~u32(TYPE_OPTIONAL)) == TYPE_BOOL) {
        // A bool is 0 or 1: any other value converts by its truth.
        u8 z = JitFresh(tmp);
        if (is_float) {
            f64 zero = 0.0;
            u64 bits;
            memcpy(&bits, &zero, 8);
            JitEmit(IR_FIMM, {z});
            JitIrEmitU64(bits);
        } else {
            JitEmit(IR_IMM8, {z, 0});
        }
        JitEmit(IR_IMM8, {t, 0});
        u32 p = JitIrEmitCmpJump(is_float ? IR_FCMP_JUMP : IR_CMP_JUMP, x, z, JIT_NEQ);
        JitEmit(IR_IMM8, {t, 1});
        JitPatchToHere(p);
        return t;
    }
    if ((target & ~u32(TYPE_OPTIONAL)) == TYPE_CHAR) {
        // A char made of a number keeps its low 8 bits, as the interpreter's conversion does.
        if (is_float) JitDiscard("cast of a float to char");
        u8 m = JitFresh(tmp);
        JitEmit(IR_IMM, {m});
        JitIrEmitU64(0xFF);
        JitEmit(IR_ARITH_II, {t, JIT_AND, x, m});
        return t;
    }
    if (target & 0x8Au) {
        JitEmit(is_float ? IR_F2I : IR_MOV, {t, x});
        return t;
    }
    if (is_float) {
        JitDiscard("cast of a float to a non-numeric type");
        return t;
    }
    // A cast to another type keeps the register only when the value already has that type;
    // anything else is a conversion the IR cannot make.
    u32 from = operand->inferred_type & ~u32(TYPE_OPTIONAL);
    if (from == 0 || (from & ~(target & ~u32(TYPE_OPTIONAL))) != 0) JitDiscard("cast to a non-numeric type converts the value");
    JitEmit(IR_MOV, {t, x});
    return t;
}

u8 LowerConditional(AstNode* node, u32* tmp) {
    AstNode* c = node->conditional.condition;
    AstNode* a = node->conditional.then_expr;
    AstNode* b = node->conditional.else_expr;
    if (JitExprIsFloat(c)) return Refuse("float ternary condition", tmp);
    bool is_float = JitExprIsFloat(a) || JitExprIsFloat(b);
    u8 t = JitFresh(tmp);
    u8 rc = LowerJitExpression(c, tmp);
    u8 z = JitFresh(tmp);
    JitEmit(IR_IMM8, {z, 0});
    u32 p = JitIrEmitCmpJump(IR_CMP_JUMP, rc, z, JIT_NEQ);
    u32 branch = *tmp;
    u8 ra = LowerJitExpression(a, tmp);
    if (is_float) ra = LowerAsFloat(a, ra, tmp);
    JitEmit(is_float ? IR_FMOV : IR_MOV, {t, ra});
    u32 q = JitIrEmitJump();
    JitPatchToHere(p);
    *tmp = branch;
    u8 rb = LowerJitExpression(b, tmp);
    if (is_float) rb = LowerAsFloat(b, rb, tmp);
    JitEmit(is_float ? IR_FMOV : IR_MOV, {t, rb});
    JitPatchToHere(q);
    *tmp = u32(t) + 1;
    return t;
}

u8 LowerAssignmentValue(AstNode* node, u32* tmp) {
    i32 slot = JitLocalOf(node->assign.target);
    if (node->assign.op != TOKEN_ASSIGN || slot < 0) return Refuse("expression has no JIT lowering", tmp);
    JitLocalSlot& s = jit_lowering.slots[slot];
    if (s.owns_reference) return Refuse("assignment to a local holding an owned buffer", tmp);
    AstNode* value = node->assign.value;
    u8 r = LowerJitExpression(value, tmp);
    bool value_float = JitExprIsFloat(value);
    if (!s.is_float && value_float) JitDiscard("assignment changes a local's numeric type");
    else if (s.is_float && !value_float) JitEmit(IR_I2F, {u8(slot), r});
    else if (r != u8(slot)) JitEmit(s.is_float ? IR_FMOV : IR_MOV, {u8(slot), r});
    return u8(slot);
}

// ---- Indexing and the language's built-in functions --------------------------------------

u8 LowerIndex(AstNode* node, u32* tmp) {
    AstNode* index = node->index.index;
    u8 t = JitFresh(tmp);
    u8 a;
    u32 mask;
    i32 slot;
    if (!JitLowerElementBase(node->index.object, tmp, &a, &mask, &slot)) {
        JitDiscard("indexing an unsupported base");
        return t;
    }
    JitElementClass e = JitElementClassOf(mask);
    if (e == JIT_ELEM_NONE) {
        JitDiscard("indexing an unsupported base");
        return t;
    }
    if (JitExprIsFloat(index)) {
        JitDiscard("float array index");
        return t;
    }
    if (e == JIT_ELEM_BLOCK) {
        u8 i = LowerJitExpression(index, tmp);
        u8 width = slot >= 0 && jit_lowering.slots[slot].block_width ? jit_lowering.slots[slot].block_width : 1;
        if (slot >= 0 && width == 1 && jit_lowering.slots[slot].hoisted_ptr != JIT_NOT_HOISTED)
            JitEmit(IR_BLOCK_LDH, {t, a, jit_lowering.slots[slot].hoisted_ptr, jit_lowering.slots[slot].hoisted_len, i, 1});
        else
            JitEmit(IR_BLOCK_LD, {t, a, i, width});
        return t;
    }
    u8 op_c = e == JIT_ELEM_STRING ? IR_LOAD_STRC : e == JIT_ELEM_FLOAT ? IR_LOAD_FARRC : IR_LOAD_ARRC;
    u8 op_r = e == JIT_ELEM_STRING ? IR_LOAD_STR : e == JIT_ELEM_FLOAT ? IR_LOAD_FARR : IR_LOAD_ARR;
    u8 k;
    if (JitSmallIndex(index, &k)) {
        JitEmit(IR_BOUNDS_CHECKC, {a, k});
        JitEmit(op_c, {t, a, k});
        return t;
    }
    u8 i = LowerJitExpression(index, tmp);
    JitEmit(IR_BOUNDS_CHECK, {a, i});
    JitEmit(op_r, {t, a, i});
    return t;
}

bool IsNumericMask(u32 mask) {
    u32 m = mask & ~u32(TYPE_OPTIONAL);
    return m != 0 && (m & ~u32(TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)) == 0;
}

// len, int and float of one argument; false when the call is none of them.
bool LowerLanguageBuiltin(AstNode* node, u32* tmp, u8* result) {
    AstNode* callee = node->call.callee;
    if (!callee || callee->kind != AST_IDENTIFIER || node->call.arg_count != 1) return false;
    if (JitFindLocal(callee->identifier.name) >= 0) return false;
    const char* name = callee->identifier.name;
    AstNode* x = node->call.args[0];
    if (strcmp(name, "len") == 0) {
        // The element bits of a typed array's mask are part of the array type, not a scalar.
        u32 m = x->inferred_type;
        u32 scalars = (m & TYPE_ARRAY) ? 0 : m & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL);
        if (!(m & (TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK)) || scalars) {
            *result = Refuse("len() on a non-object argument", tmp);
            return true;
        }
        u8 r = LowerJitExpression(x, tmp);
        u8 t = JitFresh(tmp);
        JitEmit(IR_LEN, {t, r});
        *result = t;
        return true;
    }
    bool to_int = strcmp(name, "int") == 0;
    if (!to_int && strcmp(name, "float") != 0) return false;
    if (ProgramDeclares(name)) return false;
    if (!IsNumericMask(x->inferred_type)) {
        *result = Refuse("int()/float() on a non-numeric operand", tmp);
        return true;
    }
    bool is_float = JitExprIsFloat(x);
    u8 r = LowerJitExpression(x, tmp);
    u8 t = JitFresh(tmp);
    if (to_int) JitEmit(is_float ? IR_F2I : IR_MOV, {t, r});
    else JitEmit(is_float ? IR_FMOV : IR_I2F, {t, r});
    *result = t;
    return true;
}

}  // namespace

u8 LowerJitExpression(AstNode* node, u32* tmp) {
    if (!node) return Refuse("expression has no JIT lowering", tmp);
    switch (node->kind) {
    case AST_LITERAL: return LowerLiteral(node, tmp);
    case AST_IDENTIFIER: return LowerIdentifier(node, tmp);
    case AST_PROPERTY: return LowerMember(node, tmp);
    case AST_UNARY: return LowerUnary(node, tmp);
    case AST_BINARY: return LowerBinary(node, tmp);
    case AST_CAST: return LowerCast(node, tmp);
    case AST_CONDITIONAL: return LowerConditional(node, tmp);
    case AST_ASSIGN: return LowerAssignmentValue(node, tmp);
    case AST_INDEX: return LowerIndex(node, tmp);
    case AST_CALL: {
        u8 r;
        if (LowerLanguageBuiltin(node, tmp, &r)) return r;
        return LowerJitCall(node, tmp);
    }
    case AST_ARRAY: return LowerJitArrayLiteral(node, tmp);
    case AST_NEW: return LowerJitNew(node, tmp);
    default: return Refuse("expression has no JIT lowering", tmp);
    }
}

u8 LowerAsFloat(AstNode* node, u8 reg, u32* tmp) { return JitIrEmitI2f(reg, JitExprIsFloat(node), tmp); }

u8 LowerConstant(AstNode* node, u32* tmp) {
    if (JitIsLiteral(node, LIT_STRING)) return JitEmitStringConstant(node->literal.text ? node->literal.text : "", tmp);
    return LowerJitExpression(node, tmp);
}

bool JitExprIsFloat(AstNode* node) {
    if (!node) return false;
    switch (node->kind) {
    case AST_UNARY: return node->unary.op != TOKEN_BANG && JitExprIsFloat(node->unary.operand);
    case AST_BINARY: {
        u32 op = node->binary.op;
        if (IsComparison(op) || op == TOKEN_AND || op == TOKEN_OR) return false;
        return JitExprIsFloat(node->binary.left) || JitExprIsFloat(node->binary.right);
    }
    case AST_LITERAL: return node->literal.type == LIT_FLOAT;
    case AST_IDENTIFIER: {
        i32 slot = JitFindLocal(node->identifier.name);
        if (slot >= 0) return jit_lowering.slots[slot].is_float != 0;
        if (JitIsThisField(node->identifier.name)) return MaskHasFloat(FindFieldType(jit_lowering.cg, node->identifier.name));
        return false;
    }
    case AST_CALL: return JitCallIsFloat(node);
    case AST_ARRAY: return false;
    case AST_PROPERTY: {
        AstNode* object = node->property.object;
        if (JitIsStringKey(node->property.key) && !JitIsThis(object)) {
            const char* class_name = JitLocalClass(JitLocalOf(object));
            if (class_name) {
                u32 m = FindInheritedFieldType(jit_lowering.cg, class_name, node->property.key->literal.text);
                if (m) return MaskHasFloat(m);
            }
        }
        return MaskHasFloat(node->inferred_type);
    }
    case AST_INDEX: {
        AstNode* object = node->index.object;
        u32 m = object->inferred_type;
        if (JitLocalOf(object) < 0) {
            const char* field = object->kind == AST_IDENTIFIER ? object->identifier.name
                                : object->kind == AST_PROPERTY && JitIsThis(object->property.object) &&
                                          JitIsStringKey(object->property.key)
                                    ? object->property.key->literal.text
                                    : nullptr;
            if (field && JitIsThisField(field) && FindFieldType(jit_lowering.cg, field)) m = FindFieldType(jit_lowering.cg, field);
        }
        return JitElementClassOf(m) == JIT_ELEM_FLOAT;
    }
    case AST_CAST: return (node->cast.target_type & TYPE_FLOAT) != 0;
    case AST_CONDITIONAL:
        return JitExprIsFloat(node->conditional.then_expr) || JitExprIsFloat(node->conditional.else_expr);
    case AST_ASSIGN: {
        i32 slot = JitLocalOf(node->assign.target);
        return slot >= 0 && jit_lowering.slots[slot].is_float != 0;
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
