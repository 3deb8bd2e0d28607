// The HttpUtil module (module 4): URL, query and header utilities and the small HTTP/1.1 server.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_HTTPUTIL;

NativeEntry entries[12] = {
    /*  0 EncodeQuery */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_STRING, TYPE_OBJECT),
    /*  1 UrlEncode */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 1>),
        TYPE_STRING, TYPE_STRING),
    /*  2 UrlDecode */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        TYPE_STRING, TYPE_STRING),
    /*  3 ParseQuery */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 3>),
        TYPE_OBJECT, TYPE_STRING),
    /*  4 ParseUrl */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_OBJECT | TYPE_NIL, TYPE_STRING),
    /*  5 ParseHeaders */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_OBJECT, TYPE_STRING),
    /*  6 DecodeChunked */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_BLOCK, TYPE_STREAM),
    /*  7 StartServer */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 7>),
        TYPE_POINTER | TYPE_NIL, TYPE_INT, TYPE_FUNCTION | TYPE_BOUND_METHOD),
    /*  8 HandleRequests */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 8>),
        TYPE_BOOL | TYPE_NIL, TYPE_POINTER),
    /*  9 StopServer */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 9>),
        TYPE_BOOL, TYPE_POINTER),
    /* 10 RouteMatch */ NATIVE_ENTRY(0, 3, 0, (native_unavailable<M, 10>),
        TYPE_BOOL, TYPE_OBJECT, TYPE_STRING, TYPE_STRING),
    /* 11 WaitReadable */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 11>),
        TYPE_BOOL, TYPE_POINTER, TYPE_INT),
};

const char* const names[12] = {
    "EncodeQuery", "UrlEncode", "UrlDecode", "ParseQuery", "ParseUrl", "ParseHeaders",
    "DecodeChunked", "StartServer", "HandleRequests", "StopServer", "RouteMatch", "WaitReadable",
};

}  // namespace

NativeModule MODULE_HTTPUTIL = {"HttpUtil", entries, names, 12};

}  // namespace tarvik
