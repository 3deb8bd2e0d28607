// The Debug module (module 13): inspection of the runtime and assertions.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_DEBUG;

NativeEntry entries[9] = {
    /* 0 Stack */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 0>),
        TYPE_ANY),
    /* 1 Pool */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 1>),
        TYPE_ANY),
    /* 2 Value */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        0, TYPE_ANY),
    /* 3 Assert */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 3>),
        0, TYPE_ANY, TYPE_ANY, TYPE_STRING),
    /* 4 AssertTrue */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 4>),
        0, TYPE_ANY, TYPE_STRING),
    /* 5 StackPtr */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 5>),
        TYPE_ANY),
    /* 6 Refs */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        0, TYPE_ANY),
    /* 7 GuardAddress */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        0, TYPE_INT),
    /* 8 Here */ NATIVE_ENTRY(0, 0, 1, (native_unavailable<M, 8>),
        TYPE_ANY, TYPE_ANY),
};

const char* const names[9] = {
    "Stack", "Pool", "Value", "Assert", "AssertTrue", "StackPtr", "Refs", "GuardAddress", "Here",
};

}  // namespace

NativeModule MODULE_DEBUG = {"Debug", entries, names, 9};

}  // namespace tarvik
