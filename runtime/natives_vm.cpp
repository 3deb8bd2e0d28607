// The VM module (module 1): the runtime itself: imports, compiling and evaluating text, exit,
// memory figures, signal handlers, patching and descriptions of functions and modules.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_VM;

NativeEntry entries[16] = {
    /*  0 Import */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 0>),
        TYPE_MODULE, TYPE_STRING, TYPE_STRING, 0),
    /*  1 Compile */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 1>),
        TYPE_FUNCTION, TYPE_STRING, 0),
    /*  2 Eval */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 2>),
        TYPE_ANY, TYPE_STRING, 0),
    /*  3 Exit */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_NIL, TYPE_INT),
    /*  4 CompactMemory */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 4>),
        TYPE_NIL),
    /*  5 PeakAllocations */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 5>),
        TYPE_INT),
    /*  6 CurrentAllocations */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 6>),
        TYPE_INT),
    /*  7 OnSignal */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 7>),
        TYPE_BOOL, TYPE_INT, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION),
    /*  8 PatchFunction */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 8>),
        TYPE_BOOL, TYPE_FUNCTION, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION),
    /*  9 GetStartTimeMs */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 9>),
        TYPE_INT),
    /* 10 GetFunctionInfo */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 10>),
        TYPE_OBJECT, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION),
    /* 11 GetModuleInfo */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 11>),
        TYPE_NIL | TYPE_OBJECT, TYPE_STRING),
    /* 12 MemoryStats */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 12>),
        TYPE_OBJECT),
    /* 13 SignalNumber */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 13>),
        TYPE_NIL | TYPE_INT, TYPE_STRING),
    /* 14 SignalName */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 14>),
        TYPE_NIL | TYPE_STRING, TYPE_INT),
    /* 15 RaiseSignal */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 15>),
        TYPE_BOOL, TYPE_INT),
};

const char* const names[16] = {
    "Import", "Compile", "Eval", "Exit", "CompactMemory", "PeakAllocations", "CurrentAllocations",
    "OnSignal", "PatchFunction", "GetStartTimeMs", "GetFunctionInfo", "GetModuleInfo",
    "MemoryStats", "SignalNumber", "SignalName", "RaiseSignal",
};

}  // namespace

NativeModule MODULE_VM = {"VM", entries, names, 16};

}  // namespace tarvik
