// Lowering of everything that calls out of a function or handles references: calls of script
// functions and methods, library calls through the builtin table and the generic native
// trampoline, `new`, array literals, string concatenation and comparison, and stores into
// fields of this and of other instances. A lowered function creates a reference only where
// it can release it: an allocating expression is accepted where its reference has an owner
// (a local's initializer, a returned value, a call argument released after the call), and a
// call's reference result that nobody takes is released at once or refused.
#include <cstring>
#include <vector>

#include "compiler/codegen/codegen.h"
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

u8 Refuse(JitLoweringState& L, const char* reason, u32* tmp) {
    JitDiscard(L, reason);
    u8 t = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {t, 0});
    return t;
}

bool IsVoidMask(u32 mask) { return (mask | TYPE_OPTIONAL) == 0xFFFFFFFFu; }

bool ReturnsReferenceMask(u32 mask) { return !IsVoidMask(mask) && (mask & JIT_REFERENCE_BITS) != 0; }

bool MaskHasFloat(u32 mask) { return !IsVoidMask(mask) && (mask & TYPE_FLOAT) != 0; }

// ---- Library calls -----------------------------------------------------------------------

// A call Module.Function(args) whose module part is an identifier that names no local.
bool LibraryCallNames(JitLoweringState& L, const AstNode* call, const char** module, const char** function) {
    const AstNode* callee = call->call.callee;
    if (!callee || callee->kind != AST_PROPERTY || !JitIsStringKey(callee->property.key)) return false;
    const AstNode* object = callee->property.object;
    if (!object || object->kind != AST_IDENTIFIER || JitFindLocal(L, object->identifier.name) >= 0) return false;
    *module = object->identifier.name;
    *function = callee->property.key->literal.text;
    return true;
}

const JitBuiltinRow* TableBuiltin(JitLoweringState& L, const AstNode* call) {
    const char* module;
    const char* function;
    if (!LibraryCallNames(L, call, &module, &function) || call->call.arg_count > 3) return nullptr;
    u32 masks[3] = {0, 0, 0};
    for (u32 i = 0; i < call->call.arg_count; i++) masks[i] = call->call.args[i]->inferred_type;
    // The raw memory rows take an integer address; a block's address is its data, which the
    // native itself finds (the generic call).
    if (strcmp(module, "Memory") == 0 && call->call.arg_count > 0 && (masks[0] & ~u32(TYPE_OPTIONAL)) != TYPE_INT)
        return nullptr;
    return find_jit_builtin(module, function, call->call.arg_count, masks);
}

// The CALL_GENERIC result kind of a registry native, or -1.
i32 GenericBuiltin(JitLoweringState& L, AstNode* call, u8 kinds[6], i32* module, i32* function) {
    return resolve_generic_native_call(call, L.declared, L.declared_count, kinds, module, function);
}

// The result kind of a library call (table row first, then the generic path), or -1.
i32 LibraryResultKind(JitLoweringState& L, AstNode* call) {
    if (const JitBuiltinRow* row = TableBuiltin(L, call)) return jit_builtin_result_kind(row);
    u8 kinds[6];
    return GenericBuiltin(L, call, kinds, nullptr, nullptr);
}

// ---- Script callees ----------------------------------------------------------------------

// The statement of the root block that declares this top-level function.
bool IsTopLevelFunction(JitLoweringState& L, const AstNode* decl) {
    AstNode* root = L.cg->root;
    if (!decl || decl->kind != AST_FUNCTION || !root || root->kind != AST_BLOCK) return false;
    for (u32 i = 0; i < root->block.count; i++)
        if (root->block.statements[i] == decl) return true;
    return false;
}

AstNode* AsFunction(AstNode* node) { return node && node->kind == AST_FUNCTION ? node : nullptr; }

// A method of the current class callable by name: static with that arity, or an instance
// method (through the receiver) with that arity.
AstNode* OwnStaticMethod(JitLoweringState& L, const char* name, u32 argc) {
    if (!L.cg->class_context.class_name) return nullptr;
    AstNode* m = AsFunction(FindMethod(L.cg, name));
    return m && m->function.is_static && m->function.param_count == argc ? m : nullptr;
}

AstNode* OwnInstanceMethod(JitLoweringState& L, const char* name, u32 argc) {
    u32 arity = 0;
    if (!JitInInstanceMethod(L) || !GetInstanceMethodArity(L.cg, name, &arity) || arity != argc) return nullptr;
    for (i32 i = 0; i < L.cg->class_context.method_count; i++) {
        AstNode* m = AsFunction(L.cg->class_context.method_nodes[i]);
        if (m && !m->function.is_static && m->function.name && strcmp(m->function.name, name) == 0) return m;
    }
    return nullptr;
}

// The class whose method `super.m` names: the base of the current class.
const char* BaseClassName(JitLoweringState& L) {
    if (!L.cg->class_context.row) return nullptr;
    return L.cg->class_context.row->base_name;
}

