// The Crypto module (module 28): encryption, message authentication, signatures, key agreement and
// password hashing.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CRYPTO;

NativeEntry entries[13] = {
    /*  0 Encrypt */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 0>),
        TYPE_OBJECT, MASK_STRING_OR_BLOCK, TYPE_INT, MASK_STRING_OR_BLOCK),
    /*  1 Decrypt */ NATIVE_ENTRY(0, 5, 0, (native_unavailable<M, 1>),
        TYPE_OBJECT, MASK_STRING_OR_BLOCK, TYPE_INT, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK, TYPE_STRING),
    /*  2 RandomBytes */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        TYPE_BLOCK, TYPE_INT),
    /*  3 HmacSha256 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 3>),
        TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK),
    /*  4 HmacSha1 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 4>),
        TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK),
    /*  5 HmacSha512 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 5>),
        TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK),
    /*  6 Ed25519KeyPair */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 6>),
        TYPE_OBJECT),
    /*  7 Ed25519Sign */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 7>),
        TYPE_STRING, TYPE_STRING, MASK_STRING_OR_BLOCK),
    /*  8 Ed25519Verify */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 0, (native_unavailable<M, 8>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING, MASK_STRING_OR_BLOCK),
    /*  9 X25519KeyPair */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 9>),
        TYPE_OBJECT),
    /* 10 X25519Shared */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 10>),
        TYPE_STRING, TYPE_STRING, TYPE_STRING),
    /* 11 Argon2 */ NATIVE_ENTRY(0, 2, 2, (native_unavailable<M, 11>),
        TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK, TYPE_INT, TYPE_INT),
    /* 12 ConstantTimeEquals */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 12>),
        TYPE_BOOL, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK),
};

const char* const names[13] = {
    "Encrypt", "Decrypt", "RandomBytes", "HmacSha256", "HmacSha1", "HmacSha512", "Ed25519KeyPair",
    "Ed25519Sign", "Ed25519Verify", "X25519KeyPair", "X25519Shared", "Argon2", "ConstantTimeEquals",
};

}  // namespace

NativeModule MODULE_CRYPTO = {"Crypto", entries, names, 13};

}  // namespace tarvik
