// The Char module (module 35): single characters.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CHAR;

NativeEntry entries[20] = {
    /*  0 IsAlpha */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 0>),
        TYPE_BOOL, TYPE_CHAR),
    /*  1 IsDigit */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 1>),
        TYPE_BOOL, TYPE_CHAR),
    /*  2 IsAlNum */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 2>),
        TYPE_BOOL, TYPE_CHAR),
    /*  3 IsUpper */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 3>),
        TYPE_BOOL, TYPE_CHAR),
    /*  4 IsLower */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 4>),
        TYPE_BOOL, TYPE_CHAR),
    /*  5 IsSpace */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 5>),
        TYPE_BOOL, TYPE_CHAR),
    /*  6 IsPunct */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 6>),
        TYPE_BOOL, TYPE_CHAR),
    /*  7 IsXDigit */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 7>),
        TYPE_BOOL, TYPE_CHAR),
    /*  8 IsPrint */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 8>),
        TYPE_BOOL, TYPE_CHAR),
    /*  9 IsControl */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 9>),
        TYPE_BOOL, TYPE_CHAR),
    /* 10 ToUpper */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 10>),
        TYPE_CHAR, TYPE_CHAR),
    /* 11 ToLower */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 11>),
        TYPE_CHAR, TYPE_CHAR),
    /* 12 SwapCase */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 12>),
        TYPE_CHAR, TYPE_CHAR),
    /* 13 IsAscii */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 13>),
        TYPE_BOOL, TYPE_CHAR),
    /* 14 IsCased */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 14>),
        TYPE_BOOL, TYPE_CHAR),
    /* 15 IsNewline */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 15>),
        TYPE_BOOL, TYPE_CHAR),
    /* 16 Utf8Len */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 16>),
        TYPE_INT, TYPE_CHAR),
    /* 17 DigitValue */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 17>),
        TYPE_INT, TYPE_CHAR),
    /* 18 Code */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 18>),
        TYPE_INT, TYPE_CHAR),
    /* 19 FromInt */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 19>),
        TYPE_CHAR, TYPE_INT),
};

const char* const names[20] = {
    "IsAlpha", "IsDigit", "IsAlNum", "IsUpper", "IsLower", "IsSpace", "IsPunct", "IsXDigit",
    "IsPrint", "IsControl", "ToUpper", "ToLower", "SwapCase", "IsAscii", "IsCased", "IsNewline",
    "Utf8Len", "DigitValue", "Code", "FromInt",
};

}  // namespace

NativeModule MODULE_CHAR = {"Char", entries, names, 20};

}  // namespace tarvik
