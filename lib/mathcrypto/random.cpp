// The Random module (module 37): seedable random generators.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_RANDOM;

constexpr NativeRow rows[] = {
    /* 0 */ native("New", 0, 0, 1, native_unavailable<M, 0>,
        sig<TYPE_INSTANCE, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_RANDOM = native_module<MODULE_NUMBER_RANDOM, rows>("Random");

}  // namespace tarvik
