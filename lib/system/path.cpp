// The Path module (module 15): path texts.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_PATH;

NativeEntry entries[15] = {
    /*  0 Combine */ NATIVE_ENTRY(0, 2, 15, (native_unavailable<M, 0>),
        TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY),
    /*  1 GetExtension */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 1>),
        TYPE_STRING, TYPE_STRING),
    /*  2 GetFileName */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        TYPE_STRING, TYPE_STRING),
    /*  3 GetFileNameWithoutExtension */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_STRING, TYPE_STRING),
    /*  4 GetDirectoryName */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_STRING, TYPE_STRING),
    /*  5 ChangeExtension */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 5>),
        TYPE_STRING, TYPE_STRING, TYPE_STRING),
    /*  6 GetFullPath */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_STRING, TYPE_STRING),
    /*  7 HasExtension */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_BOOL, TYPE_STRING),
    /*  8 GetRoot */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 8>),
        TYPE_STRING, TYPE_STRING),
    /*  9 TempFile */ NATIVE_ENTRY(0, 0, 1, (native_unavailable<M, 9>),
        TYPE_STRING, TYPE_STRING),
    /* 10 GetCurrentDir */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 10>),
        TYPE_STRING),
    /* 11 IsAbsolute */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 11>),
        TYPE_BOOL, TYPE_STRING),
    /* 12 Normalize */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 12>),
        TYPE_STRING, TYPE_STRING),
    /* 13 Resolve */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 13>),
        TYPE_STRING, TYPE_STRING),
    /* 14 GetRelativePath */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 14>),
        TYPE_STRING, TYPE_STRING, TYPE_STRING),
};

const char* const names[15] = {
    "Combine", "GetExtension", "GetFileName", "GetFileNameWithoutExtension", "GetDirectoryName",
    "ChangeExtension", "GetFullPath", "HasExtension", "GetRoot", "TempFile", "GetCurrentDir",
    "IsAbsolute", "Normalize", "Resolve", "GetRelativePath",
};

}  // namespace

NativeModule MODULE_PATH = {"Path", entries, names, 15};

}  // namespace tarvik
