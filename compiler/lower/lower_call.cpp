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

u8 Refuse(const char* reason, u32* tmp) {
    JitDiscard(reason);
    u8 t = JitFresh(tmp);
    JitEmit(IR_IMM8, {t, 0});
    return t;
}

bool IsVoidMask(u32 mask) { return (mask | TYPE_OPTIONAL) == 0xFFFFFFFFu; }

bool ReturnsReferenceMask(u32 mask) { return !IsVoidMask(mask) && (mask & JIT_REFERENCE_BITS) != 0; }

bool MaskHasFloat(u32 mask) { return !IsVoidMask(mask) && (mask & TYPE_FLOAT) != 0; }

// ---- Library calls -----------------------------------------------------------------------

// A call Module.Function(args) whose module part is an identifier that names no local.
bool LibraryCallNames(const AstNode* call, const char** module, const char** function) {
    const AstNode* callee = call->call.callee;
    if (!callee || callee->kind != AST_PROPERTY || !JitIsStringKey(callee->property.key)) return false;
    const AstNode* object = callee->property.object;
    if (!object || object->kind != AST_IDENTIFIER || JitFindLocal(object->identifier.name) >= 0) return false;
    *module = object->identifier.name;
    *function = callee->property.key->literal.text;
    return true;
}

const JitBuiltinRow* TableBuiltin(const AstNode* call) {
    const char* module;
    const char* function;
    if (!LibraryCallNames(call, &module, &function) || call->call.arg_count > 3) return nullptr;
    u32 masks[3] = {0, 0, 0};
    for (u32 i = 0; i < call->call.arg_count; i++) masks[i] = call->call.args[i]->inferred_type;
    // The raw memory rows take an integer address; a block's address is its data, which the
    // native itself finds (the generic call).
    if (strcmp(module, "Memory") == 0 && call->call.arg_count > 0 && (masks[0] & ~u32(TYPE_OPTIONAL)) != TYPE_INT)
        return nullptr;
    return find_jit_builtin(module, function, call->call.arg_count, masks);
}

// The CALL_GENERIC result kind of a registry native, or -1.
i32 GenericBuiltin(AstNode* call, u8 kinds[6], i32* module, i32* function) {
    return resolve_generic_native_call(call, jit_lowering.names, jit_lowering.local_count, kinds, module, function);
}

// The result kind of a library call (table row first, then the generic path), or -1.
i32 LibraryResultKind(AstNode* call) {
    if (const JitBuiltinRow* row = TableBuiltin(call)) return jit_builtin_result_kind(row);
    u8 kinds[6];
    return GenericBuiltin(call, kinds, nullptr, nullptr);
}

// ---- Script callees ----------------------------------------------------------------------

// The statement of the root block that declares this top-level function.
bool IsTopLevelFunction(const AstNode* decl) {
    AstNode* root = codegen_root;
    if (!decl || decl->kind != AST_FUNCTION || !root || root->kind != AST_BLOCK) return false;
    for (u32 i = 0; i < root->block.count; i++)
        if (root->block.statements[i] == decl) return true;
    return false;
}

AstNode* AsFunction(AstNode* node) { return node && node->kind == AST_FUNCTION ? node : nullptr; }

// A method of the current class callable by name: static with that arity, or an instance
// method (through the receiver) with that arity.
AstNode* OwnStaticMethod(const char* name, u32 argc) {
    if (!class_context.class_name) return nullptr;
    AstNode* m = AsFunction(FindMethod(name));
    return m && m->function.is_static && m->function.param_count == argc ? m : nullptr;
}

AstNode* OwnInstanceMethod(const char* name, u32 argc) {
    u32 arity = 0;
    if (!JitInInstanceMethod() || !GetInstanceMethodArity(name, &arity) || arity != argc) return nullptr;
    for (i32 i = 0; i < class_context.method_count; i++) {
        AstNode* m = AsFunction(class_context.method_nodes[i]);
        if (m && !m->function.is_static && m->function.name && strcmp(m->function.name, name) == 0) return m;
    }
    return nullptr;
}

// The class whose method `super.m` names: the base of the current class.
const char* BaseClassName() {
    if (!class_context.row) return nullptr;
    return class_context.row->base_name;
}

