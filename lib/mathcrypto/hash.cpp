// The Hash module (module 3): digests and checksums of strings and blocks.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_HASH;

NativeEntry entries[12] = {
    /*  0 Sha256 */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 0>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
    /*  1 Blake2b */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 1>),
        TYPE_STRING, MASK_STRING_OR_BLOCK, TYPE_INT),
    /*  2 Blake2s */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 2>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
    /*  3 Xxhash32 */ NATIVE_ENTRY(NATIVE_PURE, 1, 1, (native_unavailable<M, 3>),
        TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_INT),
    /*  4 Adler32 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 4>),
        TYPE_INT, MASK_STRING_OR_BLOCK),
    /*  5 Crc32 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 5>),
        TYPE_INT, MASK_STRING_OR_BLOCK),
    /*  6 Crc32c */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 6>),
        TYPE_INT, MASK_STRING_OR_BLOCK),
    /*  7 Xxhash64 */ NATIVE_ENTRY(NATIVE_PURE, 1, 1, (native_unavailable<M, 7>),
        TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_INT),
    /*  8 SipHash24 */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 8>),
        TYPE_INT, MASK_STRING_OR_BLOCK, TYPE_STRING),
    /*  9 Sha1 */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 9>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
    /* 10 Sha512 */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 10>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
    /* 11 Md5 */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 11>),
        TYPE_STRING, MASK_STRING_OR_BLOCK),
};

const char* const names[12] = {
    "Sha256", "Blake2b", "Blake2s", "Xxhash32", "Adler32", "Crc32", "Crc32c", "Xxhash64",
    "SipHash24", "Sha1", "Sha512", "Md5",
};

}  // namespace

NativeModule MODULE_HASH = {"Hash", entries, names, 12};

}  // namespace tarvik
