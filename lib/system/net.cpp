// The Net module (module 7): name resolution, addresses and reachability.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include <new>
#include <string>
#include <vector>

#include "lib/system/net_address.h"
#include "platform/net_resolve.h"
#include "lib/system/arg_text.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {



Value string_result(const std::string& s) {
    Value v = new_string_from(s);
    return native_failed() ? NULL_VALUE : v;
}

// An array of strings; NULL_VALUE after a raise.
Value string_array(const std::vector<std::string>& texts) {
    Value a = new_array(8);
    if (native_failed()) {
        release_value(a);
        return NULL_VALUE;
    }
    for (const auto& t : texts) {
        Value v = new_string_from(t);
        if (native_failed()) {
            release_value(a);
            return NULL_VALUE;
        }
        array_push(a, v, 0);
        if (native_failed()) {
            release_value(a);
            return NULL_VALUE;
        }
    }
    return a;
}

int family_of(int selector) { return selector; }

// ---- Resolution ---------------------------------------------------------------------------

Value resolve_sync(const Value* args, u32 argc, int selector) {
    auto host = arg_string(args, argc, 0);
    if (!host) return string_array({});
    return string_array(net_resolve(arg_text_copy(args, argc, 0), family_of(selector)));
}

Value net_resolve_dns(Value* args, u32 argc) { return resolve_sync(args, argc, 0); }
Value net_resolve_ipv4(Value* args, u32 argc) { return resolve_sync(args, argc, 2); }
Value net_resolve_ipv6(Value* args, u32 argc) { return resolve_sync(args, argc, 23); }

struct NetResolveJob {
    std::string host;
    int family;
    std::vector<std::string> found;
};

void resolve_work(void* arg, u64* result) {
    auto* job = static_cast<NetResolveJob*>(arg);
    job->found = net_resolve(job->host, job->family);
    *result = reinterpret_cast<u64>(job);
}

Value resolve_done(u64 result) {
    auto* job = reinterpret_cast<NetResolveJob*>(result);
    Value v = string_array(job->found);
    delete job;
    return v == NULL_VALUE ? nil_value() : v;
}

// The end of the program does not wait for a lookup (it cannot be cut short): a job left
// behind is discarded when it returns.
void resolve_discard(void* arg) { delete static_cast<NetResolveJob*>(arg); }

Value resolve_async(const Value* args, u32 argc, int selector) {
    auto* job = new (std::nothrow) NetResolveJob{arg_text_copy(args, argc, 0).substr(0, 255), family_of(selector), {}};
    if (job == nullptr) return nil_value();
    return await_pool_job(resolve_work, resolve_done, job, resolve_discard);
}

Value net_resolve_dns_async(Value* args, u32 argc) { return resolve_async(args, argc, 0); }
Value net_resolve_ipv4_async(Value* args, u32 argc) { return resolve_async(args, argc, 2); }
Value net_resolve_ipv6_async(Value* args, u32 argc) { return resolve_async(args, argc, 23); }

Value net_reverse_dns(Value* args, u32 argc) {
    netaddr::Address a;
    if (!netaddr::parse(arg_text_copy(args, argc, 0), a)) return nil_value();
    std::string name;
    if (!net_reverse_lookup(a.version, a.bytes, name)) return nil_value();
    return string_result(name);
}

struct NetReverseJob {
    netaddr::Address address;
    bool parsed;
    bool found;
    std::string name;
};

void reverse_work(void* arg, u64* result) {
    auto* job = static_cast<NetReverseJob*>(arg);
    *result = reinterpret_cast<u64>(job);
    job->found = job->parsed && net_reverse_lookup(job->address.version, job->address.bytes, job->name);
}

Value reverse_done(u64 result) {
    auto* job = reinterpret_cast<NetReverseJob*>(result);
    Value v = job->found ? new_string_from(job->name) : nil_value();
    delete job;
    return v;
}

void reverse_discard(void* arg) { delete static_cast<NetReverseJob*>(arg); }

Value net_reverse_dns_async(Value* args, u32 argc) {
    auto* job = new (std::nothrow) NetReverseJob{};
    if (job == nullptr) return nil_value();
    job->parsed = netaddr::parse(arg_text_copy(args, argc, 0).substr(0, 64), job->address);
    return await_pool_job(reverse_work, reverse_done, job, reverse_discard);
}

Value net_get_hostname(Value*, u32) {
    std::string name;
    if (!net_hostname(name)) return nil_value();
    return string_result(name);
}

