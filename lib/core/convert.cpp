// The Convert module (module 29): conversions between the scalar types and from text.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CONVERT;

constexpr NativeRow rows[] = {
    /*  0 */ native("ToInt8", NATIVE_PURE, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  1 */ native("ToInt16", NATIVE_PURE, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  2 */ native("ToInt32", NATIVE_PURE, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  3 */ native("ToInt64", NATIVE_PURE, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  4 */ native("ToUInt8", NATIVE_PURE, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  5 */ native("ToUInt16", NATIVE_PURE, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  6 */ native("ToUInt32", NATIVE_PURE, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  7 */ native("ToUInt64", NATIVE_PURE, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  8 */ native("ToFloat", NATIVE_PURE, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_FLOAT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  9 */ native("ToInt", NATIVE_PURE, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /* 10 */ native("ToBool", NATIVE_PURE, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_BOOL, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /* 11 */ native("ToChar", NATIVE_PURE, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_CHAR, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /* 12 */ native("ToString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 12>,
        sig<TYPE_STRING, TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL>),
    /* 13 */ native("ParseInt", NATIVE_PURE, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_INT, TYPE_STRING>),
    /* 14 */ native("ParseUInt", NATIVE_PURE, 1, 0, native_unavailable<M, 14>,
        sig<TYPE_INT, TYPE_STRING>),
    /* 15 */ native("ParseFloat", NATIVE_PURE, 1, 0, native_unavailable<M, 15>,
        sig<TYPE_FLOAT, TYPE_STRING>),
    /* 16 */ native("TryParseInt", NATIVE_PURE, 1, 0, native_unavailable<M, 16>,
        sig<TYPE_INT, TYPE_STRING>),
    /* 17 */ native("TryParseUInt", NATIVE_PURE, 1, 0, native_unavailable<M, 17>,
        sig<TYPE_INT, TYPE_STRING>),
    /* 18 */ native("TryParseFloat", NATIVE_PURE, 1, 0, native_unavailable<M, 18>,
        sig<TYPE_FLOAT, TYPE_STRING>),
    /* 19 */ native("ParseBool", NATIVE_PURE, 1, 0, native_unavailable<M, 19>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 20 */ native("TryParseBool", NATIVE_PURE, 1, 0, native_unavailable<M, 20>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 21 */ native("ParseChar", NATIVE_PURE, 1, 0, native_unavailable<M, 21>,
        sig<TYPE_CHAR, TYPE_STRING>),
    /* 22 */ native("TryParseChar", NATIVE_PURE, 1, 0, native_unavailable<M, 22>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 23 */ native("ParseRadix", NATIVE_PURE, 2, 0, native_unavailable<M, 23>,
        sig<TYPE_INT, TYPE_STRING, TYPE_INT>),
    /* 24 */ native("ToRadixString", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, native_unavailable<M, 24>,
        sig<TYPE_STRING, TYPE_INT, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_CONVERT = native_module<MODULE_NUMBER_CONVERT, rows>("Convert");

}  // namespace tarvik
