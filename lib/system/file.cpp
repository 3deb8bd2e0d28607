// The File module (module 14): whole-file operations.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FILE;

constexpr NativeRow rows[] = {
    /*  0 */ native("ReadLines", 0, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  1 */ native("WriteLines", 0, 2, 0, native_unavailable<M, 1>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_ARRAY>),
    /*  2 */ native("AppendLines", 0, 2, 0, native_unavailable<M, 2>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_ARRAY>),
    /*  3 */ native("ReadText", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  4 */ native("WriteText", 0, 2, 0, native_unavailable<M, 4>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  5 */ native("AppendText", 0, 2, 0, native_unavailable<M, 5>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  6 */ native("Exists", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  7 */ native("Delete", 0, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  8 */ native("Copy", 0, 2, 0, native_unavailable<M, 8>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  9 */ native("Move", 0, 2, 0, native_unavailable<M, 9>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 10 */ native("Size", 0, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_INT, TYPE_STRING>),
    /* 11 */ native("GetModifiedTime", 0, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_INT, TYPE_STRING>),
    /* 12 */ native("Touch", 0, 1, 0, native_unavailable<M, 12>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 13 */ native("WriteAllBytes", 0, 2, 0, native_unavailable<M, 13>,
        sig<TYPE_BOOL, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 14 */ native("ReadAllBytes", 0, 1, 0, native_unavailable<M, 14>,
        sig<TYPE_BLOCK, TYPE_STRING>),
    /* 15 */ native("Sha256", 0, 1, 1, native_unavailable<M, 15>,
        sig<MASK_STRING_OR_BLOCK, TYPE_STRING, TYPE_BOOL>),
    /* 16 */ native("ReadTextAsync", 0, 1, 0, native_unavailable<M, 16>,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 17 */ native("ReadAllBytesAsync", 0, 1, 0, native_unavailable<M, 17>,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 18 */ native("WriteTextAsync", 0, 2, 0, native_unavailable<M, 18>,
        sig<TYPE_NIL, TYPE_STRING, TYPE_STRING>),
    /* 19 */ native("CopyAsync", 0, 2, 0, native_unavailable<M, 19>,
        sig<TYPE_NIL, TYPE_STRING, TYPE_STRING>),
    /* 20 */ native("Sha256Async", 0, 1, 1, native_unavailable<M, 20>,
        sig<TYPE_NIL, TYPE_STRING, TYPE_BOOL>),
    /* 21 */ native("Stat", 0, 1, 0, native_unavailable<M, 21>,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /* 22 */ native("SetModifiedTime", 0, 2, 0, native_unavailable<M, 22>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT>),
    /* 23 */ native("SetMode", 0, 2, 0, native_unavailable<M, 23>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT>),
    /* 24 */ native("WriteAtomic", 0, 2, 0, native_unavailable<M, 24>,
        sig<TYPE_BOOL, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 25 */ native("CreateSymlink", 0, 2, 0, native_unavailable<M, 25>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 26 */ native("CreateHardLink", 0, 2, 0, native_unavailable<M, 26>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 27 */ native("ReadLink", 0, 1, 0, native_unavailable<M, 27>,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 28 */ native("Truncate", 0, 2, 0, native_unavailable<M, 28>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT>),
    /* 29 */ native("Lines", 0, 2, 0, native_unavailable<M, 29>,
        sig<TYPE_INT, TYPE_STRING, TYPE_FUNCTION>),
};

}  // namespace

NativeModule MODULE_FILE = native_module<MODULE_NUMBER_FILE, rows>("File");

}  // namespace tarvik
