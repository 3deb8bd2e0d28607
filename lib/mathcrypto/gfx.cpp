// The Gfx module (module 32): canvases and colours.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_GFX;

constexpr NativeRow rows[] = {
    /* 0 */ native("Create", 0, 2, 0, native_unavailable<M, 0>,
        sig<TYPE_INSTANCE, TYPE_INT, TYPE_INT>),
    /* 1 */ native("CreateFromFile", 0, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_INSTANCE, TYPE_STRING>),
    /* 2 */ native("RGB", NATIVE_PURE, 3, 0, native_unavailable<M, 2>,
        sig<TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 3 */ native("RGBA", NATIVE_PURE, 4, 0, native_unavailable<M, 3>,
        sig<TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 4 */ native("HSL", NATIVE_PURE, 3, 0, native_unavailable<M, 4>,
        sig<TYPE_INT, TYPE_FLOAT, TYPE_FLOAT, TYPE_FLOAT>),
};

}  // namespace

NativeModule MODULE_GFX = native_module<MODULE_NUMBER_GFX, rows>("Gfx");

}  // namespace tarvik
