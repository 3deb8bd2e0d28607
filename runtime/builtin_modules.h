// The 38 built-in modules: their numbers, their registry rows and the pieces every module
// file uses to write its table of entries.
//
// Each module's table lives in the file where its natives are written. An entry is a static
// heap cell (NativeEntry, runtime/registry.h): a native carries its flags, argument counts,
// function and signature; a constant carries its value. The module numbers and the order of
// the entries inside each module are part of the bytecode format.
#pragma once

#include <cstdint>

#include "runtime/hash.h"
#include "runtime/registry.h"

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
// shared by every entry that uses it.
template <u32... Masks>
inline constexpr NativeSignature native_signature_of = {{Masks...}};

// A native entry: flags (NATIVE_* bits), required and optional argument counts (optional
// NATIVE_VARIADIC for any number), the function (in parentheses when it is a template-id with a
// comma), then the result mask and the parameter masks.
#define NATIVE_ENTRY(flags, required, optional, fn, ...)                                 \
    {::tarvik::u32(CELL_STATIC) | ::tarvik::u32(flags), 0, TYPE_BUILTIN,                  \
     ::tarvik::u32(required) | (::tarvik::u32(optional) << 8),                            \
     reinterpret_cast<::tarvik::u64>(static_cast<::tarvik::NativeFn>(fn)),               \
     reinterpret_cast<::tarvik::u64>(&::tarvik::native_signature_of<__VA_ARGS__>)}

// Constant entries: the cell is the constant's value (a boxed int even when the value would
// fit an immediate, a float cell, or a string cell whose bytes live outside the cell).
#define INT_CONSTANT_ENTRY(value) \
    {::tarvik::u32(CELL_STATIC), 0, TYPE_INT, 0, ::tarvik::u64(::tarvik::i64(value)), 0}
#define FLOAT_CONSTANT_ENTRY(bits) {CELL_STATIC, 0, TYPE_FLOAT, 0, ::tarvik::u64(bits), 0}
// A string constant: `storage` is writable static storage holding the literal `text`.
#define STRING_CONSTANT_ENTRY(storage, text)                                              \
    {CELL_STATIC, 0, TYPE_STRING, ::tarvik::u32(sizeof(text) - 1),                        \
     ::tarvik::name_hash_const(text), reinterpret_cast<::tarvik::u64>(storage)}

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
