// The Event module (module 25): events that fibers wait for.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/natives/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_EVENT;

constexpr NativeRow rows[] = {
    /* 0 */ native("Create", 0, 0, 0, native_unavailable<M, 0>,
        sig<TYPE_INT>),
    /* 1 */ native("WaitOne", 0, 1, 1, native_unavailable<M, 1>,
        sig<TYPE_ANY, TYPE_INT, TYPE_INT>),
    /* 2 */ native("Set", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 2>,
        sig<TYPE_NIL, TYPE_INT, 0>),
    /* 3 */ native("WaitFor", 0, 1, 1, native_unavailable<M, 3>,
        sig<TYPE_ANY, TYPE_ARRAY, TYPE_INT>),
    /* 4 */ native("Free", 0, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_NIL, TYPE_INT>),
    /* 5 */ native("Reset", 0, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_NIL, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_EVENT = native_module<MODULE_NUMBER_EVENT, rows>("Event");

}  // namespace tarvik
