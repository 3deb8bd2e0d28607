// The Archive module (module 27): ZIP archives.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_ARCHIVE;

NativeEntry entries[3] = {
    /* 0 Open */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_OBJECT, TYPE_BLOCK),
    /* 1 OpenFile */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 1>),
        TYPE_OBJECT, TYPE_STRING),
    /* 2 Create */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 2>),
        TYPE_OBJECT),
};

const char* const names[3] = {
    "Open", "OpenFile", "Create",
};

}  // namespace

NativeModule MODULE_ARCHIVE = {"Archive", entries, names, 3};

}  // namespace tarvik
