// The Directory module (module 16): directories and wildcard searches.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_DIRECTORY;

constexpr NativeRow rows[] = {
    /*  0 */ native("Exists", 0, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  1 */ native("Create", 0, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  2 */ native("Delete", 0, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  3 */ native("List", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  4 */ native("ListFiles", 0, 1, 1, native_unavailable<M, 4>,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /*  5 */ native("ListDirs", 0, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  6 */ native("Ensure", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  7 */ native("GetModifiedTime", 0, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_INT, TYPE_STRING>),
    /*  8 */ native("Glob", 0, 1, 1, native_unavailable<M, 8>,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_BOOL>),
    /*  9 */ native("DeleteAll", 0, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 10 */ native("Copy", 0, 2, 0, native_unavailable<M, 10>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 11 */ native("Move", 0, 2, 0, native_unavailable<M, 11>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 12 */ native("CreateTemp", 0, 0, 1, native_unavailable<M, 12>,
        sig<TYPE_STRING, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_DIRECTORY = native_module<MODULE_NUMBER_DIRECTORY, rows>("Directory");

}  // namespace tarvik
