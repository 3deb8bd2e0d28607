// The Timers module (module 11): one-shot, repeating and immediate timers.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TIMERS;

NativeEntry entries[6] = {
    /* 0 SetTimeout */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 0>),
        TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION),
    /* 1 SetAtTime */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 1>),
        TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION),
    /* 2 SetInterval */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 2>),
        TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION),
    /* 3 Cancel */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_BOOL, TYPE_FLOAT | TYPE_INT),
    /* 4 IsActive */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_BOOL, TYPE_FLOAT | TYPE_INT),
    /* 5 SetImmediate */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_NIL | TYPE_INT, TYPE_FUNCTION),
};

const char* const names[6] = {
    "SetTimeout", "SetAtTime", "SetInterval", "Cancel", "IsActive", "SetImmediate",
};

}  // namespace

NativeModule MODULE_TIMERS = {"Timers", entries, names, 6};

}  // namespace tarvik
