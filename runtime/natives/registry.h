// The built-in module registry: one static, read-only table of the native modules. The
// compiler resolves `Module.Function` against it and bakes the module number (the row of
// BuiltinModules) and the function number (the entry's position in its module) into the
// bytecode, so the row order and the entry order are part of the bytecode format.
#pragma once

#include <cstdint>
#include "runtime/values/value.h"

namespace tarvik {

// A native: arguments are borrowed, the result is a new reference; a null result means
// nothing is pushed (the native raised or suspended its fiber).
using NativeFn = Value (*)(Value* args, u32 argc);

// An entry is itself a static heap cell, so a pointer to it is a Value that can be pushed,
// stored and called. For a native: flags CELL_STATIC plus NATIVE_* bits, type TYPE_BUILTIN,
// count = required arguments (low byte) and optional arguments (next byte, NATIVE_VARIADIC
// meaning variadic), word = the NativeFn, payload = its NativeSignature*. For a constant:
// flags CELL_STATIC, type TYPE_INT / TYPE_FLOAT / TYPE_STRING, word = the integer or the
// float's bits (a string: its hash), count 0 (a string: its length), payload null (a
// string: its bytes).
using NativeEntry = HeapCell;

// NATIVE_* flag bits of an entry cell.
enum : u32 {
    NATIVE_PURE = 0x80,          // no side effects: calls may be treated as pure
    NATIVE_HEAP_RESULT = 0x100,  // JIT code may call it although it returns a heap value
    NATIVE_JIT_CALLABLE = 0x200, // JIT code may call it directly though it is not pure
};

// Optional-argument byte that marks a variadic native.
constexpr u32 NATIVE_VARIADIC = 64;

// Word 0 is the result type, words 1..7 the parameter types (0 or 0xFFFFFFFF: any value;
// TYPE_OPTIONAL marks an optional parameter). For a native method of a class, word 7 holds
// the method flags below instead.
struct NativeSignature {
    u32 masks[8];
};
enum : u32 {
    NATIVE_SIG_ASYNC = 0x100,
    NATIVE_SIG_RECEIVER = 0x200,  // the native receives the receiver as argument 0
    NATIVE_SIG_STATIC = 0x400,
    NATIVE_SIG_METHOD_FLAGS = NATIVE_SIG_ASYNC | NATIVE_SIG_RECEIVER | NATIVE_SIG_STATIC,
};

// Word 7 of a signature holds either the seventh parameter's type or, for a native method of a
// class, its method flags (no registry entry sets them). A parameter type always has bits
// outside the flag bits (every row of seven or more parameters is checked for it), so the word
// holds flags exactly when it has no other bits.
inline u32 native_signature_flags(const NativeSignature* signature) {
    const u32 word = signature->masks[7];
    return (word & ~u32(NATIVE_SIG_METHOD_FLAGS)) == 0 ? word : 0;
}

// The parameter words of a signature that hold types: 1 to 7, or 1 to 6 when word 7 holds
// method flags.
inline u32 native_typed_parameter_words(const NativeSignature* signature) {
    return native_signature_flags(signature) != 0 ? 6 : 7;
}

// The signature every native method made at run time shares (the methods of collection,
// archive and canvas objects): any result, no parameter types (the call checks only the
// argument counts; each method checks its own arguments) and NATIVE_SIG_RECEIVER, so that
// the object the method was invoked on arrives as argument 0.
inline constexpr NativeSignature OPEN_METHOD_SIGNATURE = {{TYPE_ANY, 0, 0, 0, 0, 0, 0, NATIVE_SIG_RECEIVER}};

struct NativeModule {
    const char* name;        // script name, e.g. "Math"
    NativeEntry* entries;    // in function-number order
    const char* const* names;  // names[i] is the script name of entries[i]
    i64 count;               // number of entries
};

// Module numbers 0 .. BUILTIN_MODULE_COUNT - 1 exist in the bytecode format.
constexpr u32 BUILTIN_MODULE_COUNT = 38;

// The registry's rows, by module number. A row that is null has not been filled in and holds
// no entries.
extern NativeModule* BuiltinModules[BUILTIN_MODULE_COUNT];

// Helpers over an entry cell.
inline bool native_entry_is_function(const NativeEntry* e) { return e->type == TYPE_BUILTIN; }
inline u32 native_required_args(const NativeEntry* e) { return e->count & 0xFF; }
inline u32 native_optional_args(const NativeEntry* e) { return (e->count >> 8) & 0xFF; }
inline NativeFn native_function(const NativeEntry* e) { return reinterpret_cast<NativeFn>(e->word); }
inline const NativeSignature* native_signature(const NativeEntry* e) {
    return reinterpret_cast<const NativeSignature*>(e->payload);
}

// The method flags of a native (none when it has no signature).
inline u32 native_method_flags(const NativeEntry* e) {
    const NativeSignature* sig = native_signature(e);
    return sig == nullptr ? 0 : native_signature_flags(sig);
}

// Lookups by number: the module (null when the number is above 37 or the row is not filled)
// and the entry (null when there is no such module or the function number is not below the
// module's entry count).
inline const NativeModule* builtin_module(u32 module) {
    return module < BUILTIN_MODULE_COUNT ? BuiltinModules[module] : nullptr;
}
inline NativeEntry* builtin_entry(u32 module, u32 function) {
    const NativeModule* m = builtin_module(module);
    if (!m || !m->entries || i64(function) >= m->count) return nullptr;
    return &m->entries[function];
}

// Lookups by name (case-sensitive byte comparison, in row and entry order); -1 when absent.
i32 find_builtin_module(const char* name);
i32 find_builtin_function(i32 module, const char* name);

// "%s.%s" (module name, entry name) of an entry cell, in one static 256-byte buffer valid
// until the next call; "<unknown builtin>" when the cell is no entry of any module.
const char* builtin_name(const NativeEntry* entry);

}  // namespace tarvik
