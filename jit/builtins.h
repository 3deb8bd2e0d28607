// The library calls of lowered functions. Two families stay in compiled code:
//   - the rows of JIT_BUILTINS (made from runtime/natives/jit_builtins.def, which the registry
//     checks against every module's table when the module is built): a module and function
//     name and an argument count map to a slot of the math, intrinsic or helper table, to an
//     inline IR sequence, or to the raw float memory operations;
//   - any other registry native that is pure or JIT-callable and takes at most six arguments
//     of scalar or reference types, called through CALL_GENERIC (resolve_generic_native).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/values/value.h"

namespace tarvik {

// Which table a row's slot indexes.
enum JitBuiltinKind : u8 {
    JIT_BUILTIN_MATH_TABLE = 0,  // JIT_MATH_TABLE: float arguments, a float result
    JIT_BUILTIN_INTRINSIC = 1,   // JIT_INTRINSIC_TABLE: one argument, an int result
    JIT_BUILTIN_HELPER = 2,      // JIT_HELPER_TABLE, with the arguments of the row's recipe
    JIT_BUILTIN_INLINE = 3,      // an IR sequence: slot 0 Min, 1 Max, 2 Abs, 3 Lerp
    JIT_BUILTIN_RAW_FLOAT = 4,   // MEM_READF (slot 0) or MEM_WRITEF (slot 1)
};

// Parameter kinds of helper rows.
enum JitParamKind : u8 {
    JIT_PARAM_ANY = 0,
    JIT_PARAM_INTEGER = 1,
    JIT_PARAM_BLOCK = 2,
    JIT_PARAM_ELEMENT_TYPE = 3,  // Type.Int, Type.Float, Type.Char or Type.Bool as a literal
};

// Recipe bytes of helper rows: 1..3 the register of argument 1..3; RECIPE_WIDTH a fresh
// register holding the row's width; RECIPE_ZERO (and any value above RECIPE_WIDTH) a fresh
// register holding 0; RECIPE_END ends the list.
enum : u8 {
    JIT_RECIPE_END = 0,
    JIT_RECIPE_ZERO = 4,
    JIT_RECIPE_WIDTH = 5,
};

// Result kinds of rows (jit_builtin_result_kind).
enum JitBuiltinResult : u8 {
    JIT_BUILTIN_RESULT_INT = 0,    // an integer in an int register
    JIT_BUILTIN_RESULT_FLOAT = 1,  // a double in a float register
    JIT_BUILTIN_RESULT_OWNED = 3,  // a new reference (count 1) in an int register
};

// Effect classes (carried for completeness; nothing branches on them).
enum : u8 {
    JIT_BUILTIN_PURE = 1,
    JIT_BUILTIN_READS = 2,
    JIT_BUILTIN_WRITES = 4,
    JIT_BUILTIN_ALLOCATES = 8,
};

// One row, 32 bytes.
struct JitBuiltinRow {
    const char* module;    // the module's script name
    const char* function;  // the native's script name
    u8 kind;               // JitBuiltinKind
    u8 slot;
    u8 arity;              // the argument count the row matches
    u8 integer_only;       // 1: an argument whose type includes float finds no row
    u8 param_kinds[3];     // JitParamKind of arguments 1..3 (helper rows)
    u8 width;              // access width in bytes (memory and buffer rows), else 0
    u8 recipe[4];          // the helper's arguments (helper rows)
    u8 result;             // helper rows: JIT_BUILTIN_RESULT_INT or _OWNED; else 0
    u8 effect;             // JIT_BUILTIN_PURE .. JIT_BUILTIN_ALLOCATES
    u8 zero[2];
};
static_assert(sizeof(JitBuiltinRow) == 32 && offsetof(JitBuiltinRow, kind) == 16 &&
              offsetof(JitBuiltinRow, width) == 23 && offsetof(JitBuiltinRow, recipe) == 24 &&
              offsetof(JitBuiltinRow, result) == 28 && offsetof(JitBuiltinRow, effect) == 29);

namespace jit_builtin_detail {
enum : u8 { RETURNS_INT = JIT_BUILTIN_RESULT_INT, RETURNS_FLOAT = JIT_BUILTIN_RESULT_FLOAT,
            RETURNS_OWNED = JIT_BUILTIN_RESULT_OWNED };
enum : u8 { EFFECT_PURE = JIT_BUILTIN_PURE, EFFECT_READS = JIT_BUILTIN_READS, EFFECT_WRITES = JIT_BUILTIN_WRITES,
            EFFECT_ALLOCATES = JIT_BUILTIN_ALLOCATES };
}  // namespace jit_builtin_detail

#define JIT_UNPACK(...) __VA_ARGS__
#define JIT_BUILTIN(MODULE, Module, Function, kind, slot, arity, integer_only, params, width, recipe, returns,  \
                    effect, native)                                                                            \
    {#Module, #Function, JIT_BUILTIN_##kind, slot, arity, integer_only, {JIT_UNPACK params}, width,             \
     {JIT_UNPACK recipe},                                                                                      \
     JIT_BUILTIN_##kind == JIT_BUILTIN_HELPER ? u8(jit_builtin_detail::RETURNS_##returns) : u8(0),             \
     jit_builtin_detail::EFFECT_##effect, {0, 0}},
// The rows, searched in order.
inline constexpr JitBuiltinRow JIT_BUILTINS[] = {
#include "runtime/natives/jit_builtins.def"
};
constexpr u32 JIT_BUILTIN_COUNT = sizeof(JIT_BUILTINS) / sizeof(JIT_BUILTINS[0]);

// What each row gives back, as its list states it (checked against jit_builtin_result_kind).
#define JIT_BUILTIN(MODULE, Module, Function, kind, slot, arity, integer_only, params, width, recipe, returns, \
                    effect, native)                                                                           \
    u8(jit_builtin_detail::RETURNS_##returns),
inline constexpr u8 JIT_BUILTIN_RETURNS[JIT_BUILTIN_COUNT] = {
#include "runtime/natives/jit_builtins.def"
};
#undef JIT_UNPACK

// The result kind of a row: math rows 1; intrinsic rows 0; inline rows 1 for Lerp, else 0;
// raw float rows 1 for reads, 0 for writes; helper rows their result byte.
constexpr u8 jit_builtin_result_kind(const JitBuiltinRow* row) {
    switch (row->kind) {
    case JIT_BUILTIN_MATH_TABLE: return JIT_BUILTIN_RESULT_FLOAT;
    case JIT_BUILTIN_INTRINSIC: return JIT_BUILTIN_RESULT_INT;
    case JIT_BUILTIN_INLINE: return row->slot == 3 ? JIT_BUILTIN_RESULT_FLOAT : JIT_BUILTIN_RESULT_INT;
    case JIT_BUILTIN_RAW_FLOAT: return row->slot == 0 ? JIT_BUILTIN_RESULT_FLOAT : JIT_BUILTIN_RESULT_INT;
    default: return row->result;
    }
}

// Slots each table has.
constexpr u32 JIT_MATH_SLOTS = 49;
constexpr u32 JIT_INTRINSIC_SLOTS = 26;
constexpr u32 JIT_HELPER_SLOTS = 15;
constexpr u32 JIT_INLINE_SEQUENCES = 4;

namespace jit_builtin_detail {
// Every row: a slot its table has; a result kind that agrees with the list; a helper row's
// recipe of three or four entries naming only arguments the row has; the parameter kinds of
// helper rows only for arguments the row has.
consteval bool rows_consistent() {
    for (u32 i = 0; i < JIT_BUILTIN_COUNT; i++) {
        const JitBuiltinRow& r = JIT_BUILTINS[i];
        const u32 slots[] = {JIT_MATH_SLOTS, JIT_INTRINSIC_SLOTS, JIT_HELPER_SLOTS, JIT_INLINE_SEQUENCES, 2};
        if (r.kind > JIT_BUILTIN_RAW_FLOAT || r.slot >= slots[r.kind]) return false;
        if (jit_builtin_result_kind(&r) != JIT_BUILTIN_RETURNS[i]) return false;
        if (r.arity > 3) return false;
        if (r.kind == JIT_BUILTIN_HELPER) {
            u32 entries = 0;
            while (entries < 4 && r.recipe[entries] != JIT_RECIPE_END) entries++;
            if (entries < 3) return false;
            for (u32 k = 0; k < entries; k++)
                if (r.recipe[k] >= 1 && r.recipe[k] <= 3 && r.recipe[k] > r.arity) return false;
            for (u32 k = r.arity; k < 3; k++)
                if (r.param_kinds[k] != JIT_PARAM_ANY) return false;
        }
    }
    return true;
}
static_assert(rows_consistent(), "JIT_BUILTINS: a row's slot, recipe or result kind is out of place");
}  // namespace jit_builtin_detail

// The first row whose arity equals argc and whose module and function names equal the given
// ones, when the call's arguments (their inferred TypeMasks, argc of them) suit it: no float
// argument for an integer-only row; for a helper row, no pointer, block, array, string or float
// bit in an integer or element-type argument and the block bit in a block argument. Null
// otherwise (and for null names).
const JitBuiltinRow* find_jit_builtin(const char* module, const char* function, u32 argc, const u32* arg_masks);

// Resolves a call of a registry native for CALL_GENERIC: the native must have a signature and
// a function, be pure or JIT-callable, take argc (at most 6) arguments, return an integer-like
// value (result kind 0), a float (1), or with the heap-result flag a string, block or typed
// array (2), and every argument must fit its parameter and be an int, bool, char, float, string,
// array or block. Returns the result kind and writes the argument kinds (JitArgKind) and the
// module and function numbers (either pointer may be null), or returns -1 and writes nothing.
i32 resolve_generic_native(const char* module, const char* function, u32 argc, const u32* arg_masks,
                           u8 arg_kinds[6], i32* module_index, i32* function_index);

// The same by module and function number (the check of a CALL_GENERIC row read from a file):
// the result kind and the argument kinds, or -1 (also when there is no such native).
i32 resolve_generic_entry(u32 module, u32 function, u32 argc, const u32* arg_masks, u8 arg_kinds[6]);

}  // namespace tarvik
