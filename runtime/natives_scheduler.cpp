// The Scheduler module (module 22): the ready queue.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_SCHEDULER;

NativeEntry entries[2] = {
    /* 0 HasReadyFibers */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 0>),
        TYPE_BOOL),
    /* 1 Schedule */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 1>),
        TYPE_NIL, TYPE_FIBER),
};

const char* const names[2] = {
    "HasReadyFibers", "Schedule",
};

}  // namespace

NativeModule MODULE_SCHEDULER = {"Scheduler", entries, names, 2};

}  // namespace tarvik
