// Lowering of everything that calls out of a function or handles references: calls of script
// functions and methods, library calls through the builtin table and the generic native
// trampoline, `new`, array literals, string concatenation and comparison, and stores into
// fields of this and of other instances. A lowered function creates a reference only where
// it can release it: an allocating expression is accepted where its reference has an owner
// (a local's initializer, a returned value, a call argument released after the call), and a
// call's reference result that nobody takes is released at once or refused.
#include <cstring>

#include "compiler/codegen/class_registry.h"
#include "compiler/codegen/codegen.h"
#include "compiler/front/lexer.h"
#include "compiler/jit_builtin_call.h"
#include "compiler/lower/lower_internal.h"
#include "jit/builtins.h"
#include "runtime/text/hash.h"

namespace tarvik {

namespace {

const char* const REASON_NOT_COMPILED = "call to a function the JIT did not compile (or a non-lowered builtin)";
const char* const REASON_ALLOCATING_BUILTIN = "an allocating builtin is only JIT-lowered as the initializer of a local";
const char* const REASON_FLOAT_ARGUMENT = "float value passed to a non-float builtin parameter";

u8 refuse(const char* reason, u32* tmp) {
    jit_discard(reason);
    u8 t = jit_fresh(tmp);
    jit_emit(IR_IMM8, {t, 0});
    return t;
}

bool is_void_mask(u32 mask) { return (mask | TYPE_OPTIONAL) == 0xFFFFFFFFu; }

bool returns_reference_mask(u32 mask) { return !is_void_mask(mask) && (mask & JIT_REFERENCE_BITS) != 0; }

bool mask_has_float(u32 mask) { return !is_void_mask(mask) && (mask & TYPE_FLOAT) != 0; }

// ---- Library calls -----------------------------------------------------------------------

// A call Module.Function(args) whose module part is an identifier that names no local.
bool library_call_names(const AstNode* call, const char** module, const char** function) {
    const AstNode* callee = call->call.callee;
    if (!callee || callee->kind != AST_PROPERTY || !jit_is_string_key(callee->property.key)) return false;
    const AstNode* object = callee->property.object;
    if (!object || object->kind != AST_IDENTIFIER || jit_find_local(object->identifier.name) >= 0) return false;
    *module = object->identifier.name;
    *function = callee->property.key->literal.text;
    return true;
}

const JitBuiltinRow* table_builtin(const AstNode* call) {
    const char* module;
    const char* function;
    if (!library_call_names(call, &module, &function) || call->call.arg_count > 3) return nullptr;
    u32 masks[3] = {0, 0, 0};
    for (u32 i = 0; i < call->call.arg_count; i++) masks[i] = call->call.args[i]->inferred_type;
    return find_jit_builtin(module, function, call->call.arg_count, masks);
}

// The CALL_GENERIC result kind of a registry native, or -1.
i32 generic_builtin(AstNode* call, u8 kinds[6], i32* module, i32* function) {
    return resolve_generic_native_call(call, jit_lowering.names, jit_lowering.local_count, kinds, module, function);
}

// The result kind of a library call (table row first, then the generic path), or -1.
i32 library_result_kind(AstNode* call) {
    if (const JitBuiltinRow* row = table_builtin(call)) return jit_builtin_result_kind(row);
    u8 kinds[6];
    return generic_builtin(call, kinds, nullptr, nullptr);
}

// ---- Script callees ----------------------------------------------------------------------

// The statement of the root block that declares this top-level function.
bool is_top_level_function(const AstNode* decl) {
    AstNode* root = codegen_root;
    if (!decl || decl->kind != AST_FUNCTION || !root || root->kind != AST_BLOCK) return false;
    for (u32 i = 0; i < root->block.count; i++)
        if (root->block.statements[i] == decl) return true;
    return false;
}

AstNode* as_function(AstNode* node) { return node && node->kind == AST_FUNCTION ? node : nullptr; }

// A method of the current class callable by name: static with that arity, or an instance
// method (through the receiver) with that arity.
AstNode* own_static_method(const char* name, u32 argc) {
    if (!class_context.class_name) return nullptr;
    AstNode* m = as_function(FindMethod(name));
    return m && m->function.is_static && m->function.param_count == argc ? m : nullptr;
}

AstNode* own_instance_method(const char* name, u32 argc) {
    u32 arity = 0;
    if (!jit_in_instance_method() || !GetInstanceMethodArity(name, &arity) || arity != argc) return nullptr;
    for (i32 i = 0; i < class_context.method_count; i++) {
        AstNode* m = as_function(class_context.method_nodes[i]);
        if (m && !m->function.is_static && m->function.name && strcmp(m->function.name, name) == 0) return m;
    }
    return nullptr;
}

// The class whose method `super.m` names: the base of the current class.
const char* base_class_name() {
    if (!class_context.row) return nullptr;
    return class_context.row->base_name;
}

AstNode* object_method(const char* class_name, const char* name, u32 argc) {
    AstNode* m = as_function(FindInheritedMethod(class_name, name));
    return m && !m->function.is_static && m->function.param_count == argc ? m : nullptr;
}

// ---- Script calls ------------------------------------------------------------------------

struct CallFlags {
    u8 result_ignored;
    u8 allocation_allowed;
};

// Saves the ownership flags of the call's taker and clears them for its arguments.
CallFlags take_call_flags() {
    CallFlags saved{jit_lowering.result_ignored, jit_lowering.allocation_allowed};
    jit_lowering.result_ignored = 0;
    jit_lowering.allocation_allowed = 0;
    return saved;
}

// The result rule of a call of a script function or method: whether the caller must release
// the result right after the call.
bool apply_result_rule(const AstNode* decl, CallFlags saved) {
    u32 r = decl->function.return_type;
    if (returns_reference_mask(r)) {
        if (saved.allocation_allowed) return false;  // the taker owns the result
        if (saved.result_ignored) return true;
        jit_discard("object-returning call used where its reference cannot be tracked");
        return false;
    }
    if (is_void_mask(r) && !saved.result_ignored) jit_discard("void call used as a value");
    return false;
}

void lower_arguments(AstNode* call, u32* tmp, u8* regs, bool constants) {
    for (u32 i = 0; i < call->call.arg_count; i++)
        regs[i] = constants ? lower_constant(call->call.args[i], tmp) : lower_jit_expression(call->call.args[i], tmp);
}

u8 argument_count(AstNode* call) {
    if (call->call.arg_count > 255) jit_discard(REASON_NOT_COMPILED);
    return u8(call->call.arg_count);
}

// CALL, THISCALL and SUPERCALL: dst, n, registers, name hash. SCALL adds the class hash
// before the method hash; OBJCALL the object register before the count.
void emit_script_call(u8 op, u8 dst, u8 object, const u8* regs, u8 n, const char* class_name, const char* name) {
    jit_ir_emit_byte(op);
    jit_ir_emit_byte(dst);
    if (op == IR_OBJCALL) jit_ir_emit_byte(object);
    jit_ir_emit_byte(n);
    for (u32 i = 0; i < n; i++) jit_ir_emit_byte(regs[i]);
    if (op == IR_SCALL || op == IR_OBJCALL) jit_ir_emit_u64(hash_cstring(class_name));
    jit_ir_emit_u64(hash_cstring(name));
}

// A call of a script function or method. decl is the callee's declaration when known (the
// result rule applies then); free_argument_temps lets the destination reuse the arguments'
// registers.
u8 lower_script_call(AstNode* call, u32* tmp, u8 op, const AstNode* decl, u8 object, const char* class_name,
                     const char* name, bool constants, bool free_argument_temps) {
    CallFlags saved = take_call_flags();
    u8 n = argument_count(call);
    u8 regs[256];
    lower_arguments(call, tmp, regs, constants);
    if (free_argument_temps)
        for (u32 i = n; i-- > 0;) {
            if (!jit_is_newest_temp(regs[i], *tmp)) break;
            (*tmp)--;
        }
    bool release = decl ? apply_result_rule(decl, saved) : false;
    u8 dst = jit_fresh(tmp);
    emit_script_call(op, dst, object, regs, n, class_name, name);
    if (release) jit_ir_emit_release(dst, tmp);
    return dst;
}

u8 lower_name_call(AstNode* call, u32* tmp) {
    const char* name = call->call.callee->identifier.name;
    u32 argc = call->call.arg_count;
    AstNode* decl = as_function(call->call.resolved_decl);
    u32 arity = 0;
    bool instance_name = class_context.class_name && GetInstanceMethodArity(name, &arity);
    if (is_top_level_function(decl) && decl->function.jit_eligible && !instance_name &&
        decl->function.param_count == argc)
        return lower_script_call(call, tmp, IR_CALL, decl, 0, nullptr, name, true, true);
    if (jit_find_local(name) >= 0) return refuse(REASON_NOT_COMPILED, tmp);
    if (AstNode* m = own_static_method(name, argc)) {
        if (!m->function.jit_eligible) return refuse("call to a static method the JIT did not compile", tmp);
        return lower_script_call(call, tmp, IR_SCALL, m, 0, class_context.class_name, name, true, false);
    }
    if (AstNode* m = own_instance_method(name, argc)) {
        if (!m->function.jit_eligible) return refuse("call to a sibling method the JIT did not compile", tmp);
        return lower_script_call(call, tmp, IR_THISCALL, m, 0, nullptr, name, true, false);
    }
    return refuse(REASON_NOT_COMPILED, tmp);
}

// ---- Table builtins ----------------------------------------------------------------------

// Element-type constants of Array.Create: Type.Int, Type.Float, Type.Char, Type.Bool or their
// TypeMask values as int literals.
bool element_type_constant(const AstNode* node, i64* value) {
    if (node->kind == AST_PROPERTY && jit_is_identifier(node->property.object, "Type") &&
        jit_find_local("Type") < 0 && jit_is_string_key(node->property.key)) {
        static const struct {
            const char* name;
            i64 mask;
        } names[] = {{"Int", TYPE_INT}, {"Float", TYPE_FLOAT}, {"Char", TYPE_CHAR}, {"Bool", TYPE_BOOL}};
        for (const auto& n : names)
            if (strcmp(node->property.key->literal.text, n.name) == 0) {
                *value = n.mask;
                return true;
            }
        return false;
    }
    i64 v;
    if (!jit_int_literal(node, &v) || (v != TYPE_CHAR && v != TYPE_FLOAT && v != TYPE_INT && v != TYPE_BOOL))
        return false;
    *value = v;
    return true;
}

u8 lower_helper_builtin(AstNode* call, const JitBuiltinRow* row, CallFlags saved, u32* tmp) {
    if (row->result == JIT_BUILTIN_RESULT_OWNED && !saved.allocation_allowed) jit_discard(REASON_ALLOCATING_BUILTIN);
    u8 args[3] = {0, 0, 0};
    for (u32 i = 0; i < call->call.arg_count && i < 3; i++) {
        AstNode* a = call->call.args[i];
        if (row->param_kinds[i] == JIT_PARAM_ELEMENT_TYPE) {
            i64 mask = 0;
            if (!element_type_constant(a, &mask))
                jit_discard("element-type argument must be a literal int/float/char/bool type constant");
            args[i] = jit_fresh(tmp);
            jit_emit_int(args[i], mask);  // 0x80 (bool) does not fit a signed byte
        } else {
            if (jit_expr_is_float(a)) jit_discard(REASON_FLOAT_ARGUMENT);
            args[i] = lower_jit_expression(a, tmp);
        }
    }
    u8 x[4];
    u32 count = 0;
    for (u32 k = 0; k < 4 && row->recipe[k] != JIT_RECIPE_END; k++) {
        u8 r = row->recipe[k];
        if (r >= 1 && r <= 3) {
            x[count++] = args[r - 1];
        } else {
            u8 t = jit_fresh(tmp);
            jit_emit(IR_IMM8, {t, u8(r == JIT_RECIPE_WIDTH ? row->width : 0)});
            x[count++] = t;
        }
    }
    u8 dst = jit_fresh(tmp);
    if (count == 4) jit_emit(IR_HELPER4, {dst, x[0], x[1], x[2], x[3], row->slot});
    else jit_emit(IR_HELPER3, {dst, x[0], x[1], x[2], row->slot});
    return dst;
}

u8 lower_table_builtin(AstNode* call, const JitBuiltinRow* row, CallFlags saved, u32* tmp) {
    AstNode** a = call->call.args;
    u32 n = call->call.arg_count;
    switch (row->kind) {
    case JIT_BUILTIN_MATH_TABLE: {
        u8 x = lower_as_float(a[0], lower_jit_expression(a[0], tmp), tmp);
        if (n == 2) {
            u8 y = lower_as_float(a[1], lower_jit_expression(a[1], tmp), tmp);
            u8 dst = jit_fresh(tmp);
            jit_emit(IR_CALL_BUILTIN2, {dst, x, y, row->slot});
            return dst;
        }
        u8 dst = jit_fresh(tmp);
        jit_emit(IR_CALL_BUILTIN, {dst, x, row->slot});
        return dst;
    }
    case JIT_BUILTIN_INTRINSIC: {
        if (jit_expr_is_float(a[0])) jit_discard(REASON_FLOAT_ARGUMENT);
        u8 x = lower_jit_expression(a[0], tmp);
        u8 dst = jit_fresh(tmp);
        jit_emit(IR_CALL_BUILTIN_I, {dst, x, row->slot});
        return dst;
    }
    case JIT_BUILTIN_INLINE: {
        if (row->slot == 3) {  // Math.Lerp(a, b, x) = a + (b - a) * x
            u8 x0 = lower_as_float(a[0], lower_jit_expression(a[0], tmp), tmp);
            u8 x1 = lower_as_float(a[1], lower_jit_expression(a[1], tmp), tmp);
            u8 x2 = lower_as_float(a[2], lower_jit_expression(a[2], tmp), tmp);
            u8 u = jit_fresh(tmp);
            jit_emit(IR_ARITH_FF, {u, JIT_SUB, x1, x0});
            u8 v = jit_fresh(tmp);
            jit_emit(IR_ARITH_FF, {v, JIT_MUL, u, x2});
            u8 t = jit_fresh(tmp);
            jit_emit(IR_ARITH_FF, {t, JIT_ADD, x0, v});
            return t;
        }
        if (row->slot == 2) {  // Math.Abs
            u8 x = lower_jit_expression(a[0], tmp);
            u8 t = jit_fresh(tmp);
            jit_emit(IR_MOV, {t, x});
            u8 z = jit_fresh(tmp);
            jit_emit(IR_IMM8, {z, 0});
            u32 p = jit_ir_emit_cmp_jump(IR_CMP_JUMP, x, z, JIT_LT);
            jit_emit(IR_NEG_I, {t, x});
            jit_patch_to_here(p);
            return t;
        }
        // Math.Min (slot 0) and Math.Max (slot 1): t keeps a unless b is smaller (larger).
        u8 x = lower_jit_expression(a[0], tmp);
        u8 y = lower_jit_expression(a[1], tmp);
        u8 t = jit_fresh(tmp);
        jit_emit(IR_MOV, {t, x});
        u32 p = jit_ir_emit_cmp_jump(IR_CMP_JUMP, x, y, row->slot == 0 ? JIT_GT : JIT_LT);
        jit_emit(IR_MOV, {t, y});
        jit_patch_to_here(p);
        return t;
    }
    case JIT_BUILTIN_RAW_FLOAT: {
        if (jit_expr_is_float(a[0])) jit_discard(REASON_FLOAT_ARGUMENT);
        u8 base = lower_jit_expression(a[0], tmp);
        bool read = row->slot == 0;
        u8 value = 0;
        if (!read) value = lower_as_float(a[1], lower_jit_expression(a[1], tmp), tmp);
        AstNode* offset_node = read ? (n >= 2 ? a[1] : nullptr) : (n >= 3 ? a[2] : nullptr);
        u8 offset;
        if (offset_node) {
            if (jit_expr_is_float(offset_node)) jit_discard(REASON_FLOAT_ARGUMENT);
            offset = lower_jit_expression(offset_node, tmp);
        } else {
            offset = jit_fresh(tmp);
            jit_emit(IR_IMM8, {offset, 0});
        }
        u8 w = jit_fresh(tmp);
        jit_emit(IR_IMM8, {w, row->width});
        u8 dst = jit_fresh(tmp);
        if (read) jit_emit(IR_MEM_READF, {dst, base, offset, w});
        else jit_emit(IR_MEM_WRITEF, {dst, base, offset, value, w});
        return dst;
    }
    default: return lower_helper_builtin(call, row, saved, tmp);
    }
}

// ---- Generic natives ---------------------------------------------------------------------

u8 lower_generic_builtin(AstNode* call, i32 result_kind, const u8* kinds, i32 module, i32 function, u32* tmp) {
    u32 n = call->call.arg_count;
    u8 regs[6];
    bool owned[6] = {false, false, false, false, false, false};
    for (u32 i = 0; i < n && i < 6; i++) {
        AstNode* a = call->call.args[i];
        if (kinds[i] == JIT_ARG_VALUE) {
            if (jit_is_concat_chain(a) || jit_is_reference_call(a)) {
                jit_lowering.allocation_allowed = 1;
                regs[i] = lower_jit_expression(a, tmp);
                jit_lowering.allocation_allowed = 0;
                owned[i] = true;
            } else {
                regs[i] = lower_constant(a, tmp);
            }
            continue;
        }
        bool is_float = jit_expr_is_float(a);
        regs[i] = lower_jit_expression(a, tmp);
        if (kinds[i] == JIT_ARG_FLOAT) regs[i] = jit_ir_emit_i2f(regs[i], is_float, tmp);
        else if (is_float) jit_discard(REASON_FLOAT_ARGUMENT);
    }
    u8 dst = jit_fresh(tmp);
    jit_emit(IR_CALL_GENERIC, {dst, u8(n), u8(result_kind)});
    for (u32 i = 0; i < n; i++) jit_ir_emit_byte(kinds[i]);
    for (u32 i = 0; i < n; i++) jit_ir_emit_byte(regs[i]);
    jit_ir_emit_byte(u8(module));
    jit_ir_emit_byte(u8(function));
    for (u32 i = 0; i < n; i++)
        if (owned[i]) jit_ir_emit_release(regs[i], tmp);
    return dst;
}

u8 lower_property_call(AstNode* call, u32* tmp) {
    AstNode* object = call->call.callee->property.object;
    AstNode* key = call->call.callee->property.key;
    if (!object || !jit_is_string_key(key) || (object->kind != AST_IDENTIFIER && object->kind != AST_THIS))
        return refuse(REASON_NOT_COMPILED, tmp);
    const char* m = key->literal.text;
    u32 argc = call->call.arg_count;
    // 1. The base class's method on the same receiver.
    if (jit_is_identifier(object, "super")) {
        if (!jit_in_instance_method()) return refuse(REASON_NOT_COMPILED, tmp);
        const char* base = base_class_name();
        AstNode* decl = base ? object_method(base, m, argc) : nullptr;
        return lower_script_call(call, tmp, IR_SUPERCALL, decl, 0, nullptr, m, false, false);
    }
    // 2. A method of the current class.
    if (jit_is_this(object)) {
        if (AstNode* sm = own_static_method(m, argc)) {
            if (!sm->function.jit_eligible) return refuse("call to a static method the JIT did not compile", tmp);
            return lower_script_call(call, tmp, IR_SCALL, sm, 0, class_context.class_name, m, true, false);
        }
        if (AstNode* im = own_instance_method(m, argc)) {
            if (!im->function.jit_eligible) return refuse("call to a sibling method the JIT did not compile", tmp);
            return lower_script_call(call, tmp, IR_THISCALL, im, 0, nullptr, m, true, false);
        }
        return refuse(REASON_NOT_COMPILED, tmp);
    }
    const char* a = object->identifier.name;
    i32 slot = jit_find_local(a);
    // 3. A method of an instance of known class.
    if (const char* class_name = jit_local_class(slot)) {
        if (AstNode* om = object_method(class_name, m, argc)) {
            if (!om->function.jit_eligible) return refuse("call to a method the JIT did not compile", tmp);
            return lower_script_call(call, tmp, IR_OBJCALL, om, u8(slot), class_name, m, true, false);
        }
    }
    // 4. The builtin table.
    if (const JitBuiltinRow* row = table_builtin(call)) {
        CallFlags saved = take_call_flags();
        return lower_table_builtin(call, row, saved, tmp);
    }
    // 5. A registry native through the generic trampoline.
    u8 kinds[6];
    i32 module = 0, function = 0;
    i32 result_kind = generic_builtin(call, kinds, &module, &function);
    if (result_kind >= 0) {
        CallFlags saved = take_call_flags();
        if (result_kind != JIT_RESULT_VALUE || saved.allocation_allowed)
            return lower_generic_builtin(call, result_kind, kinds, module, function, tmp);
        jit_discard(REASON_ALLOCATING_BUILTIN);
    }
    // 6. A static method of another class.
    if (slot < 0 && IsClassName(a)) {
        AstNode* sm = as_function(FindInheritedMethod(a, m));
        if (sm && !sm->function.is_static) sm = nullptr;
        return lower_script_call(call, tmp, IR_SCALL, sm, 0, a, m, false, false);
    }
    return refuse(REASON_NOT_COMPILED, tmp);
}

// ---- Field stores ------------------------------------------------------------------------

// A store into a field of this (object_class null) or of the instance in `receiver`.
void lower_field_store(u8 receiver, const char* object_class, const char* field, u32 mask, u32 op, AstNode* value,
                       u32* tmp) {
    bool on_this = object_class == nullptr;
    u64 hf = hash_cstring(field);
    u64 hc = on_this ? 0 : hash_cstring(object_class);
    auto emit_hashes = [&]() {
        if (!on_this) jit_ir_emit_u64(hc);
        jit_ir_emit_u64(hf);
    };
    JitFieldClass c = jit_field_class(mask);
    if (c == JIT_FIELD_FLOAT) {
        u8 v;
        if (op == TOKEN_ASSIGN) {
            v = lower_as_float(value, lower_jit_expression(value, tmp), tmp);
        } else {
            i32 arith = compound_op_to_jit_arith(op);
            if (arith != JIT_ADD && arith != JIT_SUB && arith != JIT_MUL && arith != JIT_DIV) {
                jit_discard("compound op has no JIT lowering for a float field");
                return;
            }
            u8 t = jit_fresh(tmp);
            if (on_this) jit_emit(IR_LOAD_THIS_F, {t});
            else jit_emit(IR_LOAD_OBJ_F, {t, receiver});
            emit_hashes();
            u8 w = lower_as_float(value, lower_jit_expression(value, tmp), tmp);
            v = jit_fresh(tmp);
            jit_emit(IR_ARITH_FF, {v, u8(arith), t, w});
        }
        if (on_this) jit_emit(IR_STORE_THIS_F, {v});
        else jit_emit(IR_STORE_OBJ_F, {receiver, v});
        emit_hashes();
        return;
    }
    if (c == JIT_FIELD_REFERENCE) {
        if (op != TOKEN_ASSIGN) {
            jit_discard("compound op has no JIT lowering for an object field");
            return;
        }
        if (jit_is_literal(value, LIT_NIL)) {
            jit_discard("nil store to an object field");
            return;
        }
        if (jit_is_concat_chain(value) || jit_is_allocating_builtin_call(value) || jit_is_reference_call(value) ||
            jit_is_constructorless_new(value)) {
            jit_discard("owned source in object field store (only borrowed values lower)");
            return;
        }
        u8 v = lower_constant(value, tmp);
        if (on_this) jit_emit(IR_STORE_THIS_BOX, {v});
        else jit_emit(IR_STORE_OBJ_BOX, {receiver, v});
        emit_hashes();
        return;
    }
    u8 tag = c == JIT_FIELD_SCALAR ? jit_scalar_tag(mask) : 0;
    if (tag == 0) {
        jit_discard(on_this ? "store to an untyped this.<field>" : "store to an untyped <recv>.<field>");
        return;
    }
    if (jit_expr_is_float(value)) {
        jit_discard("storing a float into an int/bool/char field");
        return;
    }
    u8 v;
    if (op == TOKEN_ASSIGN) {
        v = lower_jit_expression(value, tmp);
    } else {
        i32 arith = compound_op_to_jit_arith(op);
        if (arith < 0) {
            jit_discard(on_this ? "compound op has no JIT lowering for this.<field>"
                                : "compound op has no JIT lowering for <recv>.<field>");
            return;
        }
        u8 t = jit_fresh(tmp);
        if (on_this) jit_emit(IR_LOAD_THIS_I, {t});
        else jit_emit(IR_LOAD_OBJ_I, {t, receiver});
        emit_hashes();
        u8 w = lower_jit_expression(value, tmp);
        v = jit_fresh(tmp);
        jit_emit(IR_ARITH_II, {v, u8(arith), t, w});
    }
    if (on_this) jit_emit(IR_STORE_THIS, {v, tag});
    else jit_emit(IR_STORE_OBJ, {receiver, v, tag});
    emit_hashes();
}

}  // namespace

bool jit_is_allocating_builtin_call(AstNode* node) {
    if (!node || node->kind != AST_CALL) return false;
    const char* module;
    const char* function;
    if (!library_call_names(node, &module, &function)) return false;
    if (const JitBuiltinRow* row = table_builtin(node)) return jit_builtin_result_kind(row) == JIT_BUILTIN_RESULT_OWNED;
    u8 kinds[6];
    return generic_builtin(node, kinds, nullptr, nullptr) == JIT_RESULT_VALUE;
}

AstNode* jit_script_callee(AstNode* call) {
    AstNode* callee = call->call.callee;
    u32 argc = call->call.arg_count;
    if (!callee) return nullptr;
    if (callee->kind == AST_IDENTIFIER) {
        const char* name = callee->identifier.name;
        if (jit_find_local(name) >= 0) return nullptr;
        AstNode* decl = as_function(call->call.resolved_decl);
        u32 arity = 0;
        bool instance_name = class_context.class_name && GetInstanceMethodArity(name, &arity);
        if (is_top_level_function(decl) && !instance_name) return decl;
        if (AstNode* m = own_static_method(name, argc)) return m;
        return own_instance_method(name, argc);
    }
    if (callee->kind != AST_PROPERTY || !jit_is_string_key(callee->property.key)) return nullptr;
    AstNode* object = callee->property.object;
    const char* m = callee->property.key->literal.text;
    if (jit_is_identifier(object, "super")) {
        const char* base = jit_in_instance_method() ? base_class_name() : nullptr;
        return base ? object_method(base, m, argc) : nullptr;
    }
    if (jit_is_this(object)) {
        if (AstNode* sm = own_static_method(m, argc)) return sm;
        return own_instance_method(m, argc);
    }
    if (!object || object->kind != AST_IDENTIFIER) return nullptr;
    i32 slot = jit_find_local(object->identifier.name);
    if (const char* class_name = jit_local_class(slot)) return object_method(class_name, m, argc);
    if (slot < 0 && IsClassName(object->identifier.name) && !table_builtin(call) && library_result_kind(call) < 0) {
        AstNode* sm = as_function(FindInheritedMethod(object->identifier.name, m));
        return sm && sm->function.is_static ? sm : nullptr;
    }
    return nullptr;
}

bool jit_call_is_float(AstNode* call) {
    AstNode* callee = call->call.callee;
    if (!callee) return false;
    if (callee->kind == AST_IDENTIFIER && call->call.arg_count == 1 && jit_find_local(callee->identifier.name) < 0) {
        const char* name = callee->identifier.name;
        if (strcmp(name, "len") == 0) return false;
        if (strcmp(name, "float") == 0 || strcmp(name, "int") == 0) {
            AstNode* decl = jit_script_callee(call);
            if (!decl) return name[0] == 'f';
        }
    }
    if (AstNode* decl = jit_script_callee(call)) return mask_has_float(decl->function.return_type);
    return library_result_kind(call) == JIT_RESULT_FLOAT;
}

u8 lower_jit_call(AstNode* call, u32* tmp) {
    AstNode* callee = call->call.callee;
    if (callee && callee->kind == AST_IDENTIFIER) return lower_name_call(call, tmp);
    if (callee && callee->kind == AST_PROPERTY) return lower_property_call(call, tmp);
    return refuse(REASON_NOT_COMPILED, tmp);
}

u8 lower_jit_new(AstNode* node, u32* tmp) {
    if (!jit_is_constructorless_new(node) || !jit_lowering.allocation_allowed)
        return refuse("new is only JIT-lowered as `let x = new C()` for a constructor-less class", tmp);
    jit_lowering.allocation_allowed = 0;
    u8 dst = jit_fresh(tmp);
    jit_emit(IR_NEW, {dst});
    jit_ir_emit_u64(hash_cstring(node->new_expr.class_expr->identifier.name));
    return dst;
}

u8 lower_jit_array_literal(AstNode* node, u32* tmp) {
    if (!jit_is_allocating_array_literal(node) || !jit_lowering.allocation_allowed)
        return refuse("array literal is only JIT-lowered as `let a = [..]` for a homogeneous int/float/char/bool array",
                      tmp);
    jit_lowering.allocation_allowed = 0;
    bool floats = (node->inferred_type & 0xFFBFu) == TYPE_FLOAT;
    u32 n = node->array.count;
    u8 c = jit_fresh(tmp);
    jit_emit_int(c, i64(n));
    u8 k = jit_fresh(tmp);
    jit_emit(IR_IMM8, {k, u8(floats ? TYPE_FLOAT : TYPE_INT)});
    u8 z = jit_fresh(tmp);
    jit_emit(IR_IMM8, {z, 0});
    u8 dst = jit_fresh(tmp);
    jit_emit(IR_HELPER3, {dst, c, k, z, JIT_HELPER_ARRAY_CREATE});
    u32 element_base = *tmp;
    for (u32 i = 0; i < n; i++) {
        AstNode* e = node->array.elements[i];
        u32 scratch = element_base;
        u8 v = lower_jit_expression(e, &scratch);
        if (floats) v = lower_as_float(e, v, &scratch);
        else if (jit_expr_is_float(e)) jit_discard("float element in a non-float array literal");
        jit_emit(IR_BOUNDS_CHECKC, {dst, u8(i)});
        jit_emit(floats ? IR_STORE_FARRC : IR_STORE_ARRC, {dst, u8(i), v});
    }
    return dst;
}

u8 lower_string_concat(AstNode* node, u32* tmp, bool* owned) {
    *owned = false;
    if (jit_is_concat_chain(node)) {
        *owned = true;
        return lower_string_concat_pair(node, tmp);
    }
    if (jit_is_literal(node, LIT_STRING)) return lower_constant(node, tmp);
    const char* field = nullptr;
    if (node->kind == AST_IDENTIFIER && jit_find_local(node->identifier.name) < 0 &&
        jit_is_this_field(node->identifier.name))
        field = node->identifier.name;
    else if (node->kind == AST_PROPERTY && jit_is_this(node->property.object) && jit_is_string_key(node->property.key) &&
             jit_in_instance_method())
        field = node->property.key->literal.text;
    if (field && (FindFieldType(field) & ~u32(TYPE_OPTIONAL)) == TYPE_STRING) {
        u8 t = jit_fresh(tmp);
        jit_emit(IR_LOAD_THIS_OBJ, {t});
        jit_ir_emit_u64(hash_cstring(field));
        return t;
    }
    if (jit_is_allocating_builtin_call(node) || jit_is_reference_call(node)) {
        jit_lowering.allocation_allowed = 1;
        u8 r = lower_jit_expression(node, tmp);
        jit_lowering.allocation_allowed = 0;
        *owned = true;
        return r;
    }
    return lower_jit_expression(node, tmp);
}

u8 lower_string_concat_pair(AstNode* node, u32* tmp) {
    bool left_owned, right_owned;
    u8 a = lower_string_concat(node->binary.left, tmp, &left_owned);
    u8 b = lower_string_concat(node->binary.right, tmp, &right_owned);
    u8 dst = jit_fresh(tmp);
    jit_emit(IR_HELPER2, {dst, a, b, JIT_HELPER_ADD_VALUES});
    if (left_owned) jit_ir_emit_release(a, tmp);
    if (right_owned) jit_ir_emit_release(b, tmp);
    return dst;
}

u8 lower_string_compare(AstNode* node, u32* tmp) {
    bool left_owned, right_owned;
    u8 a = lower_string_concat(node->binary.left, tmp, &left_owned);
    u8 b = lower_string_concat(node->binary.right, tmp, &right_owned);
    u8 c = jit_fresh(tmp);
    jit_emit(IR_IMM8, {c, u8(node->binary.op - TOKEN_EQ)});
    u8 dst = jit_fresh(tmp);
    jit_emit(IR_HELPER3, {dst, a, b, c, JIT_HELPER_COMPARE});
    if (left_owned) jit_ir_emit_release(a, tmp);
    if (right_owned) jit_ir_emit_release(b, tmp);
    return dst;
}

void lower_this_field_store(const char* field, u32 mask, u32 op, AstNode* value, u32* tmp) {
    lower_field_store(0, nullptr, field, mask, op, value, tmp);
}

void lower_object_field_store(u8 receiver, const char* class_name, const char* field, u32 mask, u32 op,
                              AstNode* value, u32* tmp) {
    if (receiver >= jit_lowering.local_count) {
        jit_discard("field store on a non-local receiver");
        return;
    }
    lower_field_store(receiver, class_name, field, mask, op, value, tmp);
}

}  // namespace tarvik
