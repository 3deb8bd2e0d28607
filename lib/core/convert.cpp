// The Convert module (module 29): conversions between the scalar types and from text.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CONVERT;

NativeEntry entries[25] = {
    /*  0 ToInt8 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 0>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  1 ToInt16 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 1>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  2 ToInt32 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 2>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  3 ToInt64 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 3>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  4 ToUInt8 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 4>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  5 ToUInt16 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 5>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  6 ToUInt32 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 6>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  7 ToUInt64 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 7>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  8 ToFloat */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 8>),
        TYPE_FLOAT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /*  9 ToInt */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 9>),
        TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /* 10 ToBool */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 10>),
        TYPE_BOOL, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /* 11 ToChar */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 11>),
        TYPE_CHAR, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /* 12 ToString */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 12>),
        TYPE_STRING, TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL),
    /* 13 ParseInt */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 13>),
        TYPE_INT, TYPE_STRING),
    /* 14 ParseUInt */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 14>),
        TYPE_INT, TYPE_STRING),
    /* 15 ParseFloat */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 15>),
        TYPE_FLOAT, TYPE_STRING),
    /* 16 TryParseInt */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 16>),
        TYPE_INT, TYPE_STRING),
    /* 17 TryParseUInt */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 17>),
        TYPE_INT, TYPE_STRING),
    /* 18 TryParseFloat */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 18>),
        TYPE_FLOAT, TYPE_STRING),
    /* 19 ParseBool */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 19>),
        TYPE_BOOL, TYPE_STRING),
    /* 20 TryParseBool */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 20>),
        TYPE_BOOL, TYPE_STRING),
    /* 21 ParseChar */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 21>),
        TYPE_CHAR, TYPE_STRING),
    /* 22 TryParseChar */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 22>),
        TYPE_BOOL, TYPE_STRING),
    /* 23 ParseRadix */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 23>),
        TYPE_INT, TYPE_STRING, TYPE_INT),
    /* 24 ToRadixString */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 24>),
        TYPE_STRING, TYPE_INT, TYPE_INT),
};

const char* const names[25] = {
    "ToInt8", "ToInt16", "ToInt32", "ToInt64", "ToUInt8", "ToUInt16", "ToUInt32", "ToUInt64",
    "ToFloat", "ToInt", "ToBool", "ToChar", "ToString", "ParseInt", "ParseUInt", "ParseFloat",
    "TryParseInt", "TryParseUInt", "TryParseFloat", "ParseBool", "TryParseBool", "ParseChar",
    "TryParseChar", "ParseRadix", "ToRadixString",
};

}  // namespace

NativeModule MODULE_CONVERT = {"Convert", entries, names, 25};

}  // namespace tarvik
