// The Json module (module 5): reading, writing, querying and merging JSON.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_JSON;

constexpr NativeRow rows[] = {
    /*  0 */ native("Parse", NATIVE_PURE, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_ANY, TYPE_STRING>),
    /*  1 */ native("Stringify", NATIVE_PURE, 1, 1, native_unavailable<M, 1>,
        sig<TYPE_STRING, TYPE_ANY, TYPE_INT | TYPE_BOOL>),
    /*  2 */ native("FastSelect", NATIVE_PURE, 2, 0, native_unavailable<M, 2>,
        sig<TYPE_ANY, TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("Find", NATIVE_PURE, 2, 0, native_unavailable<M, 3>,
        sig<TYPE_ANY, TYPE_STRING, TYPE_ANY>),
    /*  4 */ native("Exists", NATIVE_PURE, 2, 0, native_unavailable<M, 4>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_ANY>),
    /*  5 */ native("IsValid", NATIVE_PURE, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  6 */ native("Set", 0, 3, 0, native_unavailable<M, 6>,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_STRING, TYPE_ANY>),
    /*  7 */ native("Remove", 0, 2, 0, native_unavailable<M, 7>,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_STRING>),
    /*  8 */ native("ParseLines", NATIVE_PURE, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  9 */ native("StringifyLines", NATIVE_PURE, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_STRING, TYPE_ARRAY>),
    /* 10 */ native("Canonicalize", NATIVE_PURE, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_STRING, TYPE_ANY>),
    /* 11 */ native("Deserialize", 0, 2, 0, native_unavailable<M, 11>,
        sig<TYPE_ANY, TYPE_STRING, TYPE_CLASS>),
    /* 12 */ native("Merge", 0, 2, 0, native_unavailable<M, 12>,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_ANY>),
    /* 13 */ native("Diff", 0, 2, 0, native_unavailable<M, 13>,
        sig<TYPE_ANY, TYPE_ANY, TYPE_ANY>),
};

}  // namespace

NativeModule MODULE_JSON = native_module<MODULE_NUMBER_JSON, rows>("Json");

}  // namespace tarvik