Value net_get_local_ip(Value*, u32) {
    std::string ip;
    if (!net_local_address(ip)) return nil_value();
    return string_result(ip);
}

// ---- Reachability -------------------------------------------------------------------------

int reach_timeout(const Value* args, u32 argc) {
    if (argc < 3) return 1000;
    i64 t = value_to_int(args[2]);
    return t < 1 ? 0 : t > 600000 ? 600000 : int(t);
}

Value net_is_reachable(Value* args, u32 argc) {
    if (!arg_string(args, argc, 0)) return make_bool(false);
    return make_bool(net_probe(arg_text_copy(args, argc, 0), value_to_int(arg(args, argc, 1)), reach_timeout(args, argc)));
}

struct NetReachJob {
    std::string host;
    i64 port;
    int timeout;
    bool reached;
};

void reach_work(void* arg, u64* result) {
    auto* job = static_cast<NetReachJob*>(arg);
    job->reached = net_probe(job->host, job->port, job->timeout);
    *result = reinterpret_cast<u64>(job);
}

Value reach_done(u64 result) {
    auto* job = reinterpret_cast<NetReachJob*>(result);
    const bool reached = job->reached;
    delete job;
    return make_bool(reached);
}

// Its lookup cannot be cut short and its wait may be long: the end does not wait for it.
void reach_discard(void* arg) { delete static_cast<NetReachJob*>(arg); }

Value net_is_reachable_async(Value* args, u32 argc) {
    auto* job = new (std::nothrow) NetReachJob{arg_text_copy(args, argc, 0).substr(0, 255),
                                               value_to_int(arg(args, argc, 1)), reach_timeout(args, argc), false};
    if (job == nullptr) return nil_value();
    return await_pool_job(reach_work, reach_done, job, reach_discard);
}

i64 truncated(f64 d) { return d != d || d >= 9.2e18 || d <= -9.2e18 ? 0 : static_cast<i64>(d); }

// ---- Address texts ------------------------------------------------------------------------

bool parsed(const Value* args, u32 argc, u32 i, netaddr::Address& a) {
    return arg_string(args, argc, i) && netaddr::parse(arg_text_copy(args, argc, i), a);
}

Value net_is_valid_ip(Value* args, u32 argc) {
    netaddr::Address a;
    return make_bool(parsed(args, argc, 0, a));
}
Value net_is_valid_ipv4(Value* args, u32 argc) {
    netaddr::Address a;
    return make_bool(parsed(args, argc, 0, a) && a.version == 4);
}
Value net_is_valid_ipv6(Value* args, u32 argc) {
    netaddr::Address a;
    return make_bool(parsed(args, argc, 0, a) && a.version == 6);
}
Value net_ip_version(Value* args, u32 argc) {
    netaddr::Address a;
    return new_int(parsed(args, argc, 0, a) ? a.version : 0);
}

template <bool (*test)(const netaddr::Address&)>
Value net_class(Value* args, u32 argc) {
    netaddr::Address a;
    return make_bool(parsed(args, argc, 0, a) && test(a));
}

Value net_ip_to_bytes(Value* args, u32 argc) {
    netaddr::Address a;
    if (!parsed(args, argc, 0, a)) return nil_value();
    Value out = new_array(a.size());
    if (native_failed()) return NULL_VALUE;
    for (int i = 0; i < a.size(); i++) array_push(out, new_int(a.bytes[i]), 0);
    if (native_failed()) {
        release_value(out);
        return NULL_VALUE;
    }
    return out;
}

Value net_bytes_to_ip(Value* args, u32 argc) {
    Value arr = arg(args, argc, 0);
    if (!is_array(arr)) return nil_value();
    u32 n = array_count(arr);
    if (n != 4 && n != 16) return nil_value();
    netaddr::Address a;
    a.version = n == 4 ? 4 : 6;
    for (u32 i = 0; i < n; i++) {
        i64 v = is_typed_array(arr) ? truncated(typed_array_items(arr)[i]) : value_to_int(array_items(arr)[i]);
        a.bytes[i] = static_cast<u8>(v & 0xFF);
    }
    std::string text = netaddr::format(a);
    if (text.empty()) return nil_value();
    return string_result(text);
}

// The members of a parsed CIDR block, each stored with its name as the key.
static_assert(name_hash_const("network") == 0x58B6BF4905599D21ull && name_hash_const("netmask") == 0xD8D5DA67713ABDE1ull &&
              name_hash_const("broadcast") == 0xF0B35179BA74F731ull);

