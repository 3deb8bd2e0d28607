// The Json module (module 5): reading, writing, querying and merging JSON.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_JSON;

NativeEntry entries[14] = {
    /*  0 Parse */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 0>),
        TYPE_ANY, TYPE_STRING),
    /*  1 Stringify */ NATIVE_ENTRY(NATIVE_PURE, 1, 1, (native_unavailable<M, 1>),
        TYPE_STRING, TYPE_ANY, TYPE_INT | TYPE_BOOL),
    /*  2 FastSelect */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 2>),
        TYPE_ANY, TYPE_STRING, TYPE_STRING),
    /*  3 Find */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 3>),
        TYPE_ANY, TYPE_STRING, TYPE_ANY),
    /*  4 Exists */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 4>),
        TYPE_BOOL, TYPE_STRING, TYPE_ANY),
    /*  5 IsValid */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 5>),
        TYPE_BOOL, TYPE_STRING),
    /*  6 Set */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 6>),
        TYPE_BOOL, TYPE_ANY, TYPE_STRING, TYPE_ANY),
    /*  7 Remove */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 7>),
        TYPE_BOOL, TYPE_ANY, TYPE_STRING),
    /*  8 ParseLines */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 8>),
        TYPE_ARRAY, TYPE_STRING),
    /*  9 StringifyLines */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 9>),
        TYPE_STRING, TYPE_ARRAY),
    /* 10 Canonicalize */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 10>),
        TYPE_STRING, TYPE_ANY),
    /* 11 Deserialize */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 11>),
        TYPE_ANY, TYPE_STRING, TYPE_CLASS),
    /* 12 Merge */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 12>),
        TYPE_BOOL, TYPE_ANY, TYPE_ANY),
    /* 13 Diff */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 13>),
        TYPE_ANY, TYPE_ANY, TYPE_ANY),
};

const char* const names[14] = {
    "Parse", "Stringify", "FastSelect", "Find", "Exists", "IsValid", "Set", "Remove", "ParseLines",
    "StringifyLines", "Canonicalize", "Deserialize", "Merge", "Diff",
};

}  // namespace

NativeModule MODULE_JSON = {"Json", entries, names, 14};

}  // namespace tarvik
