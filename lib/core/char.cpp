// The Char module (module 35): single characters.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CHAR;

constexpr NativeRow rows[] = {
    /*  0 */ native("IsAlpha", NATIVE_PURE, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  1 */ native("IsDigit", NATIVE_PURE, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  2 */ native("IsAlNum", NATIVE_PURE, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  3 */ native("IsUpper", NATIVE_PURE, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  4 */ native("IsLower", NATIVE_PURE, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  5 */ native("IsSpace", NATIVE_PURE, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  6 */ native("IsPunct", NATIVE_PURE, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  7 */ native("IsXDigit", NATIVE_PURE, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  8 */ native("IsPrint", NATIVE_PURE, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  9 */ native("IsControl", NATIVE_PURE, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 10 */ native("ToUpper", NATIVE_PURE, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_CHAR, TYPE_CHAR>),
    /* 11 */ native("ToLower", NATIVE_PURE, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_CHAR, TYPE_CHAR>),
    /* 12 */ native("SwapCase", NATIVE_PURE, 1, 0, native_unavailable<M, 12>,
        sig<TYPE_CHAR, TYPE_CHAR>),
    /* 13 */ native("IsAscii", NATIVE_PURE, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 14 */ native("IsCased", NATIVE_PURE, 1, 0, native_unavailable<M, 14>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 15 */ native("IsNewline", NATIVE_PURE, 1, 0, native_unavailable<M, 15>,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 16 */ native("Utf8Len", NATIVE_PURE, 1, 0, native_unavailable<M, 16>,
        sig<TYPE_INT, TYPE_CHAR>),
    /* 17 */ native("DigitValue", NATIVE_PURE, 1, 0, native_unavailable<M, 17>,
        sig<TYPE_INT, TYPE_CHAR>),
    /* 18 */ native("Code", NATIVE_PURE, 1, 0, native_unavailable<M, 18>,
        sig<TYPE_INT, TYPE_CHAR>),
    /* 19 */ native("FromInt", NATIVE_PURE, 1, 0, native_unavailable<M, 19>,
        sig<TYPE_CHAR, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_CHAR = native_module<MODULE_NUMBER_CHAR, rows>("Char");

}  // namespace tarvik
