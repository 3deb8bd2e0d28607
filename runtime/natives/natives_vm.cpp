// The VM module (module 1): the runtime itself: imports, compiling and evaluating text, exit,
// memory figures, signal handlers, patching and descriptions of functions and modules.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/natives/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_VM;

constexpr NativeRow rows[] = {
    /*  0 */ native("Import", 0, 2, 1, native_unavailable<M, 0>,
        sig<TYPE_MODULE, TYPE_STRING, TYPE_STRING, 0>),
    /*  1 */ native("Compile", 0, 1, NATIVE_VARIADIC, native_unavailable<M, 1>,
        sig<TYPE_FUNCTION, TYPE_STRING, 0>),
    /*  2 */ native("Eval", 0, 1, NATIVE_VARIADIC, native_unavailable<M, 2>,
        sig<TYPE_ANY, TYPE_STRING, 0>),
    /*  3 */ native("Exit", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_NIL, TYPE_INT>),
    /*  4 */ native("CompactMemory", 0, 0, 0, native_unavailable<M, 4>,
        sig<TYPE_NIL>),
    /*  5 */ native("PeakAllocations", 0, 0, 0, native_unavailable<M, 5>,
        sig<TYPE_INT>),
    /*  6 */ native("CurrentAllocations", 0, 0, 0, native_unavailable<M, 6>,
        sig<TYPE_INT>),
    /*  7 */ native("OnSignal", 0, 2, 0, native_unavailable<M, 7>,
        sig<TYPE_BOOL, TYPE_INT, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION>),
    /*  8 */ native("PatchFunction", 0, 2, 0, native_unavailable<M, 8>,
        sig<TYPE_BOOL, TYPE_FUNCTION, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION>),
    /*  9 */ native("GetStartTimeMs", 0, 0, 0, native_unavailable<M, 9>,
        sig<TYPE_INT>),
    /* 10 */ native("GetFunctionInfo", 0, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_OBJECT, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION>),
    /* 11 */ native("GetModuleInfo", 0, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_NIL | TYPE_OBJECT, TYPE_STRING>),
    /* 12 */ native("MemoryStats", 0, 0, 0, native_unavailable<M, 12>,
        sig<TYPE_OBJECT>),
    /* 13 */ native("SignalNumber", 0, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_NIL | TYPE_INT, TYPE_STRING>),
    /* 14 */ native("SignalName", 0, 1, 0, native_unavailable<M, 14>,
        sig<TYPE_NIL | TYPE_STRING, TYPE_INT>),
    /* 15 */ native("RaiseSignal", 0, 1, 0, native_unavailable<M, 15>,
        sig<TYPE_BOOL, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_VM = native_module<MODULE_NUMBER_VM, rows>("VM");

}  // namespace tarvik
