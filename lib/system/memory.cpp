// The Memory module (module 24): raw memory access.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_MEMORY;

constexpr NativeRow rows[] = {
    /*  0 */ native("Read8", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 0>,
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  1 */ native("Read16", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 1>,
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  2 */ native("Read32", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 2>,
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  3 */ native("Read64", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 3>,
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  4 */ native("Write8", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 4>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  5 */ native("Write16", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 5>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  6 */ native("Write32", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 6>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  7 */ native("Write64", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 7>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  8 */ native("Copy", NATIVE_JIT_CALLABLE, 3, 0, native_unavailable<M, 8>,
        sig<TYPE_NIL, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT>),
    /*  9 */ native("Compare", NATIVE_JIT_CALLABLE, 3, 0, native_unavailable<M, 9>,
        sig<TYPE_INT, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT>),
    /* 10 */ native("Alloc", 0, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_INT, TYPE_INT>),
    /* 11 */ native("Free", 0, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_NIL, TYPE_INT>),
    /* 12 */ native("ReadFloat32", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 12>,
        sig<TYPE_FLOAT, MASK_ADDRESS, TYPE_INT>),
    /* 13 */ native("ReadFloat64", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 13>,
        sig<TYPE_FLOAT, MASK_ADDRESS, TYPE_INT>),
    /* 14 */ native("WriteFloat32", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 14>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_FLOAT, TYPE_INT>),
    /* 15 */ native("WriteFloat64", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 15>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_FLOAT, TYPE_INT>),
    /* 16 */ native("ReadString", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 16>,
        sig<TYPE_STRING, MASK_ADDRESS, TYPE_INT>),
    /* 17 */ native("WriteString", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 17>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_STRING, TYPE_INT>),
    /* 18 */ native("ReadBytes", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 18>,
        sig<TYPE_BLOCK, MASK_ADDRESS, TYPE_INT>),
    /* 19 */ native("WriteBytes", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 19>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_STRING, TYPE_INT>),
    /* 20 */ native("BitSet", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 20>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 21 */ native("BitClear", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 21>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 22 */ native("BitToggle", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 22>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 23 */ native("BitTest", NATIVE_JIT_CALLABLE, 2, 1, native_unavailable<M, 23>,
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 24 */ native("IsLittleEndian", NATIVE_PURE, 0, 0, native_unavailable<M, 24>,
        sig<TYPE_BOOL>),
    /* 25 */ native("Swap16", NATIVE_PURE, 1, 0, native_unavailable<M, 25>,
        sig<TYPE_INT, TYPE_INT>),
    /* 26 */ native("Swap32", NATIVE_PURE, 1, 0, native_unavailable<M, 26>,
        sig<TYPE_INT, TYPE_INT>),
    /* 27 */ native("Swap64", NATIVE_PURE, 1, 0, native_unavailable<M, 27>,
        sig<TYPE_INT, TYPE_INT>),
    /* 28 */ native("Pin", 0, 2, 0, native_unavailable<M, 28>,
        sig<TYPE_NIL, TYPE_INT, TYPE_INT>),
    /* 29 */ native("Unpin", 0, 1, 0, native_unavailable<M, 29>,
        sig<TYPE_NIL, TYPE_INT>),
    /* 30 */ native("Process", 0, 4, 0, native_unavailable<M, 30>,
        sig<TYPE_BOOL, TYPE_INT, TYPE_INT, TYPE_INT, MASK_KERNEL>),
    /* 31 */ native("ProcessCallback", 0, 5, 0, native_unavailable<M, 31>,
        sig<TYPE_NIL, MASK_KERNEL, TYPE_INT, TYPE_INT, TYPE_INT, MASK_KERNEL>),
    /* 32 */ native("ProcessEvent", 0, 5, 0, native_unavailable<M, 32>,
        sig<TYPE_NIL, MASK_KERNEL, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 33 */ native("Fill", NATIVE_JIT_CALLABLE, 3, 0, native_unavailable<M, 33>,
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /* 34 */ native("Move", NATIVE_JIT_CALLABLE, 3, 0, native_unavailable<M, 34>,
        sig<TYPE_NIL, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_MEMORY = native_module<MODULE_NUMBER_MEMORY, rows>("Memory");

}  // namespace tarvik
