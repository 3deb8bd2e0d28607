// The Debug module (module 13): inspection of the runtime and assertions.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_DEBUG;

constexpr NativeRow rows[] = {
    /* 0 */ native("Stack", 0, 0, 0, native_unavailable<M, 0>,
        sig<TYPE_ANY>),
    /* 1 */ native("Pool", 0, 0, 0, native_unavailable<M, 1>,
        sig<TYPE_ANY>),
    /* 2 */ native("Value", 0, 1, 0, native_unavailable<M, 2>,
        sig<0, TYPE_ANY>),
    /* 3 */ native("Assert", 0, 2, 1, native_unavailable<M, 3>,
        sig<0, TYPE_ANY, TYPE_ANY, TYPE_STRING>),
    /* 4 */ native("AssertTrue", 0, 1, 1, native_unavailable<M, 4>,
        sig<0, TYPE_ANY, TYPE_STRING>),
    /* 5 */ native("StackPtr", 0, 0, 0, native_unavailable<M, 5>,
        sig<TYPE_ANY>),
    /* 6 */ native("Refs", 0, 1, 0, native_unavailable<M, 6>,
        sig<0, TYPE_ANY>),
    /* 7 */ native("GuardAddress", 0, 1, 0, native_unavailable<M, 7>,
        sig<0, TYPE_INT>),
    /* 8 */ native("Here", 0, 0, 1, native_unavailable<M, 8>,
        sig<TYPE_ANY, TYPE_ANY>),
};

}  // namespace

NativeModule MODULE_DEBUG = native_module<MODULE_NUMBER_DEBUG, rows>("Debug");

}  // namespace tarvik
