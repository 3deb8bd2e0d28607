// The Tls module (module 36): TLS client connections.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TLS;

NativeEntry entries[14] = {
    /*  0 Connect */ NATIVE_ENTRY(0, 2, 3, (native_unavailable<M, 0>),
        TYPE_INT, TYPE_STRING, TYPE_INT, TYPE_BOOL, TYPE_INT, TYPE_OBJECT),
    /*  1 Write */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 1>),
        TYPE_INT, TYPE_INT, TYPE_STRING),
    /*  2 ReadLine */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        TYPE_STRING | TYPE_NIL, TYPE_INT),
    /*  3 ReadN */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 3>),
        TYPE_STRING | TYPE_NIL, TYPE_INT, TYPE_INT),
    /*  4 ReadAll */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_STRING | TYPE_NIL, TYPE_INT),
    /*  5 Close */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_BOOL, TYPE_INT),
    /*  6 LastError */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_STRING | TYPE_NIL, TYPE_INT),
    /*  7 Available */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 7>),
        TYPE_BOOL),
    /*  8 PeerCert */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 8>),
        TYPE_OBJECT | TYPE_NIL, TYPE_INT),
    /*  9 ConnectAsync */ NATIVE_ENTRY(0, 2, 3, (native_unavailable<M, 9>),
        TYPE_FIBER, TYPE_STRING, TYPE_INT, TYPE_BOOL, TYPE_INT, TYPE_OBJECT),
    /* 10 WriteAsync */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 10>),
        TYPE_FIBER, TYPE_INT, TYPE_STRING),
    /* 11 ReadLineAsync */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 11>),
        TYPE_FIBER, TYPE_INT),
    /* 12 ReadNAsync */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 12>),
        TYPE_FIBER, TYPE_INT, TYPE_INT),
    /* 13 ReadAllAsync */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 13>),
        TYPE_FIBER, TYPE_INT),
};

const char* const names[14] = {
    "Connect", "Write", "ReadLine", "ReadN", "ReadAll", "Close", "LastError", "Available",
    "PeerCert", "ConnectAsync", "WriteAsync", "ReadLineAsync", "ReadNAsync", "ReadAllAsync",
};

}  // namespace

NativeModule MODULE_TLS = {"Tls", entries, names, 14};

}  // namespace tarvik
