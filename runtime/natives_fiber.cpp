// The Fiber module (module 21): creating, running, messaging and cancelling fibers, and the fiber
// states.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FIBER;

NativeEntry entries[22] = {
    /*  0 New */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_FIBER, TYPE_FUNCTION),
    /*  1 Run */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 1>),
        TYPE_INT, TYPE_FUNCTION),
    /*  2 Resume */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 2>),
        TYPE_ANY, TYPE_NIL | TYPE_FIBER, TYPE_ANY),
    /*  3 Status */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_INT, TYPE_FIBER),
    /*  4 IsDone */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_BOOL, TYPE_FIBER),
    /*  5 Sleep */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_NIL, TYPE_INT),
    /*  6 Cancel */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_BOOL, TYPE_FIBER),
    /*  7 CancelIo */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_BOOL, TYPE_FIBER),
    /*  8 Id */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 8>),
        TYPE_INT),
    /*  9 FromId */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 9>),
        TYPE_FIBER, TYPE_INT),
    /* 10 SetQuantum */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 10>),
        TYPE_BOOL, TYPE_FIBER, TYPE_INT),
    /* 11 SendMessage */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 11>),
        TYPE_BOOL, TYPE_FIBER, TYPE_ANY),
    /* 12 HasMessage */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 12>),
        TYPE_BOOL, TYPE_FIBER),
    /* 13 GetMessage */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 13>),
        TYPE_ANY, TYPE_FIBER),
    /* 14 MessageCount */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 14>),
        TYPE_INT, TYPE_FIBER),
    /* 15 Status.New */ INT_CONSTANT_ENTRY(0),
    /* 16 Status.Running */ INT_CONSTANT_ENTRY(1),
    /* 17 Status.Suspended */ INT_CONSTANT_ENTRY(2),
    /* 18 Status.Finished */ INT_CONSTANT_ENTRY(3),
    /* 19 Status.WaitIO */ INT_CONSTANT_ENTRY(4),
    /* 20 Status.Yield */ INT_CONSTANT_ENTRY(5),
    /* 21 Status.WaitFiber */ INT_CONSTANT_ENTRY(6),
};

const char* const names[22] = {
    "New", "Run", "Resume", "Status", "IsDone", "Sleep", "Cancel", "CancelIo", "Id", "FromId",
    "SetQuantum", "SendMessage", "HasMessage", "GetMessage", "MessageCount", "Status.New",
    "Status.Running", "Status.Suspended", "Status.Finished", "Status.WaitIO", "Status.Yield",
    "Status.WaitFiber",
};

}  // namespace

NativeModule MODULE_FIBER = {"Fiber", entries, names, 22};

}  // namespace tarvik
