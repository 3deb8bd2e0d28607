// The 38 built-in modules: their numbers, their registry rows, what each holds, and the pieces
// every module file uses to write its table.
//
// Each module's table lives in the file where its natives are written, as one list of rows
// (NativeRow): the script name next to the entry, a native's flags, argument counts, function
// and signature, or a constant's value. native_module turns the list into the registry's
// entry cells (NativeEntry, runtime/natives/registry.h) and name list at compile time. The module
// numbers and the order of the entries inside each module are part of the bytecode format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "runtime/text/hash.h"
#include "runtime/natives/registry.h"

namespace tarvik {

// Module numbers, as bytecode names the modules.
enum BuiltinModuleNumber : u32 {
    MODULE_NUMBER_OBJECT = 0,
    MODULE_NUMBER_VM = 1,
    MODULE_NUMBER_ARRAY = 2,
    MODULE_NUMBER_HASH = 3,
    MODULE_NUMBER_HTTPUTIL = 4,
    MODULE_NUMBER_JSON = 5,
    MODULE_NUMBER_MATH = 6,
    MODULE_NUMBER_NET = 7,
    MODULE_NUMBER_UTIL = 8,
    MODULE_NUMBER_STRING = 9,
    MODULE_NUMBER_STREAM = 10,
    MODULE_NUMBER_TIMERS = 11,
    MODULE_NUMBER_CONSOLE = 12,
    MODULE_NUMBER_DEBUG = 13,
    MODULE_NUMBER_FILE = 14,
    MODULE_NUMBER_PATH = 15,
    MODULE_NUMBER_DIRECTORY = 16,
    MODULE_NUMBER_TIME = 17,
    MODULE_NUMBER_OS = 18,
    MODULE_NUMBER_BUFFER = 19,
    MODULE_NUMBER_REGEX = 20,
    MODULE_NUMBER_FIBER = 21,
    MODULE_NUMBER_SCHEDULER = 22,
    MODULE_NUMBER_COLLECTIONS = 23,
    MODULE_NUMBER_MEMORY = 24,
    MODULE_NUMBER_EVENT = 25,
    MODULE_NUMBER_COMPRESS = 26,
    MODULE_NUMBER_ARCHIVE = 27,
    MODULE_NUMBER_CRYPTO = 28,
    MODULE_NUMBER_CONVERT = 29,
    MODULE_NUMBER_CLASS = 30,
    MODULE_NUMBER_FFI = 31,
    MODULE_NUMBER_GFX = 32,
    MODULE_NUMBER_FILEWATCH = 33,
    MODULE_NUMBER_TYPE = 34,
    MODULE_NUMBER_CHAR = 35,
    MODULE_NUMBER_TLS = 36,
    MODULE_NUMBER_RANDOM = 37,
};

// The module rows, one per file.
extern NativeModule MODULE_OBJECT;
extern NativeModule MODULE_VM;
extern NativeModule MODULE_ARRAY;
extern NativeModule MODULE_HASH;
extern NativeModule MODULE_HTTPUTIL;
extern NativeModule MODULE_JSON;
extern NativeModule MODULE_MATH;
extern NativeModule MODULE_NET;
extern NativeModule MODULE_UTIL;
extern NativeModule MODULE_STRING;
extern NativeModule MODULE_STREAM;
extern NativeModule MODULE_TIMERS;
extern NativeModule MODULE_CONSOLE;
extern NativeModule MODULE_DEBUG;
extern NativeModule MODULE_FILE;
extern NativeModule MODULE_PATH;
extern NativeModule MODULE_DIRECTORY;
extern NativeModule MODULE_TIME;
extern NativeModule MODULE_OS;
extern NativeModule MODULE_BUFFER;
extern NativeModule MODULE_REGEX;
extern NativeModule MODULE_FIBER;
extern NativeModule MODULE_SCHEDULER;
extern NativeModule MODULE_COLLECTIONS;
extern NativeModule MODULE_MEMORY;
extern NativeModule MODULE_EVENT;
extern NativeModule MODULE_COMPRESS;
extern NativeModule MODULE_ARCHIVE;
extern NativeModule MODULE_CRYPTO;
extern NativeModule MODULE_CONVERT;
extern NativeModule MODULE_CLASS;
extern NativeModule MODULE_FFI;
extern NativeModule MODULE_GFX;
extern NativeModule MODULE_FILEWATCH;
extern NativeModule MODULE_TYPE;
extern NativeModule MODULE_CHAR;
extern NativeModule MODULE_TLS;
extern NativeModule MODULE_RANDOM;

// The rows in module-number order.
extern NativeModule* const BUILTIN_MODULE_TABLE[BUILTIN_MODULE_COUNT];

// Signature masks that many modules share.
constexpr u32 MASK_NUMBER = TYPE_INT | TYPE_FLOAT;
constexpr u32 MASK_STRING_OR_BLOCK = TYPE_STRING | TYPE_BLOCK;
// A script function, a native, a bound method or a plugin function.
constexpr u32 MASK_CALLABLE = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION;
// A script function, a native or a plugin function (no bound method): the kernels and callbacks
// handed to the callback engines.
constexpr u32 MASK_KERNEL = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION;
// A raw address: an integer, a string's bytes, a block's storage or a pointer.
constexpr u32 MASK_ADDRESS = TYPE_INT | TYPE_STRING | TYPE_BLOCK | TYPE_POINTER;
// The analyzer's mark for a type it cannot name.
constexpr u32 MASK_UNKNOWN_TYPE = 0x8000000;

// One signature per distinct list of masks (result first, then up to seven parameters),
// shared by every entry that uses it. sig<...> is the short form module tables write.
template <u32... Masks>
inline constexpr NativeSignature native_signature_of = {{Masks...}};
template <u32... Masks>
inline constexpr const NativeSignature& sig = native_signature_of<Masks...>;

// ---- Module tables ------------------------------------------------------------------------
//
// A module file writes its table as one list of rows, in function-number order, each row
// holding the script name next to what the entry needs:
//
//     constexpr NativeRow rows[] = {
//         /* 0 */ native("IsAlpha", NATIVE_PURE, 1, 0, char_is_alpha, sig<TYPE_BOOL, TYPE_CHAR>),
//         /* 1 */ int_constant("Status.New", 0),
//     };
//     NativeModule MODULE_CHAR = native_module<MODULE_NUMBER_CHAR, rows>("Char");
//
// native_module builds the registry's entry cells and name list from the rows at compile time
// and checks the module's number of natives and constants against BUILTIN_MODULE_SHAPES, so a
// row too many or too few fails to build.

// One row: for a native, flags CELL_STATIC plus NATIVE_* bits, type TYPE_BUILTIN, count =
// required | optional << 8, its function and its signature (payload); for a constant, flags
// CELL_STATIC, its type, its value word (an integer, a float's bits or a string's hash) and,
// for a string, its length (count) and bytes (payload).
struct NativeRow {
    const char* name;
    u32 flags;
    u32 type;
    u32 count;
    NativeFn function;
    u64 value;
    const void* payload;
    u32 result_mask;  // a native's result TypeMask (its signature's word 0), for the checks below
};

// A native: flags (NATIVE_* bits), required and optional argument counts (optional
// NATIVE_VARIADIC for any number), the function and its signature.
constexpr NativeRow native(const char* name, u32 flags, u32 required, u32 optional, NativeFn function,
                           const NativeSignature& signature) {
    return {name, u32(CELL_STATIC) | flags, TYPE_BUILTIN, required | (optional << 8), function, 0, &signature,
            signature.masks[0]};
}
// Constants: the cell is the constant's value (a boxed int even when the value would fit an
// immediate, a float cell given by its bits, or a string cell whose bytes live outside it).
constexpr NativeRow int_constant(const char* name, i64 value) {
    return {name, CELL_STATIC, TYPE_INT, 0, nullptr, u64(value), nullptr, 0};
}
constexpr NativeRow float_constant(const char* name, u64 bits) {
    return {name, CELL_STATIC, TYPE_FLOAT, 0, nullptr, bits, nullptr, 0};
}
// A string constant: `storage` is writable static storage holding `text` (scripts may write
// to a string's bytes, so they must not live in read-only memory).
template <std::size_t N>
constexpr NativeRow string_constant(const char* name, char (&storage)[N], const char (&text)[N]) {
    return {name, CELL_STATIC, TYPE_STRING, u32(N - 1), nullptr, name_hash_const(std::string_view(text, N - 1)),
            storage, 0};
}

// What each module holds, by module number: its natives and its constants.
struct BuiltinModuleShape {
    u32 natives;
    u32 constants;
};
inline constexpr BuiltinModuleShape BUILTIN_MODULE_SHAPES[BUILTIN_MODULE_COUNT] = {
    {24, 0},   // Object
    {16, 0},   // VM
    {59, 0},   // Array
    {12, 0},   // Hash
    {12, 0},   // HttpUtil
    {14, 0},   // Json
    {114, 35}, // Math
    {24, 0},   // Net
    {23, 0},   // Util
    {56, 1},   // String
    {57, 0},   // Stream
    {6, 0},    // Timers
    {25, 6},   // Console
    {9, 0},    // Debug
    {30, 0},   // File
    {15, 0},   // Path
    {13, 0},   // Directory
    {24, 0},   // Time
    {30, 0},   // Os
    {45, 0},   // Buffer
    {7, 0},    // Regex
    {15, 7},   // Fiber
    {2, 0},    // Scheduler
    {8, 0},    // Collections
    {35, 0},   // Memory
    {6, 0},    // Event
    {2, 0},    // Compress
    {3, 0},    // Archive
    {13, 0},   // Crypto
    {25, 0},   // Convert
    {19, 0},   // Class
    {9, 3},    // Ffi
    {5, 0},    // Gfx
    {2, 0},    // FileWatch
    {23, 24},  // Type
    {20, 0},   // Char
    {14, 0},   // Tls
    {1, 0},    // Random
};
constexpr u32 BUILTIN_NATIVE_TOTAL = 817;
constexpr u32 BUILTIN_CONSTANT_TOTAL = 76;

namespace registry_detail {

constexpr bool shapes_add_up() {
    u32 natives = 0, constants = 0;
    for (const BuiltinModuleShape& s : BUILTIN_MODULE_SHAPES) {
        natives += s.natives;
        constants += s.constants;
    }
    return natives == BUILTIN_NATIVE_TOTAL && constants == BUILTIN_CONSTANT_TOTAL;
}
static_assert(shapes_add_up(), "the modules' natives and constants must add up to the registry's totals");

template <std::size_t N>
constexpr u32 count_natives(const NativeRow (&rows)[N]) {
    u32 n = 0;
    for (const NativeRow& r : rows) n += r.type == TYPE_BUILTIN;
    return n;
}

// Every row has a name. (Pointers are not compared with null here: sanitizer builds do not
// treat such comparisons as constant; the registry tests check every native's function.)
template <std::size_t N>
constexpr bool rows_named(const NativeRow (&rows)[N]) {
    for (const NativeRow& r : rows)
        if (r.name[0] == '\0') return false;
    return true;
}

// The entry cells and the names of one module, laid out as the registry reads them. The cell
// fields are written out here (not through a function) so that the arrays are filled when the
// program is loaded, before any code runs.
template <const auto& Rows, typename Indexes = std::make_index_sequence<std::size(Rows)>>
struct ModuleArrays;
template <const auto& Rows, std::size_t... I>
struct ModuleArrays<Rows, std::index_sequence<I...>> {
    static inline NativeEntry entries[sizeof...(I)] = {
        {Rows[I].flags, 0, Rows[I].type, Rows[I].count,
         Rows[I].type == TYPE_BUILTIN ? reinterpret_cast<u64>(Rows[I].function) : Rows[I].value,
         reinterpret_cast<u64>(Rows[I].payload)}...};
    static inline const char* const names[sizeof...(I)] = {Rows[I].name...};
};

// The natives that JIT-compiled code serves without the registry (runtime/natives/
// jit_builtins.def, the rows of JIT_BUILTINS): what each row needs of its module's table.
enum : u8 { JIT_RETURNS_INT, JIT_RETURNS_FLOAT, JIT_RETURNS_OWNED };
enum : u8 { JIT_EFFECT_PURE, JIT_EFFECT_READS, JIT_EFFECT_WRITES, JIT_EFFECT_ALLOCATES };
constexpr bool JIT_NATIVE = true;
constexpr bool JIT_NO_NATIVE = false;
struct JitBuiltinNeed {
    u32 module;
    const char* name;
    u32 arity;
    u8 returns;
    u8 effect;
    bool native;  // false: the module must have no native of that name
};
#define JIT_BUILTIN(MODULE, Module, Function, kind, slot, arity, integer_only, params, width, recipe, returns, \
                    effect, native)                                                                           \
    {MODULE_NUMBER_##MODULE, #Function, arity, JIT_RETURNS_##returns, JIT_EFFECT_##effect, JIT_##native},
inline constexpr JitBuiltinNeed JIT_BUILTIN_NEEDS[] = {
#include "runtime/natives/jit_builtins.def"
};

constexpr bool same_name(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

// One row's need met by a module's table: the native exists (or, for a row without one, does
// not), takes the row's argument count, returns what the row returns (a float for a float row;
// nil, char, int or bool for an int row; an array or a block for an owned row), and its flags
// allow the row's effect (pure rows need a pure native, memory rows a pure or JIT-callable one).
template <std::size_t N>
constexpr bool jit_need_met(const JitBuiltinNeed& need, const NativeRow (&rows)[N]) {
    const NativeRow* found = nullptr;
    for (const NativeRow& r : rows)
        if (r.type == TYPE_BUILTIN && same_name(r.name, need.name)) found = &r;
    if (!need.native) return found == nullptr;
    if (found == nullptr) return false;
    const u32 required = found->count & 0xFF, optional = (found->count >> 8) & 0xFF;
    if (need.arity < required || (optional != NATIVE_VARIADIC && need.arity > required + optional)) return false;
    const u32 result = found->result_mask & ~u32(TYPE_OPTIONAL);
    switch (need.returns) {
    case JIT_RETURNS_FLOAT:
        if (result != TYPE_FLOAT) return false;
        break;
    case JIT_RETURNS_INT:
        if (result == 0 || (result & ~u32(TYPE_NIL | TYPE_CHAR | TYPE_INT | TYPE_BOOL)) != 0) return false;
        break;
    default:
        if ((result & (TYPE_ARRAY | TYPE_BLOCK)) == 0) return false;
        break;
    }
    switch (need.effect) {
    case JIT_EFFECT_PURE: return (found->flags & NATIVE_PURE) != 0;
    case JIT_EFFECT_READS: case JIT_EFFECT_WRITES: return (found->flags & (NATIVE_PURE | NATIVE_JIT_CALLABLE)) != 0;
    default: return true;
    }
}

template <std::size_t N>
constexpr bool jit_builtins_served(u32 module, const NativeRow (&rows)[N]) {
    for (const JitBuiltinNeed& need : JIT_BUILTIN_NEEDS)
        if (need.module == module && !jit_need_met(need, rows)) return false;
    return true;
}

}  // namespace registry_detail

// The registry row of module `Module` (its number) made from its table.
template <u32 Module, const auto& Rows>
constexpr NativeModule native_module(const char* name) {
    static_assert(Module < BUILTIN_MODULE_COUNT, "no such module number");
    constexpr u32 natives = registry_detail::count_natives(Rows);
    constexpr u32 constants = u32(std::size(Rows)) - natives;
    static_assert(natives == BUILTIN_MODULE_SHAPES[Module].natives,
                  "the module's table does not hold its number of natives");
    static_assert(constants == BUILTIN_MODULE_SHAPES[Module].constants,
                  "the module's table does not hold its number of constants");
    static_assert(registry_detail::rows_named(Rows), "every row needs a name");
    static_assert(registry_detail::jit_builtins_served(Module, Rows),
                  "a JIT builtin row (runtime/natives/jit_builtins.def) does not match this module's native: "
                  "its name, argument counts, result type or flags");
    using Arrays = registry_detail::ModuleArrays<Rows>;
    return {name, Arrays::entries, Arrays::names, i64(std::size(Rows))};
}

// Natives that are not written yet. native_unavailable<module, function> stands in an entry
// until its native exists: it raises runtime error 6 "Native 'Module.Name' is not available
// yet" and returns no value.
void raise_native_unavailable(u32 module, u32 function);
template <u32 Module, u32 Function>
Value native_unavailable(Value*, u32) {
    raise_native_unavailable(Module, Function);
    return NULL_VALUE;
}
// The message of the latest raise_native_unavailable on this thread ("" before any), so that
// code running under an error trap can tell which native it was.
const char* last_unavailable_native_message();

}  // namespace tarvik