AstNode* ObjectMethod(const char* class_name, const char* name, u32 argc) {
    AstNode* m = AsFunction(FindInheritedMethod(class_name, name));
    return m && !m->function.is_static && m->function.param_count == argc ? m : nullptr;
}

// ---- Script calls ------------------------------------------------------------------------

struct CallFlags {
    u8 result_ignored;
    u8 allocation_allowed;
};

// Saves the ownership flags of the call's taker and clears them for its arguments.
CallFlags TakeCallFlags() {
    CallFlags saved{jit_lowering.result_ignored, jit_lowering.allocation_allowed};
    jit_lowering.result_ignored = 0;
    jit_lowering.allocation_allowed = 0;
    return saved;
}

// The result rule of a call of a script function or method: whether the caller must release
// the result right after the call.
bool ApplyResultRule(const AstNode* decl, CallFlags saved) {
    u32 r = decl->function.return_type;
    if (ReturnsReferenceMask(r)) {
        if (saved.allocation_allowed) return false;  // the taker owns the result
        if (saved.result_ignored) return true;
        JitDiscard("object-returning call used where its reference cannot be tracked");
        return false;
    }
    if (IsVoidMask(r) && !saved.result_ignored) JitDiscard("void call used as a value");
    return false;
}

void LowerArguments(AstNode* call, u32* tmp, u8* regs, bool constants) {
    for (u32 i = 0; i < call->call.arg_count; i++)
        regs[i] = constants ? LowerConstant(call->call.args[i], tmp) : LowerJitExpression(call->call.args[i], tmp);
}

u8 ArgumentCount(AstNode* call) {
    if (call->call.arg_count > 255) JitDiscard(REASON_NOT_COMPILED);
    return u8(call->call.arg_count);
}

// CALL, THISCALL and SUPERCALL: dst, n, registers, name hash. SCALL adds the class hash
// before the method hash; OBJCALL the object register before the count.
void EmitScriptCall(u8 op, u8 dst, u8 object, const u8* regs, u8 n, const char* class_name, const char* name) {
    JitIrEmitByte(op);
    JitIrEmitByte(dst);
    if (op == IR_OBJCALL) JitIrEmitByte(object);
    JitIrEmitByte(n);
    for (u32 i = 0; i < n; i++) JitIrEmitByte(regs[i]);
    if (op == IR_SCALL || op == IR_OBJCALL) JitIrEmitU64(hash_cstring(class_name));
    JitIrEmitU64(hash_cstring(name));
}

// A call of a script function or method. decl is the callee's declaration when known (the
// result rule applies then); free_argument_temps lets the destination reuse the arguments'
// registers.
u8 LowerScriptCall(AstNode* call, u32* tmp, u8 op, const AstNode* decl, u8 object, const char* class_name,
                     const char* name, bool constants, bool free_argument_temps) {
    CallFlags saved = TakeCallFlags();
    u8 n = ArgumentCount(call);
    u8 regs[256];
    LowerArguments(call, tmp, regs, constants);
    if (free_argument_temps)
        for (u32 i = n; i-- > 0;) {
            if (!JitIsNewestTemp(regs[i], *tmp)) break;
            (*tmp)--;
        }
    bool release = decl ? ApplyResultRule(decl, saved) : false;
    u8 dst = JitFresh(tmp);
    EmitScriptCall(op, dst, object, regs, n, class_name, name);
    if (release) JitIrEmitRelease(dst, tmp);
    return dst;
}

u8 LowerNameCall(AstNode* call, u32* tmp) {
    const char* name = call->call.callee->identifier.name;
    u32 argc = call->call.arg_count;
    AstNode* decl = AsFunction(call->call.resolved_decl);
    u32 arity = 0;
    bool instance_name = class_context.class_name && GetInstanceMethodArity(name, &arity);
    if (IsTopLevelFunction(decl) && decl->function.jit_eligible && !instance_name &&
        decl->function.param_count == argc)
        return LowerScriptCall(call, tmp, IR_CALL, decl, 0, nullptr, name, true, true);
    if (JitFindLocal(name) >= 0) return Refuse(REASON_NOT_COMPILED, tmp);
    if (AstNode* m = OwnStaticMethod(name, argc)) {
        if (!m->function.jit_eligible) return Refuse("call to a static method the JIT did not compile", tmp);
        return LowerScriptCall(call, tmp, IR_SCALL, m, 0, class_context.class_name, name, true, false);
    }
    if (AstNode* m = OwnInstanceMethod(name, argc)) {
        if (!m->function.jit_eligible) return Refuse("call to a sibling method the JIT did not compile", tmp);
        return LowerScriptCall(call, tmp, IR_THISCALL, m, 0, nullptr, name, true, false);
    }
    return Refuse(REASON_NOT_COMPILED, tmp);
}