AstNode* ObjectMethod(JitLoweringState& L, const char* class_name, const char* name, u32 argc) {
    AstNode* m = AsFunction(FindInheritedMethod(L.cg, class_name, name));
    return m && !m->function.is_static && m->function.param_count == argc ? m : nullptr;
}

// ---- Script calls ------------------------------------------------------------------------

struct CallFlags {
    u8 result_ignored;
    u8 allocation_allowed;
};

// Saves the ownership flags of the call's taker and clears them for its arguments.
CallFlags TakeCallFlags(JitLoweringState& L) {
    CallFlags saved{L.result_ignored, L.allocation_allowed};
    L.result_ignored = 0;
    L.allocation_allowed = 0;
    return saved;
}

// The result rule of a call of a script function or method: whether the caller must release
// the result right after the call.
bool ApplyResultRule(JitLoweringState& L, const AstNode* decl, CallFlags saved) {
    u32 r = decl->function.return_type;
    if (ReturnsReferenceMask(r)) {
        if (saved.allocation_allowed) return false;  // the taker owns the result
        if (saved.result_ignored) return true;
        JitDiscard(L, "object-returning call used where its reference cannot be tracked");
        return false;
    }
    if (IsVoidMask(r) && !saved.result_ignored) JitDiscard(L, "void call used as a value");
    return false;
}

// The arguments of a script call in order. A field's reference is retained as soon as it is
// read (the callee holds it for the whole call, and the next arguments may already replace the
// field): those registers are listed in `retained`, for release after the call.
void LowerArguments(JitLoweringState& L, AstNode* call, u32* tmp, u8* regs, bool constants,
                    std::vector<u8>* retained) {
    for (u32 i = 0; i < call->call.arg_count; i++) {
        L.field_reference = -1;
        regs[i] = constants ? LowerConstant(L, call->call.args[i], tmp)
                            : LowerJitExpression(L, call->call.args[i], tmp);
        if (L.field_reference != i32(regs[i]) || L.field_reference_end != JitIrLength(L)) continue;
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_HELPER2, {t, regs[i], regs[i], JIT_HELPER_RETAIN});
        regs[i] = t;
        retained->push_back(t);
    }
    L.field_reference = -1;
}

// A compiled callee takes an int, char or bool argument as its parameter's type; the
// interpreter hands on the value as it is.
void CheckArgumentTypes(JitLoweringState& L, AstNode* call, const AstNode* decl) {
    if (!decl || !decl->function.param_types) return;
    for (u32 i = 0; i < call->call.arg_count && i < decl->function.param_count; i++)
        if (JitStoreChangesType(L, decl->function.param_types[i], call->call.args[i]))
            JitDiscard(L, "argument of another type than its parameter (the interpreter hands it on as it is)");
}

u8 ArgumentCount(JitLoweringState& L, AstNode* call) {
    if (call->call.arg_count > 255) JitDiscard(L, REASON_NOT_COMPILED);
    return u8(call->call.arg_count);
}

// CALL, THISCALL and SUPERCALL: dst, n, registers, name hash. SCALL adds the class hash
// before the method hash; OBJCALL the object register before the count.
void EmitScriptCall(JitLoweringState& L, u8 op, u8 dst, u8 object, const u8* regs, u8 n, const char* class_name,
                    const char* name) {
    JitIrEmitByte(L, op);
    JitIrEmitByte(L, dst);
    if (op == IR_OBJCALL) JitIrEmitByte(L, object);
    JitIrEmitByte(L, n);
    for (u32 i = 0; i < n; i++) JitIrEmitByte(L, regs[i]);
    if (op == IR_SCALL || op == IR_OBJCALL) JitIrEmitU64(L, hash_cstring(class_name));
    JitIrEmitU64(L, hash_cstring(name));
}

// A call of a script function or method. decl is the callee's declaration when known (the
// result rule applies then); free_argument_temps lets the destination reuse the arguments'
// registers.
u8 LowerScriptCall(JitLoweringState& L, AstNode* call, u32* tmp, u8 op, const AstNode* decl, u8 object,
                   const char* class_name, const char* name, bool constants, bool free_argument_temps) {
    CallFlags saved = TakeCallFlags(L);
    u8 n = ArgumentCount(L, call);
    u8 regs[256];
    CheckArgumentTypes(L, call, decl);
    std::vector<u8> retained;
    LowerArguments(L, call, tmp, regs, constants, &retained);
    if (free_argument_temps && retained.empty())
        for (u32 i = n; i-- > 0;) {
            if (!JitIsNewestTemp(L, regs[i], *tmp)) break;
            (*tmp)--;
        }
    bool release = decl ? ApplyResultRule(L, decl, saved) : false;
    u8 dst = JitFresh(L, tmp);
    EmitScriptCall(L, op, dst, object, regs, n, class_name, name);
    if (release) JitIrEmitRelease(L, dst, tmp);
    for (u8 r : retained) JitIrEmitRelease(L, r, tmp);
    return dst;
}

