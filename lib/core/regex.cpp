// The Regex module (module 20): regular expressions.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_REGEX;

constexpr NativeRow rows[] = {
    /* 0 */ native("Match", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, native_unavailable<M, 0>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /* 1 */ native("Matches", 0, 2, 0, native_unavailable<M, 1>,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /* 2 */ native("Replace", NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 0, native_unavailable<M, 2>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /* 3 */ native("IsMatch", NATIVE_PURE, 2, 0, native_unavailable<M, 3>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 4 */ native("Split", 0, 2, 0, native_unavailable<M, 4>,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /* 5 */ native("Capture", 0, 2, 0, native_unavailable<M, 5>,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /* 6 */ native("ReplaceFn", 0, 3, 0, native_unavailable<M, 6>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING, MASK_CALLABLE>),
};

}  // namespace

NativeModule MODULE_REGEX = native_module<MODULE_NUMBER_REGEX, rows>("Regex");

}  // namespace tarvik
