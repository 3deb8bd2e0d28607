// Lowering of expressions: literals, reads of locals and fields, operators (integer division
// by constants without a division, multiply-add, short-circuit operators), comparisons,
// casts, the conditional operator, assignment as a value, indexing, len, int and float.
// Calls, allocations and strings are lower_call.cpp's.
#include <cstring>

#include "compiler/codegen/class_registry.h"
#include "compiler/codegen/codegen.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literal.h"
#include "compiler/front/literals.h"
#include "compiler/lower/lower_internal.h"
#include "runtime/text/hash.h"

namespace tarvik {

namespace {

constexpr u32 FLOAT_OR_UNTYPED = 0xFFFFFFFFu;

bool mask_has_float(u32 mask) { return mask != FLOAT_OR_UNTYPED && (mask & TYPE_FLOAT) != 0; }

// A refused expression: the reason, and a temporary holding 0 so that the IR stays well formed.
u8 refuse(const char* reason, u32* tmp) {
    jit_discard(reason);
    u8 t = jit_fresh(tmp);
    jit_emit(IR_IMM8, {t, 0});
    return t;
}

bool is_comparison(u32 op) { return op >= TOKEN_EQ && op <= TOKEN_GE; }

u8 condition_of(u32 op) { return u8(op - TOKEN_EQ); }

// An identifier naming a parameter of the function (never nil: parameters are typed).
bool is_parameter(const AstNode* node) {
    i32 slot = jit_local_of(node);
    return slot >= 0 && u32(slot) < jit_lowering.function->function.param_count;
}

// A top-level function of the program with that name.
bool program_declares(const char* name) {
    AstNode* root = codegen_root;
    if (!root || root->kind != AST_BLOCK) return false;
    for (u32 i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s && s->kind == AST_FUNCTION && s->function.name && strcmp(s->function.name, name) == 0) return true;
    }
    return false;
}

// ---- Literals, identifiers and members -----------------------------------------------------

u8 lower_literal(AstNode* node, u32* tmp) {
    switch (node->literal.type) {
    case LIT_NIL: return refuse("nil literal", tmp);
    case LIT_INT: {
        i64 v = 0;
        if (!ParseIntLiteral(node->literal.text, &v)) return refuse("unparseable int literal", tmp);
        u8 t = jit_fresh(tmp);
        jit_emit_int(t, v);
        return t;
    }
    case LIT_FLOAT: {
        f64 d = ParseFloatLiteral(node->literal.text);
        u64 bits;
        memcpy(&bits, &d, 8);
        u8 t = jit_fresh(tmp);
        jit_emit(IR_FIMM, {t});
        jit_ir_emit_u64(bits);
        return t;
    }
    case LIT_CHAR: {
        u8 t = jit_fresh(tmp);
        jit_emit_int(t, i64(DecodeCharLiteral(node->literal.text)));
        return t;
    }
    case LIT_BOOL: {
        u8 t = jit_fresh(tmp);
        jit_emit(IR_IMM8, {t, u8(node->literal.text && node->literal.text[0] == 'f' ? 0 : 1)});
        return t;
    }
    default: return refuse("string/reference literal", tmp);
    }
}

// Loads a field of this by its class (a float, an untagged scalar, or a borrowed Value).
u8 load_this_field(const char* name, JitFieldClass c, u32* tmp) {
    u8 t = jit_fresh(tmp);
    jit_emit(c == JIT_FIELD_FLOAT ? IR_LOAD_THIS_F : c == JIT_FIELD_SCALAR ? IR_LOAD_THIS_I : IR_LOAD_THIS_OBJ, {t});
    jit_ir_emit_u64(hash_cstring(name));
    return t;
}

u8 lower_identifier(AstNode* node, u32* tmp) {
    const char* name = node->identifier.name;
    i32 slot = jit_find_local(name);
    if (slot >= 0) return u8(slot);
    if (jit_is_this_field(name)) {
        JitFieldClass c = jit_field_class(FindFieldType(name));
        if (c != JIT_FIELD_NONE) return load_this_field(name, c, tmp);
    }
    return refuse("reads a global variable", tmp);
}

u8 lower_member(AstNode* node, u32* tmp) {
    AstNode* object = node->property.object;
    AstNode* key = node->property.key;
    if (jit_is_string_key(key) && object) {
        const char* field = key->literal.text;
        if (jit_is_this(object) && jit_in_instance_method()) {
            JitFieldClass c = jit_field_class(node->inferred_type);
            if (c == JIT_FIELD_NONE) return refuse("this.<field> read of an untyped field", tmp);
            return load_this_field(field, c, tmp);
        }
        i32 slot = jit_local_of(object);
        const char* class_name = jit_local_class(slot);
        JitFieldClass c = class_name ? jit_field_class(FindInheritedFieldType(class_name, field)) : JIT_FIELD_NONE;
        if (c != JIT_FIELD_NONE) {
            u8 t = jit_fresh(tmp);
            jit_emit(c == JIT_FIELD_FLOAT ? IR_LOAD_OBJ_F : c == JIT_FIELD_SCALAR ? IR_LOAD_OBJ_I : IR_LOAD_OBJ_OBJ,
                     {t, u8(slot)});
            jit_ir_emit_u64(hash_cstring(class_name));
            jit_ir_emit_u64(hash_cstring(field));
            return t;
        }
    }
    return refuse("member access (only this.<field> and typed <param>.<field> are JIT-lowered)", tmp);
}

// ---- Operators -----------------------------------------------------------------------------

// ++ and -- as statements: the updated value is written back to a local or a field of this.
u8 lower_increment(AstNode* node, u32* tmp) {
    AstNode* operand = node->unary.operand;
    bool up = node->unary.op == TOKEN_INCREMENT;
    bool is_float = jit_expr_is_float(operand);
    u8 x = lower_jit_expression(operand, tmp);
    u8 t = jit_fresh(tmp);
    if (is_float) {
        u8 one = jit_fresh(tmp);
        f64 d = 1.0;
        u64 bits;
        memcpy(&bits, &d, 8);
        jit_emit(IR_FIMM, {one});
        jit_ir_emit_u64(bits);
        jit_emit(IR_ARITH_FF, {t, u8(up ? JIT_ADD : JIT_SUB), x, one});
    } else {
        jit_emit(IR_ARITH_IMM8, {t, u8(up ? JIT_ADD : JIT_SUB), x, 1});
    }
    i32 slot = jit_local_of(operand);
    if (slot >= 0) {
        jit_emit(is_float ? IR_FMOV : IR_MOV, {u8(slot), t});
        return t;
    }
    if (operand->kind == AST_IDENTIFIER && jit_is_this_field(operand->identifier.name)) {
        const char* name = operand->identifier.name;
        u32 m = FindFieldType(name) & ~u32(TYPE_OPTIONAL);
        if (m == TYPE_FLOAT && is_float) {
            jit_emit(IR_STORE_THIS_F, {t});
            jit_ir_emit_u64(hash_cstring(name));
            return t;
        }
        if ((m == TYPE_INT || m == TYPE_CHAR) && !is_float) {
            jit_emit(IR_STORE_THIS, {t, u8(m == TYPE_INT ? 1 : 3)});
            jit_ir_emit_u64(hash_cstring(name));
            return t;
        }
    }
    jit_discard("++/-- on an unsupported operand");
    return t;
}

u8 lower_unary(AstNode* node, u32* tmp) {
    AstNode* operand = node->unary.operand;
    u32 op = node->unary.op;
    if (op == TOKEN_INCREMENT || op == TOKEN_DECREMENT) return lower_increment(node, tmp);
    bool is_float = jit_expr_is_float(operand);
    if (op == TOKEN_BANG) {
        if (is_float) return refuse("'!' on a float operand", tmp);
        u8 x = lower_jit_expression(operand, tmp);
        u8 z = jit_fresh(tmp);
        u8 t = jit_fresh(tmp);
        jit_emit(IR_IMM8, {z, 0});
        jit_emit(IR_IMM8, {t, 1});
        u32 p = jit_ir_emit_cmp_jump(IR_CMP_JUMP, x, z, JIT_NEQ);
        jit_emit(IR_IMM8, {t, 0});
        jit_patch_to_here(p);
        return t;
    }
    if (op == TOKEN_MINUS) {
        u8 x = lower_jit_expression(operand, tmp);
        u8 t = jit_fresh(tmp);
        jit_emit(is_float ? IR_NEG_F : IR_NEG_I, {t, x});
        return t;
    }
    if (op == TOKEN_TILDE) {
        // The complement is an XOR with all ones (the immediate -1, sign-extended).
        if (is_float) return refuse("operator has no JIT lowering", tmp);
        u8 x = lower_jit_expression(operand, tmp);
        u8 t = jit_fresh(tmp);
        jit_emit(IR_ARITH_IMM8, {t, JIT_XOR, x, u8(i8(-1))});
        return t;
    }
    return refuse("expression has no JIT lowering", tmp);
}

// The destination of an arithmetic result: b's register when b is the newest temporary, then
// a's, else a fresh one.
u8 arith_destination(u8 a, u8 b, u32* tmp) {
    if (jit_is_newest_temp(b, *tmp)) return b;
    if (jit_is_newest_temp(a, *tmp)) return a;
    return jit_fresh(tmp);
}

u8 lower_division_by_constant(u32 op, AstNode* left, i64 d, u32* tmp) {
    bool is_mod = op == TOKEN_PERCENT;
    u8 x = lower_jit_expression(left, tmp);
    if (d >= 2 && d <= 128 && (d & (d - 1)) == 0) {
        u8 k = 0;
        while ((i64(1) << k) != d) k++;
        u8 t = jit_fresh(tmp);
        jit_emit(IR_ARITH_IMM8, {t, JIT_SHR, x, 63});
        jit_emit(IR_ARITH_IMM8, {t, JIT_AND, t, u8(d - 1)});
        if (!is_mod) {
            jit_emit(IR_ARITH_II, {t, JIT_ADD, x, t});
            jit_emit(IR_ARITH_IMM8, {t, JIT_SHR, t, k});
            return t;
        }
        u8 r = jit_fresh(tmp);
        jit_emit(IR_ARITH_II, {r, JIT_ADD, x, t});
        jit_emit(IR_ARITH_IMM8, {r, JIT_AND, r, u8(d - 1)});
        jit_emit(IR_ARITH_II, {r, JIT_SUB, r, t});
        return r;
    }
    if (d == 1 || d == -1) {
        if (!is_mod && d == 1) return x;
        u8 t = jit_fresh(tmp);
        if (is_mod) jit_emit(IR_IMM8, {t, 0});
        else jit_emit(IR_NEG_I, {t, x});
        return t;
    }
    JitDivisionMagic magic = compute_division_magic(d);
    u8 m = jit_fresh(tmp);
    jit_emit(IR_IMM, {m});
    jit_ir_emit_u64(u64(magic.multiplier));
    u8 q = jit_fresh(tmp);
    jit_emit(IR_MULHI, {q, x, m});
    if (d > 0 && magic.multiplier < 0) jit_emit(IR_ARITH_II, {q, JIT_ADD, q, x});
    if (d < 0 && magic.multiplier > 0) jit_emit(IR_ARITH_II, {q, JIT_SUB, q, x});
    if (magic.shift > 0) jit_emit(IR_ARITH_IMM8, {q, JIT_SHR, q, u8(magic.shift)});
    u8 u = jit_fresh(tmp);
    jit_emit(IR_ARITH_IMM8, {u, JIT_SHR, q, 63});
    jit_emit(IR_ARITH_IMM8, {u, JIT_AND, u, 1});
    jit_emit(IR_ARITH_II, {q, JIT_ADD, q, u});
    if (!is_mod) return q;
    u8 r = jit_fresh(tmp);
    if (d >= -128 && d <= 127) {
        jit_emit(IR_ARITH_IMM8, {r, JIT_MUL, q, u8(i8(d))});
    } else {
        u8 c = jit_fresh(tmp);
        jit_emit_int(c, d);
        jit_emit(IR_ARITH_II, {r, JIT_MUL, q, c});
    }
    u8 z = jit_fresh(tmp);
    jit_emit(IR_ARITH_II, {z, JIT_SUB, x, r});
    return z;
}

// A product a * b with a float factor.
bool is_float_product(AstNode* node) {
    return node && node->kind == AST_BINARY && node->binary.op == TOKEN_STAR &&
           (jit_expr_is_float(node->binary.left) || jit_expr_is_float(node->binary.right));
}

u8 lower_float_of(AstNode* node, u32* tmp) { return lower_as_float(node, lower_jit_expression(node, tmp), tmp); }

u8 lower_binary(AstNode* node, u32* tmp) {
    u32 op = node->binary.op;
    AstNode* left = node->binary.left;
    AstNode* right = node->binary.right;
    JitLoweringState& st = jit_lowering;
    // 1. A typed parameter is never nil.
    if ((op == TOKEN_EQ || op == TOKEN_NE) &&
        ((jit_is_literal(left, LIT_NIL) && is_parameter(right)) || (jit_is_literal(right, LIT_NIL) && is_parameter(left)))) {
        u8 t = jit_fresh(tmp);
        jit_emit(IR_IMM8, {t, u8(op == TOKEN_EQ ? 0 : 1)});
        return t;
    }
    // 2. String concatenation, only where its new string has an owner.
    if (op == TOKEN_PLUS && jit_is_concat_chain(node)) {
        if (!st.allocation_allowed)
            return refuse("string concatenation is only JIT-lowered as a local initializer or a return value", tmp);
        st.allocation_allowed = 0;
        return lower_string_concat_pair(node, tmp);
    }
    // 3. Comparison of two strings.
    if (is_comparison(op) && jit_is_string_operand(left) && jit_is_string_operand(right))
        return lower_string_compare(node, tmp);
    // 4. Everything else works on scalars.
    for (AstNode* side : {left, right})
        if (!jit_is_literal(side, LIT_NIL) && jit_mask_non_scalar(side->inferred_type))
            return refuse("operator on a non-scalar operand (string/array/object comparison beyond string==string)",
                          tmp);
    bool left_float = jit_expr_is_float(left);
    bool right_float = jit_expr_is_float(right);
    bool any_float = left_float || right_float;
    // 5. Short-circuit operators give the deciding operand's value.
    if (op == TOKEN_AND || op == TOKEN_OR) {
        if (any_float) return refuse("&&/|| on a float operand", tmp);
        u8 l = lower_jit_expression(left, tmp);
        u8 t = jit_fresh(tmp);
        u8 z = jit_fresh(tmp);
        jit_emit(IR_IMM8, {z, 0});
        u32 p;
        if (op == TOKEN_AND) {
            jit_emit(IR_IMM8, {t, 0});
            p = jit_ir_emit_cmp_jump(IR_CMP_JUMP, l, z, JIT_NEQ);
        } else {
            jit_emit(IR_MOV, {t, l});
            p = jit_ir_emit_cmp_jump(IR_CMP_JUMP, l, z, JIT_EQ);
        }
        u8 r = lower_jit_expression(right, tmp);
        jit_emit(IR_MOV, {t, r});
        jit_patch_to_here(p);
        return t;
    }
    // 6. Multiply-add of floats.
    if (op == TOKEN_PLUS && any_float && (is_float_product(left) || is_float_product(right))) {
        u8 a, b, c;
        if (is_float_product(left)) {
            a = lower_float_of(left->binary.left, tmp);
            b = lower_float_of(left->binary.right, tmp);
            c = lower_float_of(right, tmp);
        } else {
            c = lower_float_of(left, tmp);
            a = lower_float_of(right->binary.left, tmp);
            b = lower_float_of(right->binary.right, tmp);
        }
        u8 t = jit_fresh(tmp);
        jit_emit(IR_FFMA, {t, a, b, c});
        return t;
    }
    i32 arith = binary_op_to_jit_arith(op);
    i64 d;
    bool literal_right = !any_float && jit_int_literal(right, &d);
    // 7. Integer division and remainder by a constant.
    if (literal_right && (op == TOKEN_SLASH || op == TOKEN_PERCENT) && d != 0 && d != INT64_MIN)
        return lower_division_by_constant(op, left, d, tmp);
    // 8. A small constant operand.
    if (literal_right && arith >= 0 && d >= -128 && d <= 127) {
        u8 x = lower_jit_expression(left, tmp);
        u8 t = jit_fresh(tmp);
        jit_emit(IR_ARITH_IMM8, {t, u8(arith), x, u8(i8(d))});
        return t;
    }
    // 9. The general case.
    bool comparison = is_comparison(op);
    if (arith < 0 && !comparison) return refuse("operator has no JIT lowering", tmp);
    if (any_float && arith >= 0 && arith != JIT_ADD && arith != JIT_SUB && arith != JIT_MUL && arith != JIT_DIV)
        return refuse("operator has no JIT lowering", tmp);
    u8 a = lower_jit_expression(left, tmp);
    if (any_float) a = lower_as_float(left, a, tmp);
    u8 b = lower_jit_expression(right, tmp);
    if (any_float) b = lower_as_float(right, b, tmp);
    if (!comparison) {
        u8 t = arith_destination(a, b, tmp);
        jit_emit(any_float ? IR_ARITH_FF : IR_ARITH_II, {t, u8(arith), a, b});
        return t;
    }
    u8 t = jit_fresh(tmp);
    jit_emit(IR_IMM8, {t, 0});
    u32 p = jit_ir_emit_cmp_jump(any_float ? IR_FCMP_JUMP : IR_CMP_JUMP, a, b, condition_of(op));
    jit_emit(IR_IMM8, {t, 1});
    jit_patch_to_here(p);
    return t;
}

// ---- Casts, conditionals, assignments as values ------------------------------------------

u8 lower_cast(AstNode* node, u32* tmp) {
    AstNode* operand = node->cast.operand;
    u32 target = node->cast.target_type;
    bool is_float = jit_expr_is_float(operand);
    u8 x = lower_jit_expression(operand, tmp);
    u8 t = jit_fresh(tmp);
    if (target & TYPE_FLOAT) {
        jit_emit(is_float ? IR_FMOV : IR_I2F, {t, x});
        return t;
    }
    if ((target & ~u32(TYPE_OPTIONAL)) == TYPE_BOOL) {
        // A bool is 0 or 1: any other value converts by its truth.
        u8 z = jit_fresh(tmp);
        if (is_float) {
            f64 zero = 0.0;
            u64 bits;
            memcpy(&bits, &zero, 8);
            jit_emit(IR_FIMM, {z});
            jit_ir_emit_u64(bits);
        } else {
            jit_emit(IR_IMM8, {z, 0});
        }
        jit_emit(IR_IMM8, {t, 0});
        u32 p = jit_ir_emit_cmp_jump(is_float ? IR_FCMP_JUMP : IR_CMP_JUMP, x, z, JIT_NEQ);
        jit_emit(IR_IMM8, {t, 1});
        jit_patch_to_here(p);
        return t;
    }
    if (target & 0x8Au) {
        jit_emit(is_float ? IR_F2I : IR_MOV, {t, x});
        return t;
    }
    if (is_float) {
        jit_discard("cast of a float to a non-numeric type");
        return t;
    }
    // A cast to another type keeps the register only when the value already has that type;
    // anything else is a conversion the IR cannot make.
    u32 from = operand->inferred_type & ~u32(TYPE_OPTIONAL);
    if (from == 0 || (from & ~(target & ~u32(TYPE_OPTIONAL))) != 0) jit_discard("cast to a non-numeric type converts the value");
    jit_emit(IR_MOV, {t, x});
    return t;
}

u8 lower_conditional(AstNode* node, u32* tmp) {
    AstNode* c = node->conditional.condition;
    AstNode* a = node->conditional.then_expr;
    AstNode* b = node->conditional.else_expr;
    if (jit_expr_is_float(c)) return refuse("float ternary condition", tmp);
    bool is_float = jit_expr_is_float(a) || jit_expr_is_float(b);
    u8 t = jit_fresh(tmp);
    u8 rc = lower_jit_expression(c, tmp);
    u8 z = jit_fresh(tmp);
    jit_emit(IR_IMM8, {z, 0});
    u32 p = jit_ir_emit_cmp_jump(IR_CMP_JUMP, rc, z, JIT_NEQ);
    u32 branch = *tmp;
    u8 ra = lower_jit_expression(a, tmp);
    if (is_float) ra = lower_as_float(a, ra, tmp);
    jit_emit(is_float ? IR_FMOV : IR_MOV, {t, ra});
    u32 q = jit_ir_emit_jump();
    jit_patch_to_here(p);
    *tmp = branch;
    u8 rb = lower_jit_expression(b, tmp);
    if (is_float) rb = lower_as_float(b, rb, tmp);
    jit_emit(is_float ? IR_FMOV : IR_MOV, {t, rb});
    jit_patch_to_here(q);
    *tmp = u32(t) + 1;
    return t;
}

u8 lower_assignment_value(AstNode* node, u32* tmp) {
    i32 slot = jit_local_of(node->assign.target);
    if (node->assign.op != TOKEN_ASSIGN || slot < 0) return refuse("expression has no JIT lowering", tmp);
    JitLocalSlot& s = jit_lowering.slots[slot];
    if (s.owns_reference) return refuse("assignment to a local holding an owned buffer", tmp);
    AstNode* value = node->assign.value;
    u8 r = lower_jit_expression(value, tmp);
    bool value_float = jit_expr_is_float(value);
    if (!s.is_float && value_float) jit_discard("assignment changes a local's numeric type");
    else if (s.is_float && !value_float) jit_emit(IR_I2F, {u8(slot), r});
    else if (r != u8(slot)) jit_emit(s.is_float ? IR_FMOV : IR_MOV, {u8(slot), r});
    return u8(slot);
}

// ---- Indexing and the language's built-in functions --------------------------------------

u8 lower_index(AstNode* node, u32* tmp) {
    AstNode* index = node->index.index;
    u8 t = jit_fresh(tmp);
    u8 a;
    u32 mask;
    i32 slot;
    if (!jit_lower_element_base(node->index.object, tmp, &a, &mask, &slot)) {
        jit_discard("indexing an unsupported base");
        return t;
    }
    JitElementClass e = jit_element_class(mask);
    if (e == JIT_ELEM_NONE) {
        jit_discard("indexing an unsupported base");
        return t;
    }
    if (jit_expr_is_float(index)) {
        jit_discard("float array index");
        return t;
    }
    if (e == JIT_ELEM_BLOCK) {
        u8 i = lower_jit_expression(index, tmp);
        u8 width = slot >= 0 && jit_lowering.slots[slot].block_width ? jit_lowering.slots[slot].block_width : 1;
        if (slot >= 0 && width == 1 && jit_lowering.slots[slot].hoisted_ptr != JIT_NOT_HOISTED)
            jit_emit(IR_BLOCK_LDH, {t, a, jit_lowering.slots[slot].hoisted_ptr, jit_lowering.slots[slot].hoisted_len, i, 1});
        else
            jit_emit(IR_BLOCK_LD, {t, a, i, width});
        return t;
    }
    u8 op_c = e == JIT_ELEM_STRING ? IR_LOAD_STRC : e == JIT_ELEM_FLOAT ? IR_LOAD_FARRC : IR_LOAD_ARRC;
    u8 op_r = e == JIT_ELEM_STRING ? IR_LOAD_STR : e == JIT_ELEM_FLOAT ? IR_LOAD_FARR : IR_LOAD_ARR;
    u8 k;
    if (jit_small_index(index, &k)) {
        jit_emit(IR_BOUNDS_CHECKC, {a, k});
        jit_emit(op_c, {t, a, k});
        return t;
    }
    u8 i = lower_jit_expression(index, tmp);
    jit_emit(IR_BOUNDS_CHECK, {a, i});
    jit_emit(op_r, {t, a, i});
    return t;
}

bool is_numeric_mask(u32 mask) {
    u32 m = mask & ~u32(TYPE_OPTIONAL);
    return m != 0 && (m & ~u32(TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)) == 0;
}

// len, int and float of one argument; false when the call is none of them.
bool lower_language_builtin(AstNode* node, u32* tmp, u8* result) {
    AstNode* callee = node->call.callee;
    if (!callee || callee->kind != AST_IDENTIFIER || node->call.arg_count != 1) return false;
    if (jit_find_local(callee->identifier.name) >= 0) return false;
    const char* name = callee->identifier.name;
    AstNode* x = node->call.args[0];
    if (strcmp(name, "len") == 0) {
        // The element bits of a typed array's mask are part of the array type, not a scalar.
        u32 m = x->inferred_type;
        u32 scalars = (m & TYPE_ARRAY) ? 0 : m & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL);
        if (!(m & (TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK)) || scalars) {
            *result = refuse("len() on a non-object argument", tmp);
            return true;
        }
        u8 r = lower_jit_expression(x, tmp);
        u8 t = jit_fresh(tmp);
        jit_emit(IR_LEN, {t, r});
        *result = t;
        return true;
    }
    bool to_int = strcmp(name, "int") == 0;
    if (!to_int && strcmp(name, "float") != 0) return false;
    if (program_declares(name)) return false;
    if (!is_numeric_mask(x->inferred_type)) {
        *result = refuse("int()/float() on a non-numeric operand", tmp);
        return true;
    }
    bool is_float = jit_expr_is_float(x);
    u8 r = lower_jit_expression(x, tmp);
    u8 t = jit_fresh(tmp);
    if (to_int) jit_emit(is_float ? IR_F2I : IR_MOV, {t, r});
    else jit_emit(is_float ? IR_FMOV : IR_I2F, {t, r});
    *result = t;
    return true;
}

}  // namespace

