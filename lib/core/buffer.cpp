// The Buffer module (module 19): byte blocks.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_BUFFER;

NativeEntry entries[45] = {
    /*  0 Create */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 0>),
        TYPE_BLOCK, TYPE_INT, TYPE_INT),
    /*  1 Copy */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 5, 0, (native_unavailable<M, 1>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_INT),
    /*  2 Fill */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 2>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT),
    /*  3 FromArray */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 3>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_ARRAY),
    /*  4 ToArray */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 2, (native_unavailable<M, 4>),
        TYPE_ARRAY, TYPE_BLOCK, TYPE_INT, TYPE_INT),
    /*  5 Slice */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 0, (native_unavailable<M, 5>),
        TYPE_BLOCK, TYPE_BLOCK, TYPE_INT, TYPE_INT),
    /*  6 GetAddress */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 0, (native_unavailable<M, 6>),
        TYPE_INT, TYPE_BLOCK),
    /*  7 ChangeToString */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_BOOL, TYPE_BLOCK),
    /*  8 FromString */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 8>),
        TYPE_BLOCK, TYPE_STRING),
    /*  9 ToString */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 9>),
        TYPE_STRING, TYPE_BLOCK),
    /* 10 CopyBytesToArray */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 10>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_ARRAY, TYPE_INT),
    /* 11 StringToArray */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 11>),
        TYPE_INT, TYPE_STRING, TYPE_ARRAY, TYPE_INT),
    /* 12 Reserve */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 12>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT),
    /* 13 WriteU8At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 0, (native_unavailable<M, 13>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT),
    /* 14 WriteU16At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 1, (native_unavailable<M, 14>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_BOOL),
    /* 15 WriteU32At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 1, (native_unavailable<M, 15>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_BOOL),
    /* 16 WriteU64At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 1, (native_unavailable<M, 16>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_BOOL),
    /* 17 ReadU8At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 17>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT),
    /* 18 ReadU16At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 18>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 19 ReadU32At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 19>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 20 ReadU64At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 20>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 21 CopyStringAt */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 1, (native_unavailable<M, 21>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_STRING, TYPE_INT),
    /* 22 WriteVarintAt */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 0, (native_unavailable<M, 22>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_INT),
    /* 23 ReadVarintAt */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 23>),
        TYPE_ARRAY, TYPE_BLOCK, TYPE_INT),
    /* 24 FillRange */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 4, 0, (native_unavailable<M, 24>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_INT),
    /* 25 IndexOf */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 25>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT | TYPE_STRING, TYPE_INT),
    /* 26 Compare */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 26>),
        TYPE_INT, TYPE_BLOCK, TYPE_BLOCK),
    /* 27 Equals */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 27>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_BLOCK),
    /* 28 ReadI8At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 28>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT),
    /* 29 ReadI16At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 29>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 30 ReadI32At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 30>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 31 ReadFloat32At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 31>),
        TYPE_FLOAT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 32 ReadFloat64At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 32>),
        TYPE_FLOAT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 33 WriteFloat32At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 1, (native_unavailable<M, 33>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_BOOL),
    /* 34 WriteFloat64At */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 3, 1, (native_unavailable<M, 34>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_BOOL),
    /* 35 ProcessCallback */ NATIVE_ENTRY(0, 5, 0, (native_unavailable<M, 35>),
        TYPE_NIL, MASK_CALLABLE, TYPE_BLOCK, TYPE_INT, TYPE_INT, MASK_CALLABLE),
    /* 36 ProcessEvent */ NATIVE_ENTRY(0, 5, 0, (native_unavailable<M, 36>),
        TYPE_NIL, MASK_CALLABLE, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_INT),
    /* 37 Fill16 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 37>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 38 Fill32 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 38>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 39 Fill64 */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 1, (native_unavailable<M, 39>),
        TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL),
    /* 40 FillPattern */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 40>),
        TYPE_INT, TYPE_BLOCK, TYPE_BLOCK),
    /* 41 Reverse */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 0, (native_unavailable<M, 41>),
        TYPE_BOOL, TYPE_BLOCK),
    /* 42 CopyWithin */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 4, 0, (native_unavailable<M, 42>),
        TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_INT),
    /* 43 Concat */ NATIVE_ENTRY(NATIVE_HEAP_RESULT, 2, 0, (native_unavailable<M, 43>),
        TYPE_BLOCK, TYPE_BLOCK, TYPE_BLOCK),
    /* 44 Append */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 44>),
        TYPE_INT, TYPE_BLOCK, MASK_STRING_OR_BLOCK),
};

const char* const names[45] = {
    "Create", "Copy", "Fill", "FromArray", "ToArray", "Slice", "GetAddress", "ChangeToString",
    "FromString", "ToString", "CopyBytesToArray", "StringToArray", "Reserve", "WriteU8At",
    "WriteU16At", "WriteU32At", "WriteU64At", "ReadU8At", "ReadU16At", "ReadU32At", "ReadU64At",
    "CopyStringAt", "WriteVarintAt", "ReadVarintAt", "FillRange", "IndexOf", "Compare", "Equals",
    "ReadI8At", "ReadI16At", "ReadI32At", "ReadFloat32At", "ReadFloat64At", "WriteFloat32At",
    "WriteFloat64At", "ProcessCallback", "ProcessEvent", "Fill16", "Fill32", "Fill64",
    "FillPattern", "Reverse", "CopyWithin", "Concat", "Append",
};

}  // namespace

NativeModule MODULE_BUFFER = {"Buffer", entries, names, 45};

}  // namespace tarvik
