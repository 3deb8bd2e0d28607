// The Util module (module 8): encodings, identifiers, comparison and semantic versions.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_UTIL;

NativeEntry entries[23] = {
    /*  0 Base64Encode */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 0>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
    /*  1 Base64UrlEncode */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 1>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
    /*  2 Base64DecodeString */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 2>),
        TYPE_STRING, TYPE_STRING, TYPE_BOOL),
    /*  3 Base64DecodeBlock */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 3>),
        TYPE_BLOCK, TYPE_STRING, TYPE_BOOL),
    /*  4 Uuid */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 0, (native_unavailable<M, 4>),
        TYPE_STRING),
    /*  5 Nanoid */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 1, (native_unavailable<M, 5>),
        TYPE_STRING, TYPE_INT),
    /*  6 Compare */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 6>),
        TYPE_INT, TYPE_ANY, TYPE_ANY),
    /*  7 AscToHex */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 7>),
        TYPE_STRING, TYPE_STRING, TYPE_BOOL),
    /*  8 HexToAsc */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 8>),
        TYPE_STRING, TYPE_STRING),
    /*  9 BinToHex */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 9>),
        TYPE_STRING, TYPE_BLOCK),
    /* 10 HexToBin */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 10>),
        TYPE_BLOCK, TYPE_STRING),
    /* 11 Coalesce */ NATIVE_ENTRY(NATIVE_PURE, 1, NATIVE_VARIADIC, (native_unavailable<M, 11>),
        TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY),
    /* 12 CoalesceEmpty */ NATIVE_ENTRY(NATIVE_PURE, 1, NATIVE_VARIADIC, (native_unavailable<M, 12>),
        TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY),
    /* 13 Base32Encode */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 13>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
    /* 14 Base32DecodeString */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 14>),
        TYPE_STRING, TYPE_STRING, TYPE_BOOL),
    /* 15 Base32DecodeBlock */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 15>),
        TYPE_BLOCK, TYPE_STRING, TYPE_BOOL),
    /* 16 CompareVersions */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 16>),
        TYPE_INT, TYPE_STRING, TYPE_STRING),
    /* 17 Uuid7 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 0, (native_unavailable<M, 17>),
        TYPE_STRING),
    /* 18 UuidIsValid */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 18>),
        TYPE_BOOL, TYPE_STRING),
    /* 19 UuidToBytes */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 19>),
        TYPE_BLOCK, TYPE_STRING),
    /* 20 UuidFromBytes */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 20>),
        TYPE_STRING, TYPE_BLOCK),
    /* 21 VersionSatisfies */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 21>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /* 22 VersionMax */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 22>),
        TYPE_STRING, TYPE_ARRAY, TYPE_STRING),
};

const char* const names[23] = {
    "Base64Encode", "Base64UrlEncode", "Base64DecodeString", "Base64DecodeBlock", "Uuid", "Nanoid",
    "Compare", "AscToHex", "HexToAsc", "BinToHex", "HexToBin", "Coalesce", "CoalesceEmpty",
    "Base32Encode", "Base32DecodeString", "Base32DecodeBlock", "CompareVersions", "Uuid7",
    "UuidIsValid", "UuidToBytes", "UuidFromBytes", "VersionSatisfies", "VersionMax",
};

}  // namespace

NativeModule MODULE_UTIL = {"Util", entries, names, 23};

}  // namespace tarvik