// ---- Table builtins ----------------------------------------------------------------------

// Element-type constants of Array.Create: Type.Int, Type.Float, Type.Char, Type.Bool or their
// TypeMask values as int literals.
bool ElementTypeConstant(const AstNode* node, i64* value) {
    if (node->kind == AST_PROPERTY && JitIsIdentifier(node->property.object, "Type") &&
        JitFindLocal("Type") < 0 && JitIsStringKey(node->property.key)) {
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

u8 LowerHelperBuiltin(AstNode* call, const JitBuiltinRow* row, CallFlags saved, u32* tmp) {
    if (row->result == JIT_BUILTIN_RESULT_OWNED && !saved.allocation_allowed) JitDiscard(REASON_ALLOCATING_BUILTIN);
    u8 args[3] = {0, 0, 0};
    for (u32 i = 0; i < call->call.arg_count && i < 3; i++) {
        AstNode* a = call->call.args[i];
        if (row->param_kinds[i] == JIT_PARAM_ELEMENT_TYPE) {
            i64 mask = 0;
            if (!ElementTypeConstant(a, &mask))
                JitDiscard("element-type argument must be a literal int/float/char/bool type constant");
            args[i] = JitFresh(tmp);
            JitEmitInt(args[i], mask);  // 0x80 (bool) does not fit a signed byte
        } else {
            if (JitExprIsFloat(a)) JitDiscard(REASON_FLOAT_ARGUMENT);
            args[i] = LowerJitExpression(a, tmp);
        }
    }
    u8 x[4];
    u32 count = 0;
    for (u32 k = 0; k < 4 && row->recipe[k] != JIT_RECIPE_END; k++) {
        u8 r = row->recipe[k];
        if (r >= 1 && r <= 3) {
            x[count++] = args[r - 1];
        } else {
            u8 t = JitFresh(tmp);
            JitEmit(IR_IMM8, {t, u8(r == JIT_RECIPE_WIDTH ? row->width : 0)});
            x[count++] = t;
        }
    }
    u8 dst = JitFresh(tmp);
    if (count == 4) JitEmit(IR_HELPER4, {dst, x[0], x[1], x[2], x[3], row->slot});
    else JitEmit(IR_HELPER3, {dst, x[0], x[1], x[2], row->slot});
    return dst;
}

u8 LowerTableBuiltin(AstNode* call, const JitBuiltinRow* row, CallFlags saved, u32* tmp) {
    AstNode** a = call->call.args;
    u32 n = call->call.arg_count;
    switch (row->kind) {
    case JIT_BUILTIN_MATH_TABLE: {
        u8 x = LowerAsFloat(a[0], LowerJitExpression(a[0], tmp), tmp);
        if (n == 2) {
            u8 y = LowerAsFloat(a[1], LowerJitExpression(a[1], tmp), tmp);
            u8 dst = JitFresh(tmp);
            JitEmit(IR_CALL_BUILTIN2, {dst, x, y, row->slot});
            return dst;
        }
        u8 dst = JitFresh(tmp);
        JitEmit(IR_CALL_BUILTIN, {dst, x, row->slot});
        return dst;
    }
    case JIT_BUILTIN_INTRINSIC: {
        if (JitExprIsFloat(a[0])) JitDiscard(REASON_FLOAT_ARGUMENT);
        u8 x = LowerJitExpression(a[0], tmp);
        u8 dst = JitFresh(tmp);
        JitEmit(IR_CALL_BUILTIN_I, {dst, x, row->slot});
        return dst;
    }
    case JIT_BUILTIN_INLINE: {
        if (row->slot == 3) {  // Math.Lerp(a, b, x) = a + (b - a) * x
            u8 x0 = LowerAsFloat(a[0], LowerJitExpression(a[0], tmp), tmp);
            u8 x1 = LowerAsFloat(a[1], LowerJitExpression(a[1], tmp), tmp);
            u8 x2 = LowerAsFloat(a[2], LowerJitExpression(a[2], tmp), tmp);
            u8 u = JitFresh(tmp);
            JitEmit(IR_ARITH_FF, {u, JIT_SUB, x1, x0});
            u8 v = JitFresh(tmp);
            JitEmit(IR_ARITH_FF, {v, JIT_MUL, u, x2});
            u8 t = JitFresh(tmp);
            JitEmit(IR_ARITH_FF, {t, JIT_ADD, x0, v});
            return t;
        }
        if (row->slot == 2) {  // Math.Abs
            u8 x = LowerJitExpression(a[0], tmp);
            u8 t = JitFresh(tmp);
            JitEmit(IR_MOV, {t, x});
            u8 z = JitFresh(tmp);
            JitEmit(IR_IMM8, {z, 0});
            u32 p = JitIrEmitCmpJump(IR_CMP_JUMP, x, z, JIT_LT);
            JitEmit(IR_NEG_I, {t, x});
            JitPatchToHere(p);
            return t;
        }
        // Math.Min (slot 0) and Math.Max (slot 1): t keeps a unless b is smaller (larger).
        u8 x = LowerJitExpression(a[0], tmp);
        u8 y = LowerJitExpression(a[1], tmp);
        u8 t = JitFresh(tmp);
        JitEmit(IR_MOV, {t, x});
        u32 p = JitIrEmitCmpJump(IR_CMP_JUMP, x, y, row->slot == 0 ? JIT_GT : JIT_LT);
        JitEmit(IR_MOV, {t, y});
        JitPatchToHere(p);
        return t;
    }
    case JIT_BUILTIN_RAW_FLOAT: {
        if (JitExprIsFloat(a[0])) JitDiscard(REASON_FLOAT_ARGUMENT);
        u8 base = LowerJitExpression(a[0], tmp);
        bool read = row->slot == 0;
        u8 value = 0;
        if (!read) value = LowerAsFloat(a[1], LowerJitExpression(a[1], tmp), tmp);
        AstNode* offset_node = read ? (n >= 2 ? a[1] : nullptr) : (n >= 3 ? a[2] : nullptr);
        u8 offset;
        if (offset_node) {
            if (JitExprIsFloat(offset_node)) JitDiscard(REASON_FLOAT_ARGUMENT);
            offset = LowerJitExpression(offset_node, tmp);
        } else {
            offset = JitFresh(tmp);
            JitEmit(IR_IMM8, {offset, 0});
        }
        u8 w = JitFresh(tmp);
        JitEmit(IR_IMM8, {w, row->width});
        u8 dst = JitFresh(tmp);
        if (read) JitEmit(IR_MEM_READF, {dst, base, offset, w});
        else JitEmit(IR_MEM_WRITEF, {dst, base, offset, value, w});
        return dst;
    }
    default: return LowerHelperBuiltin(call, row, saved, tmp);
    }
}

// ---- Generic natives ---------------------------------------------------------------------

u8 LowerGenericBuiltin(AstNode* call, i32 result_kind, const u8* kinds, i32 module, i32 function, u32* tmp) {
    u32 n = call->call.arg_count;
    u8 regs[6];
    bool owned[6] = {false, false, false, false, false, false};
    for (u32 i = 0; i < n && i < 6; i++) {
        AstNode* a = call->call.args[i];
        if (kinds[i] == JIT_ARG_VALUE) {
            if (JitIsConcatChain(a) || JitIsReferenceCall(a)) {
                jit_lowering.allocation_allowed = 1;
                regs[i] = LowerJitExpression(a, tmp);
                jit_lowering.allocation_allowed = 0;
                owned[i] = true;
            } else {
                regs[i] = LowerConstant(a, tmp);
            }
            continue;
        }
        bool is_float = JitExprIsFloat(a);
        regs[i] = LowerJitExpression(a, tmp);
        if (kinds[i] == JIT_ARG_FLOAT) regs[i] = JitIrEmitI2f(regs[i], is_float, tmp);
        else if (is_float) JitDiscard(REASON_FLOAT_ARGUMENT);
    }
    u8 dst = JitFresh(tmp);
    JitEmit(IR_CALL_GENERIC, {dst, u8(n), u8(result_kind)});
    for (u32 i = 0; i < n; i++) JitIrEmitByte(kinds[i]);
    for (u32 i = 0; i < n; i++) JitIrEmitByte(regs[i]);
    JitIrEmitByte(u8(module));
    JitIrEmitByte(u8(function));
    for (u32 i = 0; i < n; i++)
        if (owned[i]) JitIrEmitRelease(regs[i], tmp);
    return dst;
}

u8 LowerPropertyCall(AstNode* call, u32* tmp) {
    AstNode* object = call->call.callee->property.object;
    AstNode* key = call->call.callee->property.key;
    if (!object || !JitIsStringKey(key) || (object->kind != AST_IDENTIFIER && object->kind != AST_THIS))
        return Refuse(REASON_NOT_COMPILED, tmp);
    const char* m = key->literal.text;
    u32 argc = call->call.arg_count;
    // 1. The base class's method on the same receiver.
    if (JitIsIdentifier(object, "super")) {
        if (!JitInInstanceMethod()) return Refuse(REASON_NOT_COMPILED, tmp);
        const char* base = BaseClassName();
        AstNode* decl = base ? ObjectMethod(base, m, argc) : nullptr;
        return LowerScriptCall(call, tmp, IR_SUPERCALL, decl, 0, nullptr, m, false, false);
    }
    // 2. A method of the current class.
    if (JitIsThis(object)) {
        if (AstNode* sm = OwnStaticMethod(m, argc)) {
            if (!sm->function.jit_eligible) return Refuse("call to a static method the JIT did not compile", tmp);
            return LowerScriptCall(call, tmp, IR_SCALL, sm, 0, class_context.class_name, m, true, false);
        }
        if (AstNode* im = OwnInstanceMethod(m, argc)) {
            if (!im->function.jit_eligible) return Refuse("call to a sibling method the JIT did not compile", tmp);
            return LowerScriptCall(call, tmp, IR_THISCALL, im, 0, nullptr, m, true, false);
        }
        return Refuse(REASON_NOT_COMPILED, tmp);
    }
    const char* a = object->identifier.name;
    i32 slot = JitFindLocal(a);
    // 3. A method of an instance of known class.
    if (const char* class_name = JitLocalClass(slot)) {
        if (AstNode* om = ObjectMethod(class_name, m, argc)) {
            if (!om->function.jit_eligible) return Refuse("call to a method the JIT did not compile", tmp);
            return LowerScriptCall(call, tmp, IR_OBJCALL, om, u8(slot), class_name, m, true, false);
        }
    }
    // 4. The builtin table.
    if (const JitBuiltinRow* row = TableBuiltin(call)) {
        CallFlags saved = TakeCallFlags();
        return LowerTableBuiltin(call, row, saved, tmp);
    }
    // 5. A registry native through the generic trampoline.
    u8 kinds[6];
    i32 module = 0, function = 0;
    i32 result_kind = GenericBuiltin(call, kinds, &module, &function);
    if (result_kind >= 0) {
        CallFlags saved = TakeCallFlags();
        if (result_kind != JIT_RESULT_VALUE || saved.allocation_allowed)
            return LowerGenericBuiltin(call, result_kind, kinds, module, function, tmp);
        JitDiscard(REASON_ALLOCATING_BUILTIN);
    }
    // 6. A static method of another class.
    if (slot < 0 && IsClassName(a)) {
        AstNode* sm = AsFunction(FindInheritedMethod(a, m));
        if (sm && !sm->function.is_static) sm = nullptr;
        return LowerScriptCall(call, tmp, IR_SCALL, sm, 0, a, m, false, false);
    }
    return Refuse(REASON_NOT_COMPILED, tmp);
}

// ---- Field stores ------------------------------------------------------------------------

// A store into a field of this (object_class null) or of the instance in `receiver`.
void LowerFieldStore(u8 receiver, const char* object_class, const char* field, u32 mask, u32 op, AstNode* value,
                       u32* tmp) {
    bool on_this = object_class == nullptr;
    u64 hf = hash_cstring(field);
    u64 hc = on_this ? 0 : hash_cstring(object_class);
    auto emit_hashes = [&]() {
        if (!on_this) JitIrEmitU64(hc);
        JitIrEmitU64(hf);
    };
    JitFieldClass c = JitFieldClassOf(mask);
    if (c == JIT_FIELD_FLOAT) {
        u8 v;
        if (op == TOKEN_ASSIGN) {
            v = LowerAsFloat(value, LowerJitExpression(value, tmp), tmp);
        } else {
            i32 arith = CompoundOpToJitArith(op);
            if (arith != JIT_ADD && arith != JIT_SUB && arith != JIT_MUL && arith != JIT_DIV) {
                JitDiscard("compound op has no JIT lowering for a float field");
                return;
            }
            u8 t = JitFresh(tmp);
            if (on_this) JitEmit(IR_LOAD_THIS_F, {t});
            else JitEmit(IR_LOAD_OBJ_F, {t, receiver});
            emit_hashes();
            u8 w = LowerAsFloat(value, LowerJitExpression(value, tmp), tmp);
            v = JitFresh(tmp);
            JitEmit(IR_ARITH_FF, {v, u8(arith), t, w});
        }
        if (on_this) JitEmit(IR_STORE_THIS_F, {v});
        else JitEmit(IR_STORE_OBJ_F, {receiver, v});
        emit_hashes();
        return;
    }
    if (c == JIT_FIELD_REFERENCE) {
        if (op != TOKEN_ASSIGN) {
            JitDiscard("compound op has no JIT lowering for an object field");
            return;
        }
        if (JitIsLiteral(value, LIT_NIL)) {
            JitDiscard("nil store to an object field");
            return;
        }
        if (JitIsConcatChain(value) || JitIsAllocatingBuiltinCall(value) || JitIsReferenceCall(value) ||
            JitIsConstructorlessNew(value)) {
            JitDiscard("owned source in object field store (only borrowed values lower)");
            return;
        }
        u8 v = LowerConstant(value, tmp);
        if (on_this) JitEmit(IR_STORE_THIS_BOX, {v});
        else JitEmit(IR_STORE_OBJ_BOX, {receiver, v});
        emit_hashes();
        return;
    }
    u8 tag = c == JIT_FIELD_SCALAR ? JitScalarTag(mask) : 0;
    if (tag == 0) {
        JitDiscard(on_this ? "store to an untyped this.<field>" : "store to an untyped <recv>.<field>");
        return;
    }
    if (JitExprIsFloat(value)) {
        JitDiscard("storing a float into an int/bool/char field");
        return;
    }
    u8 v;
    if (op == TOKEN_ASSIGN) {
        v = LowerJitExpression(value, tmp);
    } else {
        i32 arith = CompoundOpToJitArith(op);
        if (arith < 0) {
            JitDiscard(on_this ? "compound op has no JIT lowering for this.<field>"
                                : "compound op has no JIT lowering for <recv>.<field>");
            return;
        }
        u8 t = JitFresh(tmp);
        if (on_this) JitEmit(IR_LOAD_THIS_I, {t});
        else JitEmit(IR_LOAD_OBJ_I, {t, receiver});
        emit_hashes();
        u8 w = LowerJitExpression(value, tmp);
        v = JitFresh(tmp);
        JitEmit(IR_ARITH_II, {v, u8(arith), t, w});
    }
    if (on_this) JitEmit(IR_STORE_THIS, {v, tag});
    else JitEmit(IR_STORE_OBJ, {receiver, v, tag});
    emit_hashes();
}

}  // namespace

bool JitIsAllocatingBuiltinCall(AstNode* node) {
    if (!node || node->kind != AST_CALL) return false;
    const char* module;
    const char* function;
    if (!LibraryCallNames(node, &module, &function)) return false;
    if (const JitBuiltinRow* row = TableBuiltin(node)) return jit_builtin_result_kind(row) == JIT_BUILTIN_RESULT_OWNED;
    u8 kinds[6];
    return GenericBuiltin(node, kinds, nullptr, nullptr) == JIT_RESULT_VALUE;
}

AstNode* JitScriptCallee(AstNode* call) {
    AstNode* callee = call->call.callee;
    u32 argc = call->call.arg_count;
    if (!callee) return nullptr;
    if (callee->kind == AST_IDENTIFIER) {
        const char* name = callee->identifier.name;
        if (JitFindLocal(name) >= 0) return nullptr;
        AstNode* decl = AsFunction(call->call.resolved_decl);
        u32 arity = 0;
        bool instance_name = class_context.class_name && GetInstanceMethodArity(name, &arity);
        if (IsTopLevelFunction(decl) && !instance_name) return decl;
        if (AstNode* m = OwnStaticMethod(name, argc)) return m;
        return OwnInstanceMethod(name, argc);
    }
    if (callee->kind != AST_PROPERTY || !JitIsStringKey(callee->property.key)) return nullptr;
    AstNode* object = callee->property.object;
    const char* m = callee->property.key->literal.text;
    if (JitIsIdentifier(object, "super")) {
        const char* base = JitInInstanceMethod() ? BaseClassName() : nullptr;
        return base ? ObjectMethod(base, m, argc) : nullptr;
    }
    if (JitIsThis(object)) {
        if (AstNode* sm = OwnStaticMethod(m, argc)) return sm;
        return OwnInstanceMethod(m, argc);
    }
    if (!object || object->kind != AST_IDENTIFIER) return nullptr;
    i32 slot = JitFindLocal(object->identifier.name);
    if (const char* class_name = JitLocalClass(slot)) return ObjectMethod(class_name, m, argc);
    if (slot < 0 && IsClassName(object->identifier.name) && !TableBuiltin(call) && LibraryResultKind(call) < 0) {
        AstNode* sm = AsFunction(FindInheritedMethod(object->identifier.name, m));
        return sm && sm->function.is_static ? sm : nullptr;
    }
    return nullptr;
}

bool JitCallIsFloat(AstNode* call) {
    AstNode* callee = call->call.callee;
    if (!callee) return false;
    if (callee->kind == AST_IDENTIFIER && call->call.arg_count == 1 && JitFindLocal(callee->identifier.name) < 0) {
        const char* name = callee->identifier.name;
        if (strcmp(name, "len") == 0) return false;
        if (strcmp(name, "float") == 0 || strcmp(name, "int") == 0) {
            AstNode* decl = JitScriptCallee(call);
            if (!decl) return name[0] == 'f';
        }
    }
    if (AstNode* decl = JitScriptCallee(call)) return MaskHasFloat(decl->function.return_type);
    return LibraryResultKind(call) == JIT_RESULT_FLOAT;
}

u8 LowerJitCall(AstNode* call, u32* tmp) {
    AstNode* callee = call->call.callee;
    if (callee && callee->kind == AST_IDENTIFIER) return LowerNameCall(call, tmp);
    if (callee && callee->kind == AST_PROPERTY) return LowerPropertyCall(call, tmp);
    return Refuse(REASON_NOT_COMPILED, tmp);
}

u8 LowerJitNew(AstNode* node, u32* tmp) {
    if (!JitIsConstructorlessNew(node) || !jit_lowering.allocation_allowed)
        return Refuse("new is only JIT-lowered as `let x = new C()` for a constructor-less class", tmp);
    jit_lowering.allocation_allowed = 0;
    u8 dst = JitFresh(tmp);
    JitEmit(IR_NEW, {dst});
    JitIrEmitU64(hash_cstring(node->new_expr.class_expr->identifier.name));
    return dst;
}

u8 LowerJitArrayLiteral(AstNode* node, u32* tmp) {
    if (!JitIsAllocatingArrayLiteral(node) || !jit_lowering.allocation_allowed)
        return Refuse("array literal is only JIT-lowered as `let a = [..]` for a homogeneous int/float/char/bool array",
                      tmp);
    jit_lowering.allocation_allowed = 0;
    bool floats = (node->inferred_type & 0xFFBFu) == TYPE_FLOAT;
    u32 n = node->array.count;
    u8 c = JitFresh(tmp);
    JitEmitInt(c, i64(n));
    u8 k = JitFresh(tmp);
    JitEmit(IR_IMM8, {k, u8(floats ? TYPE_FLOAT : TYPE_INT)});
    u8 z = JitFresh(tmp);
    JitEmit(IR_IMM8, {z, 0});
    u8 dst = JitFresh(tmp);
    JitEmit(IR_HELPER3, {dst, c, k, z, JIT_HELPER_ARRAY_CREATE});
    u32 element_base = *tmp;
    for (u32 i = 0; i < n; i++) {
        AstNode* e = node->array.elements[i];
        u32 scratch = element_base;
        u8 v = LowerJitExpression(e, &scratch);
        if (floats) v = LowerAsFloat(e, v, &scratch);
        else if (JitExprIsFloat(e)) JitDiscard("float element in a non-float array literal");
        JitEmit(IR_BOUNDS_CHECKC, {dst, u8(i)});
        JitEmit(floats ? IR_STORE_FARRC : IR_STORE_ARRC, {dst, u8(i), v});
    }
    return dst;
}

u8 LowerStringConcat(AstNode* node, u32* tmp, bool* owned) {
    *owned = false;
    if (JitIsConcatChain(node)) {
        *owned = true;
        return LowerStringConcatPair(node, tmp);
    }
    if (JitIsLiteral(node, LIT_STRING)) return LowerConstant(node, tmp);
    const char* field = nullptr;
    if (node->kind == AST_IDENTIFIER && JitFindLocal(node->identifier.name) < 0 &&
        JitIsThisField(node->identifier.name))
        field = node->identifier.name;
    else if (node->kind == AST_PROPERTY && JitIsThis(node->property.object) && JitIsStringKey(node->property.key) &&
             JitInInstanceMethod())
        field = node->property.key->literal.text;
    if (field && (FindFieldType(field) & ~u32(TYPE_OPTIONAL)) == TYPE_STRING) {
        u8 t = JitFresh(tmp);
        JitEmit(IR_LOAD_THIS_OBJ, {t});
        JitIrEmitU64(hash_cstring(field));
        return t;
    }
    if (JitIsAllocatingBuiltinCall(node) || JitIsReferenceCall(node)) {
        jit_lowering.allocation_allowed = 1;
        u8 r = LowerJitExpression(node, tmp);
        jit_lowering.allocation_allowed = 0;
        *owned = true;
        return r;
    }
    return LowerJitExpression(node, tmp);
}

u8 LowerStringConcatPair(AstNode* node, u32* tmp) {
    bool left_owned, right_owned;
    u8 a = LowerStringConcat(node->binary.left, tmp, &left_owned);
    u8 b = LowerStringConcat(node->binary.right, tmp, &right_owned);
    u8 dst = JitFresh(tmp);
    JitEmit(IR_HELPER2, {dst, a, b, JIT_HELPER_ADD_VALUES});
    if (left_owned) JitIrEmitRelease(a, tmp);
    if (right_owned) JitIrEmitRelease(b, tmp);
    return dst;
}

u8 LowerStringCompare(AstNode* node, u32* tmp) {
    bool left_owned, right_owned;
    u8 a = LowerStringConcat(node->binary.left, tmp, &left_owned);
    u8 b = LowerStringConcat(node->binary.right, tmp, &right_owned);
    u8 c = JitFresh(tmp);
    JitEmit(IR_IMM8, {c, u8(node->binary.op - TOKEN_EQ)});
    u8 dst = JitFresh(tmp);
    JitEmit(IR_HELPER3, {dst, a, b, c, JIT_HELPER_COMPARE});
    if (left_owned) JitIrEmitRelease(a, tmp);
    if (right_owned) JitIrEmitRelease(b, tmp);
    return dst;
}

void LowerThisFieldStore(const char* field, u32 mask, u32 op, AstNode* value, u32* tmp) {
    LowerFieldStore(0, nullptr, field, mask, op, value, tmp);
}

void LowerObjectFieldStore(u8 receiver, const char* class_name, const char* field, u32 mask, u32 op,
                              AstNode* value, u32* tmp) {
    if (receiver >= jit_lowering.local_count) {
        JitDiscard("field store on a non-local receiver");
        return;
    }
    LowerFieldStore(receiver, class_name, field, mask, op, value, tmp);
}

}  // namespace tarvik