// A call of a method of the current class by name: a static one (SCALL) or one of the
// receiver (THISCALL), compiled by the JIT.
u8 LowerOwnMethodCall(JitLoweringState& L, AstNode* call, u32* tmp, const char* name, u32 argc) {
    if (AstNode* m = OwnStaticMethod(L, name, argc)) {
        if (!m->function.jit_eligible) return Refuse(L, "call to a static method the JIT did not compile", tmp);
        return LowerScriptCall(L, call, tmp, IR_SCALL, m, 0, L.cg->class_context.class_name, name, true, false);
    }
    if (AstNode* m = OwnInstanceMethod(L, name, argc)) {
        if (!m->function.jit_eligible) return Refuse(L, "call to a sibling method the JIT did not compile", tmp);
        return LowerScriptCall(L, call, tmp, IR_THISCALL, m, 0, nullptr, name, true, false);
    }
    return Refuse(L, REASON_NOT_COMPILED, tmp);
}

u8 LowerNameCall(JitLoweringState& L, AstNode* call, u32* tmp) {
    const char* name = call->call.callee->identifier.name;
    u32 argc = call->call.arg_count;
    AstNode* decl = AsFunction(call->call.resolved_decl);
    u32 arity = 0;
    bool instance_name = L.cg->class_context.class_name && GetInstanceMethodArity(L.cg, name, &arity);
    if (IsTopLevelFunction(L, decl) && decl->function.jit_eligible && !instance_name &&
        decl->function.param_count == argc)
        return LowerScriptCall(L, call, tmp, IR_CALL, decl, 0, nullptr, name, true, true);
    if (JitFindLocal(L, name) >= 0) return Refuse(L, REASON_NOT_COMPILED, tmp);
    return LowerOwnMethodCall(L, call, tmp, name, argc);
}

// ---- Table builtins ----------------------------------------------------------------------

