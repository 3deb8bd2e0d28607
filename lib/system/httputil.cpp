// The HttpUtil module (module 4): URL, query and header utilities and the small HTTP/1.1 server.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_HTTPUTIL;

constexpr NativeRow rows[] = {
    /*  0 */ native("EncodeQuery", 0, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_STRING, TYPE_OBJECT>),
    /*  1 */ native("UrlEncode", 0, 1, 0, native_unavailable<M, 1>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("UrlDecode", 0, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("ParseQuery", 0, 1, 0, native_unavailable<M, 3>,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /*  4 */ native("ParseUrl", 0, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_OBJECT | TYPE_NIL, TYPE_STRING>),
    /*  5 */ native("ParseHeaders", 0, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /*  6 */ native("DecodeChunked", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_BLOCK, TYPE_STREAM>),
    /*  7 */ native("StartServer", 0, 2, 0, native_unavailable<M, 7>,
        sig<TYPE_POINTER | TYPE_NIL, TYPE_INT, TYPE_FUNCTION | TYPE_BOUND_METHOD>),
    /*  8 */ native("HandleRequests", 0, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_BOOL | TYPE_NIL, TYPE_POINTER>),
    /*  9 */ native("StopServer", 0, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_BOOL, TYPE_POINTER>),
    /* 10 */ native("RouteMatch", 0, 3, 0, native_unavailable<M, 10>,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_STRING, TYPE_STRING>),
    /* 11 */ native("WaitReadable", 0, 1, 1, native_unavailable<M, 11>,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_HTTPUTIL = native_module<MODULE_NUMBER_HTTPUTIL, rows>("HttpUtil");

}  // namespace tarvik
