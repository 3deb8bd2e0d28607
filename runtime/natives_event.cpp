// The Event module (module 25): events that fibers wait for.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_EVENT;

NativeEntry entries[6] = {
    /* 0 Create */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 0>),
        TYPE_INT),
    /* 1 WaitOne */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 1>),
        TYPE_ANY, TYPE_INT, TYPE_INT),
    /* 2 Set */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 2>),
        TYPE_NIL, TYPE_INT, 0),
    /* 3 WaitFor */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 3>),
        TYPE_ANY, TYPE_ARRAY, TYPE_INT),
    /* 4 Free */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_NIL, TYPE_INT),
    /* 5 Reset */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_NIL, TYPE_INT),
};

const char* const names[6] = {
    "Create", "WaitOne", "Set", "WaitFor", "Free", "Reset",
};

}  // namespace

NativeModule MODULE_EVENT = {"Event", entries, names, 6};

}  // namespace tarvik
