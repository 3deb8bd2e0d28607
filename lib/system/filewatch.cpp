// The FileWatch module (module 33): watches on directories and files.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FILEWATCH;

constexpr NativeRow rows[] = {
    /* 0 */ native("Open", 0, 2, 1, native_unavailable<M, 0>,
        sig<TYPE_INT, TYPE_STRING, TYPE_ANY, TYPE_ANY>),
    /* 1 */ native("Close", 0, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_BOOL, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_FILEWATCH = native_module<MODULE_NUMBER_FILEWATCH, rows>("FileWatch");

}  // namespace tarvik