// Element-type constants of Array.Create: Type.Int, Type.Float, Type.Char, Type.Bool or their
// TypeMask values as int literals.
bool ElementTypeConstant(JitLoweringState& L, const AstNode* node, i64* value) {
    if (node->kind == AST_PROPERTY && JitIsIdentifier(node->property.object, "Type") &&
        JitFindLocal(L, "Type") < 0 && JitIsStringKey(node->property.key)) {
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
    if (!JitIntLiteral(node, &v) || (v != TYPE_CHAR && v != TYPE_FLOAT && v != TYPE_INT && v != TYPE_BOOL))
        return false;
    *value = v;
    return true;
}

u8 LowerHelperBuiltin(JitLoweringState& L, AstNode* call, const JitBuiltinRow* row, CallFlags saved, u32* tmp) {
    if (row->result == JIT_BUILTIN_RESULT_OWNED && !saved.allocation_allowed) JitDiscard(L, REASON_ALLOCATING_BUILTIN);
    u8 args[3] = {0, 0, 0};
    for (u32 i = 0; i < call->call.arg_count && i < 3; i++) {
        AstNode* a = call->call.args[i];
        if (row->param_kinds[i] == JIT_PARAM_ELEMENT_TYPE) {
            i64 mask = 0;
            if (!ElementTypeConstant(L, a, &mask))
                JitDiscard(L, "element-type argument must be a literal int/float/char/bool type constant");
            args[i] = JitFresh(L, tmp);
            JitEmitInt(L, args[i], mask);  // 0x80 (bool) does not fit a signed byte
        } else {
            if (JitExprIsFloat(L, a)) JitDiscard(L, REASON_FLOAT_ARGUMENT);
            args[i] = LowerJitExpression(L, a, tmp);
        }
    }
    u8 x[4];
    u32 count = 0;
    for (u32 k = 0; k < 4 && row->recipe[k] != JIT_RECIPE_END; k++) {
        u8 r = row->recipe[k];
        if (r >= 1 && r <= 3) {
            x[count++] = args[r - 1];
        } else {
            u8 t = JitFresh(L, tmp);
            JitEmit(L, IR_IMM8, {t, u8(r == JIT_RECIPE_WIDTH ? row->width : 0)});
            x[count++] = t;
        }
    }
    u8 dst = JitFresh(L, tmp);
    if (count == 4) JitEmit(L, IR_HELPER4, {dst, x[0], x[1], x[2], x[3], row->slot});
    else JitEmit(L, IR_HELPER3, {dst, x[0], x[1], x[2], row->slot});
    return dst;
}

u8 LowerTableBuiltin(JitLoweringState& L, AstNode* call, const JitBuiltinRow* row, CallFlags saved, u32* tmp) {
    AstNode** a = call->call.args;
    u32 n = call->call.arg_count;
    switch (row->kind) {
    case JIT_BUILTIN_MATH_TABLE: {
        u8 x = LowerAsFloat(L, a[0], LowerJitExpression(L, a[0], tmp), tmp);
        if (n == 2) {
            u8 y = LowerAsFloat(L, a[1], LowerJitExpression(L, a[1], tmp), tmp);
            u8 dst = JitFresh(L, tmp);
            JitEmit(L, IR_CALL_BUILTIN2, {dst, x, y, row->slot});
            return dst;
        }
        u8 dst = JitFresh(L, tmp);
        JitEmit(L, IR_CALL_BUILTIN, {dst, x, row->slot});
        return dst;
    }
    case JIT_BUILTIN_INTRINSIC: {
        if (JitExprIsFloat(L, a[0])) JitDiscard(L, REASON_FLOAT_ARGUMENT);
        u8 x = LowerJitExpression(L, a[0], tmp);
        u8 dst = JitFresh(L, tmp);
        JitEmit(L, IR_CALL_BUILTIN_I, {dst, x, row->slot});
        return dst;
    }
    case JIT_BUILTIN_INLINE: {
        if (row->slot == 3) {  // Math.Lerp(a, b, x) = a + (b - a) * x
            u8 x0 = LowerAsFloat(L, a[0], LowerJitExpression(L, a[0], tmp), tmp);
            u8 x1 = LowerAsFloat(L, a[1], LowerJitExpression(L, a[1], tmp), tmp);
            u8 x2 = LowerAsFloat(L, a[2], LowerJitExpression(L, a[2], tmp), tmp);
            u8 u = JitFresh(L, tmp);
            JitEmit(L, IR_ARITH_FF, {u, JIT_SUB, x1, x0});
            u8 v = JitFresh(L, tmp);
            JitEmit(L, IR_ARITH_FF, {v, JIT_MUL, u, x2});
            u8 t = JitFresh(L, tmp);
            JitEmit(L, IR_ARITH_FF, {t, JIT_ADD, x0, v});
            return t;
        }
        if (row->slot == 2) {  // Math.Abs
            u8 x = LowerJitExpression(L, a[0], tmp);
            u8 t = JitFresh(L, tmp);
            JitEmit(L, IR_MOV, {t, x});
            u8 z = JitFresh(L, tmp);
            JitEmit(L, IR_IMM8, {z, 0});
            u32 p = JitIrEmitCmpJump(L, IR_CMP_JUMP, x, z, JIT_LT);
            JitEmit(L, IR_NEG_I, {t, x});
            JitPatchToHere(L, p);
            return t;
        }
        // Math.Min (slot 0) and Math.Max (slot 1): t keeps a unless b is smaller (larger).
        u8 x = LowerJitExpression(L, a[0], tmp);
        u8 y = LowerJitExpression(L, a[1], tmp);
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_MOV, {t, x});
        u32 p = JitIrEmitCmpJump(L, IR_CMP_JUMP, x, y, row->slot == 0 ? JIT_GT : JIT_LT);
        JitEmit(L, IR_MOV, {t, y});
        JitPatchToHere(L, p);
        return t;
    }
    case JIT_BUILTIN_RAW_FLOAT: {
        if (JitExprIsFloat(L, a[0])) JitDiscard(L, REASON_FLOAT_ARGUMENT);
        u8 base = LowerJitExpression(L, a[0], tmp);
        bool read = row->slot == 0;
        u8 value = 0;
        if (!read) value = LowerAsFloat(L, a[1], LowerJitExpression(L, a[1], tmp), tmp);
        AstNode* offset_node = read ? (n >= 2 ? a[1] : nullptr) : (n >= 3 ? a[2] : nullptr);
        u8 offset;
        if (offset_node) {
            if (JitExprIsFloat(L, offset_node)) JitDiscard(L, REASON_FLOAT_ARGUMENT);
            offset = LowerJitExpression(L, offset_node, tmp);
        } else {
            offset = JitFresh(L, tmp);
            JitEmit(L, IR_IMM8, {offset, 0});
        }
        u8 w = JitFresh(L, tmp);
        JitEmit(L, IR_IMM8, {w, row->width});
        u8 dst = JitFresh(L, tmp);
        if (read) JitEmit(L, IR_MEM_READF, {dst, base, offset, w});
        else JitEmit(L, IR_MEM_WRITEF, {dst, base, offset, value, w});
        return dst;
    }
    default: return LowerHelperBuiltin(L, call, row, saved, tmp);
    }
}

// ---- Generic natives ---------------------------------------------------------------------

