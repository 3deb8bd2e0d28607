// Address texts for the Net module: parsing and printing IPv4 and IPv6 addresses, address
// classes and CIDR ranges. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::netaddr {

struct Address {
    int version = 0;  // 4 or 6; 0 for no address
    uint8_t bytes[16] = {};
    int size() const { return version == 4 ? 4 : 16; }
};

// The text parsed as IPv4, else as IPv6 (the socket library's own forms). False for neither.
bool parse(std::string_view text, Address& out);
// The address printed by the socket library; empty when printing fails.
std::string format(const Address& a);

bool is_private(const Address& a);
bool is_loopback(const Address& a);
bool is_link_local(const Address& a);
bool is_multicast(const Address& a);

struct Cidr {
    Address network;  // host bits cleared
    int prefix = 0;
};
// "address/prefix": 1..64 address characters, then digits only (at least one) with the prefix
// at most 32 for IPv4 and 128 for IPv6.
bool parse_cidr(std::string_view text, Cidr& out);
// The address with every bit after the first `prefix` cleared (set_host: set instead).
Address masked(const Address& a, int prefix, bool set_host = false);
// Whether the address lies in the range (false for different families).
bool in_range(const Address& a, const Cidr& range);

}  // namespace tarvik::netaddr
