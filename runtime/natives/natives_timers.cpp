// The Timers module (module 11): one-shot, repeating and immediate timers.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/natives/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TIMERS;

constexpr NativeRow rows[] = {
    /* 0 */ native("SetTimeout", 0, 2, 0, native_unavailable<M, 0>,
        sig<TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION>),
    /* 1 */ native("SetAtTime", 0, 2, 0, native_unavailable<M, 1>,
        sig<TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION>),
    /* 2 */ native("SetInterval", 0, 2, 0, native_unavailable<M, 2>,
        sig<TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION>),
    /* 3 */ native("Cancel", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_BOOL, TYPE_FLOAT | TYPE_INT>),
    /* 4 */ native("IsActive", 0, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_BOOL, TYPE_FLOAT | TYPE_INT>),
    /* 5 */ native("SetImmediate", 0, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_NIL | TYPE_INT, TYPE_FUNCTION>),
};

}  // namespace

NativeModule MODULE_TIMERS = native_module<MODULE_NUMBER_TIMERS, rows>("Timers");

}  // namespace tarvik