u8 LowerGenericBuiltin(JitLoweringState& L, AstNode* call, i32 result_kind, const u8* kinds, i32 module, i32 function,
                       u32* tmp) {
    u32 n = call->call.arg_count;
    u8 regs[6];
    bool owned[6] = {false, false, false, false, false, false};
    for (u32 i = 0; i < n && i < 6; i++) {
        AstNode* a = call->call.args[i];
        if (kinds[i] == JIT_ARG_VALUE) {
            if (JitIsConcatChain(L, a) || JitIsReferenceCall(L, a)) {
                L.allocation_allowed = 1;
                regs[i] = LowerJitExpression(L, a, tmp);
                L.allocation_allowed = 0;
                owned[i] = true;
            } else {
                // A native may make cells while it reads its arguments: a field's reference
                // is held for the call.
                L.field_reference = -1;
                regs[i] = LowerConstant(L, a, tmp);
                if (L.field_reference == i32(regs[i]) && L.field_reference_end == JitIrLength(L)) {
                    const u8 t = JitFresh(L, tmp);
                    JitEmit(L, IR_HELPER2, {t, regs[i], regs[i], JIT_HELPER_RETAIN});
                    regs[i] = t;
                    owned[i] = true;
                }
                L.field_reference = -1;
            }
            continue;
        }
        bool is_float = JitExprIsFloat(L, a);
        regs[i] = LowerJitExpression(L, a, tmp);
        if (kinds[i] == JIT_ARG_FLOAT) regs[i] = JitIrEmitI2f(L, regs[i], is_float, tmp);
        else if (is_float) JitDiscard(L, REASON_FLOAT_ARGUMENT);
    }
    u8 dst = JitFresh(L, tmp);
    JitEmit(L, IR_CALL_GENERIC, {dst, u8(n), u8(result_kind)});
    for (u32 i = 0; i < n; i++) JitIrEmitByte(L, kinds[i]);
    for (u32 i = 0; i < n; i++) JitIrEmitByte(L, regs[i]);
    JitIrEmitByte(L, u8(module));
    JitIrEmitByte(L, u8(function));
    for (u32 i = 0; i < n; i++)
        if (owned[i]) JitIrEmitRelease(L, regs[i], tmp);
    return dst;
}

u8 LowerPropertyCall(JitLoweringState& L, AstNode* call, u32* tmp) {
    AstNode* object = call->call.callee->property.object;
    AstNode* key = call->call.callee->property.key;
    if (!object || !JitIsStringKey(key) || (object->kind != AST_IDENTIFIER && object->kind != AST_THIS))
        return Refuse(L, REASON_NOT_COMPILED, tmp);
    const char* m = key->literal.text;
    u32 argc = call->call.arg_count;
    // 1. The base class's method on the same receiver.
    if (JitIsIdentifier(object, "super")) {
        if (!JitInInstanceMethod(L)) return Refuse(L, REASON_NOT_COMPILED, tmp);
        const char* base = BaseClassName(L);
        AstNode* decl = base ? ObjectMethod(L, base, m, argc) : nullptr;
        return LowerScriptCall(L, call, tmp, IR_SUPERCALL, decl, 0, nullptr, m, false, false);
    }
    // 2. A method of the current class.
    if (JitIsThis(object)) return LowerOwnMethodCall(L, call, tmp, m, argc);
    const char* a = object->identifier.name;
    i32 slot = JitFindLocal(L, a);
    // 3. A method of an instance of known class.
    if (const char* class_name = JitLocalClass(L, slot)) {
        if (AstNode* om = ObjectMethod(L, class_name, m, argc)) {
            if (!om->function.jit_eligible) return Refuse(L, "call to a method the JIT did not compile", tmp);
            return LowerScriptCall(L, call, tmp, IR_OBJCALL, om, u8(slot), class_name, m, true, false);
        }
    }
    // 4. The builtin table.
    if (const JitBuiltinRow* row = TableBuiltin(L, call)) {
        CallFlags saved = TakeCallFlags(L);
        return LowerTableBuiltin(L, call, row, saved, tmp);
    }
    // 5. A registry native through the generic trampoline.
    u8 kinds[6];
    i32 module = 0, function = 0;
    i32 result_kind = GenericBuiltin(L, call, kinds, &module, &function);
    if (result_kind >= 0) {
        CallFlags saved = TakeCallFlags(L);
        if (result_kind != JIT_RESULT_VALUE || saved.allocation_allowed)
            return LowerGenericBuiltin(L, call, result_kind, kinds, module, function, tmp);
        JitDiscard(L, REASON_ALLOCATING_BUILTIN);
    }
    // 6. A static method of another class.
    if (slot < 0 && IsClassName(L.cg, a)) {
        AstNode* sm = AsFunction(FindInheritedMethod(L.cg, a, m));
        if (sm && !sm->function.is_static) sm = nullptr;
        return LowerScriptCall(L, call, tmp, IR_SCALL, sm, 0, a, m, false, false);
    }
    return Refuse(L, REASON_NOT_COMPILED, tmp);
}

// ---- Field stores ------------------------------------------------------------------------

