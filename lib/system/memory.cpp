// The Memory module (module 24): raw memory access.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_MEMORY;

NativeEntry entries[35] = {
    /*  0 Read8 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 0>),
        TYPE_INT, MASK_ADDRESS, TYPE_INT),
    /*  1 Read16 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 1>),
        TYPE_INT, MASK_ADDRESS, TYPE_INT),
    /*  2 Read32 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 2>),
        TYPE_INT, MASK_ADDRESS, TYPE_INT),
    /*  3 Read64 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 3>),
        TYPE_INT, MASK_ADDRESS, TYPE_INT),
    /*  4 Write8 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 4>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT),
    /*  5 Write16 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 5>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT),
    /*  6 Write32 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 6>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT),
    /*  7 Write64 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 7>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT),
    /*  8 Copy */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 0, (native_unavailable<M, 8>),
        TYPE_NIL, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT),
    /*  9 Compare */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 0, (native_unavailable<M, 9>),
        TYPE_INT, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT),
    /* 10 Alloc */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 10>),
        TYPE_INT, TYPE_INT),
    /* 11 Free */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 11>),
        TYPE_NIL, TYPE_INT),
    /* 12 ReadFloat32 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 12>),
        TYPE_FLOAT, MASK_ADDRESS, TYPE_INT),
    /* 13 ReadFloat64 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 13>),
        TYPE_FLOAT, MASK_ADDRESS, TYPE_INT),
    /* 14 WriteFloat32 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 14>),
        TYPE_NIL, MASK_ADDRESS, TYPE_FLOAT, TYPE_INT),
    /* 15 WriteFloat64 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 15>),
        TYPE_NIL, MASK_ADDRESS, TYPE_FLOAT, TYPE_INT),
    /* 16 ReadString */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 16>),
        TYPE_STRING, MASK_ADDRESS, TYPE_INT),
    /* 17 WriteString */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 17>),
        TYPE_NIL, MASK_ADDRESS, TYPE_STRING, TYPE_INT),
    /* 18 ReadBytes */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 18>),
        TYPE_BLOCK, MASK_ADDRESS, TYPE_INT),
    /* 19 WriteBytes */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 19>),
        TYPE_NIL, MASK_ADDRESS, TYPE_STRING, TYPE_INT),
    /* 20 BitSet */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 20>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY),
    /* 21 BitClear */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 21>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY),
    /* 22 BitToggle */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 22>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY),
    /* 23 BitTest */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 23>),
        TYPE_INT, MASK_ADDRESS, TYPE_INT, TYPE_ANY),
    /* 24 IsLittleEndian */ NATIVE_ENTRY(NATIVE_PURE, 0, 0, (native_unavailable<M, 24>),
        TYPE_BOOL),
    /* 25 Swap16 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 25>),
        TYPE_INT, TYPE_INT),
    /* 26 Swap32 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 26>),
        TYPE_INT, TYPE_INT),
    /* 27 Swap64 */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 27>),
        TYPE_INT, TYPE_INT),
    /* 28 Pin */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 28>),
        TYPE_NIL, TYPE_INT, TYPE_INT),
    /* 29 Unpin */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 29>),
        TYPE_NIL, TYPE_INT),
    /* 30 Process */ NATIVE_ENTRY(0, 4, 0, (native_unavailable<M, 30>),
        TYPE_BOOL, TYPE_INT, TYPE_INT, TYPE_INT, MASK_KERNEL),
    /* 31 ProcessCallback */ NATIVE_ENTRY(0, 5, 0, (native_unavailable<M, 31>),
        TYPE_NIL, MASK_KERNEL, TYPE_INT, TYPE_INT, TYPE_INT, MASK_KERNEL),
    /* 32 ProcessEvent */ NATIVE_ENTRY(0, 5, 0, (native_unavailable<M, 32>),
        TYPE_NIL, MASK_KERNEL, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT),
    /* 33 Fill */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 0, (native_unavailable<M, 33>),
        TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT),
    /* 34 Move */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 0, (native_unavailable<M, 34>),
        TYPE_NIL, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT),
};

const char* const names[35] = {
    "Read8", "Read16", "Read32", "Read64", "Write8", "Write16", "Write32", "Write64", "Copy",
    "Compare", "Alloc", "Free", "ReadFloat32", "ReadFloat64", "WriteFloat32", "WriteFloat64",
    "ReadString", "WriteString", "ReadBytes", "WriteBytes", "BitSet", "BitClear", "BitToggle",
    "BitTest", "IsLittleEndian", "Swap16", "Swap32", "Swap64", "Pin", "Unpin", "Process",
    "ProcessCallback", "ProcessEvent", "Fill", "Move",
};

}  // namespace

NativeModule MODULE_MEMORY = {"Memory", entries, names, 35};

}  // namespace tarvik
