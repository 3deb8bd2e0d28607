// The Crypto module (module 28): encryption, message authentication, signatures, key agreement and
// password hashing.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CRYPTO;

constexpr NativeRow rows[] = {
    /*  0 */ native("Encrypt", 0, 3, 0, native_unavailable<M, 0>,
        sig<TYPE_OBJECT, MASK_STRING_OR_BLOCK, TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  1 */ native("Decrypt", 0, 5, 0, native_unavailable<M, 1>,
        sig<TYPE_OBJECT, MASK_STRING_OR_BLOCK, TYPE_INT, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK, TYPE_STRING>),
    /*  2 */ native("RandomBytes", 0, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_BLOCK, TYPE_INT>),
    /*  3 */ native("HmacSha256", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, native_unavailable<M, 3>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
    /*  4 */ native("HmacSha1", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, native_unavailable<M, 4>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
    /*  5 */ native("HmacSha512", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, native_unavailable<M, 5>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
    /*  6 */ native("Ed25519KeyPair", 0, 0, 0, native_unavailable<M, 6>,
        sig<TYPE_OBJECT>),
    /*  7 */ native("Ed25519Sign", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, native_unavailable<M, 7>,
        sig<TYPE_STRING, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  8 */ native("Ed25519Verify", NATIVE_JIT_CALLABLE, 3, 0, native_unavailable<M, 8>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  9 */ native("X25519KeyPair", 0, 0, 0, native_unavailable<M, 9>,
        sig<TYPE_OBJECT>),
    /* 10 */ native("X25519Shared", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, native_unavailable<M, 10>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /* 11 */ native("Argon2", 0, 2, 2, native_unavailable<M, 11>,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK, TYPE_INT, TYPE_INT>),
    /* 12 */ native("ConstantTimeEquals", NATIVE_JIT_CALLABLE, 2, 0, native_unavailable<M, 12>,
        sig<TYPE_BOOL, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
};

}  // namespace

NativeModule MODULE_CRYPTO = native_module<MODULE_NUMBER_CRYPTO, rows>("Crypto");

}  // namespace tarvik
