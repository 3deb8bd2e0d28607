// The Type module (module 34): runtime types: the type masks, tests and names.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TYPE;

constexpr NativeRow rows[] = {
    /*  0 */ int_constant("Nil", TYPE_NIL),
    /*  1 */ int_constant("Bool", TYPE_BOOL),
    /*  2 */ int_constant("Char", TYPE_CHAR),
    /*  3 */ int_constant("Int", TYPE_INT),
    /*  4 */ int_constant("Float", TYPE_FLOAT),
    /*  5 */ int_constant("String", TYPE_STRING),
    /*  6 */ int_constant("Array", TYPE_ARRAY),
    /*  7 */ int_constant("Object", TYPE_OBJECT),
    /*  8 */ int_constant("Function", TYPE_FUNCTION),
    /*  9 */ int_constant("BuiltinFunction", TYPE_BUILTIN),
    /* 10 */ int_constant("FFIFunction", TYPE_FFI_FUNCTION),
    /* 11 */ int_constant("BoundMethod", TYPE_BOUND_METHOD),
    /* 12 */ int_constant("Class", TYPE_CLASS),
    /* 13 */ int_constant("Instance", TYPE_INSTANCE),
    /* 14 */ int_constant("Module", TYPE_MODULE),
    /* 15 */ int_constant("Fiber", TYPE_FIBER),
    /* 16 */ int_constant("Exception", TYPE_EXCEPTION),
    /* 17 */ int_constant("Stream", TYPE_STREAM),
    /* 18 */ int_constant("Block", TYPE_BLOCK),
    /* 19 */ int_constant("Pointer", TYPE_POINTER),
    /* 20 */ int_constant("Number", MASK_NUMBER),
    /* 21 */ int_constant("Numeric", TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /* 22 */ int_constant("Callable", MASK_CALLABLE),
    /* 23 */ int_constant("ObjectLike", TYPE_OBJECT | TYPE_MODULE | TYPE_CLASS | TYPE_INSTANCE),
    /* 24 */ native("Is", NATIVE_PURE, 2, 0, native_unavailable<M, 24>,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_INT>),
    /* 25 */ native("Name", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 25>,
        sig<TYPE_STRING, TYPE_ANY>),
    /* 26 */ native("Assert", NATIVE_PURE, 2, 1, native_unavailable<M, 26>,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_INT, TYPE_STRING>),
    /* 27 */ native("Of", NATIVE_PURE, 1, 0, native_unavailable<M, 27>,
        sig<TYPE_INT, TYPE_ANY>),
    /* 28 */ native("NameOf", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, native_unavailable<M, 28>,
        sig<TYPE_STRING, TYPE_INT>),
    /* 29 */ native("IsInt", NATIVE_PURE, 1, 0, native_unavailable<M, 29>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 30 */ native("IsFloat", NATIVE_PURE, 1, 0, native_unavailable<M, 30>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 31 */ native("IsNumber", NATIVE_PURE, 1, 0, native_unavailable<M, 31>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 32 */ native("IsString", NATIVE_PURE, 1, 0, native_unavailable<M, 32>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 33 */ native("IsBool", NATIVE_PURE, 1, 0, native_unavailable<M, 33>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 34 */ native("IsChar", NATIVE_PURE, 1, 0, native_unavailable<M, 34>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 35 */ native("IsNil", NATIVE_PURE, 1, 0, native_unavailable<M, 35>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 36 */ native("IsArray", NATIVE_PURE, 1, 0, native_unavailable<M, 36>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 37 */ native("IsObject", NATIVE_PURE, 1, 0, native_unavailable<M, 37>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 38 */ native("IsFunction", NATIVE_PURE, 1, 0, native_unavailable<M, 38>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 39 */ native("IsCallable", NATIVE_PURE, 1, 0, native_unavailable<M, 39>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 40 */ native("IsInstance", NATIVE_PURE, 1, 0, native_unavailable<M, 40>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 41 */ native("IsClass", NATIVE_PURE, 1, 0, native_unavailable<M, 41>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 42 */ native("IsFiber", NATIVE_PURE, 1, 0, native_unavailable<M, 42>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 43 */ native("IsStream", NATIVE_PURE, 1, 0, native_unavailable<M, 43>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 44 */ native("IsBlock", NATIVE_PURE, 1, 0, native_unavailable<M, 44>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 45 */ native("IsException", NATIVE_PURE, 1, 0, native_unavailable<M, 45>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 46 */ native("IsModule", NATIVE_PURE, 1, 0, native_unavailable<M, 46>,
        sig<TYPE_BOOL, TYPE_ANY>),
};

}  // namespace

NativeModule MODULE_TYPE = native_module<MODULE_NUMBER_TYPE, rows>("Type");

}  // namespace tarvik
