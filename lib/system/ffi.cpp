// The Ffi module (module 31): plugin libraries.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FFI;

constexpr NativeRow rows[] = {
    /*  0 */ native("Load", 0, 2, 1, native_unavailable<M, 0>,
        sig<TYPE_POINTER, TYPE_STRING, TYPE_NIL | TYPE_STRING, TYPE_INT>),
    /*  1 */ native("GetFunction", 0, 2, 1, native_unavailable<M, 1>,
        sig<TYPE_FFI_FUNCTION, TYPE_POINTER, TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("SetCallback", 0, 3, 0, native_unavailable<M, 2>,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_STRING, TYPE_FUNCTION>),
    /*  3 */ native("HasFunction", 0, 2, 0, native_unavailable<M, 3>,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_STRING>),
    /*  4 */ native("RemoveCallback", 0, 2, 0, native_unavailable<M, 4>,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_STRING>),
    /*  5 */ native("GetVersion", 0, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_INT, TYPE_POINTER>),
    /*  6 */ native("Call", 0, 2, 4, native_unavailable<M, 6>,
        sig<TYPE_ANY, TYPE_POINTER, TYPE_STRING, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /*  7 */ native("CallAsync", 0, 2, 0, native_unavailable<M, 7>,
        sig<TYPE_ANY, TYPE_FFI_FUNCTION, TYPE_ARRAY>),
    /*  8 */ native("LastError", 0, 0, 0, native_unavailable<M, 8>,
        sig<TYPE_NIL | TYPE_STRING>),
    /*  9 */ int_constant("LAZY", 0),
    /* 10 */ int_constant("NOW", 0),
    /* 11 */ int_constant("GLOBAL", 0),
};

}  // namespace

NativeModule MODULE_FFI = native_module<MODULE_NUMBER_FFI, rows>("Ffi");

}  // namespace tarvik
