// The Object module (module 0): object values: keys, values and entries, lookup, merging, freezing
// and the callback natives.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_OBJECT;

NativeEntry entries[24] = {
    /*  0 Clone */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_ANY, TYPE_ANY),
    /*  1 Merge */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 1>),
        TYPE_BOOL, TYPE_OBJECT, TYPE_OBJECT),
    /*  2 Delete */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 2>),
        TYPE_BOOL, TYPE_OBJECT, TYPE_STRING),
    /*  3 Keys */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE),
    /*  4 Values */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE),
    /*  5 HasKey */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 5>),
        TYPE_BOOL, TYPE_OBJECT, TYPE_STRING),
    /*  6 Count */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 0, (native_unavailable<M, 6>),
        TYPE_INT, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE),
    /*  7 Entries */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE),
    /*  8 Clear */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 8>),
        TYPE_BOOL, TYPE_OBJECT),
    /*  9 TryGet */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 9>),
        TYPE_ANY, TYPE_OBJECT, TYPE_STRING, TYPE_ANY),
    /* 10 Select */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 10>),
        TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE),
    /* 11 Where */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 11>),
        TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE),
    /* 12 Pick */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 12>),
        TYPE_OBJECT, TYPE_OBJECT, TYPE_ARRAY),
    /* 13 FromKeys */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 13>),
        TYPE_OBJECT, TYPE_ARRAY, TYPE_ANY),
    /* 14 Freeze */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 14>),
        TYPE_BOOL, TYPE_OBJECT),
    /* 15 IsNil */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 15>),
        TYPE_BOOL, TYPE_ANY),
    /* 16 NotNil */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 16>),
        TYPE_BOOL, TYPE_ANY),
    /* 17 Reduce */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 17>),
        TYPE_ANY, TYPE_OBJECT, MASK_CALLABLE, TYPE_ANY),
    /* 18 Any */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 18>),
        TYPE_BOOL, TYPE_OBJECT, MASK_CALLABLE),
    /* 19 All */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 19>),
        TYPE_BOOL, TYPE_OBJECT, MASK_CALLABLE),
    /* 20 MapKeys */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 20>),
        TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE),
    /* 21 Invert */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 21>),
        TYPE_OBJECT, TYPE_OBJECT),
    /* 22 FromEntries */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 22>),
        TYPE_OBJECT, TYPE_ARRAY),
    /* 23 IsFrozen */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 0, (native_unavailable<M, 23>),
        TYPE_BOOL, TYPE_OBJECT),
};

const char* const names[24] = {
    "Clone", "Merge", "Delete", "Keys", "Values", "HasKey", "Count", "Entries", "Clear", "TryGet",
    "Select", "Where", "Pick", "FromKeys", "Freeze", "IsNil", "NotNil", "Reduce", "Any", "All",
    "MapKeys", "Invert", "FromEntries", "IsFrozen",
};

}  // namespace

NativeModule MODULE_OBJECT = {"Object", entries, names, 24};

}  // namespace tarvik
