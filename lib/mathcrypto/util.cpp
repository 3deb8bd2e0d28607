// The Util module (module 8): encodings, identifiers, comparison and semantic versions.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_UTIL;

constexpr NativeRow rows[] = {
    /*  0 */ native("Base64Encode", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  1 */ native("Base64UrlEncode", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  2 */ native("Base64DecodeString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 2>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_BOOL>),
    /*  3 */ native("Base64DecodeBlock", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 3>,
        sig<TYPE_BLOCK, TYPE_STRING, TYPE_BOOL>),
    /*  4 */ native("Uuid", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 0, native_unavailable<M, 4>,
        sig<TYPE_STRING>),
    /*  5 */ native("Nanoid", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 1, native_unavailable<M, 5>,
        sig<TYPE_STRING, TYPE_INT>),
    /*  6 */ native("Compare", NATIVE_PURE, 2, 0, native_unavailable<M, 6>,
        sig<TYPE_INT, TYPE_ANY, TYPE_ANY>),
    /*  7 */ native("AscToHex", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 7>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_BOOL>),
    /*  8 */ native("HexToAsc", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  9 */ native("BinToHex", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_STRING, TYPE_BLOCK>),
    /* 10 */ native("HexToBin", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_BLOCK, TYPE_STRING>),
    /* 11 */ native("Coalesce", NATIVE_PURE, 1, NATIVE_VARIADIC, native_unavailable<M, 11>,
        sig<TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /* 12 */ native("CoalesceEmpty", NATIVE_PURE, 1, NATIVE_VARIADIC, native_unavailable<M, 12>,
        sig<TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /* 13 */ native("Base32Encode", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 14 */ native("Base32DecodeString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 14>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_BOOL>),
    /* 15 */ native("Base32DecodeBlock", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 15>,
        sig<TYPE_BLOCK, TYPE_STRING, TYPE_BOOL>),
    /* 16 */ native("CompareVersions", NATIVE_PURE, 2, 0, native_unavailable<M, 16>,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /* 17 */ native("Uuid7", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 0, native_unavailable<M, 17>,
        sig<TYPE_STRING>),
    /* 18 */ native("UuidIsValid", NATIVE_PURE, 1, 0, native_unavailable<M, 18>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 19 */ native("UuidToBytes", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 19>,
        sig<TYPE_BLOCK, TYPE_STRING>),
    /* 20 */ native("UuidFromBytes", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 20>,
        sig<TYPE_STRING, TYPE_BLOCK>),
    /* 21 */ native("VersionSatisfies", NATIVE_PURE, 2, 0, native_unavailable<M, 21>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 22 */ native("VersionMax", NATIVE_PURE, 2, 0, native_unavailable<M, 22>,
        sig<TYPE_STRING, TYPE_ARRAY, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_UTIL = native_module<MODULE_NUMBER_UTIL, rows>("Util");

}  // namespace tarvik
