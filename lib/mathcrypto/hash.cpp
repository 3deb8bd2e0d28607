// The Hash module (module 3): digests and checksums of strings and blocks.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_HASH;

constexpr NativeRow rows[] = {
    /*  0 */ native("Sha256", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  1 */ native("Blake2b", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 1>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /*  2 */ native("Blake2s", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  3 */ native("Xxhash32", NATIVE_PURE, 1, 1, native_unavailable<M, 3>,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /*  4 */ native("Adler32", NATIVE_PURE, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  5 */ native("Crc32", NATIVE_PURE, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  6 */ native("Crc32c", NATIVE_PURE, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  7 */ native("Xxhash64", NATIVE_PURE, 1, 1, native_unavailable<M, 7>,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /*  8 */ native("SipHash24", NATIVE_PURE, 2, 0, native_unavailable<M, 8>,
        sig<TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_STRING>),
    /*  9 */ native("Sha1", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 10 */ native("Sha512", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /* 11 */ native("Md5", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK>),
};

}  // namespace

NativeModule MODULE_HASH = native_module<MODULE_NUMBER_HASH, rows>("Hash");

}  // namespace tarvik