// A store into a field of this (object_class null) or of the instance in `receiver`.
void LowerFieldStore(JitLoweringState& L, u8 receiver, const char* object_class, const char* field, u32 mask, u32 op,
                     AstNode* value, u32* tmp) {
    bool on_this = object_class == nullptr;
    u64 hf = hash_cstring(field);
    u64 hc = on_this ? 0 : hash_cstring(object_class);
    auto emit_hashes = [&]() {
        if (!on_this) JitIrEmitU64(L, hc);
        JitIrEmitU64(L, hf);
    };
    JitFieldClass c = JitFieldClassOf(mask);
    if (c == JIT_FIELD_FLOAT) {
        u8 v;
        if (op == TOKEN_ASSIGN) {
            v = LowerAsFloat(L, value, LowerJitExpression(L, value, tmp), tmp);
        } else {
            i32 arith = CompoundOpToJitArith(op);
            if (arith != JIT_ADD && arith != JIT_SUB && arith != JIT_MUL && arith != JIT_DIV) {
                JitDiscard(L, "compound op has no JIT lowering for a float field");
                return;
            }
            u8 t = JitFresh(L, tmp);
            if (on_this) JitEmit(L, IR_LOAD_THIS_F, {t});
            else JitEmit(L, IR_LOAD_OBJ_F, {t, receiver});
            emit_hashes();
            u8 w = LowerAsFloat(L, value, LowerJitExpression(L, value, tmp), tmp);
            v = JitFresh(L, tmp);
            JitEmit(L, IR_ARITH_FF, {v, u8(arith), t, w});
        }
        if (on_this) JitEmit(L, IR_STORE_THIS_F, {v});
        else JitEmit(L, IR_STORE_OBJ_F, {receiver, v});
        emit_hashes();
        return;
    }
    if (c == JIT_FIELD_REFERENCE) {
        if (op != TOKEN_ASSIGN) {
            JitDiscard(L, "compound op has no JIT lowering for an object field");
            return;
        }
        if (JitIsLiteral(value, LIT_NIL)) {
            JitDiscard(L, "nil store to an object field");
            return;
        }
        if (JitIsConcatChain(L, value) || JitIsAllocatingBuiltinCall(L, value) || JitIsReferenceCall(L, value) ||
            JitIsConstructorlessNew(L, value)) {
            JitDiscard(L, "owned source in object field store (only borrowed values lower)");
            return;
        }
        u8 v = LowerConstant(L, value, tmp);
        if (on_this) JitEmit(L, IR_STORE_THIS_BOX, {v});
        else JitEmit(L, IR_STORE_OBJ_BOX, {receiver, v});
        emit_hashes();
        return;
    }
    u8 tag = c == JIT_FIELD_SCALAR ? JitScalarTag(mask) : 0;
    if (tag == 0) {
        JitDiscard(L, on_this ? "store to an untyped this.<field>" : "store to an untyped <recv>.<field>");
        return;
    }
    if (JitExprIsFloat(L, value)) {
        JitDiscard(L, "storing a float into an int/bool/char field");
        return;
    }
    if (op == TOKEN_ASSIGN && JitStoreChangesType(L, mask, value)) {
        JitDiscard(L, "value of another type stored into a field (the interpreter keeps its type)");
        return;
    }
    u8 v;
    if (op == TOKEN_ASSIGN) {
        v = LowerJitExpression(L, value, tmp);
    } else {
        i32 arith = CompoundOpToJitArith(op);
        if (arith < 0) {
            JitDiscard(L, on_this ? "compound op has no JIT lowering for this.<field>"
                                : "compound op has no JIT lowering for <recv>.<field>");
            return;
        }
        u8 t = JitFresh(L, tmp);
        if (on_this) JitEmit(L, IR_LOAD_THIS_I, {t});
        else JitEmit(L, IR_LOAD_OBJ_I, {t, receiver});
        emit_hashes();
        u8 w = LowerJitExpression(L, value, tmp);
        v = JitFresh(L, tmp);
        JitEmit(L, IR_ARITH_II, {v, u8(arith), t, w});
    }
    if (on_this) JitEmit(L, IR_STORE_THIS, {v, tag});
    else JitEmit(L, IR_STORE_OBJ, {receiver, v, tag});
    emit_hashes();
}

}  // namespace

bool JitCallLeavesArraysAlone(JitLoweringState& L, AstNode* call) {
    const AstNode* callee = call->call.callee;
    if (callee && callee->kind == AST_IDENTIFIER && callee->identifier.name && call->call.arg_count == 1 &&
        JitFindLocal(L, callee->identifier.name) < 0) {
        const char* name = callee->identifier.name;
        if (strcmp(name, "len") == 0) return true;
        if ((strcmp(name, "int") == 0 || strcmp(name, "float") == 0) && !JitProgramDeclares(L, name)) return true;
        return false;
    }
    const JitBuiltinRow* row = TableBuiltin(L, call);
    return row && row->effect == JIT_BUILTIN_PURE;
}

