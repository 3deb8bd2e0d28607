// The Net module (module 7): name resolution, addresses and reachability.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_NET;

NativeEntry entries[24] = {
    /*  0 ResolveDNS */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_ARRAY, TYPE_STRING),
    /*  1 GetHostname */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 1>),
        TYPE_STRING | TYPE_NIL),
    /*  2 GetLocalIP */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 2>),
        TYPE_STRING | TYPE_NIL),
    /*  3 IsReachable */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 3>),
        TYPE_BOOL, TYPE_STRING, TYPE_INT, TYPE_INT),
    /*  4 ResolveIPv4 */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 4>),
        TYPE_ARRAY, TYPE_STRING),
    /*  5 ResolveIPv6 */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 5>),
        TYPE_ARRAY, TYPE_STRING),
    /*  6 ReverseDNS */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_STRING | TYPE_NIL, TYPE_STRING),
    /*  7 IpToBytes */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 7>),
        TYPE_ARRAY | TYPE_NIL, TYPE_STRING),
    /*  8 BytesToIP */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 8>),
        TYPE_STRING | TYPE_NIL, TYPE_ARRAY),
    /*  9 IsValidIP */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 9>),
        TYPE_BOOL, TYPE_STRING),
    /* 10 ResolveDNSAsync */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 10>),
        TYPE_FIBER, TYPE_STRING),
    /* 11 ResolveIPv4Async */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 11>),
        TYPE_FIBER, TYPE_STRING),
    /* 12 ReverseDNSAsync */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 12>),
        TYPE_FIBER, TYPE_STRING),
    /* 13 IsReachableAsync */ NATIVE_ENTRY(0, 2, 1, (native_unavailable<M, 13>),
        TYPE_FIBER, TYPE_STRING, TYPE_INT, TYPE_INT),
    /* 14 ResolveIPv6Async */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 14>),
        TYPE_FIBER, TYPE_STRING),
    /* 15 IsValidIPv4 */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 15>),
        TYPE_BOOL, TYPE_STRING),
    /* 16 IsValidIPv6 */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 16>),
        TYPE_BOOL, TYPE_STRING),
    /* 17 IPVersion */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 17>),
        TYPE_INT, TYPE_STRING),
    /* 18 IsPrivate */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 18>),
        TYPE_BOOL, TYPE_STRING),
    /* 19 IsLoopback */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 19>),
        TYPE_BOOL, TYPE_STRING),
    /* 20 IsLinkLocal */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 20>),
        TYPE_BOOL, TYPE_STRING),
    /* 21 IsMulticast */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 21>),
        TYPE_BOOL, TYPE_STRING),
    /* 22 ParseCIDR */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 22>),
        TYPE_OBJECT | TYPE_NIL, TYPE_STRING),
    /* 23 IpInRange */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 23>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
};

const char* const names[24] = {
    "ResolveDNS", "GetHostname", "GetLocalIP", "IsReachable", "ResolveIPv4", "ResolveIPv6",
    "ReverseDNS", "IpToBytes", "BytesToIP", "IsValidIP", "ResolveDNSAsync", "ResolveIPv4Async",
    "ReverseDNSAsync", "IsReachableAsync", "ResolveIPv6Async", "IsValidIPv4", "IsValidIPv6",
    "IPVersion", "IsPrivate", "IsLoopback", "IsLinkLocal", "IsMulticast", "ParseCIDR", "IpInRange",
};

}  // namespace

NativeModule MODULE_NET = {"Net", entries, names, 24};

}  // namespace tarvik
