// The Archive module (module 27): ZIP archives.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_ARCHIVE;

constexpr NativeRow rows[] = {
    /* 0 */ native("Open", 0, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_OBJECT, TYPE_BLOCK>),
    /* 1 */ native("OpenFile", 0, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /* 2 */ native("Create", 0, 0, 0, native_unavailable<M, 2>,
        sig<TYPE_OBJECT>),
};

}  // namespace

NativeModule MODULE_ARCHIVE = native_module<MODULE_NUMBER_ARCHIVE, rows>("Archive");

}  // namespace tarvik