u8 lower_jit_expression(AstNode* node, u32* tmp) {
    if (!node) return refuse("expression has no JIT lowering", tmp);
    switch (node->kind) {
    case AST_LITERAL: return lower_literal(node, tmp);
    case AST_IDENTIFIER: return lower_identifier(node, tmp);
    case AST_PROPERTY: return lower_member(node, tmp);
    case AST_UNARY: return lower_unary(node, tmp);
    case AST_BINARY: return lower_binary(node, tmp);
    case AST_CAST: return lower_cast(node, tmp);
    case AST_CONDITIONAL: return lower_conditional(node, tmp);
    case AST_ASSIGN: return lower_assignment_value(node, tmp);
    case AST_INDEX: return lower_index(node, tmp);
    case AST_CALL: {
        u8 r;
        if (lower_language_builtin(node, tmp, &r)) return r;
        return lower_jit_call(node, tmp);
    }
    case AST_ARRAY: return lower_jit_array_literal(node, tmp);
    case AST_NEW: return lower_jit_new(node, tmp);
    default: return refuse("expression has no JIT lowering", tmp);
    }
}

u8 lower_as_float(AstNode* node, u8 reg, u32* tmp) { return jit_ir_emit_i2f(reg, jit_expr_is_float(node), tmp); }

u8 lower_constant(AstNode* node, u32* tmp) {
    if (jit_is_literal(node, LIT_STRING)) return jit_emit_string_constant(node->literal.text ? node->literal.text : "", tmp);
    return lower_jit_expression(node, tmp);
}

