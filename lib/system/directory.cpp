// The Directory module (module 16): directories and wildcard searches.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_DIRECTORY;

NativeEntry entries[13] = {
    /*  0 Exists */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_BOOL, TYPE_STRING),
    /*  1 Create */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 1>),
        TYPE_BOOL, TYPE_STRING),
    /*  2 Delete */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        TYPE_BOOL, TYPE_STRING),
    /*  3 List */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_ARRAY, TYPE_STRING),
    /*  4 ListFiles */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 4>),
        TYPE_ARRAY, TYPE_STRING, TYPE_STRING),
    /*  5 ListDirs */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_ARRAY, TYPE_STRING),
    /*  6 Ensure */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_BOOL, TYPE_STRING),
    /*  7 GetModifiedTime */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_INT, TYPE_STRING),
    /*  8 Glob */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 8>),
        TYPE_ARRAY, TYPE_STRING, TYPE_BOOL),
    /*  9 DeleteAll */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 9>),
        TYPE_BOOL, TYPE_STRING),
    /* 10 Copy */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 10>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /* 11 Move */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 11>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /* 12 CreateTemp */ NATIVE_ENTRY(0, 0, 1, (native_unavailable<M, 12>),
        TYPE_STRING, TYPE_STRING),
};

const char* const names[13] = {
    "Exists", "Create", "Delete", "List", "ListFiles", "ListDirs", "Ensure", "GetModifiedTime",
    "Glob", "DeleteAll", "Copy", "Move", "CreateTemp",
};

}  // namespace

NativeModule MODULE_DIRECTORY = {"Directory", entries, names, 13};

}  // namespace tarvik
