// The lookups of library calls for lowered functions: the JIT_BUILTINS rows and the
// generic native calls.
#include "jit/builtins.h"

#include <cstring>

#include "jit/ir.h"
#include "runtime/natives/registry.h"

namespace tarvik {

namespace {

// Argument bits that an integer or element-type parameter refuses: pointer, block, array,
// string, float.
constexpr u32 NOT_AN_INTEGER = TYPE_POINTER | TYPE_BLOCK | TYPE_ARRAY | TYPE_STRING | TYPE_FLOAT;

bool argument_fits(u8 param_kind, u32 mask) {
    switch (param_kind) {
    case JIT_PARAM_INTEGER: case JIT_PARAM_ELEMENT_TYPE: return (mask & NOT_AN_INTEGER) == 0;
    case JIT_PARAM_BLOCK: return (mask & TYPE_BLOCK) != 0;
    default: return true;
    }
}

}  // namespace

const JitBuiltinRow* find_jit_builtin(const char* module, const char* function, u32 argc, const u32* arg_masks) {
    if (!module || !function) return nullptr;
    const JitBuiltinRow* row = nullptr;
    for (const JitBuiltinRow& r : JIT_BUILTINS) {
        if (r.arity == argc && strcmp(r.module, module) == 0 && strcmp(r.function, function) == 0) {
            row = &r;
            break;
        }
    }
    if (!row) return nullptr;
    if (argc > 0 && row->integer_only)
        for (u32 i = 0; i < argc; i++)
            if (arg_masks[i] & TYPE_FLOAT) return nullptr;
    if (row->kind != JIT_BUILTIN_HELPER) return row;
    for (u32 i = 0; i < argc && i < 3; i++)
        if (!argument_fits(row->param_kinds[i], arg_masks[i])) return nullptr;
    return row;
}

i32 resolve_generic_native(const char* module, const char* function, u32 argc, const u32* arg_masks,
                           u8 arg_kinds[6], i32* module_index, i32* function_index) {
    if (!module || !function) return -1;
    const i32 m = find_builtin_module(module);
    if (m < 0) return -1;
    const i32 f = find_builtin_function(m, function);
    if (f < 0) return -1;
    const i32 kind = resolve_generic_entry(u32(m), u32(f), argc, arg_masks, arg_kinds);
    if (kind < 0) return -1;
    if (module_index) *module_index = m;
    if (function_index) *function_index = f;
    return kind;
}

i32 resolve_generic_entry(u32 module_index, u32 function_index, u32 argc, const u32* arg_masks, u8 arg_kinds[6]) {
    const NativeEntry* entry = builtin_entry(module_index, function_index);
    if (argc > 6 || !entry || !native_entry_is_function(entry)) return -1;
    const NativeModule* registry_module = builtin_module(module_index);
    const char* module = registry_module->name ? registry_module->name : "";
    const char* function = registry_module->names && registry_module->names[function_index]
                               ? registry_module->names[function_index]
                               : "";
    const NativeSignature* signature = native_signature(entry);
    if (!signature || !native_function(entry)) return -1;
    if (!(entry->flags & (NATIVE_PURE | NATIVE_JIT_CALLABLE))) return -1;
    const u32 required = native_required_args(entry);
    const u32 optional = native_optional_args(entry);
    if (argc < required || argc > required + optional) return -1;

    // The result kind, from the result mask (its optional bit ignored where said).
    const u32 result = signature->masks[0];
    const u32 plain = result & ~u32(TYPE_OPTIONAL);
    i32 kind;
    // The parsers answer nil for text they cannot read, which no int or float register holds.
    if (strcmp(module, "Convert") == 0 && (strncmp(function, "Parse", 5) == 0 || strncmp(function, "TryParse", 8) == 0) &&
        plain != TYPE_STRING)
        return -1;
    if (plain == TYPE_NIL || plain == TYPE_CHAR || plain == TYPE_INT || plain == TYPE_BOOL) {
        kind = JIT_RESULT_INT;
    } else if (plain == TYPE_FLOAT) {
        kind = JIT_RESULT_FLOAT;
    } else if ((entry->flags & NATIVE_HEAP_RESULT) &&
               (plain == TYPE_STRING || plain == TYPE_BLOCK ||
                ((result & TYPE_ARRAY) && (result & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL))))) {
        kind = JIT_RESULT_VALUE;
    } else {
        return -1;
    }

    u8 kinds[6] = {};
    for (u32 i = 0; i < argc; i++) {
        const u32 param = signature->masks[i + 1] & ~u32(TYPE_OPTIONAL);
        u32 a = arg_masks[i] & ~u32(TYPE_OPTIONAL);
        if ((arg_masks[i] & TYPE_ARRAY) && (signature->masks[i + 1] & TYPE_ARRAY)) a = TYPE_ARRAY;
        if (param != 0 && a != 0 && (a & ~param) != 0) return -1;
        switch (a) {
        case TYPE_CHAR: kinds[i] = JIT_ARG_CHAR; break;
        case TYPE_FLOAT: kinds[i] = JIT_ARG_FLOAT; break;
        case TYPE_INT: kinds[i] = JIT_ARG_INT; break;
        case TYPE_STRING: kinds[i] = JIT_ARG_VALUE; break;
        case TYPE_BOOL: kinds[i] = JIT_ARG_BOOL; break;
        default:
            if (!(a & (TYPE_ARRAY | TYPE_BLOCK))) return -1;
            kinds[i] = JIT_ARG_VALUE;
            break;
        }
    }
    memcpy(arg_kinds, kinds, 6);
    return kind;
}

}  // namespace tarvik