bool JitIsAllocatingBuiltinCall(JitLoweringState& L, AstNode* node) {
    if (!node || node->kind != AST_CALL) return false;
    const char* module;
    const char* function;
    if (!LibraryCallNames(L, node, &module, &function)) return false;
    if (const JitBuiltinRow* row = TableBuiltin(L, node))
        return jit_builtin_result_kind(row) == JIT_BUILTIN_RESULT_OWNED;
    u8 kinds[6];
    return GenericBuiltin(L, node, kinds, nullptr, nullptr) == JIT_RESULT_VALUE;
}

AstNode* JitScriptCallee(JitLoweringState& L, AstNode* call) {
    AstNode* callee = call->call.callee;
    u32 argc = call->call.arg_count;
    if (!callee) return nullptr;
    if (callee->kind == AST_IDENTIFIER) {
        const char* name = callee->identifier.name;
        if (JitFindLocal(L, name) >= 0) return nullptr;
        AstNode* decl = AsFunction(call->call.resolved_decl);
        u32 arity = 0;
        bool instance_name = L.cg->class_context.class_name && GetInstanceMethodArity(L.cg, name, &arity);
        if (IsTopLevelFunction(L, decl) && !instance_name) return decl;
        if (AstNode* m = OwnStaticMethod(L, name, argc)) return m;
        return OwnInstanceMethod(L, name, argc);
    }
    if (callee->kind != AST_PROPERTY || !JitIsStringKey(callee->property.key)) return nullptr;
    AstNode* object = callee->property.object;
    const char* m = callee->property.key->literal.text;
    if (JitIsIdentifier(object, "super")) {
        const char* base = JitInInstanceMethod(L) ? BaseClassName(L) : nullptr;
        return base ? ObjectMethod(L, base, m, argc) : nullptr;
    }
    if (JitIsThis(object)) {
        if (AstNode* sm = OwnStaticMethod(L, m, argc)) return sm;
        return OwnInstanceMethod(L, m, argc);
    }
    if (!object || object->kind != AST_IDENTIFIER) return nullptr;
    i32 slot = JitFindLocal(L, object->identifier.name);
    if (const char* class_name = JitLocalClass(L, slot)) return ObjectMethod(L, class_name, m, argc);
    if (slot < 0 && IsClassName(L.cg, object->identifier.name) && !TableBuiltin(L, call) &&
        LibraryResultKind(L, call) < 0) {
        AstNode* sm = AsFunction(FindInheritedMethod(L.cg, object->identifier.name, m));
        return sm && sm->function.is_static ? sm : nullptr;
    }
    return nullptr;
}

bool JitCallIsFloat(JitLoweringState& L, AstNode* call) {
    AstNode* callee = call->call.callee;
    if (!callee) return false;
    if (callee->kind == AST_IDENTIFIER && call->call.arg_count == 1 && JitFindLocal(L, callee->identifier.name) < 0) {
        const char* name = callee->identifier.name;
        if (strcmp(name, "len") == 0) return false;
        if (strcmp(name, "float") == 0 || strcmp(name, "int") == 0) {
            AstNode* decl = JitScriptCallee(L, call);
            if (!decl) return name[0] == 'f';
        }
    }
    if (AstNode* decl = JitScriptCallee(L, call)) return MaskHasFloat(decl->function.return_type);
    return LibraryResultKind(L, call) == JIT_RESULT_FLOAT;
}

u8 LowerJitCall(JitLoweringState& L, AstNode* call, u32* tmp) {
    AstNode* callee = call->call.callee;
    if (callee && callee->kind == AST_IDENTIFIER) return LowerNameCall(L, call, tmp);
    if (callee && callee->kind == AST_PROPERTY) return LowerPropertyCall(L, call, tmp);
    return Refuse(L, REASON_NOT_COMPILED, tmp);
}

u8 LowerJitNew(JitLoweringState& L, AstNode* node, u32* tmp) {
    if (!JitIsConstructorlessNew(L, node) || !L.allocation_allowed)
        return Refuse(L, "new is only JIT-lowered as `let x = new C()` for a constructor-less class", tmp);
    L.allocation_allowed = 0;
    u8 dst = JitFresh(L, tmp);
    JitEmit(L, IR_NEW, {dst});
    JitIrEmitU64(L, hash_cstring(node->new_expr.class_expr->identifier.name));
    return dst;
}