bool jit_expr_is_float(AstNode* node) {
    if (!node) return false;
    switch (node->kind) {
    case AST_UNARY: return node->unary.op != TOKEN_BANG && jit_expr_is_float(node->unary.operand);
    case AST_BINARY: {
        u32 op = node->binary.op;
        if (is_comparison(op) || op == TOKEN_AND || op == TOKEN_OR) return false;
        return jit_expr_is_float(node->binary.left) || jit_expr_is_float(node->binary.right);
    }
    case AST_LITERAL: return node->literal.type == LIT_FLOAT;
    case AST_IDENTIFIER: {
        i32 slot = jit_find_local(node->identifier.name);
        if (slot >= 0) return jit_lowering.slots[slot].is_float != 0;
        if (jit_is_this_field(node->identifier.name)) return mask_has_float(FindFieldType(node->identifier.name));
        return false;
    }
    case AST_CALL: return jit_call_is_float(node);
    case AST_ARRAY: return false;
    case AST_PROPERTY: {
        AstNode* object = node->property.object;
        if (jit_is_string_key(node->property.key) && !jit_is_this(object)) {
            const char* class_name = jit_local_class(jit_local_of(object));
            if (class_name) {
                u32 m = FindInheritedFieldType(class_name, node->property.key->literal.text);
                if (m) return mask_has_float(m);
            }
        }
        return mask_has_float(node->inferred_type);
    }
    case AST_INDEX: {
        AstNode* object = node->index.object;
        u32 m = object->inferred_type;
        if (jit_local_of(object) < 0) {
            const char* field = object->kind == AST_IDENTIFIER ? object->identifier.name
                                : object->kind == AST_PROPERTY && jit_is_this(object->property.object) &&
                                          jit_is_string_key(object->property.key)
                                    ? object->property.key->literal.text
                                    : nullptr;
            if (field && jit_is_this_field(field) && FindFieldType(field)) m = FindFieldType(field);
        }
        return jit_element_class(m) == JIT_ELEM_FLOAT;
    }
    case AST_CAST: return (node->cast.target_type & TYPE_FLOAT) != 0;
    case AST_CONDITIONAL:
        return jit_expr_is_float(node->conditional.then_expr) || jit_expr_is_float(node->conditional.else_expr);
    case AST_ASSIGN: {
        i32 slot = jit_local_of(node->assign.target);
        return slot >= 0 && jit_lowering.slots[slot].is_float != 0;
    }
    default: return mask_has_float(node->inferred_type);
    }
}

// Signed division by a constant (Granlund and Montgomery; the signed magic numbers of
// Hacker's Delight, 10-1) on 64-bit words.
JitDivisionMagic compute_division_magic(i64 d) {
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
