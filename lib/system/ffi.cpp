// The Ffi module (module 31): plugin libraries.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FFI;

NativeEntry entries[12] = {
    /*  0 Load */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 0>),
        TYPE_POINTER, TYPE_STRING, TYPE_NIL | TYPE_STRING, TYPE_INT),
    /*  1 GetFunction */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 1>),
        TYPE_FFI_FUNCTION, TYPE_POINTER, TYPE_STRING, TYPE_STRING),
    /*  2 SetCallback */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 2>),
        TYPE_BOOL, TYPE_POINTER, TYPE_STRING, TYPE_FUNCTION),
    /*  3 HasFunction */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 3>),
        TYPE_BOOL, TYPE_POINTER, TYPE_STRING),
    /*  4 RemoveCallback */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 4>),
        TYPE_BOOL, TYPE_POINTER, TYPE_STRING),
    /*  5 GetVersion */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_INT, TYPE_POINTER),
    /*  6 Call */ NATIVE_ENTRY(0, 2, 4, (native_unavailable<M, 6>),
        TYPE_ANY, TYPE_POINTER, TYPE_STRING, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY),
    /*  7 CallAsync */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 7>),
        TYPE_ANY, TYPE_FFI_FUNCTION, TYPE_ARRAY),
    /*  8 LastError */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 8>),
        TYPE_NIL | TYPE_STRING),
    /*  9 LAZY */ INT_CONSTANT_ENTRY(0),
    /* 10 NOW */ INT_CONSTANT_ENTRY(0),
    /* 11 GLOBAL */ INT_CONSTANT_ENTRY(0),
};

const char* const names[12] = {
    "Load", "GetFunction", "SetCallback", "HasFunction", "RemoveCallback", "GetVersion", "Call",
    "CallAsync", "LastError", "LAZY", "NOW", "GLOBAL",
};

}  // namespace

NativeModule MODULE_FFI = {"Ffi", entries, names, 12};

}  // namespace tarvik
