// The Class module (module 30): reflection on classes and instances.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CLASS;

constexpr NativeRow rows[] = {
    /*  0 */ native("InstanceOf", NATIVE_JIT_CALLABLE, 2, 0, native_unavailable<M, 0>,
        sig<TYPE_BOOL, TYPE_INSTANCE, TYPE_CLASS>),
    /*  1 */ native("SubclassOf", NATIVE_JIT_CALLABLE, 2, 0, native_unavailable<M, 1>,
        sig<TYPE_BOOL, TYPE_CLASS, TYPE_CLASS>),
    /*  2 */ native("GetBase", 0, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_CLASS, TYPE_CLASS | TYPE_INSTANCE>),
    /*  3 */ native("GetName", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_STRING, TYPE_CLASS | TYPE_INSTANCE>),
    /*  4 */ native("IsInstance", NATIVE_PURE, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /*  5 */ native("IsClass", NATIVE_PURE, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /*  6 */ native("InstanceMethods", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_ARRAY, TYPE_CLASS>),
    /*  7 */ native("StaticMethods", 0, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_ARRAY, TYPE_CLASS>),
    /*  8 */ native("Invoke", 0, 2, NATIVE_VARIADIC, native_unavailable<M, 8>,
        sig<TYPE_ANY, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING>),
    /*  9 */ native("Instantiate", 0, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_INSTANCE, TYPE_STRING>),
    /* 10 */ native("Fields", 0, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_ARRAY, TYPE_INSTANCE>),
    /* 11 */ native("Name", 0, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_STRING, TYPE_CLASS | TYPE_INSTANCE>),
    /* 12 */ native("Of", 0, 1, 0, native_unavailable<M, 12>,
        sig<TYPE_CLASS, TYPE_CLASS | TYPE_INSTANCE>),
    /* 13 */ native("AllMethods", 0, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_ARRAY, TYPE_CLASS | TYPE_INSTANCE>),
    /* 14 */ native("GetField", 0, 2, 0, native_unavailable<M, 14>,
        sig<TYPE_ANY, TYPE_INSTANCE, TYPE_STRING>),
    /* 15 */ native("SetField", 0, 3, 0, native_unavailable<M, 15>,
        sig<TYPE_BOOL, TYPE_INSTANCE, TYPE_STRING, TYPE_ANY>),
    /* 16 */ native("HasMethod", 0, 2, 0, native_unavailable<M, 16>,
        sig<TYPE_BOOL, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING>),
    /* 17 */ native("GetMethod", 0, 2, 0, native_unavailable<M, 17>,
        sig<TYPE_ANY, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING>),
    /* 18 */ native("New", 0, 1, NATIVE_VARIADIC, native_unavailable<M, 18>,
        sig<TYPE_INSTANCE, TYPE_STRING | TYPE_CLASS>),
};

}  // namespace

NativeModule MODULE_CLASS = native_module<MODULE_NUMBER_CLASS, rows>("Class");

}  // namespace tarvik
