// The Object module (module 0): object values: keys, values and entries, lookup, merging, freezing
// and the callback natives.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_OBJECT;

constexpr NativeRow rows[] = {
    /*  0 */ native("Clone", 0, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_ANY, TYPE_ANY>),
    /*  1 */ native("Merge", 0, 2, 0, native_unavailable<M, 1>,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_OBJECT>),
    /*  2 */ native("Delete", 0, 2, 0, native_unavailable<M, 2>,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_STRING>),
    /*  3 */ native("Keys", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  4 */ native("Values", 0, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  5 */ native("HasKey", NATIVE_JIT_CALLABLE, 2, 0, native_unavailable<M, 5>,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_STRING>),
    /*  6 */ native("Count", NATIVE_JIT_CALLABLE, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_INT, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  7 */ native("Entries", 0, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  8 */ native("Clear", 0, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_BOOL, TYPE_OBJECT>),
    /*  9 */ native("TryGet", 0, 3, 0, native_unavailable<M, 9>,
        sig<TYPE_ANY, TYPE_OBJECT, TYPE_STRING, TYPE_ANY>),
    /* 10 */ native("Select", 0, 2, 0, native_unavailable<M, 10>,
        sig<TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE>),
    /* 11 */ native("Where", 0, 2, 0, native_unavailable<M, 11>,
        sig<TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE>),
    /* 12 */ native("Pick", 0, 2, 0, native_unavailable<M, 12>,
        sig<TYPE_OBJECT, TYPE_OBJECT, TYPE_ARRAY>),
    /* 13 */ native("FromKeys", 0, 2, 0, native_unavailable<M, 13>,
        sig<TYPE_OBJECT, TYPE_ARRAY, TYPE_ANY>),
    /* 14 */ native("Freeze", 0, 1, 0, native_unavailable<M, 14>,
        sig<TYPE_BOOL, TYPE_OBJECT>),
    /* 15 */ native("IsNil", NATIVE_PURE, 1, 0, native_unavailable<M, 15>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 16 */ native("NotNil", NATIVE_PURE, 1, 0, native_unavailable<M, 16>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 17 */ native("Reduce", 0, 3, 0, native_unavailable<M, 17>,
        sig<TYPE_ANY, TYPE_OBJECT, MASK_CALLABLE, TYPE_ANY>),
    /* 18 */ native("Any", 0, 2, 0, native_unavailable<M, 18>,
        sig<TYPE_BOOL, TYPE_OBJECT, MASK_CALLABLE>),
    /* 19 */ native("All", 0, 2, 0, native_unavailable<M, 19>,
        sig<TYPE_BOOL, TYPE_OBJECT, MASK_CALLABLE>),
    /* 20 */ native("MapKeys", 0, 2, 0, native_unavailable<M, 20>,
        sig<TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE>),
    /* 21 */ native("Invert", 0, 1, 0, native_unavailable<M, 21>,
        sig<TYPE_OBJECT, TYPE_OBJECT>),
    /* 22 */ native("FromEntries", 0, 1, 0, native_unavailable<M, 22>,
        sig<TYPE_OBJECT, TYPE_ARRAY>),
    /* 23 */ native("IsFrozen", NATIVE_JIT_CALLABLE, 1, 0, native_unavailable<M, 23>,
        sig<TYPE_BOOL, TYPE_OBJECT>),
};

}  // namespace

NativeModule MODULE_OBJECT = native_module<MODULE_NUMBER_OBJECT, rows>("Object");

}  // namespace tarvik
