// The Tls module (module 36): TLS client connections.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TLS;

constexpr NativeRow rows[] = {
    /*  0 */ native("Connect", 0, 2, 3, native_unavailable<M, 0>,
        sig<TYPE_INT, TYPE_STRING, TYPE_INT, TYPE_BOOL, TYPE_INT, TYPE_OBJECT>),
    /*  1 */ native("Write", 0, 2, 0, native_unavailable<M, 1>,
        sig<TYPE_INT, TYPE_INT, TYPE_STRING>),
    /*  2 */ native("ReadLine", 0, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT>),
    /*  3 */ native("ReadN", 0, 2, 0, native_unavailable<M, 3>,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT, TYPE_INT>),
    /*  4 */ native("ReadAll", 0, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT>),
    /*  5 */ native("Close", 0, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_BOOL, TYPE_INT>),
    /*  6 */ native("LastError", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT>),
    /*  7 */ native("Available", 0, 0, 0, native_unavailable<M, 7>,
        sig<TYPE_BOOL>),
    /*  8 */ native("PeerCert", 0, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_OBJECT | TYPE_NIL, TYPE_INT>),
    /*  9 */ native("ConnectAsync", 0, 2, 3, native_unavailable<M, 9>,
        sig<TYPE_FIBER, TYPE_STRING, TYPE_INT, TYPE_BOOL, TYPE_INT, TYPE_OBJECT>),
    /* 10 */ native("WriteAsync", 0, 2, 0, native_unavailable<M, 10>,
        sig<TYPE_FIBER, TYPE_INT, TYPE_STRING>),
    /* 11 */ native("ReadLineAsync", 0, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_FIBER, TYPE_INT>),
    /* 12 */ native("ReadNAsync", 0, 2, 0, native_unavailable<M, 12>,
        sig<TYPE_FIBER, TYPE_INT, TYPE_INT>),
    /* 13 */ native("ReadAllAsync", 0, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_FIBER, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_TLS = native_module<MODULE_NUMBER_TLS, rows>("Tls");

}  // namespace tarvik
