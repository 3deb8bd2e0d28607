// The Path module (module 15): path texts.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_PATH;

constexpr NativeRow rows[] = {
    /*  0 */ native("Combine", 0, 2, 15, native_unavailable<M, 0>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /*  1 */ native("GetExtension", 0, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("GetFileName", 0, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("GetFileNameWithoutExtension", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  4 */ native("GetDirectoryName", 0, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  5 */ native("ChangeExtension", 0, 2, 0, native_unavailable<M, 5>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /*  6 */ native("GetFullPath", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  7 */ native("HasExtension", 0, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  8 */ native("GetRoot", 0, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  9 */ native("TempFile", 0, 0, 1, native_unavailable<M, 9>,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 10 */ native("GetCurrentDir", 0, 0, 0, native_unavailable<M, 10>,
        sig<TYPE_STRING>),
    /* 11 */ native("IsAbsolute", 0, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 12 */ native("Normalize", 0, 1, 0, native_unavailable<M, 12>,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 13 */ native("Resolve", 0, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 14 */ native("GetRelativePath", 0, 2, 0, native_unavailable<M, 14>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_PATH = native_module<MODULE_NUMBER_PATH, rows>("Path");

}  // namespace tarvik
