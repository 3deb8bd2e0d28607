// The Type module (module 34): runtime types: the type masks, tests and names.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TYPE;

NativeEntry entries[47] = {
    /*  0 Nil */ INT_CONSTANT_ENTRY(TYPE_NIL),
    /*  1 Bool */ INT_CONSTANT_ENTRY(TYPE_BOOL),
    /*  2 Char */ INT_CONSTANT_ENTRY(TYPE_CHAR),
    /*  3 Int */ INT_CONSTANT_ENTRY(TYPE_INT),
    /*  4 Float */ INT_CONSTANT_ENTRY(TYPE_FLOAT),
    /*  5 String */ INT_CONSTANT_ENTRY(TYPE_STRING),
    /*  6 Array */ INT_CONSTANT_ENTRY(TYPE_ARRAY),
    /*  7 Object */ INT_CONSTANT_ENTRY(TYPE_OBJECT),
    /*  8 Function */ INT_CONSTANT_ENTRY(TYPE_FUNCTION),
    /*  9 BuiltinFunction */ INT_CONSTANT_ENTRY(TYPE_BUILTIN),
    /* 10 FFIFunction */ INT_CONSTANT_ENTRY(TYPE_FFI_FUNCTION),
    /* 11 BoundMethod */ INT_CONSTANT_ENTRY(TYPE_BOUND_METHOD),
    /* 12 Class */ INT_CONSTANT_ENTRY(TYPE_CLASS),
    /* 13 Instance */ INT_CONSTANT_ENTRY(TYPE_INSTANCE),
    /* 14 Module */ INT_CONSTANT_ENTRY(TYPE_MODULE),
    /* 15 Fiber */ INT_CONSTANT_ENTRY(TYPE_FIBER),
    /* 16 Exception */ INT_CONSTANT_ENTRY(TYPE_EXCEPTION),
    /* 17 Stream */ INT_CONSTANT_ENTRY(TYPE_STREAM),
    /* 18 Block */ INT_CONSTANT_ENTRY(TYPE_BLOCK),
    /* 19 Pointer */ INT_CONSTANT_ENTRY(TYPE_POINTER),
    /* 20 Number */ INT_CONSTANT_ENTRY(MASK_NUMBER),
    /* 21 Numeric */ INT_CONSTANT_ENTRY(TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /* 22 Callable */ INT_CONSTANT_ENTRY(MASK_CALLABLE),
    /* 23 ObjectLike */ INT_CONSTANT_ENTRY(TYPE_OBJECT | TYPE_MODULE | TYPE_CLASS | TYPE_INSTANCE),
    /* 24 Is */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 24>),
        TYPE_BOOL, TYPE_ANY, TYPE_INT),
    /* 25 Name */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 25>),
        TYPE_STRING, TYPE_ANY),
    /* 26 Assert */ NATIVE_ENTRY(NATIVE_PURE, 2, 1, (native_unavailable<M, 26>),
        TYPE_BOOL, TYPE_ANY, TYPE_INT, TYPE_STRING),
    /* 27 Of */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 27>),
        TYPE_INT, TYPE_ANY),
    /* 28 NameOf */ NATIVE_ENTRY(NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, (native_unavailable<M, 28>),
        TYPE_STRING, TYPE_INT),
    /* 29 IsInt */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 29>),
        TYPE_BOOL, TYPE_ANY),
    /* 30 IsFloat */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 30>),
        TYPE_BOOL, TYPE_ANY),
    /* 31 IsNumber */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 31>),
        TYPE_BOOL, TYPE_ANY),
    /* 32 IsString */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 32>),
        TYPE_BOOL, TYPE_ANY),
    /* 33 IsBool */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 33>),
        TYPE_BOOL, TYPE_ANY),
    /* 34 IsChar */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 34>),
        TYPE_BOOL, TYPE_ANY),
    /* 35 IsNil */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 35>),
        TYPE_BOOL, TYPE_ANY),
    /* 36 IsArray */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 36>),
        TYPE_BOOL, TYPE_ANY),
    /* 37 IsObject */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 37>),
        TYPE_BOOL, TYPE_ANY),
    /* 38 IsFunction */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 38>),
        TYPE_BOOL, TYPE_ANY),
    /* 39 IsCallable */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 39>),
        TYPE_BOOL, TYPE_ANY),
    /* 40 IsInstance */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 40>),
        TYPE_BOOL, TYPE_ANY),
    /* 41 IsClass */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 41>),
        TYPE_BOOL, TYPE_ANY),
    /* 42 IsFiber */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 42>),
        TYPE_BOOL, TYPE_ANY),
    /* 43 IsStream */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 43>),
        TYPE_BOOL, TYPE_ANY),
    /* 44 IsBlock */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 44>),
        TYPE_BOOL, TYPE_ANY),
    /* 45 IsException */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 45>),
        TYPE_BOOL, TYPE_ANY),
    /* 46 IsModule */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 46>),
        TYPE_BOOL, TYPE_ANY),
};

const char* const names[47] = {
    "Nil", "Bool", "Char", "Int", "Float", "String", "Array", "Object", "Function",
    "BuiltinFunction", "FFIFunction", "BoundMethod", "Class", "Instance", "Module", "Fiber",
    "Exception", "Stream", "Block", "Pointer", "Number", "Numeric", "Callable", "ObjectLike", "Is",
    "Name", "Assert", "Of", "NameOf", "IsInt", "IsFloat", "IsNumber", "IsString", "IsBool",
    "IsChar", "IsNil", "IsArray", "IsObject", "IsFunction", "IsCallable", "IsInstance", "IsClass",
    "IsFiber", "IsStream", "IsBlock", "IsException", "IsModule",
};

}  // namespace

NativeModule MODULE_TYPE = {"Type", entries, names, 47};

}  // namespace tarvik
