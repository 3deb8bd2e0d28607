// The File module (module 14): whole-file operations.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FILE;

NativeEntry entries[30] = {
    /*  0 ReadLines */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_ARRAY, TYPE_STRING),
    /*  1 WriteLines */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 1>),
        TYPE_BOOL, TYPE_STRING, TYPE_ARRAY),
    /*  2 AppendLines */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 2>),
        TYPE_BOOL, TYPE_STRING, TYPE_ARRAY),
    /*  3 ReadText */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_STRING, TYPE_STRING),
    /*  4 WriteText */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 4>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /*  5 AppendText */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 5>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /*  6 Exists */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_BOOL, TYPE_STRING),
    /*  7 Delete */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_BOOL, TYPE_STRING),
    /*  8 Copy */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 8>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /*  9 Move */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 9>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /* 10 Size */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 10>),
        TYPE_INT, TYPE_STRING),
    /* 11 GetModifiedTime */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 11>),
        TYPE_INT, TYPE_STRING),
    /* 12 Touch */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 12>),
        TYPE_BOOL, TYPE_STRING),
    /* 13 WriteAllBytes */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 13>),
        TYPE_BOOL, TYPE_STRING, MASK_STRING_OR_BLOCK),
    /* 14 ReadAllBytes */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 14>),
        TYPE_BLOCK, TYPE_STRING),
    /* 15 Sha256 */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 15>),
        MASK_STRING_OR_BLOCK, TYPE_STRING, TYPE_BOOL),
    /* 16 ReadTextAsync */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 16>),
        TYPE_NIL, TYPE_STRING),
    /* 17 ReadAllBytesAsync */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 17>),
        TYPE_NIL, TYPE_STRING),
    /* 18 WriteTextAsync */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 18>),
        TYPE_NIL, TYPE_STRING, TYPE_STRING),
    /* 19 CopyAsync */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 19>),
        TYPE_NIL, TYPE_STRING, TYPE_STRING),
    /* 20 Sha256Async */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 20>),
        TYPE_NIL, TYPE_STRING, TYPE_BOOL),
    /* 21 Stat */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 21>),
        TYPE_OBJECT, TYPE_STRING),
    /* 22 SetModifiedTime */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 22>),
        TYPE_BOOL, TYPE_STRING, TYPE_INT),
    /* 23 SetMode */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 23>),
        TYPE_BOOL, TYPE_STRING, TYPE_INT),
    /* 24 WriteAtomic */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 24>),
        TYPE_BOOL, TYPE_STRING, MASK_STRING_OR_BLOCK),
    /* 25 CreateSymlink */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 25>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /* 26 CreateHardLink */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 26>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /* 27 ReadLink */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 27>),
        TYPE_NIL, TYPE_STRING),
    /* 28 Truncate */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 28>),
        TYPE_BOOL, TYPE_STRING, TYPE_INT),
    /* 29 Lines */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 29>),
        TYPE_INT, TYPE_STRING, TYPE_FUNCTION),
};

const char* const names[30] = {
    "ReadLines", "WriteLines", "AppendLines", "ReadText", "WriteText", "AppendText", "Exists",
    "Delete", "Copy", "Move", "Size", "GetModifiedTime", "Touch", "WriteAllBytes", "ReadAllBytes",
    "Sha256", "ReadTextAsync", "ReadAllBytesAsync", "WriteTextAsync", "CopyAsync", "Sha256Async",
    "Stat", "SetModifiedTime", "SetMode", "WriteAtomic", "CreateSymlink", "CreateHardLink",
    "ReadLink", "Truncate", "Lines",
};

}  // namespace

NativeModule MODULE_FILE = {"File", entries, names, 30};

}  // namespace tarvik
