#include "lib/system/net_address.h"

#include <arpa/inet.h>
#include <cstring>

namespace tarvik::netaddr {

namespace {

// The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), judged in its
// place; the address itself otherwise.
Address effective(const Address& a) {
    if (a.version != 6) return a;
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a.bytes, prefix, 12) != 0) return a;
    Address v4;
    v4.version = 4;
    memcpy(v4.bytes, a.bytes + 12, 4);
    return v4;
}

}  // namespace

bool parse(std::string_view text, Address& out) {
    char buffer[128];
    if (text.size() >= sizeof buffer) return false;
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    out = Address{};
    if (inet_pton(AF_INET, buffer, out.bytes) == 1) {
        out.version = 4;
        return true;
    }
    if (inet_pton(AF_INET6, buffer, out.bytes) == 1) {
        out.version = 6;
        return true;
    }
    out = Address{};
    return false;
}

std::string format(const Address& a) {
    char buffer[65];
    if (a.version == 0 || inet_ntop(a.version == 4 ? AF_INET : AF_INET6, a.bytes, buffer, sizeof buffer) == nullptr)
        return std::string();
    return buffer;
}

bool is_private(const Address& address) {
    Address a = effective(address);
    if (a.version == 4)
        return a.bytes[0] == 10 || (a.bytes[0] == 172 && (a.bytes[1] & 0xF0) == 16) ||
               (a.bytes[0] == 192 && a.bytes[1] == 168);
    return a.version == 6 && (a.bytes[0] & 0xFE) == 0xFC;
}

bool is_loopback(const Address& address) {
    Address a = effective(address);
    if (a.version == 4) return a.bytes[0] == 127;
    if (a.version != 6) return false;
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(a.bytes, one, 16) == 0;
}

bool is_link_local(const Address& address) {
    Address a = effective(address);
    if (a.version == 4) return a.bytes[0] == 169 && a.bytes[1] == 254;
    return a.version == 6 && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool is_multicast(const Address& address) {
    Address a = effective(address);
    if (a.version == 4) return (a.bytes[0] & 0xF0) == 224;
    return a.version == 6 && a.bytes[0] == 0xFF;
}

bool parse_cidr(std::string_view text, Cidr& out) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash < 1 || slash > 64) return false;
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty()) return false;
    int prefix = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        prefix = prefix * 10 + (c - '0');
        if (prefix > 128) return false;
    }
    Address a;
    if (!parse(text.substr(0, slash), a)) return false;
    if (a.version == 4 && prefix > 32) return false;
    out.prefix = prefix;
    out.network = masked(a, prefix);
    return true;
}

Address masked(const Address& a, int prefix, bool set_host) {
    Address out = a;
    int bits = a.size() * 8;
    for (int i = prefix; i < bits; i++) {
        uint8_t bit = uint8_t(0x80 >> (i & 7));
        if (set_host)
            out.bytes[i >> 3] |= bit;
        else
            out.bytes[i >> 3] &= uint8_t(~bit);
    }
    return out;
}

bool in_range(const Address& a, const Cidr& range) {
    if (a.version == 0 || a.version != range.network.version) return false;
    Address m = masked(a, range.prefix);
    return memcmp(m.bytes, range.network.bytes, size_t(m.size())) == 0;
}

}  // namespace tarvik::netaddr