u8 LowerJitArrayLiteral(JitLoweringState& L, AstNode* node, u32* tmp) {
    if (!JitIsAllocatingArrayLiteral(node) || !L.allocation_allowed)
        return Refuse(L,
                      "array literal is only JIT-lowered as `let a = [..]` for a homogeneous int/float/char/bool array",
                      tmp);
    L.allocation_allowed = 0;
    bool floats = (node->inferred_type & 0xFFBFu) == TYPE_FLOAT;
    u32 n = node->array.count;
    u8 c = JitFresh(L, tmp);
    JitEmitInt(L, c, i64(n));
    u8 k = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {k, u8(floats ? TYPE_FLOAT : TYPE_INT)});
    u8 z = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {z, 0});
    u8 dst = JitFresh(L, tmp);
    JitEmit(L, IR_HELPER3, {dst, c, k, z, JIT_HELPER_ARRAY_CREATE});
    u32 element_base = *tmp;
    for (u32 i = 0; i < n; i++) {
        AstNode* e = node->array.elements[i];
        u32 scratch = element_base;
        u8 v = LowerJitExpression(L, e, &scratch);
        if (floats) v = LowerAsFloat(L, e, v, &scratch);
        else if (JitExprIsFloat(L, e)) JitDiscard(L, "float element in a non-float array literal");
        JitEmit(L, IR_BOUNDS_CHECKC, {dst, u8(i)});
        JitEmit(L, floats ? IR_STORE_FARRC : IR_STORE_ARRC, {dst, u8(i), v});
    }
    return dst;
}

u8 LowerStringConcat(JitLoweringState& L, AstNode* node, u32* tmp, bool* owned, bool retain_fields) {
    *owned = false;
    if (JitIsConcatChain(L, node)) {
        *owned = true;
        return LowerStringConcatPair(L, node, tmp);
    }
    if (JitIsLiteral(node, LIT_STRING)) return LowerConstant(L, node, tmp);
    const char* field = nullptr;
    if (node->kind == AST_IDENTIFIER && JitFindLocal(L, node->identifier.name) < 0 &&
        JitIsThisField(L, node->identifier.name))
        field = node->identifier.name;
    else if (node->kind == AST_PROPERTY && JitIsThis(node->property.object) && JitIsStringKey(node->property.key) &&
             JitInInstanceMethod(L))
        field = node->property.key->literal.text;
    if (field && (FindFieldType(L.cg, field) & ~u32(TYPE_OPTIONAL)) == TYPE_STRING) {
        u8 t = JitFresh(L, tmp);
        JitEmit(L, IR_LOAD_THIS_OBJ, {t});
        JitIrEmitU64(L, hash_cstring(field));
        if (!retain_fields) return t;
        // Joining makes a cell while it reads its operands (and the other operand may call
        // script code first): the field's string is held for the join.
        u8 r = JitFresh(L, tmp);
        JitEmit(L, IR_HELPER2, {r, t, t, JIT_HELPER_RETAIN});
        *owned = true;
        return r;
    }
    if (JitIsAllocatingBuiltinCall(L, node) || JitIsReferenceCall(L, node)) {
        L.allocation_allowed = 1;
        u8 r = LowerJitExpression(L, node, tmp);
        L.allocation_allowed = 0;
        *owned = true;
        return r;
    }
    return LowerJitExpression(L, node, tmp);
}

u8 LowerStringConcatPair(JitLoweringState& L, AstNode* node, u32* tmp) {
    bool left_owned, right_owned;
    u8 a = LowerStringConcat(L, node->binary.left, tmp, &left_owned, true);
    u8 b = LowerStringConcat(L, node->binary.right, tmp, &right_owned, true);
    u8 dst = JitFresh(L, tmp);
    JitEmit(L, IR_HELPER2, {dst, a, b, JIT_HELPER_ADD_VALUES});
    if (left_owned) JitIrEmitRelease(L, a, tmp);
    if (right_owned) JitIrEmitRelease(L, b, tmp);
    return dst;
}

u8 LowerStringCompare(JitLoweringState& L, AstNode* node, u32* tmp) {
    bool left_owned, right_owned;
    u8 a = LowerStringConcat(L, node->binary.left, tmp, &left_owned, false);
    u8 b = LowerStringConcat(L, node->binary.right, tmp, &right_owned, false);
    u8 c = JitFresh(L, tmp);
    JitEmit(L, IR_IMM8, {c, u8(node->binary.op - TOKEN_EQ)});
    u8 dst = JitFresh(L, tmp);
    JitEmit(L, IR_HELPER3, {dst, a, b, c, JIT_HELPER_COMPARE});
    if (left_owned) JitIrEmitRelease(L, a, tmp);
    if (right_owned) JitIrEmitRelease(L, b, tmp);
    return dst;
}

void LowerThisFieldStore(JitLoweringState& L, const char* field, u32 mask, u32 op, AstNode* value, u32* tmp) {
    LowerFieldStore(L, 0, nullptr, field, mask, op, value, tmp);
}

void LowerObjectFieldStore(JitLoweringState& L, u8 receiver, const char* class_name, const char* field, u32 mask,
                           u32 op, AstNode* value, u32* tmp) {
    if (receiver >= L.register_base) {
        JitDiscard(L, "field store on a non-local receiver");
        return;
    }
    LowerFieldStore(L, receiver, class_name, field, mask, op, value, tmp);
}

}  // namespace tarvik
