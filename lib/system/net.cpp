// The Net module (module 7): name resolution, addresses and reachability.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_NET;

constexpr NativeRow rows[] = {
    /*  0 */ native("ResolveDNS", 0, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  1 */ native("GetHostname", 0, 0, 0, native_unavailable<M, 1>,
        sig<TYPE_STRING | TYPE_NIL>),
    /*  2 */ native("GetLocalIP", 0, 0, 0, native_unavailable<M, 2>,
        sig<TYPE_STRING | TYPE_NIL>),
    /*  3 */ native("IsReachable", 0, 2, 1, native_unavailable<M, 3>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /*  4 */ native("ResolveIPv4", 0, 1, 0, native_unavailable<M, 4>,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  5 */ native("ResolveIPv6", 0, 1, 0, native_unavailable<M, 5>,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  6 */ native("ReverseDNS", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_STRING | TYPE_NIL, TYPE_STRING>),
    /*  7 */ native("IpToBytes", 0, 1, 0, native_unavailable<M, 7>,
        sig<TYPE_ARRAY | TYPE_NIL, TYPE_STRING>),
    /*  8 */ native("BytesToIP", 0, 1, 0, native_unavailable<M, 8>,
        sig<TYPE_STRING | TYPE_NIL, TYPE_ARRAY>),
    /*  9 */ native("IsValidIP", 0, 1, 0, native_unavailable<M, 9>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 10 */ native("ResolveDNSAsync", 0, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 11 */ native("ResolveIPv4Async", 0, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 12 */ native("ReverseDNSAsync", 0, 1, 0, native_unavailable<M, 12>,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 13 */ native("IsReachableAsync", 0, 2, 1, native_unavailable<M, 13>,
        sig<TYPE_FIBER, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /* 14 */ native("ResolveIPv6Async", 0, 1, 0, native_unavailable<M, 14>,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 15 */ native("IsValidIPv4", 0, 1, 0, native_unavailable<M, 15>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 16 */ native("IsValidIPv6", 0, 1, 0, native_unavailable<M, 16>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 17 */ native("IPVersion", 0, 1, 0, native_unavailable<M, 17>,
        sig<TYPE_INT, TYPE_STRING>),
    /* 18 */ native("IsPrivate", 0, 1, 0, native_unavailable<M, 18>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 19 */ native("IsLoopback", 0, 1, 0, native_unavailable<M, 19>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 20 */ native("IsLinkLocal", 0, 1, 0, native_unavailable<M, 20>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 21 */ native("IsMulticast", 0, 1, 0, native_unavailable<M, 21>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 22 */ native("ParseCIDR", 0, 1, 0, native_unavailable<M, 22>,
        sig<TYPE_OBJECT | TYPE_NIL, TYPE_STRING>),
    /* 23 */ native("IpInRange", 0, 2, 0, native_unavailable<M, 23>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_NET = native_module<MODULE_NUMBER_NET, rows>("Net");

}  // namespace tarvik
