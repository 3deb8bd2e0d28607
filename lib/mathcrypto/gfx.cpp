// The Gfx module (module 32): canvases and colours.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_GFX;

NativeEntry entries[5] = {
    /* 0 Create */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 0>),
        TYPE_INSTANCE, TYPE_INT, TYPE_INT),
    /* 1 CreateFromFile */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 1>),
        TYPE_INSTANCE, TYPE_STRING),
    /* 2 RGB */ NATIVE_ENTRY(NATIVE_PURE, 3, 0, (native_unavailable<M, 2>),
        TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT),
    /* 3 RGBA */ NATIVE_ENTRY(NATIVE_PURE, 4, 0, (native_unavailable<M, 3>),
        TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT),
    /* 4 HSL */ NATIVE_ENTRY(NATIVE_PURE, 3, 0, (native_unavailable<M, 4>),
        TYPE_INT, TYPE_FLOAT, TYPE_FLOAT, TYPE_FLOAT),
};

const char* const names[5] = {
    "Create", "CreateFromFile", "RGB", "RGBA", "HSL",
};

}  // namespace

NativeModule MODULE_GFX = {"Gfx", entries, names, 5};

}  // namespace tarvik
