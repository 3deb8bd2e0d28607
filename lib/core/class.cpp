// The Class module (module 30): reflection on classes and instances.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CLASS;

NativeEntry entries[19] = {
    /*  0 InstanceOf */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 0>),
        TYPE_BOOL, TYPE_INSTANCE, TYPE_CLASS),
    /*  1 SubclassOf */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 2, 0, (native_unavailable<M, 1>),
        TYPE_BOOL, TYPE_CLASS, TYPE_CLASS),
    /*  2 GetBase */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        TYPE_CLASS, TYPE_CLASS | TYPE_INSTANCE),
    /*  3 GetName */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_STRING, TYPE_CLASS | TYPE_INSTANCE),
    /*  4 IsInstance */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 4>),
        TYPE_BOOL, TYPE_ANY),
    /*  5 IsClass */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 5>),
        TYPE_BOOL, TYPE_ANY),
    /*  6 InstanceMethods */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_ARRAY, TYPE_CLASS),
    /*  7 StaticMethods */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_ARRAY, TYPE_CLASS),
    /*  8 Invoke */ NATIVE_ENTRY(0, 2, NATIVE_VARIADIC, (native_unavailable<M, 8>),
        TYPE_ANY, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING),
    /*  9 Instantiate */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 9>),
        TYPE_INSTANCE, TYPE_STRING),
    /* 10 Fields */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 10>),
        TYPE_ARRAY, TYPE_INSTANCE),
    /* 11 Name */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 11>),
        TYPE_STRING, TYPE_CLASS | TYPE_INSTANCE),
    /* 12 Of */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 12>),
        TYPE_CLASS, TYPE_CLASS | TYPE_INSTANCE),
    /* 13 AllMethods */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 13>),
        TYPE_ARRAY, TYPE_CLASS | TYPE_INSTANCE),
    /* 14 GetField */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 14>),
        TYPE_ANY, TYPE_INSTANCE, TYPE_STRING),
    /* 15 SetField */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 15>),
        TYPE_BOOL, TYPE_INSTANCE, TYPE_STRING, TYPE_ANY),
    /* 16 HasMethod */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 16>),
        TYPE_BOOL, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING),
    /* 17 GetMethod */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 17>),
        TYPE_ANY, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING),
    /* 18 New */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 18>),
        TYPE_INSTANCE, TYPE_STRING | TYPE_CLASS),
};

const char* const names[19] = {
    "InstanceOf", "SubclassOf", "GetBase", "GetName", "IsInstance", "IsClass", "InstanceMethods",
    "StaticMethods", "Invoke", "Instantiate", "Fields", "Name", "Of", "AllMethods", "GetField",
    "SetField", "HasMethod", "GetMethod", "New",
};

}  // namespace

NativeModule MODULE_CLASS = {"Class", entries, names, 19};

}  // namespace tarvik
