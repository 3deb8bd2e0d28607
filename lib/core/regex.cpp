// The Regex module (module 20): regular expressions.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_REGEX;

NativeEntry entries[7] = {
    /* 0 Match */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 0>),
        TYPE_STRING, TYPE_STRING, TYPE_STRING),
    /* 1 Matches */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 1>),
        TYPE_ARRAY, TYPE_STRING, TYPE_STRING),
    /* 2 Replace */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 0, (native_unavailable<M, 2>),
        TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_STRING),
    /* 3 IsMatch */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 3>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /* 4 Split */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 4>),
        TYPE_ARRAY, TYPE_STRING, TYPE_STRING),
    /* 5 Capture */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 5>),
        TYPE_ARRAY, TYPE_STRING, TYPE_STRING),
    /* 6 ReplaceFn */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 6>),
        TYPE_STRING, TYPE_STRING, TYPE_STRING, MASK_CALLABLE),
};

const char* const names[7] = {
    "Match", "Matches", "Replace", "IsMatch", "Split", "Capture", "ReplaceFn",
};

}  // namespace

NativeModule MODULE_REGEX = {"Regex", entries, names, 7};

}  // namespace tarvik