Value net_parse_cidr(Value* args, u32 argc) {
    netaddr::Cidr c;
    if (!arg_string(args, argc, 0) || !netaddr::parse_cidr(arg_text_copy(args, argc, 0), c)) return nil_value();
    Value obj = new_object();
    if (native_failed()) return NULL_VALUE;
    auto put = [&](const char* name, Value v) { set_named_member(obj, name, v); };
    put("network", new_string_from(netaddr::format(c.network)));
    put("prefix", new_int(c.prefix));
    put("version", new_int(c.network.version));
    if (c.network.version == 4) {
        netaddr::Address ones;
        ones.version = 4;
        netaddr::Address mask = netaddr::masked(netaddr::masked(ones, 0, true), c.prefix);
        put("netmask", new_string_from(netaddr::format(mask)));
        put("broadcast", new_string_from(netaddr::format(netaddr::masked(c.network, c.prefix, true))));
    }
    if (native_failed()) {
        release_value(obj);
        return NULL_VALUE;
    }
    return obj;
}

Value net_ip_in_range(Value* args, u32 argc) {
    netaddr::Address a;
    netaddr::Cidr c;
    if (!parsed(args, argc, 0, a) || !arg_string(args, argc, 1) || !netaddr::parse_cidr(arg_text_copy(args, argc, 1), c))
        return make_bool(false);
    return make_bool(netaddr::in_range(a, c));
}

constexpr NativeRow rows[] = {
    /*  0 */ native("ResolveDNS", 0, 1, 0, net_resolve_dns,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  1 */ native("GetHostname", 0, 0, 0, net_get_hostname,
        sig<TYPE_STRING | TYPE_NIL>),
    /*  2 */ native("GetLocalIP", 0, 0, 0, net_get_local_ip,
        sig<TYPE_STRING | TYPE_NIL>),
    /*  3 */ native("IsReachable", 0, 2, 1, net_is_reachable,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /*  4 */ native("ResolveIPv4", 0, 1, 0, net_resolve_ipv4,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  5 */ native("ResolveIPv6", 0, 1, 0, net_resolve_ipv6,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  6 */ native("ReverseDNS", 0, 1, 0, net_reverse_dns,
        sig<TYPE_STRING | TYPE_NIL, TYPE_STRING>),
    /*  7 */ native("IpToBytes", 0, 1, 0, net_ip_to_bytes,
        sig<TYPE_ARRAY | TYPE_NIL, TYPE_STRING>),
    /*  8 */ native("BytesToIP", 0, 1, 0, net_bytes_to_ip,
        sig<TYPE_STRING | TYPE_NIL, TYPE_ARRAY>),
    /*  9 */ native("IsValidIP", 0, 1, 0, net_is_valid_ip,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 10 */ native("ResolveDNSAsync", 0, 1, 0, net_resolve_dns_async,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 11 */ native("ResolveIPv4Async", 0, 1, 0, net_resolve_ipv4_async,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 12 */ native("ReverseDNSAsync", 0, 1, 0, net_reverse_dns_async,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 13 */ native("IsReachableAsync", 0, 2, 1, net_is_reachable_async,
        sig<TYPE_FIBER, TYPE_STRING, TYPE_INT, TYPE_INT>),
    /* 14 */ native("ResolveIPv6Async", 0, 1, 0, net_resolve_ipv6_async,
        sig<TYPE_FIBER, TYPE_STRING>),
    /* 15 */ native("IsValidIPv4", 0, 1, 0, net_is_valid_ipv4,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 16 */ native("IsValidIPv6", 0, 1, 0, net_is_valid_ipv6,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 17 */ native("IPVersion", 0, 1, 0, net_ip_version,
        sig<TYPE_INT, TYPE_STRING>),
    /* 18 */ native("IsPrivate", 0, 1, 0, net_class<netaddr::is_private>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 19 */ native("IsLoopback", 0, 1, 0, net_class<netaddr::is_loopback>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 20 */ native("IsLinkLocal", 0, 1, 0, net_class<netaddr::is_link_local>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 21 */ native("IsMulticast", 0, 1, 0, net_class<netaddr::is_multicast>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 22 */ native("ParseCIDR", 0, 1, 0, net_parse_cidr,
        sig<TYPE_OBJECT | TYPE_NIL, TYPE_STRING>),
    /* 23 */ native("IpInRange", 0, 2, 0, net_ip_in_range,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_NET = native_module<MODULE_NUMBER_NET, rows>("Net");

}  // namespace tarvik
