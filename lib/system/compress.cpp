// The Compress module (module 26): zlib and deflate streams.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_COMPRESS;

constexpr NativeRow rows[] = {
    /* 0 */ native("Zip", NATIVE_PURE, 1, 1, native_unavailable<M, 0>,
        sig<TYPE_BLOCK, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /* 1 */ native("Unzip", NATIVE_PURE, 1, 1, native_unavailable<M, 1>,
        sig<TYPE_BLOCK, TYPE_BLOCK, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_COMPRESS = native_module<MODULE_NUMBER_COMPRESS, rows>("Compress");

}  // namespace tarvik
